// The control pipe's decoders on arbitrary bytes: a request is decoded and
// judged; whatever decodes re-encodes and decodes again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/control/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::control;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto request = DecodeControlRequest(bytes); request.ok()) {
    (void)validControl(*request);
    auto text = EncodeControlRequest(*request);
    if (text.ok()) {
      auto again = DecodeControlRequest(*text);
      if (!again.ok() || *EncodeControlRequest(*again) != *text) std::abort();
    }
  }
  if (auto response = DecodeControlResponse(bytes); response.ok()) {
    auto text = EncodeControlResponse(*response);
    if (text.ok()) {
      auto again = DecodeControlResponse(*text);
      if (!again.ok() || *EncodeControlResponse(*again) != *text) std::abort();
    }
  }
  return 0;
}
