/*
 * Turns calls on the driver interface into SQLite C API calls: a connection object prepares, binds
 * and steps statements, and a result object it hands out steps one statement row by row. Opening
 * creates the connection, applies its settings and, for read-write use, checks the journal mode
 * before anyone gets it. The connection stores the context of the current call, and a progress
 * callback polls it while SQLite works, so cancellation ends a long step. Statements run with
 * parameters go through a cache of one prepared statement, while scripts without parameters are
 * prepared piece by piece. A result borrows its connection and must not outlive it.
 */
#include "core/database/sqlite_driver.h"

#include <sqlite3.h>

#include <climits>
#include <cstring>

#include "core/base/text.h"

namespace pexo::database::detail {

namespace {

// Message and code are read from the connection, where a later call can overwrite them, so call
// this before finalizing or resetting the failed statement. With a null handle the text comes from
// the result code alone.
Status SqliteError(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return DatabaseError(Provider::kSQLite, code, std::move(text));
}

// Semicolons count as blank, so a tail of " ;\n" passes, but a comment does not: in "SELECT 1; --
// x" the '-' makes this false.
bool OnlySpace(const char* p) {
  if (p == nullptr) return true;
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// The match is on the whole declared type, ignoring case: "datetime" counts, "DATETIME(6)" does
// not. SQLite gives a null type for an expression such as typeof(at), so those columns never
// count.
bool IsDateTimeDecl(const char* decl) {
  if (decl == nullptr) return false;
  std::string up = AsciiUpper(decl);
  return up == "DATE" || up == "DATETIME" || up == "TIMESTAMP";
}

class SqliteConn;

// Owns its statement but only borrows the connection, whose context it sets again before each
// step.
class SqliteRows final : public DriverRows {
 public:
  SqliteRows(SqliteConn* conn, sqlite3_stmt* stmt, Context ctx);
  ~SqliteRows() override { (void)Close(); }
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<bool> Next(Row& row) override;
  Status Close() override;

 private:
  SqliteConn* conn_;
  sqlite3_stmt* stmt_;
  Context ctx_;
  std::vector<std::string> columns_;
  // Parallel to columns_: entry i tells whether text in column i should be tried as a date-time.
  std::vector<bool> datetime_;
};

// Registers its own address as the callback argument, so the object must stay where it was built.
class SqliteConn final : public DriverConn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db), ctx_(Context::Background()) {
    // SQLite calls Progress about every 1000 virtual machine instructions; a nonzero answer makes
    // the running step fail with SQLITE_INTERRUPT.
    sqlite3_progress_handler(db_, 1000, &SqliteConn::Progress, this);
  }
  ~SqliteConn() override {
    // The kept statement goes first: sqlite3_close_v2 defers the real close while a statement is
    // still alive. Finalizing null does nothing.
    sqlite3_finalize(cached_);
    sqlite3_close_v2(db_);
  }

  Flavor flavor() const override { return Flavor::kSQLite; }

