/*
 * Decides whether the selected Windows recovery service can be relied on for a set of features,
 * and reports the same as a status. Both the release check and the status end in
 * inspectWindowsRecovery, which goes from the stored records to the running service through
 * verifyWindowsRecoveryOwnerFor. The checks stop at their first failure, while recoveryStatus puts
 * failures into its error field. The seams supply the feature readers, the health probe and the
 * heartbeat.
 */
#include "rozoriz/manager/software_recovery/admission.h"

#include <algorithm>
#include <set>

#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/wait.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/software_recovery/service_policy.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareRelease;
using software::SoftwareState;

// A true result also proves that manifest.rozoriz is set, which checkReleaseRecovery relies on
// when it dereferences it.
bool RequiresRecoveryBootstrap(const config::Config& config, const format::Release& release) {
  if (!config.production() || !release.manifest.rozoriz) return false;
  const std::vector<std::string>& words = release.manifest.rozoriz->requiredManagerFeatures;
  return std::find(words.begin(), words.end(), kRecoveryBootstrapFeature) != words.end();
}

}  // namespace

Result<compat::FeatureList> recoveryRequirements(const Context& ctx, const software::SoftwareUpdater& updater,
                                                 const AdmissionSeams& seams, const compat::FeatureList& extra) {
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList required,
                        software::requiredProjectFeatures(ctx, software::FeatureScan{updater, seams.readers}));
  // The set sorts the words and drops duplicates: scanned {b, a} with extra {a, c} gives a, b, c.
  // Validation then covers the extra words too.
  std::set<std::string> words(required.begin(), required.end());
  words.insert(extra.begin(), extra.end());
  compat::FeatureList sorted(words.begin(), words.end());
  PEXO_RETURN_IF_ERROR(compat::validateProjectFeatures(sorted));
  return sorted;
}

// Without `expected` whichever release is selected is accepted; with it the whole release record
// must match, not just the digest.
Status verifyWindowsRecoveryOwnerFor(const Context& ctx, const software::SoftwareUpdater& updater,
                                     const std::optional<SoftwareRelease>& expected, const SoftwareState& state) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  PEXO_ASSIGN_OR_RETURN(RecoverySelection selection, selectedWindowsRecovery(updater));
  if (expected && *expected != selection.release) return Error(std::string(kSelectionChanged));
  if (!updater.Host || !updater.Host->ServiceControlManager()) return Error(std::string(kScmHostRequired));
  // The services are opened for the release that should be running by `state`, which can differ
  // from the release selected for recovery.
  const SoftwareRelease& inForce = software::expectedRunningRelease(state);
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, inForce, state));
  // Query rights only: this check cannot start, stop or reconfigure the service through this
  // handle.
  PEXO_ASSIGN_OR_RETURN(win::Service recovery,
                        win::OpenService(services.controller, kRecoveryServiceName,
                                         win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS));
  PEXO_RETURN_IF_ERROR(windowsRecoveryProcessHealthy(recovery, selection.executable, selection.release.sha256));
  PEXO_ASSIGN_OR_RETURN(software::WindowsSoftwareBootGuard guard, software::readWindowsSoftwareBootGuard(updater.Config, kInvalidAdmissionGuard));
  PEXO_RETURN_IF_ERROR(software::windowsRecoveryGuardCanAdmit(guard, updater.Config));
  PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, selection.release));
  // Asked a second time because the guard and release checks take time; a process that stopped
  // being healthy meanwhile must not be admitted.
  return windowsRecoveryProcessHealthy(recovery, selection.executable, selection.release.sha256);
}

Status inspectWindowsRecovery(const Context& ctx, const software::SoftwareUpdater& updater,
                              const AdmissionSeams& seams, const compat::FeatureList& features,
                              const SoftwareState& state) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  // Only an unreadable checkpoint fails here; an unfinished refresh that reads well does not.
  PEXO_RETURN_IF_ERROR(readWindowsRecoveryRefresh(updater).status());
  Result<bool> bootstrap = software::bootstrapPending(updater.Config);
  // A bootstrap state that cannot be read counts as unfinished.
  if (!bootstrap.ok() || *bootstrap) return Error(std::string(kInstallationUnfinished));
  PEXO_ASSIGN_OR_RETURN(RecoverySelection selection, selectedWindowsRecovery(updater));
  PEXO_RETURN_IF_ERROR(software::verifyProjectRequirements(ctx, software::FeatureScan{updater, seams.readers}, features,
                                                           selection.release));
  // Passing the release pins the selection: the callee reads it again and fails with
  // kSelectionChanged if it is no longer the one whose features were just checked.
  PEXO_RETURN_IF_ERROR(verifyWindowsRecoveryOwnerFor(ctx, updater, selection.release, state));
  if (!updater.Config.hostControl) return Status();
  // With host control on, a missing heartbeat seam is an error and not a skipped check.
  if (!seams.heartbeat) return Error(std::string(kScmHostRequired));
  return seams.heartbeat(ctx, updater.Config, selection.release.sha256);
}

