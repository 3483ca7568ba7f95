// Fuzzes the metadata parser: any bytes; a document that passes must also
// pass a second time with the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/native/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::native::Metadata first;
  if (!pexo::native::ParseMetadata(bytes, first).ok()) return 0;
  pexo::native::Metadata second;
  if (!pexo::native::ParseMetadata(bytes, second).ok() || second.protocol != first.protocol ||
      second.signals.size() != first.signals.size() || second.abi.structs.size() != first.abi.structs.size()) {
    std::abort();
  }
  return 0;
}
