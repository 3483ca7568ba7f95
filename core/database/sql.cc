/*
 * Lends a limited number of driver connections and keeps each one to a single open result and a
 * single transaction. Pool::Acquire hands out a Lease, which Conn, Tx and Rows hold through shared
 * pointers; the connection goes back when the last holder lets go. The lease's busy and in_tx
 * flags are shared by these holders and decide whether a statement may run and whether the
 * connection can be reused. A result must therefore be closed, or read to its end, before the next
 * statement on the same connection.
 */
#include "core/database/sql.h"

#include "core/database/driver.h"

namespace pexo::database {

namespace {
Status BusyError() { return Error("sql: connection busy with an open result"); }
Status ReleasedError() { return Error("sql: connection already released"); }
}  // namespace

// ---- Pool and Lease ----

namespace detail {

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> conn, std::chrono::steady_clock::time_point born)
    : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

Lease::~Lease() { Release(); }

Provider Lease::provider() const { return pool_->provider(); }

// Safe to repeat: the flag makes sure that the pool gets the connection back, and adjusts its
// count, once per lease.
void Lease::Release() {
  if (released_) return;
  released_ = true;
  // A connection left inside a transaction or with an unread result is not
  // clean enough to lend again.
  bool broken = broken_ || in_tx || busy || (conn_ && conn_->broken());
  // born_ travels with the connection, so its age counts from the connect and not from the last
  // loan.
  pool_->Put(std::move(conn_), born_, broken);
}

// Each lease holds a shared pointer to its pool, so this runs after the last lease is gone.
Pool::~Pool() { Close(); }

// Until a first connection has been made the answer rests on the configured provider, so a MariaDB
// server is reported as MySQL up to that point.
Flavor Pool::flavor() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (flavor_known_) return flavor_;
  return config_.provider == Provider::kSQLite ? Flavor::kSQLite : Flavor::kMySQL;
}

// A max_lifetime of zero or less turns expiry off.
bool Pool::Expired(std::chrono::steady_clock::time_point born) const {
  return config_.max_lifetime.count() > 0 && std::chrono::steady_clock::now() - born >= config_.max_lifetime;
}

// Prefers an idle connection, opens a new one while the limit allows it, and otherwise waits and
// tries again. The lock is dropped around connecting, pinging and destroying, so that slow driver
// work does not hold up other callers.
Result<std::shared_ptr<Lease>> Pool::Acquire(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (closed_) return Error("sql: database is closed");
    PEXO_RETURN_IF_ERROR(ctx.Err());
    while (!idle_.empty()) {
      // Takes the connection returned most recently; Put adds at the same end.
      Idle it = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(it.born)) {
        --open_;
        lk.unlock();
        it.conn.reset();
        lk.lock();
        continue;
      }
      if (config_.ping_before_reuse) {
        lk.unlock();
        // The connection is out of idle_ but still counted in open_, so the limit holds while the
        // lock is released.
        Status alive = it.conn->Ping(ctx);
        if (!alive.ok()) it.conn.reset();
        lk.lock();
        if (!alive.ok()) {
          --open_;
          cv_.notify_one();
          // The ping may have failed because the caller's context ended. Returning here avoids
          // throwing away the remaining idle connections for the same reason.
          PEXO_RETURN_IF_ERROR(ctx.Err());
          continue;
        }
      }
      return std::make_shared<Lease>(shared_from_this(), std::move(it.conn), it.born);
    }
    if (open_ < config_.max_open) {
      // The slot is reserved before the lock is dropped. With a limit of 2 and one connection
      // open, a second caller then sees 2 and waits instead of opening a third.
      ++open_;
      lk.unlock();
      auto conn = config_.connect(ctx);
      lk.lock();
      if (!conn.ok()) {
        --open_;
        cv_.notify_one();
        return conn.status();
      }
      flavor_ = conn.value()->flavor();
      flavor_known_ = true;
      return std::make_shared<Lease>(shared_from_this(), std::move(conn).value(), std::chrono::steady_clock::now());
    }
    // Wait for a connection to come back, waking now and then to see the
    // caller's cancellation and deadline.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

