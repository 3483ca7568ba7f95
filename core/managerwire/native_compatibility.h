// The reviewed input of a native compatibility change.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::managerwire {

// Payload of "software-refresh-native-compatibility" and
// "software-recover-native-compatibility".
struct ManagerNativeCompatibility {
  // Each of the four hashes must pass Digest(), so leaving one empty refuses the whole input.
  std::string expectedEnrollmentSha256;
  std::string expectedViewerSha256;
  std::string expectedManagerSha256;
  std::string expectedRecoverySha256;
  // Starts as false, so consent that nobody set is refused by Validate().
  bool allowRozorizRestart = false;
  // Zero is a real target with its own row in the step table, not a missing value.
  int64_t targetProtocol = 0;  // 0, 33 or 34

  // Demands consent, so a review, which carries false, passes only through a copy with the flag
  // set, as NativeCompatibilityStatus::Validate does.
  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("expectedEnrollmentSha256", &ManagerNativeCompatibility::expectedEnrollmentSha256),
      json::Field("expectedViewerSha256", &ManagerNativeCompatibility::expectedViewerSha256),
      json::Field("expectedManagerSha256", &ManagerNativeCompatibility::expectedManagerSha256),
      json::Field("expectedRecoverySha256", &ManagerNativeCompatibility::expectedRecoverySha256),
      json::Field("allowRozorizRestart", &ManagerNativeCompatibility::allowRozorizRestart),
      json::Field("targetProtocol", &ManagerNativeCompatibility::targetProtocol, json::kOmitEmpty));
};

}  // namespace pexo::managerwire
