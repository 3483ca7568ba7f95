/*
 * Connects the database layer to MySQL and MariaDB through the C client library. OpenMySQLConn
 * sets up a session and hands it to a MySQLConn, which sends statements without parameters as
 * plain text and the others as prepared statements, and returns rows that are streamed from the
 * server. Blocking calls on an open session pass through Session::Run, which registers them with a
 * watcher thread so that an ended context can cut them short. Such a session is marked broken for
 * good and refuses further work. Rows hold the connection until they are closed, so they must be
 * closed before the next statement and before the connection goes away.
 */
#include "core/database/mysql_driver.h"

#include <mysql.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/platform/process.h"
#include "core/platform/socket.h"

namespace pexo::database::detail {

namespace {

constexpr unsigned kBinaryCharset = 63;

// mysql_library_init is not safe to call from several threads at once, and mysql_init would
// otherwise call it on its own, so it runs exactly once before the first handle is made.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Ends blocking client calls whose context ends: a watcher thread shuts the
// connection's socket down, the call returns with an error, and the
// connection is dropped by its pool.
class Watcher {
 public:
  // `fired` points to a flag on the stack of the thread making the call. It stays valid because
  // that thread removes the entry before it returns.
  struct Entry {
    Context ctx;
    win::Socket socket;
    std::atomic<bool>* fired;
  };

  // Each process has its own watcher. A forked child copies neither the
  // parent's thread nor a sound mutex (another thread may have held it at the
  // fork), so the child makes a fresh one and leaves the copy untouched.
  static Watcher& Get() {
    static std::atomic<Watcher*> current{nullptr};
    const uint32_t pid = win::GetCurrentProcessId();
    Watcher* w = current.load(std::memory_order_acquire);
    // After a fork the copied pointer is not null, but its pid_ is the parent's, so the child goes
    // on to make its own. Reading pid_ needs no lock, as it is const.
    while (w == nullptr || w->pid_ != pid) {
      auto* fresh = new Watcher(pid);  // lives for the process
      // If another thread was first, the exchange loads its watcher into w, the unused one is
      // deleted and the loop checks again. A spurious failure only costs one more round.
      if (current.compare_exchange_weak(w, fresh, std::memory_order_acq_rel)) return *fresh;
      delete fresh;
    }
    return *w;
  }

  // Starts the thread with the first entry, so a process that never makes a call has none. The
  // notification wakes a loop that is waiting without a time limit because it had no entries.
  uint64_t Add(const Context& ctx, win::Socket socket, std::atomic<bool>* fired) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_) {
      running_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    uint64_t id = ++next_;
    entries_.emplace(id, Entry{ctx, socket, fired});
    cv_.notify_one();
    return id;
  }
  // Takes the same mutex the loop holds while it scans. Once this returns, the watcher can no
  // longer touch the caller's flag or shut down its socket, which is what allows the flag to live
  // on the stack.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    entries_.erase(id);
  }

 private:
  explicit Watcher(uint32_t pid) : pid_(pid) {}
  void Loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      // Without entries the thread sleeps until Add wakes it. With entries it looks at the
      // contexts every 10 ms, so a cancellation cuts a call short after about that time. A
      // spurious wake-up does no harm, it only scans early.
      if (entries_.empty()) {
        cv_.wait(lk);
      } else {
        cv_.wait_for(lk, std::chrono::milliseconds(10));
      }
      for (auto& [id, e] : entries_) {
        // The flag is tested first, so a socket is shut down once per entry even if the call takes
        // several rounds to return.
        if (!e.fired->load() && e.ctx.Done()) {
          // Set before the shutdown, so a call that returns because of it finds the flag already
          // set. The socket is shut down but not closed, as the client library still owns it.
          e.fired->store(true);
          (void)win::ShutdownSocket(e.socket);
        }
      }
    }
  }

  const uint32_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 0;
  bool running_ = false;
};

