// The private settings record on arbitrary bytes: it never fails hard, and
// accepted settings encode and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto settings = pexo::json::strictJSON<pexo::manager::config::PrivateSettings>(bytes);
  if (!settings.ok()) return 0;
  auto text = pexo::json::EncodeFile(*settings);
  if (!text.ok()) std::abort();
  auto again = pexo::json::strictJSON<pexo::manager::config::PrivateSettings>(*text);
  if (!again.ok() || pexo::json::EncodeFile(*again).value() != *text) std::abort();
  return 0;
}
