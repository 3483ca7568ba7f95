/*
 * Loads a backup archive into an empty database and checks that its automatic-ID history came
 * across. On SQLite, Import works in one transaction that drops the indexes, inserts the rows and
 * builds the indexes again. On MySQL it first stages and verifies a copy, takes a named lock and
 * changes session settings. Both paths meet in importRows, where RecordPipe reads ahead on a
 * second thread while the caller's thread converts rows and runs the inserts. ID counters are set
 * after the rows on SQLite and before them on MySQL, and compared with the archive's at the end.
 */
#include "core/database/import.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/database/archive_file.h"
#include "core/database/archive_writer.h"
#include "core/database/schema.h"
#include "core/database/sequence.h"
#include "core/database/snapshot.h"
#include "core/platform/winpath.h"

namespace pexo::database {

namespace {

// The current table of an import: its insert statements and, on SQLite,
// which columns are declared INTEGER.
struct TargetTable {
  std::string name;
  std::vector<std::string> columns;
  // One flag per entry of columns, by position; all false on MySQL.
  std::vector<bool> integer;
  size_t batchRows = 1;     // rows of one full insert statement
  std::string batchInsert;  // the statement for batchRows rows
};

// Parameters of one SQLite insert statement at most (the smallest limit any
// SQLite build has).
constexpr size_t kSQLiteBatchParams = 999;

// Two columns and two rows give VALUES (?,?),(?,?). The parameters run row by row, which is how
// importRows lays out its values.
std::string insertStatement(const TargetTable& t, size_t rows) {
  std::string one = "(";
  for (size_t i = 0; i < t.columns.size(); ++i) one += i ? ",?" : "?";
  one += ")";
  std::string sql = "INSERT INTO " + QuoteIdentifier(t.name) + " (" + identifierList(t.columns) + ") VALUES ";
  sql.reserve(sql.size() + rows * (one.size() + 1));
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ',';
    sql += one;
  }
  return sql;
}

Status prepareTable(const Context& ctx, Tx& tx, const ArchiveRecord& rec, bool sqlite, TargetTable* t) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> cols, columns(ctx, tx, rec.table, sqlite));
  // Names and order must both match, because the cells of later rows are assigned to columns by
  // position alone.
  if (cols != *rec.columns) return Error("database backup schema mismatch: " + rec.table);
  t->name = rec.table;
  t->columns = std::move(cols);
  t->integer.assign(t->columns.size(), false);
  if (sqlite) {
    PEXO_ASSIGN_OR_RETURN(std::set<std::string> ints, SqliteIntegerColumns(ctx, tx, rec.table));
    for (size_t i = 0; i < t->columns.size(); ++i) t->integer[i] = ints.count(t->columns[i]) > 0;
  }
  // SQLite takes many rows per statement: each run of an insert pays for
  // its own bookkeeping, and a CHECK with an IN list builds its lookup
  // table once per run. MySQL keeps one row per statement.
  t->batchRows = sqlite ? std::max<size_t>(1, kSQLiteBatchParams / t->columns.size()) : 1;
  // With 11 columns on SQLite a full batch is 999 / 11 = 90 rows, or 990 parameters. The text is
  // built once per table and reused for each full batch.
  t->batchInsert = insertStatement(*t, t->batchRows);
  return Status();
}