// Reads the last error stored in the handle, so it has to be called before another client call on
// that handle replaces it.
Status ConnError(MYSQL* m) {
  return DatabaseError(Provider::kMySQL, static_cast<int>(mysql_errno(m)), mysql_error(m));
}
// Prepared statements keep their own error, apart from the connection's, and lose it when they are
// closed.
Status StmtError(MYSQL_STMT* s) {
  return DatabaseError(Provider::kMySQL, static_cast<int>(mysql_stmt_errno(s)), mysql_stmt_error(s));
}

// DECIMAL is not among these types and so reaches callers as text, with its digits unchanged. YEAR
// is treated as a number.
bool IsIntegerType(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_LONG ||
         t == MYSQL_TYPE_LONGLONG || t == MYSQL_TYPE_YEAR;
}
bool IsFloatType(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }
// TIME is left out: it is a duration that may be negative or exceed 24 hours, so it stays text.
bool IsTimeType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_NEWDATE;
}
// BLOB and TEXT columns share the same type codes, as do BINARY and CHAR; only the binary
// character set tells them apart. The type is checked as well, because numbers and dates also
// report that character set.
bool IsByteType(const MYSQL_FIELD& f) {
  if (f.charsetnr != kBinaryCharset) return false;
  switch (f.type) {
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY: return true;
    default: return false;
  }
}

// A date-time the server sent; dates it cannot place on the time line (zero
// dates) stay text.
Value TimeValue(int year, int month, int day, int hour, int minute, int second, uint32_t nanos,
                const std::string& text) {
  auto t = DateTime::FromCivil(year, month, day, hour, minute, second, nanos);
  if (!t.ok()) return Value::Text(text);
  return Value::Time(t.value());
}

// Decodes a text-protocol cell by the field's type.
Value TextCell(const MYSQL_FIELD& f, const char* data, unsigned long len) {
  // A null pointer means SQL NULL. An empty string comes with a valid pointer and length 0, so the
  // two stay distinct.
  if (data == nullptr) return Value();
  std::string s(data, len);
  if (IsIntegerType(f.type)) {
    // strtoull and strtoll set errno on overflow but do not clear it on success, so an older error
    // would be taken for theirs.
    errno = 0;
    char* end = nullptr;
    // Unsigned columns need their own path: 18446744073709551615 fits uint64 but would overflow a
    // signed parse.
    if (f.flags & UNSIGNED_FLAG) {
      unsigned long long v = std::strtoull(s.c_str(), &end, 10);
      // Accepted only if the whole cell was used. "12a" would stop at the "a" and be returned as
      // text, as would a number too large for 64 bits.
      if (errno == 0 && end != nullptr && *end == '\0' && !s.empty()) return Value::Uint64(v);
    } else {
      long long v = std::strtoll(s.c_str(), &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0' && !s.empty()) return Value::Int64(v);
    }
    return Value::Text(s);
  }
  if (IsFloatType(f.type)) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != nullptr && *end == '\0' && !s.empty()) return Value::Double(v);
    return Value::Text(s);
  }
  if (IsTimeType(f.type)) {
    auto t = ParseSQLiteDateTime(s);
    if (t.ok()) return Value::Time(t.value());
    return Value::Text(s);
  }
  if (IsByteType(f)) return Value::Bytes(std::move(s));
  return Value::Text(std::move(s));
}

// Copies the names, so the list stays valid after the client library has freed the result they
// came from.
std::vector<std::string> FieldNames(MYSQL_FIELD* fields, unsigned n) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < n; ++i) out.emplace_back(fields[i].name, fields[i].name_length);
  return out;
}

// One client session and whether a call on it was cut short.
struct Session {
  MYSQL* m = nullptr;
  // Once set it is never cleared, since the socket has been shut down and the protocol state is
  // lost.
  std::atomic<bool> broken{false};

  // Runs one blocking client call under `ctx`.
  template <class F>
  auto Run(const Context& ctx, F&& f) {
    // Lives only for this call. The order is register, call, remove, read: the flag may be read
    // without a race only after Remove.
    std::atomic<bool> fired{false};
    uint64_t id = Watcher::Get().Add(ctx, static_cast<win::Socket>(mysql_get_socket(m)), &fired);
    auto r = f();
    Watcher::Get().Remove(id);
    // Marks the session even if the call itself succeeded, because the socket may have been shut
    // down just as it finished.
    if (fired.load()) broken.store(true);
    return r;
  }
  // The context's error when the call was cut short by it, else `err`.
  Status Failure(const Context& ctx, Status err) {
    // Both conditions are needed. An ended context alone does not explain a server error such as a
    // violated constraint, and that error must then reach the caller unchanged.
    if (broken.load() && ctx.Done()) return ctx.Err();
    return err;
  }
};

