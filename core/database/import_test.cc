/*
 * Checks that a database archive can be imported into SQLite and MariaDB, and that a refused
 * import names its reason. The fixture seeds a SQLite source on an emulated Windows host and
 * exports it once; tests then import those bytes as they are, after a small text edit, or after a
 * fresh export. Success is judged by comparing table fingerprints of source and target, refusal by
 * the status text and by what is left in the target or the staging directory. MariaDB tests start
 * with PEXO_REQUIRE_MYSQL, because the scratch schemas are built on the server it provides.
 */
#include "core/database/import.h"

#include <gtest/gtest.h>

#include "core/database/archive_file.h"
#include "core/database/archive_json.h"
#include "core/database/archive_testing.h"
#include "core/database/archive_writer.h"
#include "core/database/container.h"
#include "core/database/fingerprint.h"
#include "core/database/snapshot.h"

namespace pexo::database {
namespace {

using testing::Gunzip;
using testing::Gzip;
using testing::NewSQLite;
using testing::Seed;

constexpr const char* kStateRoot = "C:\\ProgramData\\Pexo\\state";

// Collects the whole gzip archive in memory, so callers can edit, cut or re-import it without a
// file. A failed export comes back as its status instead of a partial string.
Result<std::string> Export(Handle& db) {
  archive::StringWriter sink;
  auto list = exportSnapshot(Context::Background(), db, sink, false);
  if (!list.ok()) return list.status();
  return sink.out;
}

// Fills in the state root only when the caller left it empty, so a case can set just a limit and
// still stage below the fixture's directory. The options are a by-value copy, so the caller's stay
// untouched.
Status ImportBytes(Handle& db, const std::string& gz, ImportOptions options = {}) {
  if (options.stateRoot.empty()) options.stateRoot = kStateRoot;
  archive::MemoryReader src(gz);
  return Import(Context::Background(), db, &src, options);
}

// A fingerprint failure is recorded as a test failure and yields an empty list. Two failed calls
// would compare equal, so it is the EXPECT here, not the later comparison, that fails the test.
std::vector<TableDigest> Digests(Handle& db) {
  auto list = Fingerprint(Context::Background(), db);
  EXPECT_TRUE(list.ok()) << list.status().text();
  return list.ok() ? *list : std::vector<TableDigest>{};
}

// Names in a directory of the emulated host.
std::vector<std::string> Listing(std::string_view dir) {
  // An unreadable directory gives the same empty list as an empty one, so the "nothing staged"
  // checks hold whether or not the cache directory was ever made.
  std::vector<std::string> names;
  auto entries = win::ReadDirectory(dir);
  if (!entries.ok()) return names;
  for (const auto& e : *entries) names.push_back(e.name);
  return names;
}

// Replaces the first occurrence of `from` in the archive's text.
std::string Edited(const std::string& gz, std::string_view from, std::string_view to) {
  // The edit works on the unzipped text and zips it again, so the gzip framing stays valid and the
  // import sees only the changed content. If the pattern is absent the test is marked failed and
  // the archive goes back unedited; `to` may differ in length from `from`.
  std::string text = Gunzip(gz);
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return Gzip(text);
}

// Gives each test its own host, seeded source and exported archive. SetUp uses ASSERT throughout,
// so a test body never runs with a missing source or an empty archive caused by a failed step.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state root lies below this directory, so the parent has to be made first.
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory(kStateRoot, nullptr).ok());
    auto src = NewSQLite(ctx_, "source.sqlite");
    ASSERT_TRUE(src.ok()) << src.status().text();
    source_ = *src;
    ASSERT_TRUE(Seed(ctx_, source_).ok());
    auto gz = Export(source_);
    ASSERT_TRUE(gz.ok()) << gz.status().text();
    archive_ = *gz;
  }
  void TearDown() override { source_.Close(); }

  // Opens a new SQLite database for a test to import into. It returns a value, and ASSERT macros
  // work only in void functions, so a failure is noted with EXPECT and an empty Handle is
  // returned. The caller closes the handle.
  Handle Target(std::string_view name) {
    auto db = NewSQLite(ctx_, name);
    EXPECT_TRUE(db.ok()) << db.status().text();
    return db.ok() ? *db : Handle();
  }

  Context ctx_ = Context::Background();
  // Declared before source_, so it is destroyed after it: members go in reverse order, and the
  // source handle must not outlive the host that holds its file.
  win::testing::TempHost host_;
  Handle source_;
  std::string archive_;
};

