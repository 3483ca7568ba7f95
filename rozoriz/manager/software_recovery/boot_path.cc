/*
 * Carries the recovery service from its start to idling. The entry proves the process's role, then
 * hands an unfinished alignment to its own host or runs the boot steps. Those settle a pending
 * operation, start the network loop, write the guard "prepared", report readiness, start the
 * Manager, poll its health and close the open task. The saved software state links the steps:
 * preparation stores the phase boot_recovery, and the later health check finishes the operation
 * only in that phase. The guard ends as "complete" or "failed", with one id for the whole boot.
 */
#include "rozoriz/manager/software_recovery/boot_path.h"

#include <thread>
#include <utility>
#include <vector>

#include "core/base/uuid.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/alignment_start.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/software_recovery/service_policy.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareHealth;
using software::SoftwareOperation;
using software::SoftwareRelease;
using software::SoftwareState;
using software::SoftwareUpdater;

Status Fail(std::string_view message) { return Error(std::string(message)); }

// Waits one poll, or fails with `message` once `ctx` has ended.
Status Pause(const Context& ctx, std::string_view message) {
  // Checked before and after the sleep, so an ended context is reported with the caller's message
  // and not with the sleep's own status.
  if (ctx.Done()) return Fail(message);
  (void)ctx.Sleep(kBootPoll);
  return ctx.Done() ? Fail(message) : Status();
}

// Stops the Manager through the host under its own limit, whatever became
// of the service's context.
Status StopManager(const Context& ctx, const SoftwareUpdater& updater) {
  // Detached because the stop is needed precisely when the boot has run out of time or the service
  // is ending. With the old context it could be cancelled at once; this way it gets its own 30
  // seconds.
  Context limited = Context::WithTimeout(Context::Detached(ctx), kBootStopLimit);
  auto [evidence, stopped] = updater.Host->Stop(limited);
  (void)evidence;
  return stopped;
}

}  // namespace

software::WindowsSoftwareBootGuard windowsSoftwareBootGuard(const config::Config& config, std::string id,
                                                            std::string phase) {
  // `failure` stays unset here; callers that write the phase "failed" fill it in afterwards.
  software::WindowsSoftwareBootGuard g;
  g.formatVersion = 1;
  g.projectId = config.projectId;
  g.profileId = config.profileId;
  g.id = std::move(id);
  g.phase = std::move(phase);
  return g;
}

Status writeWindowsSoftwareBootGuard(const config::Config& config, const software::WindowsSoftwareBootGuard& guard) {
  // Validation comes first, so a guard that does not fit this enrollment leaves the stored one
  // untouched.
  PEXO_RETURN_IF_ERROR(guard.Validate(config));
  return provision::writeWindowsProvisionJSON(software::WindowsSoftwareBootGuardPath(config), guard);
}

Status requireWindowsSoftwareRecoveryRole(const SoftwareUpdater& updater, std::string_view version,
                                          std::string_view self) {
  Result<bool> service = win::IsCurrentProcessService();
  // Failing to find out counts the same as not being a service.
  if (!service.ok() || !*service) return Fail(kNotThroughScm);
  PEXO_ASSIGN_OR_RETURN(std::string digest, software::managerExecutableDigest(self));
  PEXO_ASSIGN_OR_RETURN(std::vector<SoftwareRelease> choices, windowsRecoveryChoices(updater));
  // Takes the first allowed release that both matches this process's path, version and digest and
  // verifies on disk. If the process runs the second of two choices, the first fails the image
  // check and the second supplies `exe`.
  std::optional<std::string> exe;
  for (const SoftwareRelease& r : choices) {
    if (software::windowsSoftwareStartupImage(updater.CodeRoot, self, version, digest, r).ok() &&
        software::verifyRelease(updater, r).ok()) {
      exe = software::softwareExecutableForPlatform(updater.CodeRoot, updater.Config.platform, r);
      break;
    }
  }
  if (!exe) return Fail(kRecoveryProcessDiffers);
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  PEXO_ASSIGN_OR_RETURN(win::Service recovery,
                        win::OpenService(scm, kRecoveryServiceName, win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS));
  // The service must be configured for the executable just proven. Otherwise the next start could
  // run a different release than this one.
  PEXO_RETURN_IF_ERROR(windowsRecoveryServicePolicy(recovery, *exe));
  Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(recovery);
  // The process id ties the proof to this very process; a second copy of the same executable fails
  // here. Both states are allowed because the role is proven before readiness, while the start is
  // pending, and again at the end of an alignment, when the service is running.
  if (!st.ok() || st->dwProcessId != win::GetCurrentProcessId() ||
      (st->dwCurrentState != win::SERVICE_START_PENDING && st->dwCurrentState != win::SERVICE_RUNNING)) {
    return Fail(kRecoveryOwnerDiffers);
  }
  return Status();
}