Status checkReleaseRecovery(const Context& ctx, const config::Config& config, const format::Release& release,
                            const std::function<Result<software::SoftwareUpdater>(const config::Config&)>& updater,
                            const AdmissionSeams& seams) {
  if (!RequiresRecoveryBootstrap(config, release)) return Status();
  PEXO_ASSIGN_OR_RETURN(software::SoftwareUpdater built, updater(config));
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(built));
  const compat::FeatureList& required = release.manifest.rozoriz->requiredManagerFeatures;
  // The same features are checked against two releases: here the Manager release expected to run,
  // then in inspectWindowsRecovery the one selected for recovery.
  PEXO_RETURN_IF_ERROR(software::verifyProjectRequirements(ctx, software::FeatureScan{built, seams.readers}, required,
                                                           software::expectedRunningRelease(state)));
  return inspectWindowsRecovery(ctx, built, seams, required, state);
}

SoftwareRecoveryStatus recoveryStatus(const Context& ctx, const software::SoftwareUpdater& updater,
                                      const AdmissionSeams& seams, const SoftwareState& state) {
  SoftwareRecoveryStatus s;
  s.restartRequired = true;
  Result<std::optional<software::WindowsRecoveryRefresh>> checkpoint = readWindowsRecoveryRefresh(updater);
  if (!checkpoint.ok()) {
    s.error = checkpoint.status().text();
    return s;
  }
  // A checkpoint in phase "complete" is not reported as pending.
  if (*checkpoint && (*checkpoint)->phase != "complete") {
    s.pending = RecoveryRefreshPending{(*checkpoint)->requestId, (*checkpoint)->input};
  }
  Result<RecoverySelection> selection = selectedWindowsRecovery(updater);
  if (!selection.ok()) {
    s.error = selection.status().text();
    return s;
  }
  s.version = selection->release.version;
  s.sha256 = selection->release.sha256;
  s.matchesCurrent = selection->release.sha256 == state.current.sha256;
  // `s.pending` is set only from a present checkpoint, so the dereference holds. Resuming needs
  // the candidate to be the current release already, with no update pending.
  if (s.pending && !state.pending && state.current == (*checkpoint)->candidate) {
    Result<bool> alive = alignmentWorkerAlive(updater.Config, **checkpoint);
    // An error about the worker's life leaves canResume unset, just as a living worker does;
    // health is asked only once the worker is known to be gone.
    if (alive.ok() && !*alive && updater.Host && updater.Host->ServiceControlManager() && seams.health) {
      Result<software::SoftwareHealth> health = seams.health(ctx, updater);
      s.canResume = health.ok() && software::validHealth(updater.Config, *health, state.current) &&
                    health->state != "maintenance";
    }
  }
  // The bootstrap feature is added even if no project asks for it, so `compatible` is always
  // measured against it.
  Result<compat::FeatureList> required =
      recoveryRequirements(ctx, updater, seams, {std::string(kRecoveryBootstrapFeature)});
  Status inspected = required.ok() ? inspectWindowsRecovery(ctx, updater, seams, *required, state) : required.status();
  s.compatible = inspected.ok();
  if (!inspected.ok()) s.error = inspected.text();
  return s;
}

// False means that this checkpoint's worker is not running; an error means that this cannot be
// told. Callers must keep the two apart, since recoveryStatus may offer a resume on false.
Result<bool> alignmentWorkerAlive(const config::Config& config, const software::WindowsRecoveryRefresh& checkpoint) {
  PEXO_ASSIGN_OR_RETURN(std::optional<software::SoftwareTaskRecord> task, software::currentWindowsSoftwareTask(config));
  // The current task must be the very one the checkpoint names, with equal input. If the
  // checkpoint names worker "a" and the running task is "b", the answer is false without a look at
  // any process.
  if (!task || task->phase != "running" || checkpoint.workerRequestId.empty() ||
      task->request.requestId != checkpoint.workerRequestId || task->request.command != "software-refresh-recovery" ||
      !task->request.recovery || *task->request.recovery != checkpoint.input) {
    return false;
  }
  // A process id alone can be reused, so the creation time is needed as well; with either at zero
  // the answer is an error, not false.
  if (task->processId == 0 || task->createdAt == 0) return Error(std::string(kWorkerIdentityMissing));
  Result<bool> alive = software::windowsSoftwareTaskAlive(*task);
  if (!alive.ok()) return Error(std::string(kWorkerExitUncertain));
  return *alive;
}

}  // namespace pexo::manager::software_recovery