TEST_F(ImportTest, SQLiteRoundTripThroughTheContainer) {
  // Export, encrypt, decrypt into a proven file, verify, import.
  archive::StringWriter sealedSink;
  {
    // The inner scope ends the writer before sealedSink.out is read. Close is checked on its own,
    // since output still pending in the writer could fail there after a successful export.
    auto w = EncryptWriter(&sealedSink, testing::kTestPassphrase);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(exportSnapshot(ctx_, source_, **w, false).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  archive::MemoryReader sealedSrc(sealedSink.out);
  // The last argument caps the decrypted size at 2 << 30 = 2,147,483,648 bytes, far above what the
  // seed data needs.
  auto plain = DecryptToFileLimit(sealedSrc, testing::kTestPassphrase, kStateRoot, uint64_t{2} << 30);
  ASSERT_TRUE(plain.ok()) << plain.status().text();
  FileSource fileSrc(&plain->file);
  auto sum = Verify(ctx_, &fileSrc);
  ASSERT_TRUE(sum.ok()) << sum.status().text();
  EXPECT_EQ(sum->tables, 30);
  // Verify and Import read through the same file handle, and Verify has moved its position.
  // Without the rewind the import would start where verification stopped instead of at the first
  // byte.
  ASSERT_TRUE(win::SetFilePointerEx(plain->file, 0, win::kFileBegin).ok());

  Handle target = Target("target.sqlite");
  ASSERT_TRUE(Import(ctx_, target, &fileSrc, ImportOptions{kStateRoot}).ok());
  // The decrypted copy belongs to the caller, not to Import. It is closed first because Windows
  // refuses to delete a file that is open without delete sharing.
  ASSERT_TRUE(plain->file.Close().ok());
  ASSERT_TRUE(win::DeleteFile(plain->path).ok());
  EXPECT_EQ(Digests(target), Digests(source_));

  // The deleted logger sample's ID is never handed out again.
  auto id = target.Exec(ctx_,
                        "INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) "
                        "VALUES ('m-9','x','1','good','2024-06-01 00:00:00')");
  ASSERT_TRUE(id.ok());
  // The archive records 3 as the last automatic ID although the highest row left is 2. Had only
  // the rows been restored, the next ID would be 3 again; with the history restored it is 3 + 1 =
  // 4.
  EXPECT_EQ(id->last_insert_id, 4);
  target.Close();
}

TEST_F(ImportTest, SQLiteTakesTextDeliveredAsBytes) {
  // Another provider may write character data as "bytes".
  std::string gz = Edited(archive_, R"({"kind":"text","value":"Pressa è ✓"})",
                          R"({"kind":"bytes","value":")" + Base64Encode("Pressa è ✓") + "\"}");
  // The second edit hits an integer column, machines.revision. Its digits arrive as bytes and must
  // still be stored as the number 4294967295.
  gz = Edited(gz, R"({"kind":"text","value":"4294967295"})",
              R"({"kind":"bytes","value":")" + Base64Encode("4294967295") + "\"}");
  Handle target = Target("target.sqlite");
  ASSERT_TRUE(ImportBytes(target, gz).ok());
  // Equal fingerprints show that the target column decides how a cell is stored, not the kind the
  // archive gave it.
  EXPECT_EQ(Digests(target), Digests(source_));
  target.Close();
}