  Result<std::unique_ptr<DriverRows>> Query(const Context& ctx, std::string_view sql, const Params& params) override {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    // Progress and Failure read this copy, so it has to be in place before SQLite starts working.
    ctx_ = ctx;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return Failure(rc);
    // SQLite reports success with a null statement when the text holds only blanks or comments.
    if (stmt == nullptr) return Error("sql: empty query");
    // The view need not end in a NUL, so the tail is copied into a string that does before it is
    // scanned.
    if (tail != nullptr && !OnlySpace(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
      sqlite3_finalize(stmt);
      return Error("sql: a query holds exactly one statement");
    }
    // Uses the copying default of Bind, because the result is stepped after this call returns and
    // the caller's parameters may be gone by then.
    Status st = Bind(stmt, params);
    if (!st.ok()) {
      sqlite3_finalize(stmt);
      return st;
    }
    // Nothing has been stepped yet, so errors of running the statement first appear in Next.
    return std::unique_ptr<DriverRows>(std::make_unique<SqliteRows>(this, stmt, ctx));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Params& params) override {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    ctx_ = ctx;
    if (!params.empty()) return ExecCached(sql, params);
    const char* p = sql.data();
    const char* end = sql.data() + sql.size();
    bool first = true;
    ExecResult out;
    // Each round prepares one statement and moves p to the text after it. The first failure ends
    // the script, and statements already run keep their effect unless an enclosing transaction is
    // rolled back.
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
      if (rc != SQLITE_OK) return Failure(rc);
      p = tail;
      if (stmt == nullptr) continue;  // blank or comment
      if (!first && !params.empty()) {
        sqlite3_finalize(stmt);
        return Error("sql: parameters are bound to a single statement");
      }
      Status st = first ? Bind(stmt, params) : Status();
      first = false;
      while (st.ok()) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) continue;
        if (rc != SQLITE_DONE) st = Failure(rc);
        break;
      }
      // The error was already captured in st, so finalizing here can't change what the caller
      // sees.
      sqlite3_finalize(stmt);
      PEXO_RETURN_IF_ERROR(st);
      // Overwritten on each round: a script inserting two rows and then one row reports 1, not 3.
      out.rows_affected = sqlite3_changes64(db_);
      out.last_insert_id = sqlite3_last_insert_rowid(db_);
    }
    return out;
  }

  Status Begin(const Context& ctx, const TxOptions& options) override {
    // IMMEDIATE takes the write lock now, so a competing writer shows up as a busy error here
    // rather than at a later write. The isolation option is not consulted.
    return Exec(ctx, options.read_only ? "BEGIN" : "BEGIN IMMEDIATE", {}).status();
  }
  Status Commit(const Context& ctx) override { return Exec(ctx, "COMMIT", {}).status(); }
  Status Rollback() override {
    // SQLite may end a transaction by itself after certain errors, and a ROLLBACK would then fail
    // because none is active.
    if (sqlite3_get_autocommit(db_) != 0) return Status();  // nothing open
    // The background context matters: Exec returns early on a finished context, which would leave
    // a cancelled transaction open.
    return Exec(Context::Background(), "ROLLBACK", {}).status();
  }
  Status Ping(const Context& ctx) override {
    // Reading the schema table forces SQLite to read the file, which opening alone can put off.
    return Exec(ctx, "SELECT count(*) FROM sqlite_schema", {}).status();
  }

  // A statement with parameters is kept prepared for the next call with the
  // same text (rows written one by one); it is reset after every run.
  Result<ExecResult> ExecCached(std::string_view sql, const Params& params) {
    if (cached_ == nullptr || sql != cached_sql_) {
      // The old entry is dropped completely before preparing the new one, so a failure below
      // leaves no dangling pointer for the next call.
      sqlite3_finalize(cached_);
      cached_ = nullptr;
      cached_sql_.clear();
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
      if (rc != SQLITE_OK) return Failure(rc);
      if (stmt == nullptr) return ExecResult{};
      if (tail != nullptr && !OnlySpace(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
        sqlite3_finalize(stmt);
        return Error("sql: parameters are bound to a single statement");
      }
      // Stored only after the text proved to be a single statement; cached_ and cached_sql_ change
      // together.
      cached_ = stmt;
      cached_sql_.assign(sql);
    }
    // The parameters outlive this run, which ends with the bindings
    // cleared: their bytes are bound in place.
    Status st = Bind(cached_, params, SQLITE_STATIC);
    while (st.ok()) {
      int rc = sqlite3_step(cached_);
      if (rc == SQLITE_ROW) continue;
      if (rc != SQLITE_DONE) st = Failure(rc);
      break;
    }
    // Runs after failures too, including a wrong parameter count. Reset ends the run so the
    // statement holds no lock, and clearing drops pointers into the caller's parameters, which may
    // die after the return.
    sqlite3_reset(cached_);
    sqlite3_clear_bindings(cached_);
    PEXO_RETURN_IF_ERROR(st);
    ExecResult out;
    out.rows_affected = sqlite3_changes64(db_);
    out.last_insert_id = sqlite3_last_insert_rowid(db_);
    return out;
  }

  // Maps an interrupted call to the context's error.
  Status Failure(int rc) {
    // An interrupt while the context is still live is reported as SQLite's own error.
    if (rc == SQLITE_INTERRUPT && ctx_.Done()) return ctx_.Err();
    return SqliteError(db_, rc);
  }
  sqlite3* db() const { return db_; }
  void SetContext(const Context& ctx) { ctx_ = ctx; }

 private:
  sqlite3_stmt* cached_ = nullptr;
  std::string cached_sql_;
  static int Progress(void* self) { return static_cast<SqliteConn*>(self)->ctx_.Done() ? 1 : 0; }

  Status Bind(sqlite3_stmt* stmt, const Params& params, sqlite3_destructor_type bytes = SQLITE_TRANSIENT) {
    int want = sqlite3_bind_parameter_count(stmt);
    // SQLite would treat an unbound marker as NULL, so a mismatch is refused: two markers with one
    // value give "expected 2 parameters, got 1".
    if (want != static_cast<int>(params.size())) {
      return Error("sql: expected " + std::to_string(want) + " parameters, got " + std::to_string(params.size()));
    }
    // SQLite numbers parameters from 1, hence i + 1.
    for (int i = 0; i < want; ++i) {
      const Value& v = params[static_cast<size_t>(i)];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case ValueKind::kNull: rc = sqlite3_bind_null(stmt, i + 1); break;
        case ValueKind::kInt64: rc = sqlite3_bind_int64(stmt, i + 1, v.int64()); break;
        case ValueKind::kUint64:
          // 9223372036854775807 still fits; one more would turn negative in the cast below.
          if (v.uint64() > static_cast<uint64_t>(INT64_MAX)) return Error("sql: uint64 parameter exceeds SQLite range");
          rc = sqlite3_bind_int64(stmt, i + 1, static_cast<sqlite3_int64>(v.uint64()));
          break;
        case ValueKind::kBool: rc = sqlite3_bind_int64(stmt, i + 1, v.boolean() ? 1 : 0); break;
        case ValueKind::kDouble: rc = sqlite3_bind_double(stmt, i + 1, v.float64()); break;
        case ValueKind::kText:
          rc = sqlite3_bind_text64(stmt, i + 1, v.str().data(), v.str().size(), bytes, SQLITE_UTF8);
          break;
        case ValueKind::kBytes:
          rc = sqlite3_bind_blob64(stmt, i + 1, v.str().data(), v.str().size(), bytes);
          break;
        case ValueKind::kDateTime: {
          // Date-times always reach the file as UTC text.
          std::string text = v.time().FormatUtc();
          // The text dies at the end of this case, so SQLite must copy it even when the caller
          // asked for in-place binding.
          rc = sqlite3_bind_text64(stmt, i + 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) return SqliteError(db_, rc);
    }
    return Status();
  }

  sqlite3* db_;
  Context ctx_;
};

SqliteRows::SqliteRows(SqliteConn* conn, sqlite3_stmt* stmt, Context ctx)
    : conn_(conn), stmt_(stmt), ctx_(std::move(ctx)) {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    columns_.emplace_back(name != nullptr ? name : "");
    datetime_.push_back(IsDateTimeDecl(sqlite3_column_decltype(stmt_, i)));
  }
}

