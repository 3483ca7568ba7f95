// Fuzzes the MySQL URL reader: never crashes, and what it accepts is
// consistent (non-empty host, user and database, a valid port).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/database/open.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  auto a = pexo::database::ParseMySQLURL(url, std::string(32, 's'));
  if (a.ok() && (a->host.empty() || a->user.empty() || a->database.empty() || a->port == 0 || a->port > 65535)) {
    std::abort();
  }
  return 0;
}