TEST_F(ImportTest, SQLiteRefusalsLeaveTheTargetUnchanged) {
  // One refusal: `setup` prepares the target, `archive` is what gets imported and `want` is the
  // full status text. The out-of-range case uses 9223372036854775808, one more than the largest
  // signed 64-bit integer SQLite can store. The tampered case drops 9 bytes, which is the 8-byte
  // gzip trailer and one byte of the compressed data before it.
  struct Case {
    const char* name;
    std::string setup;  // run on the target first
    std::string archive;
    std::string want;
  } cases[] = {
      {"row in users",
       "INSERT INTO users(id,username,display_name,role,password_hash,enabled,created_at,updated_at) "
       "VALUES ('u','u','U','viewer','h',1,'2024-01-01 00:00:00','2024-01-01 00:00:00')",
       archive_, "restore target is not empty: users"},
      {"used automatic IDs",
       "INSERT INTO auth_groups(name) VALUES ('g'); DELETE FROM auth_groups", archive_,
       "restore target already owns automatic ID history: auth_groups"},
      {"bytes that are not text", "",
       Edited(archive_, R"({"kind":"text","value":"Operatore"})", R"({"kind":"bytes","value":"/w=="})"),
       "non-text SQL value in users.display_name; conversion refused"},
      {"letters in an integer column", "",
       Edited(archive_, R"({"kind":"text","value":"4294967295"})", R"({"kind":"text","value":"many"})"),
       "integer outside SQLite range in machines.revision; conversion refused"},
      {"integer out of range", "",
       Edited(archive_, R"({"kind":"text","value":"4294967295"})",
              R"({"kind":"text","value":"9223372036854775808"})"),
       "integer outside SQLite range in machines.revision; conversion refused"},
      {"extra target column", "ALTER TABLE users ADD COLUMN nickname TEXT", archive_,
       "database backup schema mismatch: users"},
      {"constraint", "",
       Edited(archive_, R"({"kind":"text","value":"operator"},{"kind":"text","value":"hash"})",
              R"({"kind":"text","value":"root"},{"kind":"text","value":"hash"})"),
       "restore table users: CHECK constraint failed: role IN ('admin','operator','viewer')"},
      {"tampered archive", "", archive_.substr(0, archive_.size() - 9), "unexpected EOF"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own file, t0.sqlite, t1.sqlite and so on, so nothing a former case set up
    // can cause the next refusal.
    Handle target = Target("t" + std::to_string(n++) + ".sqlite");
    // Runs the setup one statement at a time, cut at "; ". The auth_groups case gives two: the
    // INSERT, then the DELETE that leaves the table empty but its ID counter used. An empty setup
    // skips the loop. A new case must not have "; " inside a string literal, as it would be split
    // there.
    for (size_t start = 0; start < c.setup.size();) {
      size_t end = c.setup.find("; ", start);
      std::string sql = c.setup.substr(start, end == std::string::npos ? std::string::npos : end - start);
      ASSERT_TRUE(target.Exec(ctx_, sql).ok()) << sql;
      start = end == std::string::npos ? c.setup.size() : end + 2;
    }
    // Taken after the setup, so the later comparison covers the rows the setup added as well as
    // the empty tables.
    auto before = Digests(target);
    Status st = ImportBytes(target, c.archive);
    EXPECT_EQ(st.text(), c.want) << c.name;
    // Several cases fail only once rows are being written, so this also proves that the rows
    // already inserted were rolled back.
    EXPECT_EQ(Digests(target), before) << c.name;
    target.Close();
  }
}

TEST_F(ImportTest, SQLiteManyRowsGoInAndTheFirstFaultIsNamed) {
  // Rows in several full statements and a shorter last one.
  ASSERT_TRUE(source_
                  .Exec(ctx_,
                        "INSERT INTO telemetry_history(id,machine_id,signal_id,value_json,quality,recorded_at) "
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000) "
                        "SELECT printf('t-%04d',x),'m-9','s',printf('{\"v\":%d}',x),'good',"
                        "'2024-05-01 10:00:00' FROM c")
                  .ok());
  // archive_ was made in SetUp, before the 1000 rows were added, so a new export is needed here.
  auto gz = Export(source_);
  ASSERT_TRUE(gz.ok());
  Handle target = Target("target.sqlite");
  ASSERT_TRUE(ImportBytes(target, *gz).ok());
  EXPECT_EQ(Digests(target), Digests(source_));
  target.Close();

  // A bad last row and a broken line right after it: the row is refused
  // first, as the archive has them in that order.
  std::string text = Gunzip(*gz);
  const size_t next = text.find("{\"table\":\"logger_samples\"");
  ASSERT_NE(next, std::string::npos);
  // Searching backwards from the first logger_samples line finds the quality value of the last row
  // before it, which belongs to telemetry_history.
  const size_t last = text.rfind("\"good\"", next);
  ASSERT_NE(last, std::string::npos);
  // Both replacements keep the length, 1 byte for 1 and 6 for 6, so the two offsets found above
  // stay valid whichever edit comes first.
  text.replace(next, 1, "[");
  text.replace(last, 6, "\"fine\"");
  Handle broken = Target("broken.sqlite");
  // The importer may still hold the bad row in an unfinished batch when it meets the broken line.
  // It has to write that batch before it reports the syntax error, or the later fault would hide
  // the earlier one.
  EXPECT_EQ(ImportBytes(broken, Gzip(text)).text(),
            "restore table telemetry_history: CHECK constraint failed: quality IN "
            "('good','uncertain','bad','disconnected')");
  broken.Close();
}

