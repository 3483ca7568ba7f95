// Internal seam between the SQL handles and the two client libraries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"

namespace pexo::database::detail {

// A streamed result of one driver connection.
class DriverRows {
 public:
  virtual ~DriverRows() = default;
  virtual const std::vector<std::string>& columns() const = 0;
  // Reads the next row into `row`; false at the end.
  virtual Result<bool> Next(Row& row) = 0;
  // Finishes the result (discarding unread rows).
  virtual Status Close() = 0;
};

// One open connection of a client library. Used by one task at a time.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  virtual Flavor flavor() const = 0;
  virtual Result<std::unique_ptr<DriverRows>> Query(const Context& ctx, std::string_view sql,
                                                    const Params& params) = 0;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Params& params) = 0;
  virtual Status Begin(const Context& ctx, const TxOptions& options) = 0;
  virtual Status Commit(const Context& ctx) = 0;
  virtual Status Rollback() = 0;
  virtual Status Ping(const Context& ctx) = 0;
  // The connection can no longer be trusted (a call was cut short).
  virtual bool broken() const { return false; }
};

struct PoolConfig {
  Provider provider = Provider::kSQLite;
  int max_open = 1;
  int max_idle = 1;
  std::chrono::steady_clock::duration max_lifetime{};  // zero: unlimited
  bool ping_before_reuse = false;
  std::function<Result<std::unique_ptr<DriverConn>>(const Context&)> connect;
};

class Pool;

// A connection lent out by a pool; goes back when the lease is destroyed.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> conn, std::chrono::steady_clock::time_point born);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  DriverConn& conn() { return *conn_; }
  Provider provider() const;
  void MarkBroken() { broken_ = true; }
  // Returns the connection now (later destruction does nothing).
  void Release();

  // One open result at a time per connection.
  bool busy = false;
  bool in_tx = false;

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<DriverConn> conn_;
  std::chrono::steady_clock::time_point born_;
  bool broken_ = false;
  bool released_ = false;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(PoolConfig config) : config_(std::move(config)) {}
  ~Pool();

  Provider provider() const { return config_.provider; }
  Flavor flavor() const;
  Result<std::shared_ptr<Lease>> Acquire(const Context& ctx);
  void Put(std::unique_ptr<DriverConn> conn, std::chrono::steady_clock::time_point born, bool broken);
  void Close();
  Handle::PoolStats Stats() const;

 private:
  struct Idle {
    std::unique_ptr<DriverConn> conn;
    std::chrono::steady_clock::time_point born;
  };
  bool Expired(std::chrono::steady_clock::time_point born) const;

  PoolConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
  Flavor flavor_ = Flavor::kSQLite;
  bool flavor_known_ = false;
};

}  // namespace pexo::database::detail