Result<std::optional<SoftwareOperation>> prepareWindowsBootRecovery(
    const Context& ctx, const SoftwareUpdater& updater,
    const std::function<Status(const Context&, const SoftwareRelease&)>& compatibility) {
  // Held until the function returns, so no other holder of the lock can change the state between
  // loading it, saving the new phase and selecting the release.
  PEXO_ASSIGN_OR_RETURN(win::File lock, software::lockSoftware(updater.Config));
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
  if (!state.pending) {
    // Nothing to settle: the services are stopped and run the current
    // release. The backend's exit is the Manager's to prove.
    PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                          software_host::openServices(updater, state.current, state));
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (!software_host::stoppedWithoutProcess(services.manager) ||
        !software_host::stoppedWithoutProcess(services.backend)) {
      return Fail(software_host::kNotStopped);
    }
    services.close();
    return std::optional<SoftwareOperation>();
  }
  {
    // This block ends before the state is rewritten, so the stopped check precedes every change
    // and its service handles are gone when the release is selected.
    PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                          software_host::openServices(updater, std::nullopt, state));
    PEXO_RETURN_IF_ERROR(software_host::confirmStoppedAtBoot(ctx, services, updater.Config));
  }
  // Copied before the phase is overwritten, so the caller gets the operation as the interruption
  // left it.
  const SoftwareOperation interrupted = *state.pending;
  state.pending->phase = "boot_recovery";
  // Saved before anything is selected. After another power cut the next boot finds the operation
  // still pending with the same `before`, and takes this path again.
  PEXO_RETURN_IF_ERROR(software::persistSoftwareState(updater.Config, state));
  if (!compatibility) return Error("project compatibility check required");
  // A refusal leaves the operation pending and nothing selected, so the next boot tries again.
  PEXO_RETURN_IF_ERROR(compatibility(ctx, state.pending->before));
  PEXO_RETURN_IF_ERROR(software_host::selectWindowsSoftwareAtBoot(ctx, updater, state.pending->before));
  return std::optional<SoftwareOperation>(interrupted);
}

bool bootHealthAccepted(const config::Config& config, const SoftwareHealth& health, const SoftwareRelease& current) {
  // Full health is enough by itself. Otherwise only recovery_required is tolerated, and only from
  // the exact release: with the right version but another sha256 the answer is refused.
  if (software::validHealth(config, health, current)) return true;
  return health.state == "recovery_required" && health.projectId == config.projectId &&
         health.profileId == config.profileId && health.version == current.version &&
         health.sha256 == current.sha256;
}

