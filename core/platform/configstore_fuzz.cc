// Feeds arbitrary configuration files (and keys) to the store's reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/platform/configstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first 32 bytes are the key when there are enough of them.
  std::string_view key = in.size() >= 32 ? in.substr(0, 32) : std::string_view("0123456789abcdef0123456789abcdef");
  std::string_view file = in.size() >= 32 ? in.substr(32) : in;
  (void)pexo::win::configstore::OpenConfig(file, key, pexo::win::configstore::kRozorizLabel);
  (void)pexo::win::configstore::DecodeBase64(file);
  return 0;
}
