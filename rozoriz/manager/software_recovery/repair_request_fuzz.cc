// The offline repair's request decoder on arbitrary bytes: whatever it
// accepts keeps every rule it checks and encodes and decodes again to the
// same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/managerwire/forms.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software_recovery/repair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  using namespace pexo::manager::software_recovery;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<WindowsRecoveryRepairRequest> request = DecodeWindowsRecoveryRepairRequest(bytes);
  if (!request.ok()) return 0;
  if (request->formatVersion != 1 || !managerwire::Identifier(request->projectId) ||
      !managerwire::Identifier(request->profileId) ||
      !manager::software::IsCanonicalUuid(request->alignmentRequestId) || !request->recovery.Validate().ok() ||
      request->recovery.expectedRecoverySha256.empty()) {
    std::abort();
  }
  Result<std::string> again = json::EncodeCompact(*request);
  if (!again.ok()) std::abort();
  Result<WindowsRecoveryRepairRequest> back = DecodeWindowsRecoveryRepairRequest(*again);
  if (!back.ok() || json::EncodeCompact(*back).value() != *again) std::abort();
  return 0;
}
