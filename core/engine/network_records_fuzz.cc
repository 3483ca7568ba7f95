#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/network.h"

// Decodes arbitrary bytes as a configuration and as a snapshot. Whatever is
// accepted must encode and decode again to the same record, and the
// comparisons must accept a snapshot against itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::engine;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto c = DecodeNetworkConfiguration(bytes); c.ok()) {
    auto again = normalizeConfiguration(*c);
    if (!again.ok() || !(*again == *c)) abort();
    (void)normalizeWindowsConfiguration(*c);
  }
  if (auto s = UnmarshalWindowsSnapshot(bytes); s.ok()) {
    auto text = pexo::json::EncodeCompact(*s);
    if (!text.ok()) abort();
    auto again = UnmarshalWindowsSnapshot(*text);
    if (!again.ok() || !(*again == *s)) abort();
    if (!windowsSnapshotRestored(*s, *again)) abort();
    (void)s->publicInterface();
  }
  (void)UnmarshalWindowsAddress(bytes);
  (void)UnmarshalWindowsDefaultRoute(bytes);
  return 0;
}
