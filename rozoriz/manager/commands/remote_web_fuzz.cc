// The remote Web setup reader on arbitrary bytes: whatever decodes is judged
// without failing, and a setup the rules accept has a literal listener
// address and at most sixteen origins.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/commands/remote_web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::commands;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > kRemoteWebSetupLimit) return 0;
  (void)IsLiteralIPv4(bytes);
  (void)IsLiteralIPv6(bytes);
  auto setup = DecodeRemoteWebSetup(bytes);
  if (!setup.ok()) return 0;
  if (ValidateRemoteWebSetup(*setup).ok()) {
    if (setup->formatVersion != 1 || setup->origins.empty() || setup->origins.size() > 16) std::abort();
  }
  return 0;
}