// Converts a row record, with the reader's decoded cells, into `values`
// (one per column).
Status fillRow(const ArchiveRecord& rec, const std::vector<std::string>& contents, const std::vector<bool>& nulls,
               bool sqlite, const TargetTable& t, Value* values) {
  // A refusal may leave the first cells of the row already written. The caller has not counted
  // that row as pending, so its flush cuts them off.
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (nulls[i]) {
      values[i].SetNull();
      continue;
    }
    const bool bytes = (*rec.row)[i].kind == "bytes";
    // MySQL gets the cell as it was archived, keeping only the difference between bytes and text;
    // numbers go as text for the server to convert.
    if (!sqlite) {
      if (bytes) {
        values[i].SetBytes(contents[i]);
      } else {
        values[i].SetText(contents[i]);
      }
      continue;
    }
    // Bytes that are valid UTF-8 go on as text or integer; others are refused so that no value
    // changes silently.
    if (bytes && !ValidUtf8(contents[i])) {
      return Error("non-text SQL value in " + t.name + "." + t.columns[i] + "; conversion refused");
    }
    // Bound as a real integer. 9223372036854775808, one above the signed 64-bit maximum, is
    // refused instead of being stored as something else.
    if (t.integer[i]) {
      auto n = parseDecimalInt64(contents[i]);
      if (!n.ok()) return Error("integer outside SQLite range in " + t.name + "." + t.columns[i] + "; conversion refused");
      values[i].SetInt64(*n);
      continue;
    }
    values[i].SetText(contents[i]);
  }
  return Status();
}

// The archive's records read ahead on a thread of their own (decompression,
// parsing and the reader's checks) and handed over in archive order, a
// chunk at a time, while the caller's thread does the SQL work.
class RecordPipe {
 public:
  struct Item {
    ArchiveRecord rec;
    std::vector<std::string> contents;  // row records: the reader's cells
    std::vector<bool> nulls;
  };
  struct Chunk {
    std::vector<Item> items;
    // Only the first count items belong to this chunk; items may hold more from an earlier use,
    // kept for their storage.
    size_t count = 0;
    bool last = false;  // the reader ended (`err` set) or the stream did
    Status err;
  };

  // The thread starts last, once free_ holds all the chunks. From here until the destructor has
  // joined it, the reader belongs to that thread.
  explicit RecordPipe(ArchiveReader& reader) : reader_(reader) {
    for (Chunk& c : chunks_) free_.push_back(&c);
    thread_ = std::thread([this] { run(); });
  }
  // Also ends the reading when the consumer gives up early. The thread looks at stop_ only between
  // chunks, so the join may wait for one fill to finish.
  ~RecordPipe() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  RecordPipe(const RecordPipe&) = delete;
  RecordPipe& operator=(const RecordPipe&) = delete;

  // The next chunk in archive order; hand it back with Done before the next.
  Chunk* Next() {
    // Must not be called again after a chunk marked last: the thread has ended by then and the
    // wait would not return.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty(); });
    Chunk* c = ready_.front();
    ready_.pop_front();
    return c;
  }
  // The reading thread may overwrite the chunk at once, so the caller must have copied what it
  // still needs. Both sides wait on the same condition variable, hence notify_all.
  void Done(Chunk* c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(c);
    }
    cv_.notify_all();
  }

 private:
  static constexpr size_t kChunkRecords = 512;
  // 1 MiB of cell contents. The limit is tested before each record, so a chunk can exceed it by
  // the size of its last row.
  static constexpr size_t kChunkBytes = size_t{1} << 20;

  void run() {
    for (;;) {
      Chunk* c = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
        if (stop_) return;
        c = free_.front();
        free_.pop_front();
      }
      // Runs without the lock: the chunk is in neither queue, so no other thread can reach it.
      fill(*c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready_.push_back(c);
      }
      cv_.notify_all();
      if (c->last) return;
    }
  }

  void fill(Chunk& c) {
    c.count = 0;
    c.last = false;
    c.err = Status();
    size_t bytes = 0;
    while (c.count < kChunkRecords && bytes < kChunkBytes) {
      // Items are added only while the chunk grows beyond its largest earlier use; otherwise old
      // ones are overwritten.
      if (c.items.size() == c.count) c.items.emplace_back();
      Item& item = c.items[c.count];
      Result<bool> more = reader_.Next(&item.rec);
      // At the regular end err is OK, on a refusal it holds the reason. The records counted before
      // it remain valid either way.
      if (!more.ok() || !*more) {
        c.err = more.status();
        c.last = true;
        return;
      }
      // Table and end records leave the cells of an earlier use in place, so a consumer must look
      // at the kind of record first.
      if (item.rec.row) {
        item.contents = reader_.contents();
        item.nulls = reader_.nulls();
        for (const std::string& cell : item.contents) bytes += cell.size();
      }
      ++c.count;
    }
  }

  ArchiveReader& reader_;
  // Three chunks allow one to be filled, one to wait and one to be consumed, and they bound the
  // memory read ahead.
  Chunk chunks_[3];
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk*> free_;
  std::deque<Chunk*> ready_;
  bool stop_ = false;
  std::thread thread_;
};

