#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/managerwire/request.h"

// Decodes and validates arbitrary bytes; an accepted request must encode and
// decode again to the same canonical bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::managerwire;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = DecodeManagerRequest(bytes);
  if (!request.ok()) return 0;
  pexo::Status valid = request->Validate();
  auto first = EncodeCanonical(*request);
  if (!first.ok()) return 0;
  auto again = DecodeManagerRequest(*first);
  if (!again.ok()) abort();
  auto second = EncodeCanonical(*again);
  if (!second.ok() || *second != *first) abort();
  if (valid.ok() != again->Validate().ok()) abort();
  return 0;
}
