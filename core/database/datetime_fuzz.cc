// Fuzzes the date-time text reader: an accepted text formats and reads back
// to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/database/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = pexo::database::ParseSQLiteDateTime(text);
  if (!t.ok()) return 0;
  auto again = pexo::database::ParseSQLiteDateTime(t->FormatUtc());
  if (!again.ok() || !(*again == *t)) std::abort();
  return 0;
}
