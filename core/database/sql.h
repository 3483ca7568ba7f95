// SQL handles: a pool of connections to one database (SQLite file or MySQL
// schema), pinned connections, transactions and streamed results. Handles
// come from the openers in core/database/open.h.
//
// Rules shared by every runner (handle, pinned connection, transaction):
//   - parameters are bound, never spliced into the SQL text ("?" markers);
//   - a connection carries at most one open result at a time: read or close a
//     Rows before running the next statement on the same connection or
//     transaction (a handle takes a fresh connection for each call);
//   - nothing throws; errors come back as values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/value.h"

namespace pexo::database {

enum class Provider { kSQLite, kMySQL };

// The server behind a handle, detected when a connection opens.
enum class Flavor { kSQLite, kMySQL, kMariaDB };

enum class Isolation { kDefault, kRepeatableRead, kSerializable };

struct TxOptions {
  // SQLite: a read-only transaction begins with a plain (deferred) BEGIN, a
  // read-write one with BEGIN IMMEDIATE. MySQL: START TRANSACTION READ ONLY /
  // READ WRITE after the isolation level.
  bool read_only = false;
  Isolation isolation = Isolation::kDefault;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

namespace detail {
class DriverRows;
class Lease;
}  // namespace detail

// A streamed result. Holds its connection until closed or destroyed.
//
//   PEXO_ASSIGN_OR_RETURN(Rows rows, db.Query(ctx, "SELECT a,b FROM t"));
//   while (rows.Next()) { const Row& r = rows.row(); ... }
//   PEXO_RETURN_IF_ERROR(rows.Close());   // also reports an error met by Next
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Column names as the database reports them.
  const std::vector<std::string>& columns() const;
  // Advances to the next row; false at the end or on an error (see err()).
  bool Next();
  // The current row (valid after Next() returned true, until the next call).
  const Row& row() const;
  // The first error met while reading, or success.
  Status err() const;
  // Ends the result, releases its connection and returns err() or the error
  // met while finishing the result. Idempotent.
  Status Close();

  // Internal: built by the runners.
  Rows(std::unique_ptr<detail::DriverRows> rows, std::shared_ptr<detail::Lease> lease);

 private:
  std::unique_ptr<detail::DriverRows> rows_;
  std::shared_ptr<detail::Lease> lease_;
  Row row_;
  std::vector<std::string> columns_;
  Status err_;
  bool done_ = false;
};

// Whatever runs statements: a handle, a pinned connection or a transaction.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Provider provider() const = 0;
  virtual Flavor flavor() const = 0;
  bool sqlite() const { return provider() == Provider::kSQLite; }

  virtual Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;

  // The first row of a query, or std::nullopt when it has none; the rest is
  // discarded.
  Result<std::optional<Row>> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
};

class Tx;

// One connection taken from a handle's pool and kept until Release() or
// destruction.
class Conn final : public Runner {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Provider provider() const override;
  Flavor flavor() const override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;

  Result<Tx> BeginTx(const Context& ctx, TxOptions options = {});
  // The pool discards this connection on release instead of reusing it (for
  // instance after a session setting could not be restored).
  void MarkBroken();
  // Returns the connection to its pool. Idempotent.
  void Release();

  explicit Conn(std::shared_ptr<detail::Lease> lease);

 private:
  std::shared_ptr<detail::Lease> lease_;
};

// A transaction on one connection. Rolled back on destruction unless
// committed or rolled back before.
class Tx final : public Runner {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Provider provider() const override;
  Flavor flavor() const override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;

  Status Commit(const Context& ctx);
  // Rolls back; a no-op after Commit or Rollback.
  Status Rollback();
  bool finished() const { return finished_; }

  Tx(std::shared_ptr<detail::Lease> lease, bool owns_connection);

 private:
  std::shared_ptr<detail::Lease> lease_;
  bool finished_ = false;
  bool owns_connection_ = false;  // began on the handle: release after the end
};

namespace detail {
class Pool;
}

// A pool of connections to one database. Copies share the pool; Close() ends
// it for every copy (connections in use close when they are released).
class Handle final : public Runner {
 public:
  Handle() = default;
  explicit Handle(std::shared_ptr<detail::Pool> pool);

  bool valid() const { return pool_ != nullptr; }
  Provider provider() const override;
  Flavor flavor() const override;
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {}) override;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;

  // One exchange with the database over a pooled connection.
  Status Ping(const Context& ctx);
  Result<Conn> Connection(const Context& ctx);
  Result<Tx> BeginTx(const Context& ctx, TxOptions options = {});
  void Close();

  struct PoolStats {
    int open = 0;
    int idle = 0;
  };
  PoolStats Stats() const;

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// A failure reported by a client library with its number: the SQLite
// extended result code or the MySQL/MariaDB error number. Its text is the
// library's message, which never holds a password.
class DatabaseErrorNode final : public ErrorNode {
 public:
  static constexpr ErrorKind kKind{"database"};
  DatabaseErrorNode(Provider provider, int code, std::string text)
      : provider_(provider), code_(code), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  const ErrorKind* Kind() const override { return &kKind; }
  Provider provider() const { return provider_; }
  int code() const { return code_; }

 private:
  Provider provider_;
  int code_;
  std::string text_;
};
Status DatabaseError(Provider provider, int code, std::string text);
// The first library failure in the chain, or null.
const DatabaseErrorNode* FindDatabaseError(const Status& status);
// SQLite answered "database is locked" (busy, after the busy timeout).
bool IsSQLiteBusy(const Status& status);

// The first column of the first row as an integer count.
Result<int64_t> QueryCount(const Context& ctx, Runner& runner, std::string_view sql, const Params& params = {});

// Quotes one identifier in backquotes, doubling backquotes inside.
std::string QuoteIdentifier(std::string_view name);

}  // namespace pexo::database
