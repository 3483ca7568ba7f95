/*
 * Runs the SQLite openers, handles and driver against real files through GoogleTest. Each test
 * that needs files sets up a ScratchHost, uses drive-letter paths with the openers, and asks
 * HostPath for the matching host path when it has to touch the file directly. The host is declared
 * before the handles, so they are destroyed first. The cases move from path rules through opening
 * and refusal to values, repeated statements, locking, pooling and cancellation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/database/open.h"
#include "core/platform/files.h"
#include "core/database/testing/test_hosts.h"

namespace pexo::database {
namespace {

using testing::ScratchHost;

// The context lives in a function static, so the returned reference stays valid for the whole run.
const Context& Bg() {
  static Context ctx = Context::Background();
  return ctx;
}

// Binary mode keeps the bytes as stored. A file that can't be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SQLitePath, ReadWriteRules) {
  // The accepted paths show the cleaning: in the third one the doubled separator collapses, "."
  // vanishes and ".." removes "x", while the lower-case drive letter stays. In the fourth, ".."
  // can't climb above the root, which leaves "C:\a". Refused are network and device prefixes,
  // paths relative to a drive or without one, a digit as the drive, and the empty string.
  struct Case {
    const char* in;
    const char* cleaned;  // nullptr: refused
  } cases[] = {
      {"C:\\data\\archive.sqlite", "C:\\data\\archive.sqlite"},
      {"C:/data/archive.sqlite", "C:\\data\\archive.sqlite"},
      {"c:\\data\\\\x\\.\\..\\archive.sqlite", "c:\\data\\archive.sqlite"},
      {"C:\\..\\..\\a", "C:\\a"},
      {"\\\\server\\share\\a.sqlite", nullptr},
      {"//server/share/a.sqlite", nullptr},
      {"\\\\?\\C:\\a.sqlite", nullptr},
      {"C:a.sqlite", nullptr},
      {"\\data\\a.sqlite", nullptr},
      {"data\\a.sqlite", nullptr},
      {"1:\\a", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto p = SQLitePathForReadWrite(c.in);
    if (c.cleaned == nullptr) {
      ASSERT_FALSE(p.ok()) << c.in;
      // One message covers every refusal, so callers can't tell the reasons apart by text.
      EXPECT_EQ(p.status().text(), "absolute local SQLite path required");
    } else {
      ASSERT_TRUE(p.ok()) << c.in;
      EXPECT_EQ(*p, c.cleaned);
    }
  }
  // The explicit length of 6 keeps the NUL and the "b" behind it in the view; without it the
  // argument would be the acceptable "C:\a".
  EXPECT_FALSE(SQLitePathForReadWrite(std::string_view("C:\\a\0b", 6)).ok());
}

TEST(SQLitePath, ReadOnlyNeedsTheCleanForm) {
  EXPECT_TRUE(SQLitePathForReadOnly("C:\\data\\archive.sqlite").ok());
  // The first four would be cleaned by the read-write rule above; here a path must already be in
  // its final form, so even forward slashes are refused.
  for (const char* bad : {"C:\\data\\..\\data\\archive.sqlite", "C:\\data\\\\archive.sqlite", "C:/data/archive.sqlite",
                          "C:\\data\\.\\archive.sqlite", "\\\\server\\share\\x", "C:x"}) {
    auto p = SQLitePathForReadOnly(bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.status().text(), "canonical local SQLite path required");
  }
}

TEST(OpenSQLite, CreatesAndAppliesTheConnectionSettings) {
  ScratchHost host;
  // The path goes in with forward slashes and the file is then looked up with backslashes, which
  // shows that the cleaned form is the one used.
  auto db = OpenSQLite(Bg(), "C:/data/archive.sqlite", true);
  ASSERT_TRUE(db.ok()) << db.status().text();
  EXPECT_TRUE(db->sqlite());
  auto created = win::Lstat("C:\\data\\archive.sqlite");
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(created->IsRegular());

  // Most of these settings belong to a single connection, so one is pinned and all the questions
  // go to it.
  auto conn = db->Connection(Bg());
  ASSERT_TRUE(conn.ok());
  struct Pragma {
    const char* sql;
    // The expected values mirror the driver's read-write setup; SQLite reports synchronous=FULL as
    // 2. query_only is 0 because only the read-only setup turns it on.
    Value want;
  } pragmas[] = {
      {"PRAGMA foreign_keys", Value::Int64(1)},        {"PRAGMA journal_mode", Value::Text("wal")},
      {"PRAGMA synchronous", Value::Int64(2)},         {"PRAGMA busy_timeout", Value::Int64(5000)},
      {"PRAGMA cache_size", Value::Int64(-8192)},      {"PRAGMA wal_autocheckpoint", Value::Int64(1000)},
      {"PRAGMA query_only", Value::Int64(0)},
  };
  for (const Pragma& p : pragmas) {
    auto row = conn->QueryRow(Bg(), p.sql);
    // Both layers are checked before the double dereference below: the result first, then the
    // optional row.
    ASSERT_TRUE(row.ok() && row->has_value()) << p.sql;
    EXPECT_EQ((**row)[0], p.want) << p.sql;
  }
}

TEST(OpenSQLite, RefusesWhatIsNotAnExistingRegularFile) {
  ScratchHost host;
  const std::string file = host.HostPath("C:\\data\\a.sqlite");
  { std::ofstream(file) << ""; }
  std::filesystem::create_directories(host.HostPath("C:\\data\\dir"));
  // The link points at a valid regular file, so it can only be refused for being a link.
  ASSERT_EQ(::symlink(file.c_str(), host.HostPath("C:\\data\\link.sqlite").c_str()), 0);

  for (const char* p : {"C:\\data\\missing.sqlite", "C:\\data\\dir", "C:\\data\\link.sqlite"}) {
    // With false as the last argument the opener must find the file and may not create it.
    auto db = OpenSQLite(Bg(), p, false);
    ASSERT_FALSE(db.ok()) << p;
    EXPECT_EQ(db.status().text(), "SQLite archive must be an existing regular file, not a symlink") << p;
  }

  // Creating over an existing file fails and leaves it as it was.
  { std::ofstream(file, std::ios::binary) << "keep me"; }
  auto db = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
  ASSERT_FALSE(db.ok());
  // rfind with position 0 tests for a prefix; the rest of the message depends on the system and is
  // left open.
  EXPECT_EQ(db.status().text().rfind("create empty SQLite archive: ", 0), 0u) << db.status().text();
  EXPECT_EQ(ReadAll(file), "keep me");

  // A file that is not a database fails the first ping; nothing stays open.
  auto junk = OpenSQLite(Bg(), "C:\\data\\a.sqlite", false);
  // The file now holds "keep me": it passes the regular file check and fails only once SQLite
  // reads it.
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.status().text().rfind("SQLite archive unavailable: ", 0), 0u) << junk.status().text();
}

TEST(OpenSQLiteReadOnly, RefusesLinksAnywhereOnThePath) {
  ScratchHost host;
  // The handle is a temporary and is gone after this statement; only the file is needed below.
  ASSERT_TRUE(OpenSQLite(Bg(), "C:\\data\\a.sqlite", true).ok());
  std::filesystem::create_directories(host.HostPath("C:\\real"));
  // Two links are prepared: a directory link in the middle of a path, and below it a file link as
  // the last element. Both lead to a good database.
  ASSERT_EQ(::symlink(host.HostPath("C:\\data").c_str(), host.HostPath("C:\\linked").c_str()), 0);
  ASSERT_EQ(::symlink(host.HostPath("C:\\data\\a.sqlite").c_str(), host.HostPath("C:\\real\\l.sqlite").c_str()), 0);
  std::filesystem::create_directories(host.HostPath("C:\\data\\dir.sqlite"));
  { std::ofstream(host.HostPath("C:\\plainfile")) << "x"; }

  // A missing file and a plain file used as a directory give the same message as a real link; only
  // an existing directory at the end gets the "not regular" one.
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"C:\\linked\\a.sqlite", "read-only SQLite path cannot contain links"},
      {"C:\\real\\l.sqlite", "read-only SQLite path cannot contain links"},
      {"C:\\data\\missing.sqlite", "read-only SQLite path cannot contain links"},
      {"C:\\data\\dir.sqlite", "read-only SQLite path is not regular"},
      {"C:\\plainfile\\a.sqlite", "read-only SQLite path cannot contain links"},
  };
  for (const Case& c : cases) {
    auto db = OpenSQLiteReadOnly(Bg(), c.path);
    ASSERT_FALSE(db.ok()) << c.path;
    EXPECT_EQ(db.status().text(), c.error) << c.path;
  }
}

TEST(OpenSQLiteReadOnly, ReadsButNeverWrites) {
  ScratchHost host;
  {
    // This handle lives only in the inner block, so the writer is gone before the read-only handle
    // opens the file.
    auto rw = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
    ASSERT_TRUE(rw.ok());
    ASSERT_TRUE(rw->Exec(Bg(), "CREATE TABLE t (x INTEGER)").ok());
    ASSERT_TRUE(rw->Exec(Bg(), "INSERT INTO t VALUES (7)").ok());
  }
  auto ro = OpenSQLiteReadOnly(Bg(), "C:\\data\\a.sqlite");
  ASSERT_TRUE(ro.ok()) << ro.status().text();
  auto row = ro->QueryRow(Bg(), "SELECT x FROM t");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row)[0], Value::Int64(7));
  EXPECT_FALSE(ro->Exec(Bg(), "INSERT INTO t VALUES (8)").ok());
  // Switching query_only off removes only the first barrier. The insert still fails because the
  // file itself was opened read-only.
  EXPECT_FALSE(ro->Exec(Bg(), "PRAGMA query_only=OFF; INSERT INTO t VALUES (8)").ok());
}

TEST(OpenSQLite, DateTimesGoInAsUtcTextAndComeBackAsInstants) {
  ScratchHost host;
  auto db = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, at DATETIME, note TEXT)").ok());
  // Noon at an offset of two hours is 10:00:00 UTC, which is the text expected in the note column
  // below.
  auto plus2 = DateTime::FromCivil(2024, 5, 1, 12, 0, 0, 0, 2 * 3600).value();
  auto half = DateTime::FromCivil(2025, 1, 31, 23, 59, 59, 500'000'000).value();
  // The same instant goes into a DATETIME and a TEXT column, to show that the declared type
  // decides how it reads back.
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (1, ?, ?)", {Value::Time(plus2), Value::Time(plus2)}).ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (2, ?, NULL)", {Value::Time(half)}).ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (3, 'garbage', NULL)").ok());

  auto rows = db->Query(Bg(), "SELECT at, typeof(at), note FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  // Holds although the value was given with an offset and stored as UTC, because both denote the
  // same instant.
  EXPECT_EQ(rows->row()[0], Value::Time(plus2));
  EXPECT_EQ(rows->row()[1], Value::Text("text"));
  EXPECT_EQ(rows->row()[2], Value::Text("2024-05-01 10:00:00"));  // TEXT column: stored text
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->row()[0], Value::Time(half));
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->row()[0], Value::Text("garbage"));  // unparseable text stays text
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Close().ok());

  // The cast makes the column an expression without a declared type, so the stored text comes back
  // as it is. The half second is written as ".5" without trailing zeros.
  auto stored = db->QueryRow(Bg(), "SELECT CAST(at AS TEXT) FROM t WHERE id=2");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ((**stored)[0], Value::Text("2025-01-31 23:59:59.5"));
}

TEST(OpenSQLite, EachRowIsReadWhole) {
  // Rows are read into the same storage one after another: every cell of a
  // row holds its own value whatever the row before it held.
  ScratchHost host;
  auto db = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
  ASSERT_TRUE(db.ok());
  // Column v has no declared type, so SQLite keeps each value in the kind it was bound or written
  // as.
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v, at DATETIME)").ok());
  // Long enough to need heap storage in common string implementations, so that reuse of that
  // storage by the shorter rows is exercised.
  const std::string longText(300, 'x');
  // The length of 3 keeps the NUL in the middle; built from the literal alone, the string would
  // stop after "a".
  const std::string blob("a\0b", 3);
  auto at = DateTime::FromCivil(2024, 5, 1, 12, 0, 0, 0).value();
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (1, ?, ?)", {Value::Text(longText), Value::Time(at)}).ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (2, 'ab', 'not a time')").ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (3, NULL, NULL)").ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (4, ?, ?)", {Value::Bytes(blob), Value::Time(at)}).ok());
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (5, 7, 2.5)").ok());
  // The empty blob takes the driver's null pointer path and must still read as bytes. The empty
  // text in the date-time column does not parse and stays text.
  ASSERT_TRUE(db->Exec(Bg(), "INSERT INTO t VALUES (6, x'', '')").ok());
  // Neighbouring rows differ in kind and length: long text, short text, null, a blob, numbers,
  // then empty values. Anything left over from the row before would show up as a mismatch.
  const std::vector<Row> want = {
      {Value::Int64(1), Value::Text(longText), Value::Time(at)},
      {Value::Int64(2), Value::Text("ab"), Value::Text("not a time")},
      {Value::Int64(3), Value::Null(), Value::Null()},
      {Value::Int64(4), Value::Bytes(blob), Value::Time(at)},
      {Value::Int64(5), Value::Int64(7), Value::Double(2.5)},
      {Value::Int64(6), Value::Bytes(""), Value::Text("")},
  };
  auto rows = db->Query(Bg(), "SELECT id, v, at FROM t ORDER BY id");
  ASSERT_TRUE(rows.ok());
  for (const Row& w : want) {
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->row(), w) << w[0].int64();
    // The string part is compared on its own as well, so leftover bytes would show even in a cell
    // that holds a null or a number.
    EXPECT_EQ(rows->row()[1].str(), w[1].str()) << w[0].int64();
    EXPECT_EQ(rows->row()[2].str(), w[2].str()) << w[0].int64();
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Close().ok());
}

TEST(OpenSQLite, RepeatedStatementsWithParametersStayCorrect) {
  ScratchHost host;
  auto db = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT NOT NULL)").ok());
  // Every use passes exactly this text, which is what lets the driver find its kept statement
  // again.
  const char* insert = "INSERT INTO t(id, note) VALUES (?, ?)";
  auto first = db->Exec(Bg(), insert, {Value::Int64(1), Value::Text("a")});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->rows_affected, 1);
  EXPECT_EQ(first->last_insert_id, 1);
  // A failed run leaves nothing bound or pending for the next one.
  EXPECT_FALSE(db->Exec(Bg(), insert, {Value::Int64(1), Value::Text("dup")}).ok());
  // Three different failures in a row: a duplicate key, a null in a NOT NULL column, and one value
  // for two markers. The first two fail while stepping, the last while binding.
  EXPECT_FALSE(db->Exec(Bg(), insert, {Value::Int64(2), Value::Null()}).ok());
  EXPECT_FALSE(db->Exec(Bg(), insert, {Value::Int64(2)}).ok());
  ASSERT_TRUE(db->Exec(Bg(), insert, {Value::Int64(2), Value::Text("b")}).ok());
  auto updated = db->Exec(Bg(), "UPDATE t SET note=? WHERE id>=?", {Value::Text("c"), Value::Int64(1)});
  ASSERT_TRUE(updated.ok());
  // Both rows match id >= 1. This also proves that the failed inserts above added nothing.
  EXPECT_EQ(updated->rows_affected, 2);
  // A schema change between runs of the same text is seen.
  ASSERT_TRUE(db->Exec(Bg(), "ALTER TABLE t ADD COLUMN extra TEXT DEFAULT 'x'").ok());
  ASSERT_TRUE(db->Exec(Bg(), insert, {Value::Int64(3), Value::Text("d")}).ok());
  auto row = db->QueryRow(Bg(), "SELECT count(*), group_concat(note || extra, ',') FROM t");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row)[0], Value::Int64(3));
  // Rows 1 and 2 had their note set to "c" and row 3 holds "d"; each takes the default "x" of the
  // new column, which gives "cx,cx,dx".
  EXPECT_EQ((**row)[1], Value::Text("cx,cx,dx"));
  // The kept statement blocks neither dropping the table nor its re-creation.
  ASSERT_TRUE(db->Exec(Bg(), "DROP TABLE t").ok());
  // With the table gone the insert has to fail, and after it is created again the same text has to
  // work.
  EXPECT_FALSE(db->Exec(Bg(), insert, {Value::Int64(4), Value::Text("e")}).ok());
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT)").ok());
  EXPECT_TRUE(db->Exec(Bg(), insert, {Value::Int64(4), Value::Text("e")}).ok());
  // Parameters bind to one statement only; nothing of a longer text runs.
  EXPECT_FALSE(db->Exec(Bg(), "INSERT INTO t(id, note) VALUES (?, 'x'); DELETE FROM t", {Value::Int64(5)}).ok());
  auto count = db->QueryRow(Bg(), "SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok() && count->has_value());
  // Only row 4 may be there. Had the insert run alone the count would be 2, and with the DELETE it
  // would be 0.
  EXPECT_EQ((**count)[0], Value::Int64(1));
}

TEST(OpenSQLite, WritersExcludeEachOtherFromTheStartOfTheirTransaction) {
  ScratchHost host;
  auto db = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->Exec(Bg(), "CREATE TABLE t (x INTEGER)").ok());
  // Default options mean read-write, so the write lock is held from here until the commit at the
  // end.
  auto first = db->BeginTx(Bg());
  ASSERT_TRUE(first.ok());
  // A second handle, as another process would have: the IMMEDIATE start fails
  // with the busy error after the busy timeout.
  auto other = OpenSQLite(Bg(), "C:\\data\\a.sqlite", false);
  ASSERT_TRUE(other.ok());
  // Expect this call to take about five seconds, the busy timeout set by the opener.
  auto second = other->BeginTx(Bg());
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(IsSQLiteBusy(second.status())) << second.status().text();
  // Readers are not blocked by the writer.
  auto reader = other->BeginTx(Bg(), TxOptions{.read_only = true});
  ASSERT_TRUE(reader.ok());
  // In WAL mode a reader works on the last committed state, so it neither waits for the open
  // writer nor keeps it from committing below.
  EXPECT_TRUE(reader->QueryRow(Bg(), "SELECT count(*) FROM t").ok());
  EXPECT_TRUE(first->Commit(Bg()).ok());
}

TEST(SQLiteHandle, PoolBoundsAndOneResultPerConnection) {
  ScratchHost host;
  auto db = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
  ASSERT_TRUE(db.ok());
  std::vector<Conn> held;
  for (int i = 0; i < 4; ++i) {
    auto c = db->Connection(Bg());
    ASSERT_TRUE(c.ok());
    // A connection goes back to the pool when its Conn is destroyed, so it is moved into the
    // vector to stay taken.
    held.push_back(std::move(c).value());
  }
  EXPECT_EQ(db->Stats().open, 4);
  // The fifth waits for a free connection until the caller gives up.
  Context soon = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  // All four are held, so only the 100 ms deadline can end this wait.
  auto fifth = db->Connection(soon);
  ASSERT_FALSE(fifth.ok());
  EXPECT_TRUE(Is(fifth.status(), DeadlineExceeded()));
  // Releases all four at once; the pool keeps two of them and closes the others.
  held.clear();
  EXPECT_EQ(db->Stats().open, 2);  // at most two stay idle
  EXPECT_EQ(db->Stats().idle, 2);

  auto conn = db->Connection(Bg());
  ASSERT_TRUE(conn.ok());
  // Two rows, none of them read, so the result is certainly unfinished when the next statement is
  // tried.
  auto rows = conn->Query(Bg(), "SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(conn->Exec(Bg(), "SELECT 3").ok());  // result still open
  EXPECT_TRUE(rows->Close().ok());
  // Closing the result is enough to make the same connection usable again.
  EXPECT_TRUE(conn->Exec(Bg(), "SELECT 3").ok());
}

TEST(SQLiteHandle, CancelledContextInterruptsAQuery) {
  ScratchHost host;
  auto db = OpenSQLite(Bg(), "C:\\data\\a.sqlite", true);
  ASSERT_TRUE(db.ok());
  // The driver keeps its own copy of the context, so this works only if a copy sees the
  // cancellation made on the original.
  Context ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  // An endless recursive query; only the cancellation ends it.
  auto r = db->Exec(ctx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c");
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
  // was not joined would terminate the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The caller must see the context's error here, not SQLite's interrupt code, which is the
  // mapping done in the driver's Failure.
  EXPECT_TRUE(Is(r.status(), Canceled())) << r.status().text();
}

}  // namespace
}  // namespace pexo::database