// MySQL lock names are shared by the whole server, so the database is part of the name. Hashing
// keeps it at 13 + 32 = 45 characters, under the limit of 64, however long the database name is.
std::string restoreLockName(std::string_view database) {
  return "pexo-restore-" + Sha256Hex(database).substr(0, 32);
}

// The explicit indexes of an SQLite target, dropped in the import's
// transaction; the statements that make them again, run once every row is
// in: one sorted build per index instead of an index update per row.
Result<std::vector<std::string>> dropSQLiteIndexes(const Context& ctx, Tx& tx) {
  std::vector<std::pair<std::string, std::string>> found;
  {
    // Indexes that SQLite made for PRIMARY KEY and UNIQUE constraints have no sql text and cannot
    // be dropped. The list is read to its end and closed first, since an open query would get in
    // the way of DROP INDEX.
    PEXO_ASSIGN_OR_RETURN(Rows rows, tx.Query(ctx,
                                              "SELECT name,sql FROM sqlite_schema WHERE type='index' AND "
                                              "sql IS NOT NULL ORDER BY rowid"));
    while (rows.Next()) found.emplace_back(rows.row()[0].str(), rows.row()[1].str());
    PEXO_RETURN_IF_ERROR(rows.Close());
  }
  std::vector<std::string> make;
  for (auto& [name, sql] : found) {
    PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "DROP INDEX " + QuoteIdentifier(name)).status());
    make.push_back(std::move(sql));
  }
  return make;
}

bool isStringValue(const Value& v) { return v.kind() == ValueKind::kText || v.kind() == ValueKind::kBytes; }

// "a,b" plus NO_AUTO_VALUE_ON_ZERO, stray commas trimmed.
std::string withNoAutoValueOnZero(std::string mode) {
  // An empty mode becomes ",NO_AUTO_VALUE_ON_ZERO" and loses its leading comma below.
  mode += ",NO_AUTO_VALUE_ON_ZERO";
  size_t b = mode.find_first_not_of(',');
  size_t e = mode.find_last_not_of(',');
  return mode.substr(b, e - b + 1);
}