Result<bool> SqliteRows::Next(Row& row) {
  if (stmt_ == nullptr) return false;
  // The connection keeps the context of its latest call; this puts back the one given to Query, so
  // cancelling that one interrupts the step.
  conn_->SetContext(ctx_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return conn_->Failure(rc);
  const size_t n = static_cast<size_t>(sqlite3_column_count(stmt_));
  // The row's values are overwritten in place: their strings keep their
  // storage from one row to the next.
  if (row.size() != n) row.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const int col = static_cast<int>(i);
    Value& v = row[i];
    // The type is read before any value, because SQLite's conversions can make a later type answer
    // undefined.
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_NULL: v.SetNull(); break;
      case SQLITE_INTEGER: v.SetInt64(sqlite3_column_int64(stmt_, col)); break;
      case SQLITE_FLOAT: v.SetDouble(sqlite3_column_double(stmt_, col)); break;
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt_, col);
        const int len = sqlite3_column_bytes(stmt_, col);
        // SQLite returns a null pointer for a zero-length blob, which becomes empty bytes and not
        // a null value.
        v.SetBytes(p != nullptr ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(len))
                                : std::string_view());
        break;
      }
      default: {
        const unsigned char* p = sqlite3_column_text(stmt_, col);
        // Asked after the text, so the length is that of the UTF-8 form.
        const int len = sqlite3_column_bytes(stmt_, col);
        const std::string_view text =
            p != nullptr ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(len))
                         : std::string_view();
        // Only text cells get here: an integer in a DATETIME column stays an integer. Text that
        // does not parse falls through to SetText unchanged.
        if (datetime_[i]) {
          auto t = ParseSQLiteDateTime(text);
          if (t.ok()) {
            v.SetTime(t.value());
            break;
          }
        }
        v.SetText(text);
        break;
      }
    }
  }
  return true;
}

Status SqliteRows::Close() {
  if (stmt_ == nullptr) return Status();
  // The return code is ignored because it would only repeat a failure that Next already returned.
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return Status();
}

}  // namespace

Result<std::unique_ptr<DriverConn>> OpenSqliteConn(const std::string& host_path, bool read_only) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so only one thread may use it at a
  // time. EXRESCODE makes calls return extended codes.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  flags |= read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  int rc = sqlite3_open_v2(host_path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and has to be closed
    // after it is read.
    Status st = SqliteError(db, rc);
    sqlite3_close_v2(db);
    return st;
  }
  // The object owns db from here on, so the early returns below close it.
  auto conn = std::make_unique<SqliteConn>(db);
  // The busy timeout comes first so that the later settings, such as the switch to WAL, wait up to
  // 5000 ms for a lock. A negative cache size counts KiB: -8192 is 8 MiB.
  const char* setup = read_only ? "PRAGMA busy_timeout=5000; PRAGMA query_only=ON;"
                                : "PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; "
                                  "PRAGMA synchronous=FULL; PRAGMA cache_size=-8192; PRAGMA wal_autocheckpoint=1000;";
  PEXO_RETURN_IF_ERROR(conn->Exec(Context::Background(), setup, {}).status());
  if (!read_only) {
    // journal_mode answers the mode in force; anything but WAL is a failure.
    PEXO_ASSIGN_OR_RETURN(auto rows, conn->Query(Context::Background(), "PRAGMA journal_mode", {}));
    Row r;
    PEXO_ASSIGN_OR_RETURN(bool any, rows->Next(r));
    PEXO_RETURN_IF_ERROR(rows->Close());
    // The order of the tests keeps r[0] from being read when no row or no column came back.
    if (!any || r.empty() || AsciiLower(r[0].str()) != "wal") return Error("SQLite WAL journal mode unavailable");
  }
  return std::unique_ptr<DriverConn>(std::move(conn));
}

}  // namespace pexo::database::detail
