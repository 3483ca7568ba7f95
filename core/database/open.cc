#include "core/database/open.h"

namespace pexo::database {

Result<Handle> OpenSQLite(const Context&, std::string_view, bool) { return Error("OpenSQLite: not built yet"); }
Result<Handle> OpenSQLiteReadOnly(const Context&, std::string_view) {
  return Error("OpenSQLiteReadOnly: not built yet");
}
Result<MySQL> OpenMySQL(const Context&, std::string_view, std::string_view, const MySQLOptions&) {
  return Error("OpenMySQL: not built yet");
}

}  // namespace pexo::database
