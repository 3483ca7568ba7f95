// Recovery admission: the proof that the recovery service runs a verified
// release offering what the installed state needs, as the SYSTEM owner of
// its service, admitted by its boot guard; the gate activation and the
// fenced start call, and the recovery part of the software status. The
// proofs change nothing.
//
//   PEXO_RETURN_IF_ERROR(checkReleaseRecovery(ctx, config, release, seams));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/software/feature_scan.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"

namespace pexo::manager::software_recovery {

inline constexpr std::string_view kRecoveryBootstrapFeature = "recovery-bootstrap-v1";
inline constexpr std::string_view kInstallationUnfinished =
    "signed Windows installation must finish before project admission";
inline constexpr std::string_view kSelectionChanged = "recovery selection changed during compatibility inspection";
inline constexpr std::string_view kScmHostRequired = "enrolled Windows SCM host required for recovery admission";
inline constexpr std::string_view kInvalidAdmissionGuard = "invalid protected Windows recovery admission guard";
inline constexpr std::string_view kWorkerIdentityMissing = "recorded software worker identity is missing";
inline constexpr std::string_view kWorkerExitUncertain = "software worker exit observation is uncertain";

// The unfinished alignment a status names.
struct RecoveryRefreshPending {
  std::string requestId;
  managerwire::ManagerRecoveryRefresh input;

  using R = RecoveryRefreshPending;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("requestId", &R::requestId), json::Field("input", &R::input));
};

// The `recovery` member of the software status.
struct SoftwareRecoveryStatus {
  std::string version;
  std::string sha256;
  bool missing = false;
  bool matchesCurrent = false;
  bool compatible = false;
  std::optional<RecoveryRefreshPending> pending;
  std::string error;
  bool fixedBaseline = false;
  bool restartRequired = false;
  bool canResume = false;

  using R = SoftwareRecoveryStatus;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("version", &R::version, json::kOmitEmpty), json::Field("sha256", &R::sha256, json::kOmitEmpty),
      json::Field("missing", &R::missing, json::kOmitEmpty), json::Field("matchesCurrent", &R::matchesCurrent),
      json::Field("compatible", &R::compatible), json::Field("pending", &R::pending, json::kOmitEmpty),
      json::Field("error", &R::error, json::kOmitEmpty), json::Field("fixedBaseline", &R::fixedBaseline, json::kOmitEmpty),
      json::Field("restartRequired", &R::restartRequired, json::kOmitEmpty),
      json::Field("canResume", &R::canResume, json::kOmitEmpty));
};

// What the proofs need beside the updater: the feature scan's readers, the
// heartbeat check of the selected recovery release (run only when the
// enrollment enables host control) and the Manager's health report without
// the recovery proof.
struct AdmissionSeams {
  software::FeatureScanReaders readers;
  std::function<Status(const Context&, const config::Config&, std::string_view sha256)> heartbeat;
  std::function<Result<software::SoftwareHealth>(const Context&, const software::SoftwareUpdater&)> health;
};

// The features of the installed state and `extra`, each once, sorted, and
// within the feature-list rule.
Result<compat::FeatureList> recoveryRequirements(const Context& ctx, const software::SoftwareUpdater& updater,
                                                 const AdmissionSeams& seams, const compat::FeatureList& extra);

// The selected recovery release (`expected`, when given, must be it) runs
// as the SYSTEM owner of its service beside the Manager services of the
// release in force, and its boot guard admits it.
Status verifyWindowsRecoveryOwnerFor(const Context& ctx, const software::SoftwareUpdater& updater,
                                     const std::optional<software::SoftwareRelease>& expected,
                                     const software::SoftwareState& state);

// The whole proof for `features`: the checkpoint readable, the signed
// installation finished, the selection offering every feature, its owner,
// and with host control its heartbeat.
Status inspectWindowsRecovery(const Context& ctx, const software::SoftwareUpdater& updater,
                              const AdmissionSeams& seams, const compat::FeatureList& features,
                              const software::SoftwareState& state);

// The gate before `release` is activated or started: only a production
// release whose contract requires the recovery bootstrap is inspected.
// `updater` builds the SYSTEM updater of the enrollment.
Status checkReleaseRecovery(const Context& ctx, const config::Config& config, const format::Release& release,
                            const std::function<Result<software::SoftwareUpdater>(const config::Config&)>& updater,
                            const AdmissionSeams& seams);

// The recovery part of the software status; failures are reported in it.
SoftwareRecoveryStatus recoveryStatus(const Context& ctx, const software::SoftwareUpdater& updater,
                                      const AdmissionSeams& seams, const software::SoftwareState& state);

// Whether the worker that owns `checkpoint` still runs.
Result<bool> alignmentWorkerAlive(const config::Config& config, const software::WindowsRecoveryRefresh& checkpoint);

}  // namespace pexo::manager::software_recovery
