/*
 * Gets the Manager's controls back after a recovery alignment whose worker died, by pointing the
 * recovery service at the checkpoint's earlier release and starting it. RepairWindowsRecovery
 * decodes the request, takes the locks and checks scope and its own executable, then hands over to
 * windowsRecoveryRepair::Run. Run asks the offline host to Inspect and, only if the controls are
 * not yet available, to SelectBefore and then StartObserver. Each of these host steps first
 * compares the stored checkpoint with the caller's and proves the worker dead. No step here saves
 * a checkpoint, so the alignment is still pending after a successful repair.
 */
#include "rozoriz/manager/software_recovery/repair.h"

#include <chrono>
#include <memory>
#include <optional>

#include "core/managerwire/forms.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/system.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/software/feature_scan.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/software_recovery/alignment_start.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/software_recovery/service_policy.h"

namespace pexo::manager::software_recovery {
namespace {

using namespace std::chrono_literals;
using software::SoftwareHealth;
using software::SoftwareRelease;
using software::WindowsRecoveryRefresh;

constexpr auto kObserverPoll = 100ms;
// One mask serves all three host steps: SelectBefore needs the right to change the configuration
// and StartObserver the right to start, while Inspect only queries.
constexpr uint32_t kRecoveryAccess = win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS |
                                     win::SERVICE_CHANGE_CONFIG | win::SERVICE_START;

Status Fail(std::string_view message) { return Error(std::string(message)); }

// A lock another process holds.
bool Busy(const Status& st) {
  // Windows gives a sharing violation when the file is already open in a conflicting mode, and a
  // lock violation when a byte range in it is locked.
  return IsWin32(st, win32::kSharingViolation) || IsWin32(st, win32::kLockViolation);
}

// Compares the encoded JSON, so a difference in any encoded field counts. If either record cannot
// be encoded, they are treated as different.
bool SameRecord(const WindowsRecoveryRefresh& a, const WindowsRecoveryRefresh& b) {
  Result<std::string> x = json::EncodeCompact(a);
  Result<std::string> y = json::EncodeCompact(b);
  return x.ok() && y.ok() && *x == *y;
}

// The boot guard the recovery service wrote when it found the worker gone.
Status GuardFailedByInterruption(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(software::WindowsSoftwareBootGuard guard,
                        software::readWindowsSoftwareBootGuard(config, kRepairGuardUnconfirmed));
  // A failed guard is not enough: its failure code must be the one for an interrupted alignment,
  // so a guard that failed for another reason stops the repair.
  if (!guard.Validate(config).ok() || guard.phase != "failed" || !guard.failure ||
      guard.failure->code != kAlignmentInterruptedCode) {
    return Fail(kRepairGuardUnconfirmed);
  }
  return Status();
}

}  // namespace

Result<WindowsRecoveryRepairRequest> DecodeWindowsRecoveryRepairRequest(std::string_view bytes) {
  // The size is bounded before parsing. Empty, oversized, malformed and out-of-range requests all
  // get the same message.
  if (bytes.empty() || bytes.size() > kRepairRequestLimit) return Fail(kRepairRequestInvalid);
  WindowsRecoveryRepairRequest request;
  if (!json::strictJSON(bytes, request).ok() || request.formatVersion != 1 ||
      !managerwire::Identifier(request.projectId) || !managerwire::Identifier(request.profileId) ||
      !software::IsCanonicalUuid(request.alignmentRequestId) || !request.recovery.Validate().ok() ||
      request.recovery.expectedRecoverySha256.empty()) {
    return Fail(kRepairRequestInvalid);
  }
  return request;
}

// Ties the request, the checkpoint and the loaded state to one unfinished alignment. The request
// names the checkpoint's requestId, not its workerRequestId, so it still matches after a resume:
// begun by task A and resumed by task B, the alignment is addressed as A.
Status windowsRecoveryRepairScope(std::string_view projectId, std::string_view profileId,
                                  const WindowsRecoveryRepairRequest& request, const WindowsRecoveryRefresh& checkpoint,
                                  const software::SoftwareState& state) {
  if (!checkpoint.validate(projectId, profileId).ok() || request.formatVersion != 1 ||
      request.projectId != projectId || request.profileId != profileId ||
      request.alignmentRequestId != checkpoint.requestId || !(request.recovery == checkpoint.input) ||
      checkpoint.workerRequestId.empty() || checkpoint.phase == "complete" || state.pending ||
      !(state.current == checkpoint.candidate)) {
    return Fail(kRepairScopeDiffers);
  }
  return Status();
}

// Decides whether the Manager's health shows the same project, build and candidate release as
// before the interruption, with the project not running. If the checkpoint recorded "running" with
// build b7, then "stopped" or "recovery_required" with b7 passes, while "running" or another build
// fails. If it recorded "inactive", only "inactive" with an empty build passes.
bool repairHealthProvesUnchanged(const WindowsRecoveryRefresh& checkpoint, const SoftwareHealth& health) {
  if (health.projectId != checkpoint.projectId || health.profileId != checkpoint.profileId ||
      health.version != checkpoint.candidate.version || health.sha256 != checkpoint.candidate.sha256) {
    return false;
  }
  if (checkpoint.health.state == "inactive") return health.state == "inactive" && health.buildId.empty();
  return (health.state == "stopped" || health.state == "recovery_required") &&
         health.buildId == checkpoint.health.buildId;
}

// ---------------------------------------------------------------------------
// The offline host

Result<windowsRecoveryTransactionHost> windowsOfflineRecoveryHost::reviewed(
    const WindowsRecoveryRefresh& checkpoint) const {
  Result<std::optional<WindowsRecoveryRefresh>> disk = readWindowsRecoveryRefresh(updater);
  // The caller's checkpoint must equal the stored one, so a step never acts on a record that has
  // changed since it was read.
  if (!disk.ok() || !disk->has_value() || !SameRecord(**disk, checkpoint)) return Fail(kRepairAlignmentChanged);
  Result<std::optional<software::SoftwareTaskRecord>> task = software::currentWindowsSoftwareTask(updater.Config);
  if (!task.ok() || !task->has_value()) return Fail(kRepairWorkerRequired);
  const software::SoftwareTaskRecord& t = **task;
  // The task is looked up by workerRequestId, the id of the last worker to take up the alignment.
  // A task still in "prepared" is refused even if all else matches.
  if (t.request.requestId != checkpoint.workerRequestId || t.request.command != "software-refresh-recovery" ||
      !t.request.recovery || !(*t.request.recovery == checkpoint.input) || t.phase == "prepared") {
    return Fail(kRepairWorkerRequired);
  }
  Result<bool> alive = software::windowsSoftwareTaskAlive(t);
  // A liveness query that fails counts as alive: the worker must be proven gone.
  if (!alive.ok() || *alive) return Fail(kRepairWorkerAlive);
  return windowsRecoveryTransactionHost{updater};
}

Status windowsOfflineRecoveryHost::backendStopped(const software_host::WindowsSoftwareServices& services,
                                                  const WindowsRecoveryRefresh& checkpoint) const {
  if (!software_host::stoppedWithoutProcess(services.backend)) return Fail(kRepairBackendLive);
  std::optional<activation::LaunchPointer> selected;
  Result<activation::LaunchPointer> pointer = activation::ReadLaunchPointer(updater.Config);
  if (pointer.ok()) {
    selected = *pointer;
  } else if (!IsNotFound(pointer.status())) {
    // Only a missing launch pointer is tolerated; any other read error stops the repair.
    return pointer.status();
  }
  const std::string build = selected ? selected->buildId : std::string();
  // Without a launch pointer the build is empty, which passes only if the checkpoint recorded an
  // empty build too. A pointer to b8 against a recorded b7 means the project has changed.
  if (build != checkpoint.health.buildId) return Fail(kRepairProjectChanged);
  PEXO_ASSIGN_OR_RETURN(
      std::optional<process::ProcessRecord> record,
      config::readRecordFile(process::ProcessRecordPath(updater.Config), process::kOwnerRecordLimit,
                             [](std::string_view bytes) { return process::decodeProcessRecord(bytes); }));
  return software_host::windowsSoftwareBackendStopped(record, selected);
}

// Sorts the machine into three cases. Both services stopped gives a default result, and the repair
// may go on to change things. Both running on the earlier release, with the interrupted guard and
// matching health, gives an available result. Anything in between is an error, so Run changes
// nothing.
Result<RepairInspection> windowsOfflineRecoveryHost::Inspect(const Context& ctx,
                                                             const WindowsRecoveryRefresh& checkpoint) const {
  PEXO_ASSIGN_OR_RETURN(windowsRecoveryTransactionHost host, reviewed(checkpoint));
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, host.current(checkpoint));
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, state.current, state));
  PEXO_RETURN_IF_ERROR(backendStopped(services, checkpoint));
  OpenRecovery open;
  PEXO_RETURN_IF_ERROR(openRecoveryService(services, kRecoveryAccess, open));
  PEXO_ASSIGN_OR_RETURN(SoftwareRelease configured, host.recovery(open.service, checkpoint));
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS manager, win::QueryServiceStatusEx(services.manager));
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS recovery, win::QueryServiceStatusEx(open.service));
  // The configured release is not compared with the earlier one here, since SelectBefore sets the
  // path anyway; it matters only when the services are running.
  if (manager.dwCurrentState == win::SERVICE_STOPPED && recovery.dwCurrentState == win::SERVICE_STOPPED) {
    PEXO_RETURN_IF_ERROR(host.stopped(ctx, services, open.service));
    return RepairInspection{};
  }
  if (manager.dwCurrentState != win::SERVICE_RUNNING || recovery.dwCurrentState != win::SERVICE_RUNNING ||
      !(configured == checkpoint.before)) {
    return Fail(kRepairPartialServices);
  }
  PEXO_RETURN_IF_ERROR(
      windowsRecoveryProcessHealthy(open.service, releaseExecutable(updater, checkpoint.before), checkpoint.before.sha256));
  PEXO_RETURN_IF_ERROR(GuardFailedByInterruption(updater.Config));
  Result<SoftwareHealth> health = software_host::inspectManager(ctx, updater);
  if (!health.ok() || !repairHealthProvesUnchanged(checkpoint, *health)) return Fail(kRepairControlsUnproven);
  // Checked a second time because the backend could have started while the guard and the Manager's
  // health were being read.
  PEXO_RETURN_IF_ERROR(backendStopped(services, checkpoint));
  return RepairInspection{*health, true};
}

