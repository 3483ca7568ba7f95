// The offline repair "repair-recovery-windows": after a recovery alignment
// whose worker died, an administrator points the recovery service back at
// the alignment's before release and starts it, and the repair proves the
// observe-only Manager it brings up. It never starts the project, never
// touches the checkpoint, never stops a live service and never terminates
// a process.
//
//   auto [result, st] = RepairWindowsRecovery(ctx, path, version, true, seams);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/admission.h"
#include "rozoriz/manager/software_recovery/recovery_host.h"

namespace pexo::manager::software_recovery {

inline constexpr size_t kRepairRequestLimit = 4'096;

inline constexpr std::string_view kRepairConfirmation = "explicit confirmation required for offline recovery repair";
inline constexpr std::string_view kRepairRequestInvalid = "strict scoped Windows recovery repair request required";
inline constexpr std::string_view kRepairWorkerOwned = "software worker/queue is still owned; offline repair not started";
inline constexpr std::string_view kRepairBootstrapPending =
    "finish the recorded initial installation before repairing recovery controls";
inline constexpr std::string_view kRepairNoAlignment =
    "recorded interrupted recovery alignment required; no service changed";
inline constexpr std::string_view kRepairScopeDiffers =
    "offline repair differs from the unfinished recovery alignment/current Manager";
inline constexpr std::string_view kRepairCodeDiffers =
    "offline repair must run the exact retained signed recovery/current Manager code";
inline constexpr std::string_view kRepairPreconditions = "unfinished verified Windows recovery repair required";
inline constexpr std::string_view kRepairAlignmentChanged = "recovery alignment changed during offline repair";
inline constexpr std::string_view kRepairWorkerRequired = "offline repair requires the recorded interrupted recovery worker";
inline constexpr std::string_view kRepairWorkerAlive = "recorded recovery worker has not verifiably exited";
inline constexpr std::string_view kRepairBackendLive = "offline repair refuses a live or uncertain backend owner";
inline constexpr std::string_view kRepairProjectChanged = "project changed since the interrupted recovery alignment";
inline constexpr std::string_view kRepairGuardUnconfirmed = "observe-only recovery guard is not confirmed";
inline constexpr std::string_view kRepairControlsUnproven =
    "actual Manager controls do not prove the unchanged stopped/inactive project";
inline constexpr std::string_view kRepairPartialServices =
    "offline repair does not stop or replace a live/partially started service";
inline constexpr std::string_view kRepairFinalProof =
    "recovery controls do not prove the unchanged stopped/inactive project";
inline constexpr std::string_view kRepairUncertainCode = "manager_recovery_repair_outcome_uncertain";
inline constexpr std::string_view kRepairUncertainMessage =
    "Riparazione controlli non confermata; verificare lo stato senza avviare il progetto o ripetere automaticamente";

// The request file named by --request.
struct WindowsRecoveryRepairRequest {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string alignmentRequestId;
  managerwire::ManagerRecoveryRefresh recovery;

  using R = WindowsRecoveryRepairRequest;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("alignmentRequestId", &R::alignmentRequestId),
      json::Field("recovery", &R::recovery));
};

// Printed on standard output, also after a failure (then all false).
struct WindowsRecoveryRepairResult {
  bool controlsAvailable = false;
  bool alreadyAvailable = false;
  bool alignmentPending = false;
  bool projectStarted = false;
  std::string managerVersion;
  std::string recoveryVersion;
  std::string buildId;

  using R = WindowsRecoveryRepairResult;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("controlsAvailable", &R::controlsAvailable), json::Field("alreadyAvailable", &R::alreadyAvailable),
      json::Field("alignmentPending", &R::alignmentPending), json::Field("projectStarted", &R::projectStarted),
      json::Field("managerVersion", &R::managerVersion, json::kOmitEmpty),
      json::Field("recoveryVersion", &R::recoveryVersion, json::kOmitEmpty),
      json::Field("buildId", &R::buildId, json::kOmitEmpty));
};

// 1..4,096 bytes of strict JSON, format 1, both identifiers, a canonical
// lower-case alignment UUID and both digests; else kRepairRequestInvalid.
Result<WindowsRecoveryRepairRequest> DecodeWindowsRecoveryRepairRequest(std::string_view bytes);