bool modeHas(std::string_view mode, std::string_view flag) {
  size_t start = 0;
  // The bound includes the end of the text, so an empty mode or a trailing comma is looked at as
  // one empty item and then ends the loop.
  while (start <= mode.size()) {
    size_t comma = mode.find(',', start);
    std::string_view item = mode.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (EqualFoldAscii(item, flag)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// The copy of the archive inside the state tree, removed on every way out.
Result<TempFile> stageArchive(const Context& ctx, archive::Reader* archive, const ImportOptions& options) {
  // The MySQL path reads the archive twice, to verify and to import, so the incoming stream is
  // copied to a file that can be rewound.
  if (options.stateRoot.empty()) return Error("state root required for MySQL import staging");
  std::string dir = importStagingDirectory(options.stateRoot);
  Status made = win::CreateDirectory(dir, nullptr);
  if (!made.ok() && !IsWin32(made, win32::kAlreadyExists) && !IsWin32(made, win32::kFileExists)) return made;
  PEXO_ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(dir, kImportStagingPrefix, kImportStagingSuffix));
  archive::ContextReader src(ctx, *archive);
  // One byte more than allowed is let through to tell a full archive from one too long: with a
  // limit of 100, taking 101 bytes is refused and exactly 100 passes.
  archive::LimitReader limited(src, archive::LimitFromCount(options.limits.compressed + 1));
  FileSink sink(&tmp.file());
  PEXO_RETURN_IF_ERROR(archive::Copy(sink, limited).status());
  if (static_cast<uint64_t>(limited.taken()) > options.limits.compressed) {
    return Error("database backup compressed limit exceeded");
  }
  PEXO_RETURN_IF_ERROR(tmp.Rewind());
  return tmp;
}

// Session state the MySQL importer changes, restored on every way out under
// its own short limit; a failed restore keeps the connection out of the pool.
class MySQLRestoreSession {
 public:
  // Does not own the connection. It must be declared after it, so that the destructor still finds
  // the connection alive.
  MySQLRestoreSession(Conn* conn, bool mariadb) : conn_(conn), mariadb_(mariadb) {}
  ~MySQLRestoreSession() { restore(); }

  std::string mode;
  uint64_t stats = 0;
  std::string lock;

  void restore() {
    if (!armed_) return;
    // Cleared first, so the destructor does nothing after an explicit restore.
    armed_ = false;
    // Independent of the caller's context, which may already be cancelled when this runs. All
    // three statements share the two seconds and are tried even if an earlier one fails.
    Context limit = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    Status a = conn_->Exec(limit, "SET SESSION sql_mode=?", {Value::Text(mode)}).status();
    Status b;
    if (!mariadb_) {
      b = conn_->Exec(limit, "SET SESSION information_schema_stats_expiry=?", {Value::Uint64(stats)}).status();
    }
    Status c = conn_->QueryRow(limit, "SELECT RELEASE_LOCK(?)", {Value::Text(lock)}).status();
    if (!a.ok() || !b.ok() || !c.ok()) conn_->MarkBroken();
  }
  // Called once the lock is held and the old settings are saved; before that there is nothing to
  // restore.
  void arm() { armed_ = true; }

 private:
  Conn* conn_;
  bool mariadb_;
  bool armed_ = false;
};

Status importMySQL(const Context& ctx, Handle& db, archive::Reader* archive, const ImportOptions& options) {
  PEXO_ASSIGN_OR_RETURN(TempFile staged, stageArchive(ctx, archive, options));
  SequenceInventory archiveSequences;
  {
    FileSource src(&staged.file());
    // The whole archive is checked before the target is touched, because the ALTER TABLE
    // statements below cannot be rolled back.
    PEXO_ASSIGN_OR_RETURN(ArchiveSummary sum, Verify(ctx, &src, options.limits));
    archiveSequences = std::move(sum.sequences);
  }
  PEXO_RETURN_IF_ERROR(staged.Rewind());

  // One connection serves the whole import, since the named lock and the session settings belong
  // to it.
  PEXO_ASSIGN_OR_RETURN(Conn conn, db.Connection(ctx));
  const bool mariadb = conn.flavor() == Flavor::kMariaDB;
  MySQLRestoreSession session(&conn, mariadb);
  std::string database;
  {
    // MariaDB has no information-schema statistics expiry to save.
    PEXO_ASSIGN_OR_RETURN(auto row, conn.QueryRow(ctx, mariadb ? "SELECT DATABASE(),@@SESSION.sql_mode"
                                                               : "SELECT DATABASE(),@@SESSION.sql_mode,"
                                                                 "@@SESSION.information_schema_stats_expiry"));
    if (!row || row->size() < 2) return Error("MySQL session settings missing");
    // DATABASE() is NULL when the connection has no default database.
    if (!isStringValue((*row)[0])) return Error("converting NULL to string is unsupported: DATABASE()");
    database = (*row)[0].str();
    session.mode = (*row)[1].str();
    if (!mariadb) {
      PEXO_ASSIGN_OR_RETURN(session.stats, valueAsUint64(row->at(2)));
    }
  }
  session.lock = restoreLockName(database);
  {
    // A timeout of 0 means no waiting: the result is 1 when the lock was obtained and 0 when
    // another session holds it.
    PEXO_ASSIGN_OR_RETURN(auto row, conn.QueryRow(ctx, "SELECT GET_LOCK(?,0)", {Value::Text(session.lock)}));
    auto got = row && !row->empty() ? valueAsInt64((*row)[0]) : Result<int64_t>(Error("no lock result"));
    if (!got.ok() || *got != 1) return Error("exclusive MySQL restore target required");
  }
  session.arm();

  if (!mariadb) {
    // MySQL caches table statistics in information_schema, AUTO_INCREMENT among them; zero makes
    // it read current ones.
    PEXO_RETURN_IF_ERROR(conn.Exec(ctx, "SET SESSION information_schema_stats_expiry=0").status());
  }
  {
    // With another increment or offset the next ID need not be the one set below.
    PEXO_ASSIGN_OR_RETURN(auto row,
                          conn.QueryRow(ctx, "SELECT @@SESSION.auto_increment_increment,@@SESSION.auto_increment_offset"));
    bool one = row && row->size() == 2;
    if (one) {
      auto a = valueAsInt64((*row)[0]);
      auto b = valueAsInt64((*row)[1]);
      one = a.ok() && b.ok() && *a == 1 && *b == 1;
    }
    if (!one) return Error("portable restore requires MySQL automatic key increment/offset 1");
  }
  PEXO_RETURN_IF_ERROR(requireUnusedSequences(ctx, conn, false));
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  for (const Statement& st : def.statements) {
    // A table that cannot be read is refused like one that holds a row. importRows repeats the
    // test inside the transaction.
    auto row = conn.QueryRow(ctx, "SELECT 1 FROM " + QuoteIdentifier(st.table) + " LIMIT 1");
    if (!row.ok() || row->has_value()) return Error("unused empty MySQL restore target required");
  }
  // Without this mode MySQL replaces an explicit 0 in an automatic key column by a new ID.
  if (!modeHas(session.mode, "NO_AUTO_VALUE_ON_ZERO")) {
    PEXO_RETURN_IF_ERROR(
        conn.Exec(ctx, "SET SESSION sql_mode=?", {Value::Text(withNoAutoValueOnZero(session.mode))}).status());
  }
  // The archive records the last ID used, while AUTO_INCREMENT names the next one: 41 becomes 42.
  // The maximum is refused because adding one would overflow. ALTER TABLE commits by itself, so an
  // error midway leaves the target changed.
  for (const auto& [table, text] : archiveSequences) {
    int64_t n = *sequenceNumber(text);
    if (n == std::numeric_limits<int64_t>::max()) return Error("exhausted SQLite sequence cannot be restored to MySQL");
    Status st = conn.Exec(ctx, "ALTER TABLE " + QuoteIdentifier(table) + " AUTO_INCREMENT=" + std::to_string(n + 1))
                    .status();
    if (!st.ok()) return Wrap(st, "prepare MySQL restore sequence; discard target after failure: " + st.text());
  }

  FileSource src(&staged.file());
  PEXO_ASSIGN_OR_RETURN(auto reader, ArchiveReader::Open(ctx, &src, options.limits));
  TxOptions opts;
  opts.isolation = Isolation::kSerializable;
  // The lambda ends the transaction's scope on every path before the session is restored and the
  // connection released.
  Status result = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(Tx tx, conn.BeginTx(ctx, opts));
    Status st = importRows(ctx, tx, *reader, false);
    if (!st.ok()) return Wrap(st, "MySQL restore failed; discard target before retrying: " + st.text());
    return tx.Commit(ctx);
  }();
  reader->Close();
  // Has to come before Release, as it still runs statements on this connection.
  session.restore();
  conn.Release();
  // Removed after success and failure alike, with the import's own error taking precedence. An
  // error from here alone means that the rows are already committed.
  Status removed = staged.Remove();
  if (!result.ok()) return result;
  return removed;
}

}  // namespace

