// SDDL and SID text: whatever parses must write back to text that parses to
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/sddl.h"

using namespace pexo::win;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sd = SddlToSecurityDescriptor(text);
  if (sd.ok()) {
    std::string again = SecurityDescriptorToSddl(*sd);
    auto back = SddlToSecurityDescriptor(again);
    if (!back.ok() || !(*back == *sd)) abort();
    auto bin = SecurityDescriptorFromBinary(SecurityDescriptorToBinary(*sd));
    if (!bin.ok() || !(*bin == *sd)) abort();
  }
  auto sid = SidFromSddl(text);
  if (sid.ok()) {
    auto back = SidFromSddl(SidToSddl(*sid));
    if (!back.ok() || !(*back == *sid)) abort();
  }
  return 0;
}
