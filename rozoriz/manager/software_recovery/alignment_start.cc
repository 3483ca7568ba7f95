/*
 * Keeps the recovery service alive beside an alignment worker and reacts to how that worker ends.
 * The host starts the network loop, writes the guard "prepared", reports readiness and then polls
 * the checkpoint on disk, which is what it and the worker share. A complete checkpoint leads to
 * the guard "complete"; a dead worker leads to the guard "failed" and to the Manager being started
 * as observer. The exits that follow the network loop's start also stop it.
 */
#include "rozoriz/manager/software_recovery/alignment_start.h"

#include <optional>
#include <string>
#include <utility>

#include "core/base/uuid.h"
#include "core/platform/service.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/admission.h"
#include "rozoriz/manager/software_recovery/boot_path.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/software_recovery/service_policy.h"

namespace pexo::manager::software_recovery {
namespace {

using software::WindowsRecoveryRefresh;

Status Fail(std::string_view message) { return Error(std::string(message)); }

// The checkpoint still belongs to the alignment the service started in.
Result<WindowsRecoveryRefresh> SameAlignment(const software::SoftwareUpdater& updater,
                                             const WindowsRecoveryRefresh& started) {
  // A checkpoint that cannot be read or has disappeared counts as changed ownership, because the
  // host can no longer tell whose alignment it watches.
  Result<std::optional<WindowsRecoveryRefresh>> read = readWindowsRecoveryRefresh(updater);
  if (!read.ok() || !read->has_value()) return Fail(kAlignmentOwnershipChanged);
  const WindowsRecoveryRefresh& now = **read;
  // The phase is left out because it is expected to advance. A checkpoint with the same ids and
  // releases but a new phase passes; one with the same `requestId` and another `workerRequestId`
  // fails.
  if (now.requestId != started.requestId || now.workerRequestId != started.workerRequestId ||
      !(now.before == started.before) || !(now.candidate == started.candidate)) {
    return Fail(kAlignmentOwnershipChanged);
  }
  return now;
}

}  // namespace

Status runWindowsAlignmentRecoveryHost(const Context& ctx, const software::SoftwareUpdater& updater,
                                       std::string_view version, const std::function<void()>& ready,
                                       const WindowsRecoveryRefresh& started, const AlignmentStartSeams& seams) {
  if (!ready || !seams.networkRecovery || !seams.role) return Error("recovery alignment host seams required");
  const config::Config& config = updater.Config;
  PEXO_ASSIGN_OR_RETURN(std::function<Status()> stopNetwork, seams.networkRecovery(ctx, updater, version));
  // Joins the outcome with that of stopping the loop, so neither error hides the other.
  auto withLoop = [&stopNetwork](Status s) { return Join(std::move(s), stopNetwork()); };

  Result<std::string> id = NewUuidString();
  if (!id.ok()) return withLoop(id.status());
  // Written before readiness is reported, so whoever reacts to readiness finds the guard of this
  // start. The same id is reused for the final guard.
  if (Status s = writeWindowsSoftwareBootGuard(config, windowsSoftwareBootGuard(config, *id, "prepared")); !s.ok()) {
    return withLoop(s);
  }
  ready();

  for (;;) {
    Result<WindowsRecoveryRefresh> now = SameAlignment(updater, started);
    if (!now.ok()) return withLoop(now.status());
    if (now->phase == "complete") {
      Result<RecoverySelection> selected = selectedWindowsRecovery(updater);
      // The phase alone is not enough: the release now selected must equal the one the checkpoint
      // makes effective, or the guard stays "prepared".
      if (!selected.ok() || !(selected->release == now->effective())) return withLoop(Fail(kCompletedSelectionDiffers));
      // The role was proven at start, but completion may have changed the selection, so it is
      // proven again before "complete" is written.
      if (Status s = seams.role(updater, version); !s.ok()) return withLoop(s);
      Status s = writeWindowsSoftwareBootGuard(config, windowsSoftwareBootGuard(config, *id, "complete"));
      if (s.ok()) idleUntilStopped(ctx);
      return withLoop(s);
    }
    Result<bool> alive = alignmentWorkerAlive(config, *now);
    if (!alive.ok()) return withLoop(alive.status());
    if (!*alive) break;
    // Sleeping fails when the service is being stopped. That is a normal end, so the result is OK
    // unless stopping the loop fails.
    if (!ctx.Sleep(kAlignmentPoll).ok()) return withLoop(Status());
  }

  // The worker is gone: the interruption is recorded and only observe-only
  // controls are offered.
  software::WindowsSoftwareBootGuard failed = windowsSoftwareBootGuard(config, *id, "failed");
  failed.failure = control::ControlError{std::string(kAlignmentInterruptedCode),
                                          std::string(kAlignmentInterruptedMessage)};
  // Recorded before the Manager is started, so the Manager cannot come up as observer while the
  // guard still says "prepared".
  if (Status s = writeWindowsSoftwareBootGuard(config, failed); !s.ok()) return withLoop(s);
  if (Status s = startWindowsAlignmentObserver(Context::WithTimeout(ctx, kObserverStartLimit), updater); !s.ok()) {
    return withLoop(s);
  }
  idleUntilStopped(ctx);
  return withLoop(Status());
}

Status startWindowsAlignmentObserver(const Context& ctx, const software::SoftwareUpdater& updater) {
  Result<software::SoftwareState> state = software::load(updater);
  // An unreadable state and a pending software operation are both refused, since a start here
  // could interfere with that operation.
  if (!state.ok() || state->pending) return Fail(kObserverStateChanged);
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, state->current, *state));
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS manager, win::QueryServiceStatusEx(services.manager));
  // Running or starting already is the wanted result, so repeating the call does no harm.
  if (manager.dwCurrentState == win::SERVICE_RUNNING || manager.dwCurrentState == win::SERVICE_START_PENDING) {
    return Status();
  }
  // The backend is checked too, although only the Manager is started: a backend process still
  // alive means the previous owner is not gone.
  if (!software_host::stoppedWithoutProcess(services.manager) ||
      !software_host::stoppedWithoutProcess(services.backend)) {
    return Fail(kObserverOwnerUncertain);
  }
  PEXO_RETURN_IF_ERROR(ctx.Err());
  Status startedManager = win::StartService(services.manager);
  // 1056 is ERROR_SERVICE_ALREADY_RUNNING: another start came between the query and this call,
  // which counts as success.
  if (!startedManager.ok() && !IsWin32(startedManager, 1056)) return startedManager;
  return Status();
}

}  // namespace pexo::manager::software_recovery
