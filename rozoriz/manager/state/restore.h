// The state restore: a verified backup is staged beside the live Rozoriz
// data directory, proven equal to the backup, and swapped in by directory
// moves that the restore journal "state-restore.json" records phase by
// phase ("prepared", "old-moved", "new-moved", "complete"). Recovery drives
// an unfinished journal to "complete"; until then no Rozoriz may start.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/fingerprint.h"
#include "core/json/json.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/services/state.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/owner_lock.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::state {

class SQLiteState;

inline constexpr std::string_view kRestoreJournalFile = "state-restore.json";
inline constexpr std::string_view kRestoreStagePrefix = ".restore-state-";
inline constexpr std::string_view kPreviousStatePrefix = ".previous-state-";
inline constexpr std::string_view kRestoreEnvironmentPrefix = ".restore-environment-";
inline constexpr std::string_view kPreviousEnvironmentPrefix = ".previous-environment-";

inline constexpr std::string_view kPhasePrepared = "prepared";
inline constexpr std::string_view kPhaseOldMoved = "old-moved";
inline constexpr std::string_view kPhaseNewMoved = "new-moved";
inline constexpr std::string_view kPhaseComplete = "complete";

inline constexpr std::string_view kRestoreInterrupted =
    "state restore interrupted; explicit recovery required before Rozoriz startup";
inline constexpr std::string_view kRestoreJournalInvalid = "state restore journal scope/schema invalid";
inline constexpr std::string_view kRestoreJournalProvider = "unsupported restore journal provider";
inline constexpr std::string_view kRestoreJournalPhase = "state restore journal phase invalid";
inline constexpr std::string_view kCrossProvider = "cross-provider restore requires an explicit migration";
inline constexpr std::string_view kCheckpointBusy = "restored SQLite checkpoint busy";
inline constexpr std::string_view kStagingSymlink = "symlink in verified state staging tree";
inline constexpr std::string_view kStagingIrregular = "regular state staging file required";
inline constexpr std::string_view kNotRealDirectory = "state directory is not a real directory";
inline constexpr std::string_view kRestoredLink = "link in restored state";
inline constexpr std::string_view kRestoredUnexpected = "unexpected restored state file";
inline constexpr std::string_view kRestoredChecksum = "restored state file checksum mismatch";
inline constexpr std::string_view kRestoredMissing = "restored state file missing";
inline constexpr std::string_view kAmbiguousPrepared = "ambiguous prepared restore state; Rozoriz remains stopped";
inline constexpr std::string_view kAmbiguousRestoring = "ambiguous restoring data state; Rozoriz remains stopped";

// The restore journal.
struct StateRestoreJournal {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  manager::services::Snapshot snapshot;
  std::string phase;
  std::vector<database::TableDigest> tables;
  std::map<std::string, StateFile> files;
  std::string storageProvider;  // "mysql", omitted for SQLite

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &StateRestoreJournal::formatVersion),
      json::Field("projectId", &StateRestoreJournal::projectId),
      json::Field("profileId", &StateRestoreJournal::profileId), json::Field("id", &StateRestoreJournal::id),
      json::Field("snapshot", &StateRestoreJournal::snapshot), json::Field("phase", &StateRestoreJournal::phase),
      json::Field("tables", &StateRestoreJournal::tables), json::Field("files", &StateRestoreJournal::files),
      json::Field("storageProvider", &StateRestoreJournal::storageProvider, json::kOmitEmpty));
};

std::string RestoreJournalPath(const config::Config& config);
std::string RestoreStagePath(const config::Config& config, std::string_view id);
std::string PreviousStatePath(const config::Config& config, std::string_view id);
std::string RestoreEnvironmentPath(const config::Config& config, std::string_view id);
std::string PreviousEnvironmentPath(const config::Config& config, std::string_view id);

// A journal's scope, provider and phase, in this order.
Status validateRestoreJournal(const StateRestoreJournal& journal, const config::Config& config);
// The journal, validated; none when there is no journal file.
Result<std::optional<StateRestoreJournal>> loadStateRestore(const config::Config& config);
// The gate: no unfinished journal and no pending MySQL restore workspace.
Status stateRestoreComplete(const config::Config& config);

// A new journal restoring `snapshot` from its verified `manifest`; the
// provider is "mysql" or empty (SQLite).
StateRestoreJournal newRestoreJournal(const config::Config& config, std::string_view id,
                                      const manager::services::Snapshot& snapshot, const StateManifest& manifest,
                                      std::string_view provider);

// Sets the phase and rewrites the journal.
Status saveRestore(StateRestoreJournal& journal, std::string_view phase, const config::Config& config);
// Drives the swap from the journal's phase to "complete".
Status finishRestore(const Context& ctx, SQLiteState& state, StateRestoreJournal& journal);
// The tree holds exactly the journal's files, and the database its tables.
Status verifyRestoredTree(const Context& ctx, SQLiteState& state, const StateRestoreJournal& journal,
                          std::string_view dir);
// Copies the verified data files under `source` (when it exists) into `target`.
Status copyStateData(const Context& ctx, std::string_view source, std::string_view target);
// False when `path` does not exist; true for a directory that is not a link.
Result<bool> regularDirectory(std::string_view path);

// Once `journal` is complete: removes what earlier restores left behind,
// that is their previous data trees, staged trees and environment files
// and, on MySQL, the shadow schemas their previous environments name.
// Never touched: what `journal` or a pending MySQL workspace names, the
// selected schema and the schema in use before `journal`. Each removal can
// be repeated, so a run cut short is finished by the next one; a schema
// that cannot be dropped keeps the file that names it. Runs under the
// operation lock, with no Rozoriz running (the owner lock or its guard held).
Status removeEarlierRestores(const Context& ctx, SQLiteState& state, const StateRestoreJournal& journal);
// The ids of the earlier restores that removeEarlierRestores would remove.
Result<std::set<std::string>> earlierRestoreIds(const config::Config& config, const StateRestoreJournal& journal);

// Removes the file at `path`; a missing file is fine.
Status removeIfPresent(std::string_view path);

// The environment of a restored backup with the enrollment's host-control
// keys in place of the backup's.
Result<config::BackendEnvironment> restoredHostControlEnvironment(const config::BackendEnvironment& environment,
                                                                  const config::Config& config);

// The restore of a verified extraction, under the operation lock, with the
// owner lock `owner` held (it moves to the swap). Restore runs it after
// verify; tests run it on an extraction they build.
Status restoreVerified(const Context& ctx, SQLiteState& state, const manager::services::Snapshot& snapshot,
                       const VerifiedBackup& backup, std::unique_ptr<WindowsStateOwnerLock> owner);
// The body of RecoverRestore, under the operation lock.
Status recoverRestore(const Context& ctx, SQLiteState& state);

// Settles an interrupted restore where the Manager settles interrupted work:
// RecoverRestore when the Manager's controller keeps its own backups,
// nothing otherwise.
Status RecoverInterruptedRestore(const Context& ctx, const activation::Manager& manager);
Status RecoverInterruptedRestore(const Context& ctx, services::StateController& state);
}  // namespace pexo::manager::state