// Switches the recovery service's command line to the earlier release. The direct control lock is
// held until return, and the stopped check runs under it, before the configuration changes.
Status windowsOfflineRecoveryHost::SelectBefore(const Context& ctx, const WindowsRecoveryRefresh& checkpoint) const {
  PEXO_ASSIGN_OR_RETURN(windowsRecoveryTransactionHost host, reviewed(checkpoint));
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, host.current(checkpoint));
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr lock, control::DirectControlLock(updater.Config));
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, state.current, state));
  OpenRecovery open;
  PEXO_RETURN_IF_ERROR(openRecoveryService(services, kRecoveryAccess, open));
  // Only the status is used: whichever release the host accepts as configured is about to be
  // replaced.
  PEXO_RETURN_IF_ERROR(host.recovery(open.service, checkpoint).status());
  PEXO_RETURN_IF_ERROR(host.stopped(ctx, services, open.service));
  const std::string exe = releaseExecutable(updater, checkpoint.before);
  PEXO_ASSIGN_OR_RETURN(std::string line, win::BuildCommandLine(recoveryServiceArguments(exe)));
  win::ChangeServiceConfigArgs change;
  change.binary_path_name = line;
  PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig(open.service, change));
  // The policy call follows the change and uses the same executable path; StartObserver repeats it
  // just before starting the service.
  return windowsRecoveryServicePolicy(open.service, exe);
}

