// Decodes and validates arbitrary manifest bytes; identities are computed
// for whatever decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/presentation/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::Result<pexo::presentation::Manifest> m = pexo::presentation::DecodeManifest(bytes);
  if (m.ok()) {
    (void)m->Validate(m->identity);
    (void)m->EngineIdentity();
    for (const pexo::presentation::Artifact& a : m->artifacts) (void)pexo::presentation::SafePath(a.path);
  }
  return 0;
}