// Starts the Manager if it is stopped, then waits for proof of its health. Expects the services to
// have been prepared, and returns OK only after a confirmed health or a finished operation.
Status startWindowsBootManager(const Context& ctx, const SoftwareUpdater& updater, const InspectFunction& inspect) {
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, software::expectedRunningRelease(state), state));
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st, win::QueryServiceStatusEx(services.manager));
  if (st.dwCurrentState == win::SERVICE_STOPPED) {
    // A stopped service that still names a process has an owner that may be alive, so starting a
    // second one is refused.
    if (st.dwProcessId != 0) return Fail(kStoppedUncertainOwner);
    Status started = win::StartService(services.manager);
    // 1056 is ERROR_SERVICE_ALREADY_RUNNING. Something else started the Manager after the query,
    // and the health check below decides whether it is the right one.
    if (!started.ok() && !IsWin32(started, 1056)) return started;
  } else if (st.dwCurrentState != win::SERVICE_START_PENDING && st.dwCurrentState != win::SERVICE_RUNNING) {
    return Fail(kNotBootStartable);
  }
  services.close();
  // A pending operation needs a stricter check and a receipt, which the simple loop below does not
  // give.
  if (state.pending) return checkBoot(ctx, updater, inspect);
  for (;;) {
    // A failed inspection is expected while the Manager is still coming up, so errors and
    // unacceptable answers are both retried until the context ends.
    Result<SoftwareHealth> health = inspect(ctx);
    if (health.ok() && bootHealthAccepted(updater.Config, *health, state.current)) return Status();
    PEXO_RETURN_IF_ERROR(Pause(ctx, kBootHealthUnconfirmed));
  }
}

Status checkBoot(const Context& ctx, const SoftwareUpdater& updater, const InspectFunction& inspect) {
  {
    // First look without the lock: with no boot_recovery operation there is nothing to finish, and
    // the lock is not needed.
    PEXO_ASSIGN_OR_RETURN(SoftwareState first, software::load(updater));
    if (!first.pending || first.pending->phase != "boot_recovery") return Status();
  }
  PEXO_ASSIGN_OR_RETURN(win::File lock, software::lockSoftware(updater.Config));
  // Loaded again because the first look was unprotected. If the operation was finished or replaced
  // in between, the boot fails instead of finishing something else.
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
  if (!state.pending || state.pending->phase != "boot_recovery") return Fail(kBootOperationChanged);
  const SoftwareOperation op = *state.pending;
  Context limited = Context::WithTimeout(ctx, kBootStepsLimit);
  for (;;) {
    Result<SoftwareHealth> health = inspect(limited);
    if (health.ok()) {
      // The code before is back. A project that now needs recovery (its
      // backend's exit was never proved) is the daemon's to recover: the
      // Manager stays up for the operator instead of failing every boot.
      if (software::sameRestartedHealth(op.health, *health, op.before) ||
          (health->state == "recovery_required" && bootHealthAccepted(updater.Config, *health, op.before))) {
        // The receipt carries the operation's own request id and digest, by which the task closing
        // below finds it again.
        software::SoftwareReceipt receipt{op.requestId, op.digest, {false, true, *health}, std::string(kRecoveredAtBoot)};
        return software::finishSoftwareOperation(updater.Config, state, std::move(receipt));
      }
      // Reached when the project needs recovery but the answer does not match `before`. More
      // polling is not expected to cure that, so it fails without waiting for the limit.
      if (health->state == "recovery_required") return Fail(kBootProjectRecovery);
    }
    PEXO_RETURN_IF_ERROR(Pause(limited, kBootHealthUnverified));
  }
}