Result<SoftwareHealth> windowsOfflineRecoveryHost::StartObserver(const Context& ctx,
                                                                 const WindowsRecoveryRefresh& checkpoint) const {
  {
    // The inner block ends before polling begins, so the handles opened here are dropped and each
    // Inspect opens its own.
    PEXO_ASSIGN_OR_RETURN(windowsRecoveryTransactionHost host, reviewed(checkpoint));
    PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, host.current(checkpoint));
    PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                          software_host::openServices(updater, state.current, state));
    OpenRecovery open;
    PEXO_RETURN_IF_ERROR(openRecoveryService(services, kRecoveryAccess, open));
    PEXO_RETURN_IF_ERROR(host.stopped(ctx, services, open.service));
    PEXO_RETURN_IF_ERROR(windowsRecoveryServicePolicy(open.service, releaseExecutable(updater, checkpoint.before)));
    // No arguments: the service, finding the alignment's worker gone,
    // fails its guard and starts the observe-only Manager itself.
    PEXO_RETURN_IF_ERROR(win::StartService(open.service));
  }
  Status last;
  for (;;) {
    // Errors are expected while the services come up: with the recovery service running and the
    // Manager still stopped, Inspect reports a partial state. Hence each failure is kept and
    // retried. There is no time limit here; the loop ends on success or when the context does, and
    // the last failure is joined to the context's error.
    Result<RepairInspection> seen = Inspect(ctx, checkpoint);
    if (seen.ok() && seen->available) return seen->health;
    last = seen.ok() ? Status() : seen.status();
    if (Status st = ctx.Sleep(kObserverPoll); !st.ok()) return Join(st, last);
  }
}

