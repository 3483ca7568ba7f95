// Binary self-relative descriptors and ACLs: no read outside the buffer, and
// whatever reads back writes to bytes that read to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/security.h"

using namespace pexo::win;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto sd = SecurityDescriptorFromBinary(bytes);
  if (sd.ok()) {
    auto back = SecurityDescriptorFromBinary(SecurityDescriptorToBinary(*sd));
    if (!back.ok() || !(*back == *sd)) abort();
  }
  auto acl = AclFromBinary(bytes);
  if (acl.ok()) {
    auto back = AclFromBinary(AclToBinary(*acl));
    if (!back.ok() || !(*back == *acl)) abort();
  }
  return 0;
}