Status finishWindowsBootTask(const Context& ctx, const SoftwareUpdater& updater,
                             const std::optional<SoftwareOperation>& interrupted, const InspectFunction& inspect) {
  const config::Config& config = updater.Config;
  // The owner lock is taken without waiting and the queue afterwards. Both stay held until the
  // record is written, so no other holder can work on the task meanwhile.
  PEXO_ASSIGN_OR_RETURN(win::File owner, software::windowsSoftwareTaskLock(software::kTaskOwnerLock, config));
  PEXO_ASSIGN_OR_RETURN(win::File queue, software::waitWindowsSoftwareTaskQueue(ctx, config));
  PEXO_ASSIGN_OR_RETURN(std::optional<software::SoftwareTaskRecord> task, software::currentWindowsSoftwareTask(config));
  if (!task || task->phase == "complete") return Status();
  if (task->phase == "running") {
    Result<bool> alive = software::windowsSoftwareTaskAlive(*task);
    // A worker whose liveness cannot be determined is treated as alive: closing its record could
    // contradict a result it still writes.
    if (!alive.ok() || *alive) return Fail(kWorkerNoExitAtBoot);
  }
  Result<SoftwareState> state = software::load(updater);
  // A pending operation means the rollback was not finished, so the task has no final outcome to
  // record yet.
  if (!state.ok() || state->pending) return Fail(kBootTransactionIncomplete);
  Result<SoftwareHealth> health = inspect(ctx);
  // Inspected afresh, because this health goes into the task's result.
  if (!health.ok() || !bootHealthAccepted(config, *health, state->current)) return Fail(kBootTaskHealth);

  software::SoftwareTaskRecord& record = *task;
  record.phase = "complete";
  // Default outcome, for a task without a matching receipt. Its second value tells whether this
  // boot found a pending operation; the failure below says that the work was interrupted.
  PEXO_ASSIGN_OR_RETURN(std::string result,
                        json::EncodeCompact(software::SoftwareResult{false, interrupted.has_value(), *health}));
  record.result.bytes = std::move(result);
  record.failure = control::ControlError{std::string(kBootRecoveredCode), std::string(kBootRecoveredMessage)};
  if (record.request.command == "software-update" && record.request.software) {
    const std::string digest = software::softwareInputDigest(*record.request.software);
    for (const software::SoftwareReceipt& r : state->receipts) {
      // Id and digest must both match: a receipt with the task's id but the digest of a different
      // input says nothing about this request.
      if (r.requestId != record.request.requestId || r.digest != digest) continue;
      PEXO_ASSIGN_OR_RETURN(record.result.bytes, json::EncodeCompact(r.result));
      // The receipt outranks the default. With an empty failure the operation had already
      // succeeded and only closing the task was missed, so the default failure is removed;
      // otherwise the receipt's text replaces the default message.
      record.failure = r.failure.empty() ? std::nullopt
                                         : std::optional<control::ControlError>(control::ControlError{
                                               std::string(kBootRecoveredCode), r.failure});
      break;
    }
  }
  return provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(config, record.request.requestId), record);
}

// The hour has no meaning of its own. The loop checks the context again after each sleep, so one
// that ends early does not end the service.
void idleUntilStopped(const Context& ctx) {
  while (!ctx.Done()) (void)ctx.Sleep(std::chrono::hours(1));
}

