/*
 * Answers the driver's List, Snapshot and Observe calls with one fuzzer-chosen reply and aborts if
 * an accepted result breaks a rule checked here. An error result is a normal outcome and passes
 * silently.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/hostcontrol/powershell_driver.h"

// Feeds arbitrary bytes to the driver as the script's reply. An accepted
// reply holds only checked snapshots, which encode and decode again alike.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  using namespace pexo::hostcontrol;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  WindowsPowerShellDriver driver;
  // The same reply serves each call, whatever script text is passed in. It is captured by
  // reference, so reply has to outlive driver.
  driver.Call = [&](const Context&, std::string_view) -> Result<std::string> { return reply; };
  const Context ctx = Context::Background();
  if (auto list = driver.List(ctx); list.ok()) {
    if (list->size() > kMaxWindowsInventory) abort();
    for (const engine::WindowsSnapshot& s : *list) {
      if (!s.Validate().ok()) abort();
      auto text = json::EncodeCompact(s);
      if (!text.ok() || !engine::UnmarshalWindowsSnapshot(*text).ok()) abort();
    }
  }
  if (auto s = driver.Snapshot(ctx, "Ethernet"); s.ok()) {
    if (!s->Validate().ok() || s->adapter.name != "Ethernet") abort();
  }
  engine::WindowsAdapter adapter{"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "00:15:5d:01:02:03", "Ethernet", 7};
  // Only the GUID and MAC address must match the request; a differing name or index does not
  // abort.
  if (auto s = driver.Observe(ctx, adapter); s.ok()) {
    if (s->adapter.guid != adapter.guid || s->adapter.macAddress != adapter.macAddress) abort();
  }
  return 0;
}
