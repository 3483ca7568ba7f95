// Parses arbitrary bytes as a Zstandard frame header, and as a delta
// descriptor.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/json.h"
#include "core/presentation/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::Result<pexo::presentation::FrameHeader> h = pexo::presentation::ParseFrameHeader(bytes);
  if (h.ok() && h->header_size > size) __builtin_trap();
  pexo::presentation::BinaryDelta d;
  if (pexo::json::strictJSON(bytes, d).ok()) (void)d.Validate();
  return 0;
}
