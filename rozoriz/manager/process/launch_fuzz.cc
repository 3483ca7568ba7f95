// The launch file and service-child receipt readers on arbitrary bytes: they
// refuse or accept, never crash; an accepted launch passes its own shape rules
// and encodes back to a launch that decodes the same; a receipt is accepted
// against the fixed launch only with the code that launch gives it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/process/launch_file.h"

using namespace pexo::manager::process;

namespace {

BackendServiceLaunch FixedLaunch() {
  BackendServiceLaunch l;
  l.config.formatVersion = 1;
  l.config.mode = "production";
  l.config.projectId = "plant-1";
  l.config.profileId = "line-a";
  l.config.platform = "windows-amd64";
  l.requestId = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  l.releaseName = "r1";
  l.buildId = "b1";
  l.manifestSha256 = std::string(64, 'a');
  l.port = 40000;
  l.startupOperationId = "0f0e0d0c-0b0a-4908-8706-050403020100";
  l.managerSecret = std::string(63, 'A') + "Q";
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::Result<BackendServiceLaunch> launch = decodeBackendServiceLaunch(bytes);
  if (launch.ok()) {
    if (!launch->validateShape().ok()) std::abort();
    pexo::Result<std::string> again = pexo::json::EncodeIndented(*launch);
    if (!again.ok()) std::abort();
    pexo::Result<BackendServiceLaunch> reread = decodeBackendServiceLaunch(*again);
    if (!reread.ok() || reread->managerSecret != launch->managerSecret || reread->requestId != launch->requestId) {
      std::abort();
    }
  }
  static const BackendServiceLaunch fixed = FixedLaunch();
  pexo::Result<BackendServiceReceipt> receipt = decodeBackendServiceReceipt(bytes);
  if (receipt.ok() && receipt->validate(fixed, receipt->launchSha256, receipt->hostProcessId).ok() &&
      receipt->mac != backendServiceMAC(fixed, *receipt)) {
    std::abort();
  }
  return 0;
}
