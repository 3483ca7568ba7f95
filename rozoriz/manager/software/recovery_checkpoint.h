// The recovery alignment checkpoint "recovery-refresh.json": the one durable
// record of moving the recovery service from the release it runs (before)
// to the one the Manager runs (candidate), its checks, the transitions a
// save may make and the releases the recovery service may run meanwhile.
//
//   PEXO_ASSIGN_OR_RETURN(std::optional<WindowsRecoveryRefresh> c, loadWindowsRecoveryRefresh(config));
//   if (c && !c->allows(release)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {

inline constexpr std::string_view kRecoveryRefreshFile = "recovery-refresh.json";
inline constexpr size_t kRecoveryRefreshLimit = 131'072;
inline constexpr std::string_view kRecoveryRefreshFeature = "windows-recovery-refresh-v1";

inline constexpr std::string_view kRecoveryIdentityInvalid = "invalid Windows recovery alignment identity/input/health";
inline constexpr std::string_view kRecoveryWorkerUuid = "canonical recovery worker request UUID required";
inline constexpr std::string_view kRecoveryInactiveBuild = "inactive recovery alignment has an unexpected project build";
inline constexpr std::string_view kRecoveryFinishMaintenance =
    "finish maintenance or project recovery before aligning Windows recovery";
inline constexpr std::string_view kRecoverySignedReleases = "signed Windows recovery release identities required";
inline constexpr std::string_view kRecoveryPhaseInvalid = "invalid Windows recovery alignment phase";
inline constexpr std::string_view kRecoveryOutcomeInvalid = "invalid Windows recovery alignment outcome";
inline constexpr std::string_view kRecoveryOutcomeExact =
    "completed Windows recovery alignment must preserve its exact success/failure outcome";
inline constexpr std::string_view kRecoveryTimestamp = "Windows recovery alignment timestamp required";
inline constexpr std::string_view kRecoveryFirstPrepared =
    "new Windows recovery transaction must first record reviewed input";
inline constexpr std::string_view kRecoveryUuidReused =
    "Windows recovery transaction UUID cannot be reused with different reviewed input";
inline constexpr std::string_view kRecoveryCompletedWorker = "completed recovery transaction cannot acquire another worker";
inline constexpr std::string_view kRecoveryTransition = "invalid Windows recovery checkpoint transition/outcome";
inline constexpr std::string_view kRecoveryUnfinished =
    "unfinished recovery transaction cannot be superseded or adopt different recovery code";
inline constexpr std::string_view kRecoveryCheckpointInvalid = "invalid protected Windows recovery alignment checkpoint";

// One of "prepared", "stopping", "stopped", "selecting", "starting",
// "recovering", "recovery_required", "complete".
bool IsRecoveryRefreshPhase(std::string_view phase);

struct WindowsRecoveryRefresh {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string workerRequestId;  // omitted when empty
  managerwire::ManagerRecoveryRefresh input;
  SoftwareRelease before;
  SoftwareRelease candidate;
  SoftwareHealth health;
  std::string phase;
  bool rolledBack = false;                       // omitted when false
  std::optional<control::ControlError> failure;  // omitted when absent
  std::string updatedAt;

  using R = WindowsRecoveryRefresh;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("requestId", &R::requestId),
      json::Field("workerRequestId", &R::workerRequestId, json::kOmitEmpty), json::Field("input", &R::input),
      json::Field("before", &R::before), json::Field("candidate", &R::candidate), json::Field("health", &R::health),
      json::Field("phase", &R::phase), json::Field("rolledBack", &R::rolledBack, json::kOmitEmpty),
      json::Field("failure", &R::failure, json::kOmitEmpty), json::Field("updatedAt", &R::updatedAt));

  // The record's rules against an enrollment's identity; the first failure.
  Status validate(std::string_view projectId, std::string_view profileId) const;
  // The candidate once complete without a roll-back; the before release
  // otherwise.
  const SoftwareRelease& effective() const;
  // Whether the recovery service may run `release` in this phase.
  bool allows(const SoftwareRelease& release) const;
};

// Whether `next` may replace `current` (none: no checkpoint yet).
Status windowsRecoveryTransition(const std::optional<WindowsRecoveryRefresh>& current,
                                 const WindowsRecoveryRefresh& next);

// <stateRoot>\data\recovery-refresh.json
std::string WindowsRecoveryRefreshPath(const config::Config& config);

// The strict record of this enrollment, or kRecoveryCheckpointInvalid.
Result<WindowsRecoveryRefresh> decodeWindowsRecoveryRefresh(std::string_view bytes, const config::Config& config);

// The checkpoint through the protected reader (shared for reading and for
// the writer's replace); none when there is no file. The installed layout
// must resolve. The signed releases are not verified here.
Result<std::optional<WindowsRecoveryRefresh>> loadWindowsRecoveryRefresh(const config::Config& config);

// What an existing checkpoint demands of any Manager release: the recovery
// refresh feature on a production windows-amd64 enrollment.
Result<compat::FeatureList> platformRecoveryProjectFeatures(const config::Config& config);

}  // namespace pexo::manager::software
