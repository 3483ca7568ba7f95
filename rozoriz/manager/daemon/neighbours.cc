/*
 * Implements services the daemon calls by passing the work on to free functions for backups,
 * releases, software fences and the control pipe. The methods use no members of their objects:
 * what they need arrives as the activation manager, the configuration or the context. The
 * unavailable variants refuse an operation with an error, but still answer where a true answer
 * exists without it.
 */
#include "rozoriz/manager/daemon/neighbours.h"

#include "rozoriz/manager/activation/abnormal_recovery.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/software/fences.h"

namespace pexo::daemon {

// With host control off in the configuration this succeeds with a stop function that does nothing,
// so the caller can call it without testing for empty. With it on, starting fails instead of
// passing silently.
Result<HostControl::StopFn> UnavailableHostControl::start(const Context&, HostDaemon& daemon) const {
  if (!daemon.hostManager().config().hostControl) return StopFn([] {});
  return manager::services::OperationUnavailable("startHostControl");
}

Status StoreBackups::recover(const Context& ctx, const manager::activation::Manager& m) const {
  return recoverAutomaticBackup(ctx, m);
}

std::optional<control::AutomaticBackupStatus> StoreBackups::status(const manager::activation::Manager& m) const {
  return AutomaticBackupStatusOf(m);
}

bool StoreBackups::due(const manager::activation::Manager& m) const {
  Result<backupSchedule> s = readBackupSchedule(BackupStoreOf(m) != nullptr, m.config());
  // A schedule that cannot be read counts as not due; testing ok() first also keeps a failed
  // result from being dereferenced.
  return s.ok() && automaticBackupDue(m.now(), *s);
}

Status StoreBackups::run(const Context& ctx, const manager::activation::Manager& m, Clock::duration retry) const {
  return runAutomaticBackup(ctx, m, retry);
}

Result<manager::services::BootStatus> ManagerReleaseOperations::boot(const manager::activation::Manager& m,
                                                                     const Context& ctx) const {
  return Boot(m, ctx);
}

// Daemon::observed calls this when a handler's work succeeded, and Record when a publishing word
// failed, so that a failure too can publish the state actually found.
Result<manager::services::BootStatus> ManagerReleaseOperations::observe(const manager::activation::Manager& m,
                                                                        const Context& ctx) const {
  return Observe(m, ctx);
}

Result<manager::services::BootStatus> ManagerReleaseOperations::stop(const manager::activation::Manager& m,
                                                                     const Context& ctx) const {
  return Stop(m, ctx);
}

managerwire::AbnormalRecoveryPlan ManagerReleaseOperations::abnormalRecoveryPlan(const manager::activation::Manager& m,
                                                                                 const Context& ctx) const {
  return manager::activation::AbnormalRecoveryPlan(m, ctx);
}

manager::activation::JournalOutcome ManagerReleaseOperations::recoverAbnormal(
    const manager::activation::Manager& m, const Context& ctx, std::string_view requestId,
    const managerwire::AbnormalRecovery& request) const {
  // The fourth argument is fixed at true; callers of this service cannot choose it.
  return manager::activation::recoverAbnormal(m, ctx, requestId, true, request);
}

Status UnavailableSoftwareUpdater::control(const manager::activation::Manager&, const Context&,
                                           const control::ControlRequest& request) const {
  return manager::services::OperationUnavailable("Manager software control " + request.command);
}

// No request is passed in here, so the word in the error is written out, where control takes it
// from the request.
Status UnavailableSoftwareUpdater::status(const manager::activation::Manager&, const Context&,
                                          control::ControlResponse&) const {
  return manager::services::OperationUnavailable("Manager software control software-status");
}

// Unlike control and status, this gives a real answer. Daemon::Record asks it before each fenced
// word and refuses on an error as well as on true, so an unavailable error here would block all of
// those words.
Result<bool> UnavailableSoftwareUpdater::pending(const manager::config::Config& config) const {
  return manager::software::softwarePending(config);
}

// Ownership of the listener passes to the caller; the endpoint keeps nothing of it.
Result<std::unique_ptr<control::ControlListener>> PipeEndpoint::listen(const manager::config::Config& config) const {
  return control::listenControl(config);
}

Status PipeEndpoint::authorize(const win::Pipe& client, const manager::config::Config& config) const {
  return control::authorizeControlPeer(client, config);
}

}  // namespace pexo::daemon