// Rows of a plain (text-protocol) query, streamed.
class TextRows final : public DriverRows {
 public:
  // Takes over `res`, which owns the field descriptions, and frees it in Close. The session is
  // only borrowed and must outlive the rows.
  TextRows(Session* conn, MYSQL* m, MYSQL_RES* res, Context ctx)
      : conn_(conn), ctx_(std::move(ctx)), m_(m), res_(res) {
    if (res_ != nullptr) {
      n_ = mysql_num_fields(res_);
      fields_ = mysql_fetch_fields(res_);
      columns_ = FieldNames(fields_, n_);
    }
  }
  // An unfinished streamed result blocks the connection, so rows dropped early must still be
  // drained.
  ~TextRows() override { (void)Close(); }
  const std::vector<std::string>& columns() const override { return columns_; }

  Result<bool> Next(Row& row) override {
    if (res_ == nullptr) return false;
    MYSQL_ROW r = conn_->Run(ctx_, [&] { return mysql_fetch_row(res_); });
    if (r == nullptr) {
      // mysql_fetch_row returns null both at the end and on failure; only the error number tells
      // whether the rows were complete.
      if (mysql_errno(m_) != 0) return conn_->Failure(ctx_, ConnError(m_));
      return false;
    }
    // The lengths are needed because a cell may contain zero bytes. They describe only the row
    // just fetched.
    unsigned long* lens = mysql_fetch_lengths(res_);
    row.assign(n_, Value());
    for (unsigned i = 0; i < n_; ++i) row[i] = TextCell(fields_[i], r[i], lens[i]);
    return true;
  }

  Status Close() override {
    if (res_ == nullptr) return Status();
    conn_->Run(ctx_, [&] {
      mysql_free_result(res_);  // reads and drops what is left
      return 0;
    });
    // Makes a second Close, such as the one from the destructor, do nothing, and lets Next report
    // the end.
    res_ = nullptr;
    if (mysql_errno(m_) != 0) return conn_->Failure(ctx_, ConnError(m_));
    return Status();
  }

 private:
  Session* conn_;
  Context ctx_;
  MYSQL* m_;
  MYSQL_RES* res_;
  MYSQL_FIELD* fields_ = nullptr;
  unsigned n_ = 0;
  std::vector<std::string> columns_;
};