// Keeps the connection if it is sound, young enough and there is room among the idle ones;
// otherwise it is destroyed and its slot freed.
void Pool::Put(std::unique_ptr<DriverConn> conn, std::chrono::steady_clock::time_point born, bool broken) {
  std::unique_lock<std::mutex> lk(mu_);
  if (conn && !broken && !closed_ && static_cast<int>(idle_.size()) < config_.max_idle && !Expired(born)) {
    idle_.push_back({std::move(conn), born});
  } else {
    --open_;
    lk.unlock();
    conn.reset();
    lk.lock();
  }
  // Needed in both cases, since a waiter can use either the idle connection or the freed slot.
  cv_.notify_one();
}

// Closes the idle connections only. Those on loan keep working, and Put drops them on return
// because closed_ is set.
void Pool::Close() {
  std::deque<Idle> drop;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
  }
  // Wakes all waiters, so that they see closed_ and return an error.
  cv_.notify_all();
  drop.clear();
}

Handle::PoolStats Pool::Stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {open_, static_cast<int>(idle_.size())};
}

}  // namespace detail

// ---- Rows ----

Rows::Rows() = default;
// Marks the connection busy for as long as this result is open; Close clears the mark.
Rows::Rows(std::unique_ptr<detail::DriverRows> rows, std::shared_ptr<detail::Lease> lease)
    : rows_(std::move(rows)), lease_(std::move(lease)) {
  columns_ = rows_->columns();
  lease_->busy = true;
}
Rows::Rows(Rows&& o) noexcept
    : rows_(std::move(o.rows_)),
      lease_(std::move(o.lease_)),
      row_(std::move(o.row_)),
      columns_(std::move(o.columns_)),
      err_(std::move(o.err_)),
      done_(o.done_) {
  o.done_ = true;
}
// Closes the result held so far first; otherwise its lease would be let go while still marked
// busy, and the pool would discard the connection.
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    rows_ = std::move(o.rows_);
    lease_ = std::move(o.lease_);
    row_ = std::move(o.row_);
    columns_ = std::move(o.columns_);
    err_ = std::move(o.err_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}
Rows::~Rows() { (void)Close(); }

const std::vector<std::string>& Rows::columns() const { return columns_; }
const Row& Rows::row() const { return row_; }
Status Rows::err() const { return err_; }

// False means either the end or a failure, so callers have to look at err() or Close() after the
// loop. Both endings close the result and free the connection.
bool Rows::Next() {
  if (done_ || !rows_) return false;
  auto more = rows_->Next(row_);
  if (!more.ok()) {
    err_ = more.status();
    (void)Close();  // keeps the first error in err_
    return false;
  }
  if (!more.value()) {
    (void)Close();  // a failure lands in err_
    return false;
  }
  return true;
}

Status Rows::Close() {
  if (rows_) {
    Status st = rows_->Close();
    // Keeps the first error: a failed read is not replaced by what closing reports afterwards.
    if (err_.ok()) err_ = st;
    rows_.reset();
  }
  if (lease_) {
    // Must precede the reset, because a lease released while busy counts as broken.
    lease_->busy = false;
    lease_.reset();
  }
  done_ = true;
  return err_;
}

// ---- Runner ----

Result<std::optional<Row>> Runner::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  PEXO_ASSIGN_OR_RETURN(Rows rows, Query(ctx, sql, params));
  std::optional<Row> first;
  // Copies the row, since closing ends the result. Later rows are dropped, and an empty result
  // gives an empty optional.
  if (rows.Next()) first = rows.row();
  // Turns a read failure into an error, which would otherwise look like "no row".
  PEXO_RETURN_IF_ERROR(rows.Close());
  return first;
}

