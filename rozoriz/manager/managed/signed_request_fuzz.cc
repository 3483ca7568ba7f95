#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/managed/signed_plan.h"

// Feeds arbitrary bytes to the signed installation request decoder and to
// the bootstrap record's strict decoding. An accepted request encodes to
// text that decodes to the same request (same digest); a decoded record
// encodes and decodes again alike.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  using namespace pexo::manager;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto request = managed::DecodeWindowsSignedProvisionRequest(bytes); request.ok()) {
    auto text = json::EncodeCompact(*request);
    if (!text.ok()) abort();
    auto again = managed::DecodeWindowsSignedProvisionRequest(*text);
    if (!again.ok() ||
        managed::windowsSignedProvisionDigest(*again) != managed::windowsSignedProvisionDigest(*request)) {
      abort();
    }
  }
  software::SoftwareBootstrapReceipt record;
  if (json::strictJSON(bytes, record).ok()) {
    auto text = json::EncodeFile(record);
    if (!text.ok()) abort();
    software::SoftwareBootstrapReceipt again;
    if (!json::strictJSON(*text, again).ok() || json::EncodeFile(again).value() != *text) abort();
  }
  return 0;
}
