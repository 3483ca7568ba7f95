// MySQL/MariaDB connections for the handle pool (MariaDB Connector/C).
#pragma once

#include <memory>
#include <string>

#include "core/database/driver.h"

namespace pexo::database::detail {

struct MySQLConnectConfig {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  bool tls = false;
  std::string trusted_roots_file;  // PEM bundle the server certificate must chain to
};

Result<std::unique_ptr<DriverConn>> OpenMySQLConn(const Context& ctx, const MySQLConnectConfig& config);

}  // namespace pexo::database::detail