// The request, the checkpoint and the software state describe the same
// unfinished alignment of this enrollment; else kRepairScopeDiffers.
Status windowsRecoveryRepairScope(std::string_view projectId, std::string_view profileId,
                                  const WindowsRecoveryRepairRequest& request,
                                  const software::WindowsRecoveryRefresh& checkpoint,
                                  const software::SoftwareState& state);

// Whether `health` is the Manager of the checkpoint's candidate with the
// recorded project unchanged and not running.
bool repairHealthProvesUnchanged(const software::WindowsRecoveryRefresh& checkpoint,
                                 const software::SoftwareHealth& health);

// What Inspect finds: the Manager's health and whether the observe-only
// controls are up.
struct RepairInspection {
  software::SoftwareHealth health;
  bool available = false;
};

class windowsRecoveryRepairHost {
 public:
  virtual ~windowsRecoveryRepairHost() = default;
  virtual Result<RepairInspection> Inspect(const Context& ctx,
                                           const software::WindowsRecoveryRefresh& checkpoint) const = 0;
  virtual Status SelectBefore(const Context& ctx, const software::WindowsRecoveryRefresh& checkpoint) const = 0;
  virtual Result<software::SoftwareHealth> StartObserver(const Context& ctx,
                                                         const software::WindowsRecoveryRefresh& checkpoint) const = 0;
};

// The repair host over the SCM. Each operation first proves, through
// `reviewed`, that the checkpoint on disk is the reviewed one and that its
// worker is gone.
class windowsOfflineRecoveryHost final : public windowsRecoveryRepairHost {
 public:
  explicit windowsOfflineRecoveryHost(software::SoftwareUpdater updater) : updater(std::move(updater)) {}

  Result<RepairInspection> Inspect(const Context& ctx,
                                   const software::WindowsRecoveryRefresh& checkpoint) const override;
  // Under manager-owner.lock, with every owner stopped: only the recovery
  // service's command line now names `before`.
  Status SelectBefore(const Context& ctx, const software::WindowsRecoveryRefresh& checkpoint) const override;
  // Starts the recovery service on `before` and waits, polling Inspect, for
  // the observe-only Manager it starts.
  Result<software::SoftwareHealth> StartObserver(const Context& ctx,
                                                 const software::WindowsRecoveryRefresh& checkpoint) const override;

  Result<windowsRecoveryTransactionHost> reviewed(const software::WindowsRecoveryRefresh& checkpoint) const;
  // The backend service stopped with no process and its recorded exit that
  // of the project release recorded at the alignment's start.
  Status backendStopped(const software_host::WindowsSoftwareServices& services,
                        const software::WindowsRecoveryRefresh& checkpoint) const;

  software::SoftwareUpdater updater;
};

// The repair core.
struct windowsRecoveryRepair {
  std::string projectId;
  std::string profileId;
  const windowsRecoveryRepairHost* host = nullptr;
  std::function<Status(const Context&, const software::SoftwareRelease&)> verify;

  // Once a change was started, every failure is wrapped as
  // kRepairUncertainCode.
  Result<WindowsRecoveryRepairResult> Run(const Context& ctx, const software::WindowsRecoveryRefresh& checkpoint) const;
};

// The administrator's updater: the fixed code root, the protected policy
// and the SCM software host without the recovery owner proof.
Result<software::SoftwareUpdater> offlineRepairUpdater(const config::Config& config);

struct RepairSeams {
  // The installed enrollment, for an elevated administrator or SYSTEM.
  std::function<Result<config::Config>()> enrollment;
  // The updater the repair runs on.
  std::function<Result<software::SoftwareUpdater>(const config::Config&)> updater;
  // The running executable's path.
  std::function<Result<std::string>()> self;
  // The readers of the installed state's features.
  AdmissionSeams admission;
};

// The command: every refusal comes before any change; the result is
// all false on failure.
std::pair<WindowsRecoveryRepairResult, Status> RepairWindowsRecovery(const Context& ctx, std::string_view requestPath,
                                                                     std::string_view version, bool confirm,
                                                                     const RepairSeams& seams);

}  // namespace pexo::manager::software_recovery
