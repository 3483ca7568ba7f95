/*
 * Builds the table of readers through which the feature scan learns what records this host holds.
 * It starts from the default table and puts functions of the state, original, process and daemon
 * code in its slots. Most of the readers reduce a loaded record to the little the scan needs, such
 * as its presence or a phase, and pass load errors on. The readers keep no state: each call loads
 * from the configuration it is given.
 */
#include "rozoriz/manager/runtime/feature_readers.h"

#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/original/legacy_cutover.h"
#include "rozoriz/manager/original/original_source.h"
#include "rozoriz/manager/original/retained_records.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/history_admission.h"
#include "rozoriz/manager/state/migration_journal.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::runtime {

software::FeatureScanReaders ProductFeatureScanReaders() {
  software::FeatureScanReaders r = software::DefaultFeatureScanReaders();
  r.preservedHistory = state::preservedHistoryRequirements;
  // False means that no receipt exists; a receipt that cannot be read is an error, so the scan can
  // tell the two apart.
  r.initialOwner = [](const Context&, const config::Config& config) -> Result<bool> {
    PEXO_ASSIGN_OR_RETURN(auto receipt, process::readInitialOwner(config));
    return receipt.has_value();
  };
  r.databaseProvider = [](const Context&, const config::Config& config) -> Result<bool> {
    PEXO_ASSIGN_OR_RETURN(auto record, state::readDatabaseProviderRecord(config));
    return record.has_value();
  };
  r.originalSourceEnrollment = [](const Context&, const config::Config& config) -> Result<bool> {
    PEXO_ASSIGN_OR_RETURN(auto enrollment, original::loadOriginalSourceEnrollment(config));
    if (!enrollment) return false;
    // The policy check runs only when an enrollment exists, and its failure replaces the answer
    // true.
    PEXO_RETURN_IF_ERROR(original::requireNoSplitOriginalPolicies(config));
    return true;
  };
  r.legacyCutover = [](const config::Config& config) -> Result<std::optional<bool>> {
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<original::LegacyController> legacy,
                          original::loadLegacyControllerForStatus(config));
    Result<std::optional<original::LegacyJournal>> journal = legacy->load();
    // An empty result covers both a journal that is absent and one that does not load; only a
    // failure to load the controller is returned as an error. With a journal, the inner bool tells
    // whether its `unmanaged` part is set.
    if (!journal.ok() || !journal->has_value()) return std::optional<bool>();
    return std::optional<bool>((*journal)->unmanaged.has_value());
  };
  // Only the status is kept: the scan learns whether the schedule could be read, not what it says.
  r.automaticBackup = [](const config::Config& config) {
    return daemon::readBackupSchedule(true, config).status();
  };
  r.snapshotWorkspace = [](const config::Config& config) { return state::loadSnapshotWorkspace(config).status(); };
  r.originalCutover = [](std::string_view id, const config::Config& config) -> Result<bool> {
    PEXO_ASSIGN_OR_RETURN(auto record, original::loadOriginalCutover(id, config));
    return record.has_value();
  };
  r.sourceInspection = [](std::string_view id, const config::Config& config) -> Result<bool> {
    PEXO_ASSIGN_OR_RETURN(auto record, original::loadSourceInspection(id, config));
    return record.has_value();
  };
  r.migrationPhase = [](const config::Config& config) -> Result<std::optional<std::string>> {
    PEXO_ASSIGN_OR_RETURN(std::optional<state::MigrationJournal> journal, state::loadMigration(config));
    // No journal gives an empty optional, which differs from a journal whose phase is an empty
    // string.
    if (!journal) return std::optional<std::string>();
    return std::optional<std::string>(journal->phase);
  };
  return r;
}

}  // namespace pexo::manager::runtime