// ---------------------------------------------------------------------------
// The core

Result<WindowsRecoveryRepairResult> windowsRecoveryRepair::Run(const Context& ctx,
                                                               const WindowsRecoveryRefresh& checkpoint) const {
  // Marks the point from which a failure may leave the machine altered. It is read after the
  // lambda, so it must live outside it.
  bool changing = false;
  Result<WindowsRecoveryRepairResult> out = [&]() -> Result<WindowsRecoveryRepairResult> {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (host == nullptr || !verify || !checkpoint.validate(projectId, profileId).ok() ||
        checkpoint.phase == "complete") {
      return Fail(kRepairPreconditions);
    }
    // The earlier release is verified before the service is pointed at it, and again after the
    // health proof, so success is not reported on files that changed meanwhile.
    PEXO_RETURN_IF_ERROR(verify(ctx, checkpoint.before));
    PEXO_ASSIGN_OR_RETURN(RepairInspection seen, host->Inspect(ctx, checkpoint));
    const bool already = seen.available;
    SoftwareHealth health = seen.health;
    if (!already) {
      PEXO_RETURN_IF_ERROR(ctx.Err());
      // Set before SelectBefore is called, because that step may fail after it has already changed
      // the service configuration.
      changing = true;
      PEXO_RETURN_IF_ERROR(host->SelectBefore(ctx, checkpoint));
      PEXO_ASSIGN_OR_RETURN(health, host->StartObserver(ctx, checkpoint));
    }
    // Inspect in the offline host makes this check too, but Run applies it to the result of
    // whichever host it was given.
    if (!repairHealthProvesUnchanged(checkpoint, health)) return Fail(kRepairFinalProof);
    PEXO_RETURN_IF_ERROR(verify(ctx, checkpoint.before));
    WindowsRecoveryRepairResult result;
    result.controlsAvailable = true;
    result.alreadyAvailable = already;
    // The checkpoint is left as it was, so the alignment still has to be resumed or restored by a
    // worker.
    result.alignmentPending = true;
    result.projectStarted = false;
    result.managerVersion = health.version;
    result.buildId = health.buildId;
    result.recoveryVersion = checkpoint.before.version;
    return result;
  }();
  // Failures before the first change are returned unchanged. Later ones get the uncertain code,
  // with the original status kept as the cause.
  if (!out.ok() && changing) {
    return OperationError(std::string(kRepairUncertainCode), std::string(kRepairUncertainMessage), out.status());
  }
  return out;
}

// ---------------------------------------------------------------------------
// The command

Result<software::SoftwareUpdater> offlineRepairUpdater(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(software::SoftwarePaths paths, software::installedSoftwarePaths(config));
  PEXO_ASSIGN_OR_RETURN(software::SoftwarePolicy policy, software::LoadSoftwarePolicy(config));
  software::SoftwareUpdater updater;
  updater.Config = config;
  updater.Policy = std::move(policy);
  updater.CodeRoot = paths.codeRoot;
  // Copied while Host is still empty, so the updater inside the host has no Host of its own.
  // Policy and CodeRoot must be set before this line, or the host would lack them.
  software::SoftwareUpdater copy = updater;
  updater.Host = std::make_shared<software_host::windowsSoftwareHost>(std::move(copy), nullptr);
  PEXO_RETURN_IF_ERROR(software::validate(updater));
  return updater;
}

