// The fixed steps of a native compatibility change and the status of one
// step as a peer reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/native_compatibility.h"

namespace pexo::managerwire {

// One row of the step table.
struct NativeCompatibilityStep {
  int64_t targetProtocol = 0;
  std::string_view feature;
  std::vector<int64_t> targetProtocols;
  std::vector<std::vector<int64_t>> predecessors;
};

// The step of a target protocol (0, 33 or 34); none for any other.
const NativeCompatibilityStep* NativeCompatibilityStepFor(int64_t targetProtocol);
// The step a feature word names; none for any other word.
const NativeCompatibilityStep* NativeCompatibilityStepOf(std::string_view feature);

// The phases of a recorded change; "complete" and "recovered" are finished.
bool NativeCompatibilityPhase(std::string_view phase);
bool NativeCompatibilityFinished(std::string_view phase);

struct NativeCompatibilityStatus {
  std::string feature;
  bool available = false;
  std::vector<int64_t> protocols;  // always written
  std::vector<int64_t> targetProtocols;
  std::optional<ManagerNativeCompatibility> review;
  std::string pendingRequestId;
  std::optional<ManagerNativeCompatibility> pendingInput;
  std::string requestId;
  std::string phase;
  bool viewerRestartRequired = false;
  std::string error;

  using R = NativeCompatibilityStatus;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("feature", &R::feature), json::Field("available", &R::available),
      json::Field("protocols", &R::protocols), json::Field("targetProtocols", &R::targetProtocols),
      json::Field("review", &R::review, json::kOmitEmpty),
      json::Field("pendingRequestId", &R::pendingRequestId, json::kOmitEmpty),
      json::Field("pendingInput", &R::pendingInput, json::kOmitEmpty),
      json::Field("requestId", &R::requestId, json::kOmitEmpty), json::Field("phase", &R::phase, json::kOmitEmpty),
      json::Field("viewerRestartRequired", &R::viewerRestartRequired),
      json::Field("error", &R::error, json::kOmitEmpty));

  Status Validate() const;
};

}  // namespace pexo::managerwire