std::string importStagingDirectory(std::string_view stateRoot) { return winpath::Join(stateRoot, "cache"); }

Status requireUnusedSequences(const Context& ctx, Runner& runner, bool sqlite) {
  PEXO_ASSIGN_OR_RETURN(SequenceInventory inv, sequences(ctx, runner, sqlite));
  for (const auto& [table, value] : inv) {
    if (value != "0") return Error("restore target already owns automatic ID history: " + table);
  }
  return Status();
}

Status importRows(const Context& ctx, Tx& tx, ArchiveReader& reader, bool sqlite) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  for (const Statement& st : def.statements) {
    std::string probe = "SELECT 1 FROM " + QuoteIdentifier(st.table) + " LIMIT 1";
    // Locks what the probe reads on MySQL, so that another session cannot slip rows in before the
    // commit. SQLite has no such clause.
    if (!sqlite) probe += " FOR UPDATE";
    PEXO_ASSIGN_OR_RETURN(auto row, tx.QueryRow(ctx, probe));
    if (row) return Error("restore target is not empty: " + st.table);
  }
  TargetTable table;
  // Rows read but not yet inserted, in `values`; they go in before any later
  // refusal is reported, so the first fault in the archive is the one named.
  Params values;
  // Counts whole converted rows; a row that fillRow refused is not included.
  size_t pending = 0;
  auto flush = [&]() -> Status {
    if (pending == 0) return Status();
    const size_t rows = pending;
    // Reset before the statement runs, so the same rows are not sent again after a failure.
    pending = 0;
    // Cuts the buffer to the rows in use. With batches of 90, a table of 200 rows takes two full
    // statements and one of 20 built for it.
    values.resize(rows * table.columns.size());
    Status st = (rows == table.batchRows ? tx.Exec(ctx, table.batchInsert, values)
                                         : tx.Exec(ctx, insertStatement(table, rows), values))
                    .status();
    if (!st.ok()) return Wrap(st, "restore table " + table.name + ": " + st.text());
    return Status();
  };
  // One chunk of records after the other; the reader's refusal comes after
  // the chunk's records.
  auto consume = [&](RecordPipe& pipe) -> Status {
    for (;;) {
      RecordPipe::Chunk* chunk = pipe.Next();
      for (size_t k = 0; k < chunk->count; ++k) {
        const RecordPipe::Item& item = chunk->items[k];
        const ArchiveRecord& r = item.rec;
        if (r.end) continue;
        if (!r.table.empty()) {
          // Must precede prepareTable, which replaces the table that the pending rows belong to.
          PEXO_RETURN_IF_ERROR(flush());
          PEXO_RETURN_IF_ERROR(prepareTable(ctx, tx, r, sqlite, &table));
          continue;
        }
        const size_t width = table.columns.size();
        // A shorter batch may have shrunk the buffer, so each new batch restores the full size
        // before pointers into it are taken.
        if (pending == 0) values.resize(table.batchRows * width);
        // With 11 columns and 3 rows pending, this row starts at value 33.
        Status filled = fillRow(r, item.contents, item.nulls, sqlite, table, &values[pending * width]);
        if (!filled.ok()) {
          PEXO_RETURN_IF_ERROR(flush());
          return filled;
        }
        if (++pending == table.batchRows) PEXO_RETURN_IF_ERROR(flush());
      }
      // Both are copied before Done, after which the reading thread may reset them.
      const bool last = chunk->last;
      Status err = chunk->err;
      pipe.Done(chunk);
      if (last) {
        PEXO_RETURN_IF_ERROR(flush());
        return err;
      }
    }
  };
  {
    // The block joins the reading thread before the reader is used again on this one.
    RecordPipe pipe(reader);
    PEXO_RETURN_IF_ERROR(consume(pipe));
  }
  // SQLite's counters are rewritten now that the rows are in. MySQL's were set before the
  // transaction and are only compared.
  if (sqlite) return restoreSQLiteSequences(ctx, tx, reader.headerSequences());
  PEXO_ASSIGN_OR_RETURN(SequenceInventory target, sequences(ctx, tx, false));
  if (target != reader.headerSequences()) return Error("MySQL restored automatic ID history mismatch");
  return Status();
}

