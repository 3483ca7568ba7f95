// The automatic daily backup: one online backup of the running Rozoriz per
// UTC day, followed by retention, with its outcome kept in
// "automatic-backup.json" in the state root's data directory. Only a Manager
// whose state controller keeps its own backups has automatic backups.
//
//   // on every daemon tick, under the operation lock:
//   if (automaticBackupDue(m.now(), *readBackupSchedule(true, m.config())))
//     runAutomaticBackup(ctx, m, retry);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::daemon {

inline constexpr std::string_view kAutomaticBackupFile = "automatic-backup.json";
inline constexpr uint64_t kAutomaticBackupLimit = 65536;
// An unset time as the file and the status answers write it.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Codes of the status record and the daemon.
inline constexpr std::string_view kBackupFailed = "rozoriz_backup_failed";
inline constexpr std::string_view kBackupInterrupted = "rozoriz_backup_interrupted";
inline constexpr std::string_view kBackupRetentionFailed = "rozoriz_backup_retention_failed";
inline constexpr std::string_view kBackupRetentionInterrupted = "rozoriz_backup_retention_interrupted";
inline constexpr std::string_view kBackupScheduleInvalid = "rozoriz_backup_schedule_invalid";
inline constexpr std::string_view kBackupWorkspaceInvalid = "rozoriz_backup_workspace_invalid";
inline constexpr std::string_view kBackupOutcomeUnconfirmed = "rozoriz_backup_outcome_unconfirmed";

// Refusals.
inline constexpr std::string_view kScheduleScopeInvalid = "automatic backup schedule scope invalid";
inline constexpr std::string_view kSchedulePhaseInvalid = "automatic backup schedule phase invalid";
inline constexpr std::string_view kScheduleIdentityInvalid = "automatic backup schedule identity invalid";
inline constexpr std::string_view kBackupControllerUnavailable = "online database backup controller unavailable";
inline constexpr std::string_view kBackupSoftwarePending = "Manager software update prevents automatic backup";
inline constexpr std::string_view kBackupNeedsSelection = "selected live Rozoriz required for automatic backup";
inline constexpr std::string_view kBackupWaitsForActive = "automatic backup waits for an active Rozoriz";
inline constexpr std::string_view kRetentionControllerUnavailable = "backup retention controller unavailable";

// The status file: the project it belongs to and the status itself.
struct backupSchedule {
  int64_t formatVersion = 0;
  control::Identity identity;
  control::AutomaticBackupStatus status;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &backupSchedule::formatVersion), json::Embed(&backupSchedule::identity),
                   json::Embed(&backupSchedule::status));
};

std::string AutomaticBackupPath(const manager::config::Config& config);

// The backups of `m`'s state controller, null when it keeps none itself.
manager::services::BackupStore* BackupStoreOf(const manager::activation::Manager& m);

// The stored schedule; a fresh "idle" one when there is no file.
Result<backupSchedule> readBackupSchedule(bool enabled, const manager::config::Config& config);
// Judges the bytes of a status file as readBackupSchedule does.
Result<backupSchedule> decodeBackupSchedule(std::string_view bytes, bool enabled,
                                            const manager::config::Config& config);
// Writes the schedule through the Manager's writer (0600); unset times are
// written as the zero time.
Status writeBackupSchedule(const manager::activation::Manager& m, backupSchedule schedule);

// The UTC calendar date of a time, "YYYY-MM-DD".
std::string backupDay(std::chrono::system_clock::time_point t);
// Enabled, no success on the UTC day of `now`, and `nextAttemptAt` reached.
bool automaticBackupDue(std::chrono::system_clock::time_point now, const backupSchedule& schedule);

// The status for status answers; never fails.
control::AutomaticBackupStatus AutomaticBackupStatusOf(const manager::activation::Manager& m);

// Settles an attempt a crash or stop cut off and removes its workspace.
Status recoverAutomaticBackup(const Context& ctx, const manager::activation::Manager& m);

// What one attempt calls of the state controller's backups and the software
// updater.
class AutomaticBackupHooks {
 public:
  virtual ~AutomaticBackupHooks() = default;
  virtual Result<manager::services::Snapshot> snapshotLive(manager::services::BackupStore& store, const Context& ctx,
                                                           const manager::format::Release& release) const = 0;
  virtual Status prune(manager::services::BackupStore& store, const Context& ctx,
                       std::vector<std::string>* removed) const = 0;
  virtual Result<bool> softwarePending(const manager::config::Config& config) const = 0;
};

// The store's own live snapshot and retention; the pending software operation
// as the device records it.
class BackupStoreHooks : public AutomaticBackupHooks {
 public:
  Result<manager::services::Snapshot> snapshotLive(manager::services::BackupStore& store, const Context& ctx,
                                                   const manager::format::Release& release) const override;
  Status prune(manager::services::BackupStore& store, const Context& ctx,
               std::vector<std::string>* removed) const override;
  Result<bool> softwarePending(const manager::config::Config& config) const override;
};

// One attempt: a no-op when not due, else a live snapshot of the selected
// active Rozoriz and retention, its outcome recorded in the status file.
Status runAutomaticBackup(const Context& ctx, const manager::activation::Manager& m, Clock::duration retryInterval,
                          const AutomaticBackupHooks& hooks = BackupStoreHooks());

// Retention through the state controller's backups. `removed` gets the ids
// removed, also when an error ends the run.
Status PruneBackups(const Context& ctx, manager::services::StateController& state, std::vector<std::string>* removed);

}  // namespace pexo::daemon