// Parameter buffers of one prepared execution; they live until the
// statement has executed.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<char> bools;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;

  // The bindings store the addresses of elements in the vectors below. All vectors therefore get
  // their full size first and are not resized afterwards, as growth would move the elements and
  // leave the bindings pointing to freed memory.
  explicit ParamBinds(const Params& params) {
    size_t n = params.size();
    binds.assign(n, MYSQL_BIND{});
    ints.assign(n, 0);
    doubles.assign(n, 0);
    bools.assign(n, 0);
    times.assign(n, MYSQL_TIME{});
    lengths.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = params[i];
      MYSQL_BIND& b = binds[i];
      switch (v.kind()) {
        case ValueKind::kNull: b.buffer_type = MYSQL_TYPE_NULL; break;
        case ValueKind::kInt64:
          ints[i] = v.int64();
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case ValueKind::kUint64:
          // Keeps the bit pattern: 18446744073709551615 is stored as -1, and is_unsigned tells the
          // client to read it back as the large number.
          ints[i] = static_cast<long long>(v.uint64());
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          b.is_unsigned = 1;
          break;
        case ValueKind::kBool:
          bools[i] = v.boolean() ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        case ValueKind::kDouble:
          doubles[i] = v.float64();
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case ValueKind::kText:
        case ValueKind::kBytes:
          lengths[i] = v.str().size();
          b.buffer_type = v.kind() == ValueKind::kText ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          // Points straight at the caller's string, so `params` must stay alive and unchanged
          // until the statement has executed. The cast is needed only because the client's
          // structure has no const pointer for input.
          b.buffer = const_cast<char*>(v.str().data());
          b.buffer_length = v.str().size();
          b.length = &lengths[i];
          break;
        case ValueKind::kDateTime: {
          // Sent as a UTC civil time; the session time zone is +00:00.
          std::string text = v.time().FormatUtc();
          // The fields are cut out by position: in "2024-05-01 10:00:00" the month starts at 5,
          // the day at 8, the hour at 11, the minute at 14 and the second at 17.
          MYSQL_TIME& t = times[i];
          t.year = static_cast<unsigned>(std::atoi(text.substr(0, 4).c_str()));
          t.month = static_cast<unsigned>(std::atoi(text.substr(5, 2).c_str()));
          t.day = static_cast<unsigned>(std::atoi(text.substr(8, 2).c_str()));
          t.hour = static_cast<unsigned>(std::atoi(text.substr(11, 2).c_str()));
          t.minute = static_cast<unsigned>(std::atoi(text.substr(14, 2).c_str()));
          t.second = static_cast<unsigned>(std::atoi(text.substr(17, 2).c_str()));
          // MySQL counts microseconds, so finer digits are cut off: 123456789 ns become 123456.
          t.second_part = v.time().nanos / 1000;
          t.time_type = MYSQL_TIMESTAMP_DATETIME;
          b.buffer_type = MYSQL_TYPE_DATETIME;
          b.buffer = &t;
          break;
        }
      }
    }
  }
};

// Rows of a prepared statement (binary protocol), streamed.
class StmtRows final : public DriverRows {
 public:
  // Takes over the statement and its metadata and binds one output buffer per column, chosen by
  // type. The client then converts each row into these buffers during fetch, so their addresses
  // must not change while the rows are open.
  StmtRows(Session* conn, MYSQL_STMT* stmt, MYSQL_RES* meta, Context ctx)
      : conn_(conn), ctx_(std::move(ctx)), stmt_(stmt), meta_(meta) {
    n_ = mysql_num_fields(meta_);
    fields_ = mysql_fetch_fields(meta_);
    columns_ = FieldNames(fields_, n_);
    binds_.assign(n_, MYSQL_BIND{});
    ints_.assign(n_, 0);
    doubles_.assign(n_, 0);
    times_.assign(n_, MYSQL_TIME{});
    lengths_.assign(n_, 0);
    nulls_.assign(n_, 0);
    errors_.assign(n_, 0);
    bufs_.assign(n_, std::string());
    for (unsigned i = 0; i < n_; ++i) {
      MYSQL_BIND& b = binds_[i];
      b.is_null = &nulls_[i];
      b.length = &lengths_[i];
      b.error = &errors_[i];
      const MYSQL_FIELD& f = fields_[i];
      if (IsIntegerType(f.type)) {
        // Integers of all widths are fetched as 64 bits, so a TINY and a LONGLONG column take the
        // same path in Next.
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_[i];
        b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
      } else if (IsFloatType(f.type)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles_[i];
      } else if (IsTimeType(f.type)) {
        b.buffer_type = f.type == MYSQL_TYPE_DATE ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
        b.buffer = &times_[i];
        b.buffer_length = sizeof(MYSQL_TIME);
      } else {
        // A first guess that spares a second fetch for short cells. The buffer keeps this size,
        // since its address is bound; longer cells are handled in Next.
        bufs_[i].resize(256);
        b.buffer_type = IsByteType(f) ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = bufs_[i].data();
        b.buffer_length = bufs_[i].size();
      }
    }
    // A constructor cannot return a status, so a failed bind is remembered here and reported by
    // the first Next.
    bound_ = mysql_stmt_bind_result(stmt_, binds_.data()) == 0;
  }
  ~StmtRows() override { (void)Close(); }
  const std::vector<std::string>& columns() const override { return columns_; }

