// Fuzzes the readers of the service database records and of the monitor
// channel's messages: no crash, and what is read formats back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/emulated/scm_store.h"
#include "core/platform/emulated/scm_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::win::emulated;  // NOLINT
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = ParseServiceConfig(text);
  if (config.ok()) {
    auto again = ParseServiceConfig(FormatServiceConfig(*config));
    if (!again.ok() || FormatServiceConfig(*again) != FormatServiceConfig(*config)) abort();
  }
  auto run = ParseServiceRun(text);
  if (run.ok() && FormatServiceRun(*ParseServiceRun(FormatServiceRun(*run))) != FormatServiceRun(*run)) abort();
  auto message = DecodeMessage(text);
  if (message.ok()) {
    auto again = DecodeMessage(EncodeMessage(*message));
    if (!again.ok() || *again != *message) abort();
  }
  return 0;
}