namespace {

// Runs the checks shared by Conn, Tx and Handle. The lease becomes busy when Rows is built, so a
// failed query leaves it free.
Result<Rows> LeaseQuery(const std::shared_ptr<detail::Lease>& lease, const Context& ctx, std::string_view sql,
                        const Params& params) {
  if (!lease) return ReleasedError();
  if (lease->busy) return BusyError();
  PEXO_ASSIGN_OR_RETURN(auto rows, lease->conn().Query(ctx, sql, params));
  return Rows(std::move(rows), lease);
}

Result<ExecResult> LeaseExec(const std::shared_ptr<detail::Lease>& lease, const Context& ctx, std::string_view sql,
                             const Params& params) {
  if (!lease) return ReleasedError();
  if (lease->busy) return BusyError();
  return lease->conn().Exec(ctx, sql, params);
}

// owns tells the Tx whether to give up its lease when it ends: true from Handle, where nothing
// else holds it, false from Conn, which keeps its own share.
Result<Tx> LeaseBegin(const std::shared_ptr<detail::Lease>& lease, const Context& ctx, const TxOptions& options,
                      bool owns) {
  if (!lease) return ReleasedError();
  if (lease->busy) return BusyError();
  if (lease->in_tx) return Error("sql: transaction already open on this connection");
  PEXO_RETURN_IF_ERROR(lease->conn().Begin(ctx, options));
  // Set after Begin succeeded, so a refused transaction does not block the next attempt.
  lease->in_tx = true;
  return Tx(lease, owns);
}

}  // namespace

// ---- Conn ----

Conn::Conn(std::shared_ptr<detail::Lease> lease) : lease_(std::move(lease)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    lease_ = std::move(o.lease_);
  }
  return *this;
}
Conn::~Conn() { Release(); }

// A released or moved-from connection has no lease to ask and answers with the MySQL default.
Provider Conn::provider() const { return lease_ ? lease_->provider() : Provider::kMySQL; }
Flavor Conn::flavor() const {
  if (!lease_) return Flavor::kMySQL;
  return lease_->conn().flavor();
}
Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& params) {
  return LeaseQuery(lease_, ctx, sql, params);
}
Result<ExecResult> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  return LeaseExec(lease_, ctx, sql, params);
}
Result<Tx> Conn::BeginTx(const Context& ctx, TxOptions options) { return LeaseBegin(lease_, ctx, options, false); }
void Conn::MarkBroken() {
  if (lease_) lease_->MarkBroken();
}
// Gives up this object's share. An open result also keeps the connection out of the pool until it
// is closed.
void Conn::Release() {
  if (!lease_) return;
  // A transaction still open on this connection keeps the lease alive.
  lease_.reset();
}

// ---- Tx ----

Tx::Tx(std::shared_ptr<detail::Lease> lease, bool owns_connection)
    : lease_(std::move(lease)), owns_connection_(owns_connection) {}
Tx::Tx(Tx&& o) noexcept
    : lease_(std::move(o.lease_)), finished_(o.finished_), owns_connection_(o.owns_connection_) {
  // Keeps the moved-from object's destructor from rolling back a transaction that now belongs to
  // the new one.
  o.finished_ = true;
}
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)Rollback();
    lease_ = std::move(o.lease_);
    finished_ = o.finished_;
    owns_connection_ = o.owns_connection_;
    o.finished_ = true;
  }
  return *this;
}
// A transaction that was not committed is rolled back when it goes out of scope.
Tx::~Tx() { (void)Rollback(); }

Provider Tx::provider() const { return lease_ ? lease_->provider() : Provider::kMySQL; }
Flavor Tx::flavor() const { return lease_ ? lease_->conn().flavor() : Flavor::kMySQL; }

Result<Rows> Tx::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (finished_) return Error("sql: transaction has already been committed or rolled back");
  return LeaseQuery(lease_, ctx, sql, params);
}
Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (finished_) return Error("sql: transaction has already been committed or rolled back");
  return LeaseExec(lease_, ctx, sql, params);
}

Status Tx::Commit(const Context& ctx) {
  if (finished_ || !lease_) return Error("sql: transaction has already been committed or rolled back");
  // Refuses without ending the transaction, so the caller can close the result and commit again.
  if (lease_->busy) return BusyError();
  Status st = lease_->conn().Commit(ctx);
  if (!st.ok()) {
    // A failed COMMIT may leave the transaction open; end it.
    Status rb = lease_->conn().Rollback();
    if (!rb.ok()) lease_->MarkBroken();
  }
  // Set after a failed COMMIT too: the transaction is over and cannot be committed a second time.
  finished_ = true;
  lease_->in_tx = false;
  if (owns_connection_) lease_.reset();
  return st;
}