Status runWindowsBootSteps(const Context& ctx, const SoftwareUpdater& updater, std::string_view version,
                           const std::function<void()>& ready, const BootSeams& seams, const InspectFunction& inspect) {
  if (!ready) return Fail(kReadinessRequired);
  if (!seams.networkRecovery) return Error("recovery service seams required");
  const config::Config& config = updater.Config;
  // Limits the steps up to the confirmed Manager. The network loop and the final idling get `ctx`
  // instead, because they must outlive these 90 seconds.
  Context boot = Context::WithTimeout(ctx, kBootStepsLimit);
  // A guard this boot cannot read or that is not this enrollment's stops
  // the boot before anything is selected or started.
  PEXO_RETURN_IF_ERROR(software::windowsSoftwareBootPending(config).status());
  auto compatibility = [&seams, &updater](const Context& c, const SoftwareRelease& r) {
    // A missing check refuses the release instead of letting it pass. It matters only with a
    // pending operation, since otherwise no release is selected.
    return seams.compatibility ? seams.compatibility(c, updater, r) : Error("project compatibility check required");
  };
  PEXO_ASSIGN_OR_RETURN(std::optional<SoftwareOperation> interrupted,
                        prepareWindowsBootRecovery(boot, updater, compatibility));

  PEXO_ASSIGN_OR_RETURN(std::function<Status()> stopNetwork, seams.networkRecovery(ctx, updater, version));
  auto withLoop = [&stopNetwork](Status s) { return Join(std::move(s), stopNetwork()); };

  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  // Written before readiness and before the Manager starts, so both are preceded by a guard of
  // this boot and not one left by an earlier boot.
  if (Status s = writeWindowsSoftwareBootGuard(config, windowsSoftwareBootGuard(config, id, "prepared")); !s.ok()) {
    return withLoop(s);
  }
  // Reported before the health polling, so the SCM is not kept waiting while the Manager comes up.
  ready();

  Status booted = startWindowsBootManager(boot, updater, inspect);
  if (booted.ok()) booted = finishWindowsBootTask(boot, updater, interrupted, inspect);
  if (booted.ok()) {
    // Without this guard the boot does not count as finished, so the Manager is stopped again
    // instead of running beside a guard that says "prepared".
    if (Status s = writeWindowsSoftwareBootGuard(config, windowsSoftwareBootGuard(config, id, "complete")); !s.ok()) {
      return withLoop(Join(s, StopManager(ctx, updater)));
    }
    idleUntilStopped(ctx);
    return withLoop(Status());
  }
  software::WindowsSoftwareBootGuard failed = windowsSoftwareBootGuard(config, id, "failed");
  failed.failure = control::controlFailure(booted);
  // Writing the guard and stopping the Manager are both attempted, whatever the other returns. If
  // the write fails too, the Manager is still stopped and the joined status carries all the
  // errors.
  Status written = writeWindowsSoftwareBootGuard(config, failed);
  Status stopped = StopManager(ctx, updater);
  return withLoop(Join(std::vector<Status>{booted, written, stopped}));
}

Status RunWindowsSoftwareRecovery(const Context& ctx, std::string_view version, const std::function<void()>& ready,
                                  const BootSeams& seams) {
  if (!ready) return Fail(kReadinessRequired);
  if (!seams.updater || !seams.self || !seams.networkRecovery) return Error("recovery service seams required");
  // Outside the SCM nothing is read, let alone changed.
  if (Result<bool> service = win::IsCurrentProcessService(); !service.ok() || !*service) return Fail(kNotThroughScm);
  PEXO_ASSIGN_OR_RETURN(SoftwareUpdater updater, seams.updater());
  PEXO_ASSIGN_OR_RETURN(std::string self, seams.self());
  PEXO_RETURN_IF_ERROR(requireWindowsSoftwareRecoveryRole(updater, version, self));

  PEXO_ASSIGN_OR_RETURN(std::optional<software::WindowsRecoveryRefresh> checkpoint,
                        readWindowsRecoveryRefresh(updater));
  // Only an unfinished alignment goes to its own host, which skips the boot steps and therefore
  // leaves any pending software operation alone. An absent or completed checkpoint means a normal
  // boot.
  if (checkpoint && checkpoint->phase != "complete") {
    AlignmentStartSeams alignment;
    alignment.networkRecovery = seams.networkRecovery;
    // Capturing `self` by reference is valid because the host call below returns before this
    // function's locals end.
    alignment.role = [&self](const SoftwareUpdater& u, std::string_view v) {
      return requireWindowsSoftwareRecoveryRole(u, v, self);
    };
    return runWindowsAlignmentRecoveryHost(ctx, updater, version, ready, *checkpoint, alignment);
  }

  // Inspection goes through the updater's host; passing it as a function keeps the boot steps
  // independent of where the health comes from.
  return runWindowsBootSteps(ctx, updater, version, ready, seams,
                             [&updater](const Context& c) { return updater.Host->Inspect(c); });
}

}  // namespace pexo::manager::software_recovery
