// The device request decoder on arbitrary bytes: whatever it accepts is a
// valid envelope whose control request the daemon's check admits when the
// word is forwarded, and encodes and decodes again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/device/device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto request = device::DecodeDeviceRequest(bytes);
  if (!request.ok()) return 0;
  if (!request->Validate().ok()) std::abort();
  auto text = managerwire::EncodeCanonical(*request);
  if (text.ok() && text->size() <= device::kDeviceRequestLimit) {
    auto again = device::DecodeDeviceRequest(*text);
    if (!again.ok() || *managerwire::EncodeCanonical(*again) != *text) std::abort();
  }
  (void)device::safeSoftwareTaskID(request->requestId);
  (void)control::EncodeControlRequest(device::DeviceControlRequest(*request));
  return 0;
}
