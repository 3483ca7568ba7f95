// The Rozoriz state database over an open SQL handle (SQLite or MySQL).
#pragma once

#include <memory>

#include "core/database/sql.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::state {

// Takes over `db`, an already opened handle; Close() closes it.
std::unique_ptr<services::StateDatabase> NewSQLStateDatabase(database::Handle db);

}  // namespace pexo::manager::state