Status restoreSQLiteSequences(const Context& ctx, Tx& tx, const SequenceInventory& archive) {
  // SQLite has already raised these counters to the largest imported IDs.
  PEXO_ASSIGN_OR_RETURN(SequenceInventory target, sequences(ctx, tx, true));
  for (const auto& [table, text] : archive) {
    PEXO_ASSIGN_OR_RETURN(int64_t want, sequenceNumber(text));
    auto have = target.find(table);
    // An archive that records 7 but holds a row with ID 9 contradicts itself. A higher mark such
    // as 12 is fine, since the last rows may have been deleted before the backup.
    if (have != target.end() && want < *sequenceNumber(have->second)) {
      return Error("backup sequence below imported IDs: " + table);
    }
    // The sqlite_sequence table has no unique key on name, so the old entry is deleted instead of
    // being replaced by an upsert.
    PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM sqlite_sequence WHERE name=?", {Value::Text(table)}).status());
    PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "INSERT INTO sqlite_sequence(name,seq) VALUES (?,?)",
                                 {Value::Text(table), Value::Int64(want)})
                             .status());
  }
  // Reading everything back also catches a table that has a counter here but none in the archive.
  PEXO_ASSIGN_OR_RETURN(SequenceInventory again, sequences(ctx, tx, true));
  if (again != archive) return Error("SQLite restored automatic ID history mismatch");
  return Status();
}

