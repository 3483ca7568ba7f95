#include "rozoriz/manager/daemon/neighbours.h"

#include "rozoriz/manager/activation/abnormal_recovery.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/daemon/release_control.h"

namespace pexo::daemon {

Result<HostControl::StopFn> UnavailableHostControl::start(const Context&, const manager::Manager& m) const {
  if (!m.config().hostControl) return StopFn([] {});
  return manager::OperationUnavailable("startHostControl");
}

Status StoreBackups::recover(const Context& ctx, const manager::Manager& m) const {
  return recoverAutomaticBackup(ctx, m);
}

std::optional<control::AutomaticBackupStatus> StoreBackups::status(const manager::Manager& m) const {
  return AutomaticBackupStatusOf(m);
}

bool StoreBackups::due(const manager::Manager& m) const {
  Result<backupSchedule> s = readBackupSchedule(BackupStoreOf(m) != nullptr, m.config());
  return s.ok() && automaticBackupDue(m.now(), *s);
}

Status StoreBackups::run(const Context& ctx, const manager::Manager& m, Clock::duration retry) const {
  return runAutomaticBackup(ctx, m, retry);
}

Result<manager::BootStatus> ManagerReleaseOperations::boot(const manager::Manager& m, const Context& ctx) const {
  return Boot(m, ctx);
}

Result<manager::BootStatus> ManagerReleaseOperations::observe(const manager::Manager& m, const Context& ctx) const {
  return Observe(m, ctx);
}

Result<manager::BootStatus> ManagerReleaseOperations::stop(const manager::Manager& m, const Context& ctx) const {
  return Stop(m, ctx);
}

managerwire::AbnormalRecoveryPlan ManagerReleaseOperations::abnormalRecoveryPlan(const manager::Manager& m,
                                                                                 const Context& ctx) const {
  return manager::AbnormalRecoveryPlan(m, ctx);
}

manager::JournalOutcome ManagerReleaseOperations::recoverAbnormal(const manager::Manager& m, const Context& ctx,
                                                                  std::string_view requestId,
                                                                  const managerwire::AbnormalRecovery& request) const {
  return manager::recoverAbnormal(m, ctx, requestId, true, request);
}

Status UnavailableSoftwareUpdater::control(const manager::Manager&, const Context&,
                                           const control::ControlRequest& request) const {
  return manager::OperationUnavailable("Manager software control " + request.command);
}

Result<bool> UnavailableSoftwareUpdater::pending(const manager::Config& config) const { return softwarePending(config); }

Result<std::unique_ptr<control::ControlListener>> PipeEndpoint::listen(const manager::Config& config) const {
  return control::listenControl(config);
}

Status PipeEndpoint::authorize(const win::Pipe& client, const manager::Config& config) const {
  return control::authorizeControlPeer(client, config);
}

}  // namespace pexo::daemon
