// Fuzzes the SQLite path rules: a cleaned path is accepted by both openers'
// rules and is its own clean form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/database/open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto rw = pexo::database::SQLitePathForReadWrite(path);
  if (!rw.ok()) return 0;
  auto ro = pexo::database::SQLitePathForReadOnly(*rw);
  if (!ro.ok() || *ro != *rw) std::abort();
  auto again = pexo::database::SQLitePathForReadWrite(*rw);
  if (!again.ok() || *again != *rw) std::abort();
  return 0;
}