TEST_F(ImportTest, ArchiveSequenceAboveImportedIDsIsKept) {
  // History says 10 although the highest row left is 2.
  std::string gz = Edited(archive_, R"("logger_samples":"3")", R"("logger_samples":"10")");
  // The seeded rows do not change here, only the recorded history, so an importer that derived the
  // counter from the highest row would fail this test.
  Handle target = Target("target.sqlite");
  ASSERT_TRUE(ImportBytes(target, gz).ok());
  auto seq = sequences(ctx_, target, true);
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(seq->at("logger_samples"), "10");
  auto id = target.Exec(ctx_,
                        "INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) "
                        "VALUES ('m-9','x','1','good','2024-06-01 00:00:00')");
  ASSERT_TRUE(id.ok());
  // The recorded 10 plus 1; a counter derived from the rows alone would have given 3.
  EXPECT_EQ(id->last_insert_id, 11);
  target.Close();
}

TEST_F(ImportTest, SweepRemovesOnlyStagedCopies) {
  std::string cache = importStagingDirectory(kStateRoot);
  ASSERT_EQ(cache, "C:\\ProgramData\\Pexo\\state\\cache");
  ASSERT_TRUE(win::CreateDirectory(cache, nullptr).ok());
  // A staged copy is known by both its prefix and its .gz ending. The first two names have both
  // and must go; keep.gz lacks the prefix and the .tmp file lacks the ending, so those two must
  // stay.
  for (const char* name : {".pexo-mysql-import-0123.gz", ".pexo-mysql-import-x.gz", "keep.gz",
                           ".pexo-mysql-import-y.tmp"}) {
    auto f = win::CreateFile(cache + "\\" + name, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
  }
  ASSERT_TRUE(SweepImportStaging(kStateRoot).ok());
  auto left = Listing(cache);
  // Sorted because the test does not rely on the order in which the host lists names; "." comes
  // before "k", which fixes the expected order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".pexo-mysql-import-y.tmp", "keep.gz"}));
  // A state root without a cache directory has nothing to sweep.
  EXPECT_TRUE(SweepImportStaging("C:\\ProgramData\\Other").ok());
}

// The same work on the private MariaDB server.
class MariaDBImportTest : public ImportTest {};

// Carries the same seed data through the provider pairs and holds each result against the
// fingerprints of the SQLite source. Schema a is the seeded MariaDB source, b receives the SQLite
// archive and c receives the MariaDB archive; the last target is a SQLite file.
TEST_F(MariaDBImportTest, RoundTripsAcrossProviders) {
  PEXO_REQUIRE_MYSQL(server);
  testing::ScratchSchema a(server), b(server), c(server);
  auto mysqlSource = testing::OpenScratch(ctx_, a);
  ASSERT_TRUE(mysqlSource.ok()) << mysqlSource.status().text();
  Status seeded = Seed(ctx_, *mysqlSource);
  ASSERT_TRUE(seeded.ok()) << seeded.text();
  const auto sqliteDigests = Digests(source_);
  // The same rows give the same fingerprints on both providers.
  EXPECT_EQ(Digests(*mysqlSource), sqliteDigests);

  // SQLite archive into MariaDB.
  auto fromSQLite = testing::OpenScratch(ctx_, b);
  ASSERT_TRUE(fromSQLite.ok());
  Status st = ImportBytes(*fromSQLite, archive_);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(Digests(*fromSQLite), sqliteDigests);

  // MariaDB archive into MariaDB and into SQLite.
  auto mysqlArchive = Export(*mysqlSource);
  ASSERT_TRUE(mysqlArchive.ok()) << mysqlArchive.status().text();
  auto fromMySQL = testing::OpenScratch(ctx_, c);
  ASSERT_TRUE(fromMySQL.ok());
  st = ImportBytes(*fromMySQL, *mysqlArchive);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(Digests(*fromMySQL), sqliteDigests);
  Handle target = Target("from-mysql.sqlite");
  st = ImportBytes(target, *mysqlArchive);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(Digests(target), sqliteDigests);

  // Automatic IDs continue after the recorded history.
  auto id = fromMySQL->Exec(ctx_,
                            "INSERT INTO logger_samples(machine_id,logger_id,value_json,quality,recorded_at) "
                            "VALUES ('m-9','x','1','good','2024-06-01 00:00:00')");
  ASSERT_TRUE(id.ok()) << id.status().text();
  // As in the SQLite round trip, the recorded history ends at 3, so the next ID must be 4 and not
  // the free number 3.
  EXPECT_EQ(id->last_insert_id, 4);

  // No staged copy is left behind.
  EXPECT_TRUE(Listing(importStagingDirectory(kStateRoot)).empty());
  target.Close();
  // The handles are closed here, before the ScratchSchema objects they work on go out of scope.
  mysqlSource->Close();
  fromSQLite->Close();
  fromMySQL->Close();
}

TEST_F(MariaDBImportTest, RefusalsLeaveNoStagedCopy) {
  PEXO_REQUIRE_MYSQL(server);
  // 9223372036854775807 is the largest signed 64-bit integer. A SQLite counter standing there has
  // no next ID to give, which is why the import must refuse it instead of carrying it over.
  const std::string exhausted =
      Edited(archive_, R"("logger_samples":"3")", R"("logger_samples":"9223372036854775807")");
  ImportOptions small;
  // One byte less than the archive needs, so the limit is crossed by the smallest possible amount.
  small.limits.compressed = archive_.size() - 1;
  // Like the SQLite cases, but with import options per case, and with `want` holding only the
  // start of the message. The used-ID case needs no row: moving AUTO_INCREMENT to 5 on an empty
  // table is enough to count as history.
  struct Case {
    const char* name;
    std::string setup;
    std::string archive;
    ImportOptions options;
    std::string want;
  } cases[] = {
      {"row in users",
       "INSERT INTO users(id,username,display_name,role,password_hash,enabled,created_at,updated_at) "
       "VALUES ('u','u','U','viewer','h',1,'2024-01-01 00:00:00','2024-01-01 00:00:00')",
       archive_, {}, "unused empty MySQL restore target required"},
      {"used automatic IDs", "ALTER TABLE auth_users AUTO_INCREMENT=5", archive_, {},
       "restore target already owns automatic ID history: auth_users"},
      {"exhausted sequence", "", exhausted, {}, "exhausted SQLite sequence cannot be restored to MySQL"},
      {"compressed limit", "", archive_, small, "database backup compressed limit exceeded"},
      {"damaged archive", "", archive_.substr(0, archive_.size() - 9), {}, "unexpected EOF"},
      {"ID above its sequence", "", Edited(archive_, R"("logger_samples":"3")", R"("logger_samples":"1")"), {},
       "database backup ID exceeds its sequence history"},
      {"duplicate key", "", Edited(archive_, R"({"end":true})", R"({"end":true,"end":true})"), {},
       "duplicate database backup field"},
      {"rejected row", "",
       Edited(archive_, R"({"kind":"text","value":"operator"},{"kind":"text","value":"hash"})",
              R"({"kind":"text","value":"root"},{"kind":"text","value":"hash"})"),
       {}, "MySQL restore failed; discard target before retrying: restore table users: "},
  };
  for (const auto& c : cases) {
    // A new schema for each case, because a rejected row can leave a MariaDB target partly filled;
    // the expected message itself says to discard it.
    testing::ScratchSchema schema(server);
    auto db = testing::OpenScratch(ctx_, schema);
    ASSERT_TRUE(db.ok()) << db.status().text();
    if (!c.setup.empty()) {
      ASSERT_TRUE(db->Exec(ctx_, c.setup).ok()) << c.setup;
    }
    Status st = ImportBytes(*db, c.archive, c.options);
    // Only the first want.size() characters are compared. The rejected-row message ends with the
    // server's own wording, which this test leaves open.
    EXPECT_EQ(st.text().substr(0, c.want.size()), c.want) << c.name << ": " << st.text();
    EXPECT_TRUE(Listing(importStagingDirectory(kStateRoot)).empty()) << c.name;
    db->Close();
  }
}

// Cancels a context once the first bytes were read.
class CancellingSource final : public archive::Reader {
 public:
  // Takes its own copy of the context. Cancelling that copy must also end the context given to
  // Import, so the two have to share their cancel state.
  CancellingSource(std::string_view data, Context ctx) : src_(data), ctx_(std::move(ctx)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At most 1000 bytes per call, so the reader cannot take a larger archive in one go before the
    // cancellation is noticed.
    auto r = src_.Read(buf, std::min<size_t>(n, 1000));
    // Cancels after the read, so the first block is still delivered and the import is already
    // staging data when it finds its context ended.
    ctx_.Cancel();
    return r;
  }

 private:
  archive::MemoryReader src_;
  Context ctx_;
};

TEST_F(MariaDBImportTest, CancelWhileStagingRemovesTheCopy) {
  PEXO_REQUIRE_MYSQL(server);
  testing::ScratchSchema schema(server);
  auto db = testing::OpenScratch(ctx_, schema);
  ASSERT_TRUE(db.ok()) << db.status().text();
  // A child context is cancelled, not ctx_ itself, so the fixture's context remains usable for the
  // rest of the test.
  Context ctx = Context::WithCancel(ctx_);
  CancellingSource src(archive_, ctx);
  EXPECT_EQ(Import(ctx, *db, &src, ImportOptions{kStateRoot}).text(), "context canceled");
  EXPECT_TRUE(Listing(importStagingDirectory(kStateRoot)).empty());
  db->Close();
}

TEST_F(MariaDBImportTest, RefusesATargetAnotherImportHolds) {
  PEXO_REQUIRE_MYSQL(server);
  testing::ScratchSchema schema(server);
  auto db = testing::OpenScratch(ctx_, schema);
  ASSERT_TRUE(db.ok()) << db.status().text();
  // A separate connection plays the other import. GET_LOCK belongs to the session that took it, so
  // the lock has to be held by a session the import does not use itself.
  auto holder = db->Connection(ctx_);
  ASSERT_TRUE(holder.ok());
  // Builds the lock name from the schema name: 13 characters of prefix and 32 hex digits give 45,
  // within MySQL's limit of 64 for lock names, however long the schema name is. The timeout of 0
  // makes the call return at once. The importer must use the same formula or it would not meet
  // this lock.
  auto name = holder->QueryRow(ctx_,
                               "SELECT CONCAT('pexo-restore-', LEFT(SHA2(DATABASE(),256),32)), "
                               "GET_LOCK(CONCAT('pexo-restore-', LEFT(SHA2(DATABASE(),256),32)),0)");
  ASSERT_TRUE(name.ok() && name->has_value());
  EXPECT_EQ(ImportBytes(*db, archive_).text(), "exclusive MySQL restore target required");
  holder->Release();
  EXPECT_TRUE(Listing(importStagingDirectory(kStateRoot)).empty());
  db->Close();
}

TEST_F(MariaDBImportTest, SnapshotSeesAutomaticHistoryMove) {
  PEXO_REQUIRE_MYSQL(server);
  testing::ScratchSchema schema(server);
  auto db = testing::OpenScratch(ctx_, schema);
  ASSERT_TRUE(db.ok()) << db.status().text();
  ASSERT_TRUE(Seed(ctx_, *db).ok());
  {
    auto snap = ArchiveSnapshot::Begin(ctx_, *db);
    ASSERT_TRUE(snap.ok()) << snap.status().text();
    EXPECT_EQ((*snap)->sequences().at("logger_samples"), "3");
    // The insert runs outside the snapshot's transaction and moves the counter of
    // auth_permissions. A consistent read hides the new row but not the counter, so Commit has to
    // compare the counters again and refuse.
    ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO auth_permissions(code,name) VALUES ('x','y')").ok());
    EXPECT_EQ((*snap)->Commit(ctx_).text(),
              "MySQL automatic key history changed during snapshot; fence the source before retrying");
  }
  // A session whose increment is not 1 is refused before any transaction.
  {
    auto conn = db->Connection(ctx_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->Exec(ctx_, "SET SESSION auto_increment_increment=2").ok());
    // The changed setting stays with the session when it goes back to the pool. The check below
    // counts on Begin being handed this session again.
    conn->Release();
  }
  auto refused = ArchiveSnapshot::Begin(ctx_, *db);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().text(), "portable archive requires MySQL automatic key increment/offset 1");
  db->Close();
}

}  // namespace
}  // namespace pexo::database
