// SQLite connections for the handle pool.
#pragma once

#include <memory>
#include <string>

#include "core/database/driver.h"

namespace pexo::database::detail {

// Opens one connection to an existing file at a host path (never creating
// it, never following a link at the last element) and applies the settings
// of the read-write or the read-only opener.
Result<std::unique_ptr<DriverConn>> OpenSqliteConn(const std::string& host_path, bool read_only);

}  // namespace pexo::database::detail
