#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/provision/provision_plan.h"
#include "rozoriz/manager/provision/provision_request.h"

// Feeds arbitrary bytes to the installation request decoder and to the
// receipt's strict decoding. An accepted request encodes to text that decodes
// to the same request (same digest) and always yields a plan; a decoded
// receipt encodes and decodes again alike.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  using namespace pexo::manager::provision;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto request = DecodeWindowsProvisionRequest(bytes); request.ok()) {
    auto text = json::EncodeCompact(*request);
    if (!text.ok()) abort();
    auto again = DecodeWindowsProvisionRequest(*text);
    if (!again.ok() || windowsProvisionRequestDigest(*again) != windowsProvisionRequestDigest(*request)) abort();
    auto plan = WindowsProvisionFiles("C:\\Program Files", "C:\\ProgramData", "1.2.3", std::string(64, 'a'), *request);
    if (!plan.ok()) abort();
  }
  WindowsProvisionReceipt receipt;
  if (json::strictJSON(bytes, receipt).ok()) {
    auto text = json::EncodeFile(receipt);
    if (!text.ok()) abort();
    WindowsProvisionReceipt again;
    if (!json::strictJSON(*text, again).ok() || json::EncodeFile(again).value() != *text) abort();
  }
  return 0;
}
