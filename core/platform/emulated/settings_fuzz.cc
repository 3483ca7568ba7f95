// Fuzzes the host settings reader: no crash, and what it accepts is written
// back to a text it reads to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/platform/emulated/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::win::emulated;  // NOLINT
  auto s = ParseSettings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s.ok()) return 0;
  std::string text = FormatSettings(*s);
  auto again = ParseSettings(text);
  if (!again.ok() || FormatSettings(*again) != text) std::abort();
  return 0;
}