Status Import(const Context& ctx, Handle& db, archive::Reader* archive, const ImportOptions& options) {
  PEXO_RETURN_IF_ERROR(Check(ctx, db));
  if (!db.sqlite()) return importMySQL(ctx, db, archive, options);
  PEXO_ASSIGN_OR_RETURN(auto reader, ArchiveReader::Open(ctx, archive, options.limits));
  Status result = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(Tx tx, db.BeginTx(ctx, TxOptions{}));
    PEXO_RETURN_IF_ERROR(requireUnusedSequences(ctx, tx, true));
    PEXO_ASSIGN_OR_RETURN(std::vector<std::string> indexes, dropSQLiteIndexes(ctx, tx));
    PEXO_RETURN_IF_ERROR(importRows(ctx, tx, *reader, true));
    // Rows that break a unique index are found here, before the commit, and fail the whole import.
    for (const std::string& sql : indexes) PEXO_RETURN_IF_ERROR(tx.Exec(ctx, sql).status());
    return tx.Commit(ctx);
  }();
  reader->Close();
  return result;
}

Status SweepImportStaging(std::string_view stateRoot) {
  std::string dir = importStagingDirectory(stateRoot);
  auto entries = win::ReadDirectory(dir);
  // Without a staging directory there is nothing to sweep.
  if (!entries.ok()) {
    if (IsNotFound(entries.status())) return Status();
    return entries.status();
  }
  std::vector<Status> errors;
  for (const win::DirEntry& e : *entries) {
    const std::string& n = e.name;
    // The length test comes first so that prefix and suffix cannot overlap and the subtraction
    // below cannot wrap around: names shorter than 19 + 3 = 22 characters are skipped.
    if (!e.stat.IsRegular() || n.size() < kImportStagingPrefix.size() + kImportStagingSuffix.size() ||
        n.compare(0, kImportStagingPrefix.size(), kImportStagingPrefix) != 0 ||
        n.compare(n.size() - kImportStagingSuffix.size(), kImportStagingSuffix.size(), kImportStagingSuffix) != 0) {
      continue;
    }
    Status st = win::DeleteFile(winpath::Join(dir, n));
    // A copy still open belongs to an import that is running.
    if (!st.ok() && !IsWin32(st, win32::kSharingViolation) && !IsNotFound(st)) errors.push_back(st);
  }
  // One file that cannot be deleted does not stop the sweep; the errors are reported together.
  return Join(std::move(errors));
}

}  // namespace pexo::database