// Runs the repair command. The locks, the stored checkpoint and the updater all live in the
// lambda, so they last until Run has returned. On failure the result is a default one, and only
// the status has meaning.
std::pair<WindowsRecoveryRepairResult, Status> RepairWindowsRecovery(const Context& ctx, std::string_view requestPath,
                                                                     std::string_view version, bool confirm,
                                                                     const RepairSeams& seams) {
  Result<WindowsRecoveryRepairResult> out = [&]() -> Result<WindowsRecoveryRepairResult> {
    if (!confirm) return Fail(kRepairConfirmation);
    if (!seams.enrollment || !seams.updater || !seams.self) return Fail(kRepairPreconditions);
    PEXO_ASSIGN_OR_RETURN(config::Config config, seams.enrollment());
    // Read sharing lets others read the request file while it is open here but keeps them from
    // opening it for writing. The size limit is the one the decoder applies.
    PEXO_ASSIGN_OR_RETURN(std::string bytes, access::windowsInstallerFileSharing(requestPath, true, kRepairRequestLimit,
                                                                                 win::kFileShareRead));
    PEXO_ASSIGN_OR_RETURN(WindowsRecoveryRepairRequest request, DecodeWindowsRecoveryRepairRequest(bytes));
    PEXO_ASSIGN_OR_RETURN(software::SoftwareUpdater updater, seams.updater(config));

    // Locks are taken in the order queue, owner, software, and held through the whole repair. A
    // queue or owner lock in use is reported as the worker owning the task; any other lock error
    // is passed on as it is.
    Result<win::File> queue = software::windowsSoftwareTaskLock(software::kTaskQueueLock, config);
    if (!queue.ok()) return Busy(queue.status()) ? Fail(kRepairWorkerOwned) : queue.status();
    Result<win::File> owner = software::windowsSoftwareTaskLock(software::kTaskOwnerLock, config);
    if (!owner.ok()) return Busy(owner.status()) ? Fail(kRepairWorkerOwned) : owner.status();
    PEXO_ASSIGN_OR_RETURN(win::File lock, software::lockSoftware(config));

    Result<bool> bootstrap = software::bootstrapPending(config);
    // Failing to read the bootstrap state blocks the repair just as a pending bootstrap does.
    if (!bootstrap.ok() || *bootstrap) return Fail(kRepairBootstrapPending);
    PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, software::load(updater));
    Result<std::optional<WindowsRecoveryRefresh>> found = readWindowsRecoveryRefresh(updater);
    if (!found.ok() || !found->has_value()) return Fail(kRepairNoAlignment);
    // This refers into `found`, which must stay in scope until Run is done.
    const WindowsRecoveryRefresh& checkpoint = **found;
    PEXO_RETURN_IF_ERROR(windowsRecoveryRepairScope(config.projectId, config.profileId, request, checkpoint, state));

    PEXO_ASSIGN_OR_RETURN(std::string self, seams.self());
    PEXO_ASSIGN_OR_RETURN(std::string digest, software::managerExecutableDigest(self));
    bool exact = false;
    // The running executable must be one of the alignment's two releases, and either will do. If
    // only the candidate matches, the first pass leaves `exact` false and the second sets it;
    // after a match on the first, the second is not tested.
    for (const SoftwareRelease* release : {&checkpoint.before, &checkpoint.candidate}) {
      exact = exact || software::windowsSoftwareStartupImage(updater.CodeRoot, self, version, digest, *release).ok();
    }
    if (!exact) return Fail(kRepairCodeDiffers);

    PEXO_ASSIGN_OR_RETURN(compat::FeatureList required,
                          recoveryRequirements(ctx, updater, seams.admission,
                                               {std::string(kRecoveryBootstrapFeature),
                                                std::string(software::kRecoveryRefreshFeature)}));
    const windowsOfflineRecoveryHost host{updater};
    windowsRecoveryRepair repair;
    repair.projectId = config.projectId;
    repair.profileId = config.profileId;
    repair.host = &host;
    // The required features are worked out once above and reused in both of Run's verify calls,
    // while the release itself is verified anew each time.
    repair.verify = [&](const Context& c, const SoftwareRelease& release) -> Status {
      PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, release));
      return software::verifyProjectRequirements(c, software::FeatureScan{updater, seams.admission.readers}, required,
                                                 release);
    };
    return repair.Run(ctx, checkpoint);
  }();
  if (!out.ok()) return {WindowsRecoveryRepairResult{}, out.status()};
  return {*out, Status()};
}

}  // namespace pexo::manager::software_recovery