  Result<bool> Next(Row& row) override {
    if (stmt_ == nullptr) return false;
    if (!bound_) return StmtError(stmt_);
    int rc = conn_->Run(ctx_, [&] { return mysql_stmt_fetch(stmt_); });
    if (rc == MYSQL_NO_DATA) return false;
    // Only 1 is an error. The client's result for truncated data passes on purpose, because a cell
    // longer than its buffer is fetched again below.
    if (rc == 1) return conn_->Failure(ctx_, StmtError(stmt_));
    // Starts with NULL in each column, so columns whose null flag is set can simply be skipped.
    row.assign(n_, Value());
    for (unsigned i = 0; i < n_; ++i) {
      if (nulls_[i]) continue;
      const MYSQL_FIELD& f = fields_[i];
      MYSQL_BIND& b = binds_[i];
      if (b.buffer_type == MYSQL_TYPE_LONGLONG) {
        row[i] = b.is_unsigned ? Value::Uint64(static_cast<uint64_t>(ints_[i])) : Value::Int64(ints_[i]);
      } else if (b.buffer_type == MYSQL_TYPE_DOUBLE) {
        row[i] = Value::Double(doubles_[i]);
      } else if (b.buffer_type == MYSQL_TYPE_DATE || b.buffer_type == MYSQL_TYPE_DATETIME) {
        const MYSQL_TIME& t = times_[i];
        // The text form is used only if the date cannot be converted, such as 0000-00-00.
        char text[64];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        row[i] = TimeValue(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                           static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                           static_cast<uint32_t>(t.second_part * 1000), text);
      } else {
        // The client reports the full length even if the data was cut. A cell of 300 bytes gives
        // len = 300 against a buffer of 256 and takes the second path.
        unsigned long len = lengths_[i];
        std::string data;
        if (len <= bufs_[i].size()) {
          data.assign(bufs_[i].data(), len);
        } else {
          // The cell did not fit: fetch it whole into a buffer of its size.
          data.resize(len);
          MYSQL_BIND one{};
          unsigned long got = 0;
          one.buffer_type = b.buffer_type;
          one.buffer = data.data();
          one.buffer_length = len;
          one.length = &got;
          if (mysql_stmt_fetch_column(stmt_, &one, i, 0) != 0) return StmtError(stmt_);
        }
        row[i] = IsByteType(f) ? Value::Bytes(std::move(data)) : Value::Text(std::move(data));
      }
    }
    return true;
  }

  Status Close() override {
    if (stmt_ == nullptr) return Status();
    Status st;
    // Draining comes first and its error is read at once, since closing the statement below frees
    // the place where it is stored.
    if (conn_->Run(ctx_, [&] { return mysql_stmt_free_result(stmt_); }) != 0) {
      st = conn_->Failure(ctx_, StmtError(stmt_));
    }
    mysql_free_result(meta_);
    conn_->Run(ctx_, [&] { return mysql_stmt_close(stmt_); });
    stmt_ = nullptr;
    return st;
  }

 private:
  Session* conn_;
  Context ctx_;
  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_;
  MYSQL_FIELD* fields_ = nullptr;
  unsigned n_ = 0;
  bool bound_ = false;
  std::vector<std::string> columns_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<long long> ints_;
  std::vector<double> doubles_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  std::vector<std::string> bufs_;
};

// Stands for the result of a statement that returns no columns, so that Query can hand back rows
// in that case too.
class EmptyRows final : public DriverRows {
 public:
  const std::vector<std::string>& columns() const override { return columns_; }
  Result<bool> Next(Row&) override { return false; }
  Status Close() override { return Status(); }

 private:
  std::vector<std::string> columns_;
};

class MySQLConn final : public DriverConn {
 public:
  // Takes ownership of the handle and closes it in the destructor. Rows made by Query keep a
  // pointer to session_, so they must be gone before the connection is.
  MySQLConn(MYSQL* m, Flavor flavor) : m_(m), flavor_(flavor) { session_.m = m; }
  ~MySQLConn() override { mysql_close(m_); }

  Flavor flavor() const override { return flavor_; }
  bool broken() const override { return session_.broken.load(); }

  template <class F>
  auto Run(const Context& ctx, F&& f) {
    return session_.Run(ctx, std::forward<F>(f));
  }
  Status Failure(const Context& ctx, Status err) { return session_.Failure(ctx, std::move(err)); }

