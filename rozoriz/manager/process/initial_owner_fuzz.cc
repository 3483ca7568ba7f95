// The initial-owner receipt reader on arbitrary bytes: it refuses or accepts,
// never crashes, and an accepted receipt names the enrollment and its digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/process/initial_owner.h"

using namespace pexo::manager;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  config::Config config;
  config.formatVersion = 1;
  config.projectId = "plant-1";
  config.profileId = "line-a";
  pexo::Result<InitialOwnerReceipt> receipt = decodeInitialOwner(bytes, config);
  if (receipt.ok() &&
      (receipt->projectId != config.projectId || receipt->configSha256 != initialOwnerConfigSHA(config))) {
    std::abort();
  }
  return 0;
}
