// The native compatibility journal "native-compatibility.json" as this
// build meets it: it never writes one and never performs the change, but an
// unfinished or foreign journal fences other work, a recorded change may
// explain an enrollment that differs from the first one, each step reports
// a status, and every refresh is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/bytes.h"
#include "core/managerwire/native_compatibility.h"
#include "core/managerwire/native_compatibility_status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {

inline constexpr std::string_view kNativeJournalScope = "native compatibility journal scope differs";
inline constexpr std::string_view kNativeJournalPhase = "unknown native compatibility phase";
inline constexpr std::string_view kNativeJournalUnrelated = "native compatibility journal changes unrelated policy";
inline constexpr std::string_view kNativeUnknownTarget = "unknown native compatibility target";
inline constexpr std::string_view kNativeReviewedFiles =
    "reviewed LinuxAMD64 enrollment and Viewer with matching protocols and separate accounts required";
inline constexpr std::string_view kNativePredecessor =
    "only the fixed additive native compatibility predecessor policy is permitted";
inline constexpr std::string_view kNativePolicyChanged = "enrolled project/profile/operator/key policy changed";
inline constexpr std::string_view kNativeRefreshRequest = "explicit reviewed native compatibility request required";
inline constexpr std::string_view kNativeRefreshUnsupported = "native compatibility refresh unsupported on this host";
inline constexpr std::string_view kNative34BeforeNumeric =
    "Complete the explicitly reviewed native33 compatibility migration before native34; no native34 change is "
    "available";

// The enrollment and viewer policy bytes on one side of a change.
struct NativeCompatibilityFiles {
  managerwire::Bytes Enrollment;
  managerwire::Bytes Viewer;

  using R = NativeCompatibilityFiles;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("Enrollment", &R::Enrollment), json::Field("Viewer", &R::Viewer));
};

struct NativeCompatibilityJournal {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  managerwire::ManagerNativeCompatibility input;
  NativeCompatibilityFiles before;
  NativeCompatibilityFiles after;
  SoftwareHealth health;
  std::string phase;
  std::string updatedAt;

  using R = NativeCompatibilityJournal;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("requestId", &R::requestId),
      json::Field("input", &R::input), json::Field("before", &R::before), json::Field("after", &R::after),
      json::Field("health", &R::health), json::Field("phase", &R::phase), json::Field("updatedAt", &R::updatedAt));
};

// The journal's bytes judged against the enrollment.
Result<NativeCompatibilityJournal> decodeNativeCompatibility(std::string_view bytes, const config::Config& config);
// Through the private service reader; none when there is no journal.
Result<std::optional<NativeCompatibilityJournal>> readNativeCompatibility(const config::Config& config);

// The two files a step makes of the reviewed ones: both records re-encoded
// with the target list.
Result<std::pair<std::string, std::string>> nativeCompatibilityChangeTarget(std::string_view beforeEnrollment,
                                                                             std::string_view beforeViewer,
                                                                             int64_t target,
                                                                             const config::Config& current);

// SHA-256 hex of the enrollment's compact JSON.
std::string enrollmentDigest(const config::Config& config);

// Whether a recorded change explains an enrollment whose digest differs
// from the one the initial-owner receipt recorded.
bool nativeCompatibilityInitialOwnerConfig(std::string_view receiptDigest, const config::Config& current);

// The status of the step for `target` (0, 33 or 34). No host of this build
// offers the native compatibility operations.
managerwire::NativeCompatibilityStatus nativeCompatibilityStatus(const config::Config& config, int64_t target);

// Always an error: the request's own, or that no host can refresh.
Status RefreshNativeCompatibility(std::string_view requestId, const managerwire::ManagerNativeCompatibility& input);

}  // namespace pexo::manager::software