  Result<std::unique_ptr<DriverRows>> Query(const Context& ctx, std::string_view sql, const Params& params) override {
    PEXO_RETURN_IF_ERROR(Usable(ctx));
    if (params.empty()) {
      if (Run(ctx, [&] { return mysql_real_query(m_, sql.data(), sql.size()); }) != 0) {
        return Failure(ctx, ConnError(m_));
      }
      // Streams the rows instead of loading them all into memory; until the rows are closed, this
      // connection can run nothing else.
      MYSQL_RES* res = mysql_use_result(m_);
      if (res == nullptr) {
        // No result can mean two things. With a field count of 0 the statement simply returns no
        // rows; otherwise a result was due and could not be read.
        if (mysql_field_count(m_) != 0) return Failure(ctx, ConnError(m_));
        return std::unique_ptr<DriverRows>(std::make_unique<EmptyRows>());
      }
      return std::unique_ptr<DriverRows>(std::make_unique<TextRows>(&session_, m_, res, ctx));
    }
    PEXO_ASSIGN_OR_RETURN(MYSQL_STMT * stmt, Execute(ctx, sql, params));
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) {
      mysql_stmt_close(stmt);
      return std::unique_ptr<DriverRows>(std::make_unique<EmptyRows>());
    }
    return std::unique_ptr<DriverRows>(std::make_unique<StmtRows>(&session_, stmt, meta, ctx));
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Params& params) override {
    PEXO_RETURN_IF_ERROR(Usable(ctx));
    ExecResult out;
    if (params.empty()) {
      if (Run(ctx, [&] { return mysql_real_query(m_, sql.data(), sql.size()); }) != 0) {
        return Failure(ctx, ConnError(m_));
      }
      // Rows that nobody asked for must still be read and dropped, or the next statement on the
      // connection would fail as out of sync.
      if (mysql_field_count(m_) != 0) {
        MYSQL_RES* res = Run(ctx, [&] { return mysql_store_result(m_); });
        if (res == nullptr) return Failure(ctx, ConnError(m_));
        mysql_free_result(res);
      }
      out.rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
      out.last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
      return out;
    }
    PEXO_ASSIGN_OR_RETURN(MYSQL_STMT * stmt, Execute(ctx, sql, params));
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    Status st;
    if (meta != nullptr) {
      mysql_free_result(meta);
      if (Run(ctx, [&] { return mysql_stmt_store_result(stmt); }) != 0) st = Failure(ctx, StmtError(stmt));
      mysql_stmt_free_result(stmt);
    }
    // Both values are held by the statement, so they are read before it is closed. A drain error
    // in `st` is returned only after that, so that the statement does not leak.
    out.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    out.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    Run(ctx, [&] { return mysql_stmt_close(stmt); });
    PEXO_RETURN_IF_ERROR(st);
    return out;
  }

  // SET TRANSACTION without a scope applies only to the next transaction, so it has to come
  // directly before START TRANSACTION. If it fails, no transaction has been opened.
  Status Begin(const Context& ctx, const TxOptions& options) override {
    if (options.isolation == Isolation::kRepeatableRead) {
      PEXO_RETURN_IF_ERROR(Exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", {}).status());
    } else if (options.isolation == Isolation::kSerializable) {
      PEXO_RETURN_IF_ERROR(Exec(ctx, "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", {}).status());
    }
    return Exec(ctx, options.read_only ? "START TRANSACTION READ ONLY" : "START TRANSACTION READ WRITE", {}).status();
  }
  Status Commit(const Context& ctx) override { return Exec(ctx, "COMMIT", {}).status(); }
  // Uses a background context because a rollback often follows a cancellation, and Usable would
  // refuse the ended one. On a broken connection it still fails; there the server rolls back when
  // the session ends.
  Status Rollback() override { return Exec(Context::Background(), "ROLLBACK", {}).status(); }
  Status Ping(const Context& ctx) override {
    PEXO_RETURN_IF_ERROR(Usable(ctx));
    if (Run(ctx, [&] { return mysql_ping(m_); }) != 0) return Failure(ctx, ConnError(m_));
    return Status();
  }

 private:
  // Checked before each statement. The context comes first, so a caller whose context has ended
  // gets that error rather than the one about the interrupted connection.
  Status Usable(const Context& ctx) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (session_.broken.load()) return Error("MySQL connection was interrupted");
    return Status();
  }

  // Prepares, binds and executes. On success the caller owns the statement and must close it; on
  // failure it is closed here, after its error has been read.
  Result<MYSQL_STMT*> Execute(const Context& ctx, std::string_view sql, const Params& params) {
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (stmt == nullptr) return ConnError(m_);
    if (Run(ctx, [&] { return mysql_stmt_prepare(stmt, sql.data(), sql.size()); }) != 0) {
      Status st = Failure(ctx, StmtError(stmt));
      mysql_stmt_close(stmt);
      return st;
    }
    unsigned long want = mysql_stmt_param_count(stmt);
    // mysql_stmt_bind_param reads as many bindings as the statement has markers, whatever the
    // array holds. With 3 markers and 2 parameters it would read past the end.
    if (want != params.size()) {
      mysql_stmt_close(stmt);
      return Error("sql: expected " + std::to_string(want) + " parameters, got " + std::to_string(params.size()));
    }
    // Has to live until mysql_stmt_execute has sent the values. After that the buffers are no
    // longer needed and may go when this function returns.
    ParamBinds binds(params);
    if (mysql_stmt_bind_param(stmt, binds.binds.data()) != 0 ||
        Run(ctx, [&] { return mysql_stmt_execute(stmt); }) != 0) {
      Status st = Failure(ctx, StmtError(stmt));
      mysql_stmt_close(stmt);
      return st;
    }
    return stmt;
  }

  MYSQL* m_;
  Flavor flavor_;
  Session session_;
};

}  // namespace

