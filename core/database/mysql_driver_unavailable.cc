// MySQL/MariaDB connections where the build has no MariaDB Connector/C.
#include "core/database/mysql_driver.h"

namespace pexo::database::detail {

Result<std::unique_ptr<DriverConn>> OpenMySQLConn(const Context&, const MySQLConnectConfig&) {
  return NotImplementedOnThisPlatform("MySQL/MariaDB connections");
}

}  // namespace pexo::database::detail