// Does nothing on a finished transaction, which lets the destructor and ArchiveSnapshot::Close
// call it after a commit.
Status Tx::Rollback() {
  if (finished_ || !lease_) return Status();
  finished_ = true;
  Status st;
  if (lease_->busy) {
    // An open result still holds the connection; the pool drops it instead.
    lease_->MarkBroken();
    st = BusyError();
  } else {
    st = lease_->conn().Rollback();
    if (!st.ok()) lease_->MarkBroken();
  }
  lease_->in_tx = false;
  if (owns_connection_) lease_.reset();
  return st;
}

// ---- Handle ----

Handle::Handle(std::shared_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}

Provider Handle::provider() const { return pool_ ? pool_->provider() : Provider::kMySQL; }
Flavor Handle::flavor() const { return pool_ ? pool_->flavor() : Flavor::kMySQL; }

Result<Rows> Handle::Query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!pool_) return Error("sql: database is closed");
  PEXO_ASSIGN_OR_RETURN(auto lease, pool_->Acquire(ctx));
  // The returned Rows holds the lease, so the connection stays on loan until the result is closed.
  // If the query fails, the local lease returns it at once.
  return LeaseQuery(lease, ctx, sql, params);
}

Result<ExecResult> Handle::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  if (!pool_) return Error("sql: database is closed");
  PEXO_ASSIGN_OR_RETURN(auto lease, pool_->Acquire(ctx));
  return LeaseExec(lease, ctx, sql, params);
}

Status Handle::Ping(const Context& ctx) {
  if (!pool_) return Error("sql: database is closed");
  PEXO_ASSIGN_OR_RETURN(auto lease, pool_->Acquire(ctx));
  Status st = lease->conn().Ping(ctx);
  if (!st.ok()) lease->MarkBroken();
  return st;
}

Result<Conn> Handle::Connection(const Context& ctx) {
  if (!pool_) return Error("sql: database is closed");
  PEXO_ASSIGN_OR_RETURN(auto lease, pool_->Acquire(ctx));
  return Conn(std::move(lease));
}

Result<Tx> Handle::BeginTx(const Context& ctx, TxOptions options) {
  if (!pool_) return Error("sql: database is closed");
  PEXO_ASSIGN_OR_RETURN(auto lease, pool_->Acquire(ctx));
  return LeaseBegin(lease, ctx, options, true);
}

// Acts on the shared pool, so it also closes the database for other handles that refer to it.
void Handle::Close() {
  if (pool_) pool_->Close();
}

Handle::PoolStats Handle::Stats() const { return pool_ ? pool_->Stats() : PoolStats{}; }

Status DatabaseError(Provider provider, int code, std::string text) {
  return Status(std::make_shared<DatabaseErrorNode>(provider, code, std::move(text)));
}

const DatabaseErrorNode* FindDatabaseError(const Status& status) { return FindIn<DatabaseErrorNode>(status); }

bool IsSQLiteBusy(const Status& status) {
  const DatabaseErrorNode* e = FindDatabaseError(status);
  // The low byte holds SQLite's primary code and the higher bits the extended one: 517 & 0xFF is
  // 5, so that variant of busy matches too.
  return e != nullptr && e->provider() == Provider::kSQLite && (e->code() & 0xFF) == 5;  // SQLITE_BUSY
}

Result<int64_t> QueryCount(const Context& ctx, Runner& runner, std::string_view sql, const Params& params) {
  PEXO_ASSIGN_OR_RETURN(auto row, runner.QueryRow(ctx, sql, params));
  if (!row || row->empty()) return Error("count query returned no row");
  const Value& v = (*row)[0];
  if (v.kind() == ValueKind::kInt64) return v.int64();
  if (v.kind() == ValueKind::kUint64) return static_cast<int64_t>(v.uint64());
  return Error("count query returned " + std::string(v.TypeName()));
}

// Doubles each backtick inside the name, so that it can't end the quoted identifier early: a`b
// becomes `a``b`.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace pexo::database