Result<std::unique_ptr<DriverConn>> OpenMySQLConn(const Context& ctx, const MySQLConnectConfig& config) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error("MySQL client initialisation failed");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned connect_timeout = 5, read_timeout = 8, write_timeout = 8;
  if (auto deadline = ctx.Deadline()) {
    // Rounds up to whole seconds: 2.3 s left gives a timeout of 3. A deadline already passed gives
    // 1, and more than 5 s left keeps the default of 5.
    auto left = std::chrono::ceil<std::chrono::seconds>(*deadline - Clock::now()).count();
    if (left < connect_timeout) connect_timeout = static_cast<unsigned>(left < 1 ? 1 : left);
  }
  // 64 << 20 = 67,108,864 bytes, the largest packet this client will handle.
  unsigned long max_packet = 64ul << 20;
  // Turns off LOAD DATA LOCAL, so the server cannot ask this client to send local files.
  unsigned local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Part of the contract with ParamBinds, which sends times as UTC. In another session time zone,
  // TIMESTAMP columns would be shifted when stored and read.
  mysql_optionsv(m, MYSQL_INIT_COMMAND, "SET time_zone='+00:00'");
  if (config.tls) {
    // Enforces TLS and checks the server certificate against the given roots, so the connection
    // fails instead of falling back to plain text.
    my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    mysql_optionsv(m, MYSQL_OPT_SSL_CA, config.trusted_roots_file.c_str());
  }
  // A null pointer connects without a default database.
  const char* db = config.database.empty() ? nullptr : config.database.c_str();
  if (mysql_real_connect(m, config.host.c_str(), config.user.c_str(), config.password.c_str(), db, config.port,
                         nullptr, 0) == nullptr) {
    // The error text lives in the handle, so it is turned into a status before mysql_close frees
    // it.
    Status st = ConnError(m);
    mysql_close(m);
    return st;
  }
  const char* info = mysql_get_server_info(m);
  // MariaDB names itself in its version string. Anything else, including no version at all, is
  // treated as MySQL.
  Flavor flavor = (info != nullptr && std::strstr(info, "MariaDB") != nullptr) ? Flavor::kMariaDB : Flavor::kMySQL;
  return std::unique_ptr<DriverConn>(std::make_unique<MySQLConn>(m, flavor));
}

}  // namespace pexo::database::detail
