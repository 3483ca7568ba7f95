// Arbitrary bytes as a signed executable: the signature block's trailer, its
// CMS structure, the signer's chain, usage and revocation against a trust
// store that holds one test authority.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform/emulated/authenticode_store.h"

namespace {

struct Store {
  std::string root;
  Store() {
    char dir[] = "/tmp/pexo-signature-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    root = dir;
    using namespace pexo::win::emulated;
    auto a = MakeTestAuthority("Fuzz").value();
    if (!TrustRoot(root, a.rootPem).ok() || !PublishRevocations(root, a.rootPem, a.rootKeyPem, {}).ok()) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pexo::win::emulated::VerifySignedBytes(store.root, bytes, true);
  // The same bytes as a block behind some content.
  std::string framed = "content" + std::string(bytes);
  uint64_t n = size;
  for (int i = 0; i < 8; ++i) framed += static_cast<char>((n >> (8 * i)) & 0xff);
  framed += pexo::win::emulated::kSignatureMarker;
  (void)pexo::win::emulated::VerifySignedBytes(store.root, framed, true);
  (void)pexo::win::emulated::UnsignedPart(bytes);
  return 0;
}
