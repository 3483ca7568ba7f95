/*
 * Guards the recovery checkpoint in both directions: a loaded one has its two releases verified
 * against the updater's policy, and a new one passes a chain of checks with the write as the last
 * step. Saving begins by reading through the same function, so a stored checkpoint that fails
 * verification also blocks its own replacement. The current software task supplies the id, input
 * and creation time the caller is measured against.
 */
#include "rozoriz/manager/software_recovery/checkpoint_store.h"

#include <string>

#include "core/platform/files.h"
#include "core/platform/process.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/task.h"

namespace pexo::manager::software_recovery {
namespace {

using software::WindowsRecoveryRefresh;

Status Fail(std::string_view message) { return Error(std::string(message)); }

}  // namespace

Result<std::optional<WindowsRecoveryRefresh>> readWindowsRecoveryRefresh(const software::SoftwareUpdater& updater) {
  PEXO_ASSIGN_OR_RETURN(std::optional<WindowsRecoveryRefresh> checkpoint,
                        software::loadWindowsRecoveryRefresh(updater.Config));
  if (checkpoint) {
    PEXO_RETURN_IF_ERROR(software::verifyMetadata(updater, checkpoint->before));
    PEXO_RETURN_IF_ERROR(software::verifyMetadata(updater, checkpoint->candidate));
  }
  return checkpoint;
}

Status saveWindowsRecoveryRefresh(const software::SoftwareUpdater& updater, const WindowsRecoveryRefresh& next) {
  const config::Config& config = updater.Config;
  PEXO_RETURN_IF_ERROR(software::windowsSoftwareTaskActor(config));
  // With none on file `current` is empty, and the transition check below decides whether `next`
  // may be the first.
  PEXO_ASSIGN_OR_RETURN(std::optional<WindowsRecoveryRefresh> current, readWindowsRecoveryRefresh(updater));
  if (next.projectId != config.projectId || next.profileId != config.profileId || next.workerRequestId.empty()) {
    return Fail(kCheckpointScopeRequired);
  }
  PEXO_ASSIGN_OR_RETURN(std::optional<software::SoftwareTaskRecord> task,
                        software::currentWindowsSoftwareTask(config));
  if (!task || task->phase != "running" || task->request.command != "software-refresh-recovery" ||
      task->request.requestId != next.workerRequestId || task->processId != win::GetCurrentProcessId()) {
    return Fail(kCheckpointWorkerOnly);
  }
  // Presence is tested first because the comparison dereferences the optional.
  if (!task->request.recovery || !(*task->request.recovery == next.input)) return Fail(kCheckpointInputDiffers);
  // A process id can be reused once its process ends, so the creation time backs the id matched
  // above.
  PEXO_ASSIGN_OR_RETURN(uint64_t created, software::windowsSoftwareOwnCreation());
  if (created != task->createdAt) return Fail(kCheckpointWriterLifetime);
  PEXO_RETURN_IF_ERROR(software::windowsRecoveryTransition(current, next));
  PEXO_RETURN_IF_ERROR(software::verifyMetadata(updater, next.before));
  PEXO_RETURN_IF_ERROR(software::verifyMetadata(updater, next.candidate));
  return provision::writeWindowsProvisionJSON(software::WindowsRecoveryRefreshPath(config), next);
}

}  // namespace pexo::manager::software_recovery
