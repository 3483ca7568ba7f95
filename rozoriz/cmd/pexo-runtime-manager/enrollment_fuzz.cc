// Fuzzes the enrollment: strict decoding, every validation rule, and the
// re-encoding of what was accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::manager::config::Config config;
  if (!pexo::json::strictJSON(bytes, config).ok()) return 0;
  if (!config.Validate().ok()) return 0;
  // An accepted enrollment survives its own encoding unchanged.
  auto text = pexo::json::EncodeIndented(config);
  if (!text.ok()) std::abort();
  pexo::manager::config::Config again;
  if (!pexo::json::strictJSON(*text, again).ok() || !again.Validate().ok()) std::abort();
  if (*pexo::json::EncodeIndented(again) != *text) std::abort();
  return 0;
}
