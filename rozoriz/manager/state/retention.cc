// Retention: every backup is verified before any is removed; journal-named
// backups and the newest stay, the rest go once older than the window.
#include <chrono>
#include <set>

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::state {
namespace {

// Upper bound in bytes for reading either the migration or the activation journal.
constexpr uint64_t kJournalLimit = 1048576;
constexpr int64_t kFutureSlackSeconds = 300;

// The initial-migration journal's snapshot, when a journal names one. Only
// the snapshot member matters here.
struct MigrationJournalRef {
  std::optional<manager::services::Snapshot> snapshot;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("snapshot", &MigrationJournalRef::snapshot, json::kOmitEmpty)).IgnoreUnknown();
};

// Gives none when there is no journal or it names no snapshot. A read or parse error is returned
// instead, which makes Prune stop before it deletes anything.
Result<std::optional<std::string>> migrationJournalSnapshot(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<MigrationJournalRef> j,
                        config::readStrictRecordFile<MigrationJournalRef>(
                            winpath::Join(config::StateDataDir(config), "initial-migration.json"), kJournalLimit));
  if (!j || !j->snapshot) return std::optional<std::string>();
  return std::optional<std::string>(j->snapshot->id);
}

struct StateBackup {
  manager::services::Snapshot ref;
  managerwire::Timestamp createdAt;
};

// Strictly newer: seconds decide, and nanoseconds only when they are equal. Identical times give
// false both ways, so the caller needs its own tie-break.
bool later(const managerwire::Timestamp& a, const managerwire::Timestamp& b) {
  return a.unixSeconds != b.unixSeconds ? a.unixSeconds > b.unixSeconds : a.nanos > b.nanos;
}

// A UUID backup file name: the id, else none.
std::optional<std::string> backupId(std::string_view name) {
  // The <= also rejects a name that is nothing but the suffix, which would leave an empty id.
  if (name.size() <= kBackupSuffix.size() || name.substr(name.size() - kBackupSuffix.size()) != kBackupSuffix) {
    return std::nullopt;
  }
  std::string_view id = name.substr(0, name.size() - kBackupSuffix.size());
  if (!IsUuid(id)) return std::nullopt;
  return std::string(id);
}

}  // namespace

// Works in two passes: the first verifies every backup, the second deletes. `removed` may be null;
// otherwise it is cleared and then lists what was deleted, even if a later step fails.
Status SQLiteState::Prune(const Context& ctx, std::vector<std::string>* removed) {
  std::vector<std::string> local;
  std::vector<std::string>& out = removed != nullptr ? *removed : local;
  out.clear();
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, operationLock());
  PEXO_ASSIGN_OR_RETURN(auto workspace, beginSnapshotWorkspace(config_, false));
  const std::string& scratchParent = workspace.first;

  // Wrapped in a lambda so that the early returns still reach the workspace cleanup below.
  Status result = [&]() -> Status {
    std::set<std::string> keep;
    {
      activation::Journal journal;
      if (config_.production()) PEXO_RETURN_IF_ERROR(access::checkTrustedPath(config::StateDataDir(config_), true));
      PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                            config::readOptionalFile(activation::JournalPath(config_), kJournalLimit));
      // A missing activation journal is fine, but one that does not decode ends the run, because
      // the backup it protects would be unknown.
      if (bytes) {
        PEXO_RETURN_IF_ERROR(activation::decodeJournal(*bytes, journal));
        if (journal.snapshot) keep.insert(journal.snapshot->id);
      }
    }
    PEXO_ASSIGN_OR_RETURN(std::optional<StateRestoreJournal> restored, loadStateRestore(config_));
    if (restored) keep.insert(restored->snapshot.id);
    PEXO_ASSIGN_OR_RETURN(std::optional<std::string> migrated, migrationJournalSnapshot(config_));
    if (migrated) keep.insert(*migrated);

    const std::string dir = config::StateBackupsDir(config_);
    PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(dir));
    std::sort(entries.begin(), entries.end(),
              [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
    const auto now = now_();
    const int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::vector<StateBackup> backups;
    const StateBackup* newest = nullptr;
    for (const win::DirEntry& e : entries) {
      std::optional<std::string> id = backupId(e.name);
      // Names that are not a UUID plus the suffix are ignored: neither verified nor deleted.
      if (!id) continue;
      if (backups.size() >= kMaxStateMembers) return Error(std::string(kRetentionInventory));
      const std::string path = winpath::Join(dir, e.name);
      PEXO_ASSIGN_OR_RETURN(auto hashed, fileHashContext(ctx, path));
      Result<VerifiedBackup> verified = verifyFileAt(ctx, *id, hashed.second, 1, path, scratchParent);
      // One backup that fails verification refuses the whole run while all files are still in
      // place.
      if (!verified.ok()) return Error(std::string(kRetentionRefused));
      PEXO_RETURN_IF_ERROR(removeAll(verified->scratch));
      std::optional<managerwire::Timestamp> created = managerwire::ParseRfc3339(verified->manifest.createdAt);
      // A time exactly 300 seconds ahead passes; one nanosecond more is refused. A far-future
      // backup would otherwise count as the newest.
      if (!created || created->unixSeconds > nowSeconds + kFutureSlackSeconds ||
          (created->unixSeconds == nowSeconds + kFutureSlackSeconds && created->nanos > 0)) {
        return Error(std::string(kRetentionTime));
      }
      backups.push_back(StateBackup{manager::services::Snapshot{*id, hashed.second, 1}, *created});
    }
    // Runs only after the vector is full, because newest points into it and growth could move the
    // elements. Equal times go to the greater id.
    for (const StateBackup& b : backups) {
      if (newest == nullptr || later(b.createdAt, newest->createdAt) ||
          (b.createdAt == newest->createdAt && b.ref.id > newest->ref.id)) {
        newest = &b;
      }
    }
    if (newest != nullptr) keep.insert(newest->ref.id);

    // Today's UTC midnight, stepped back by the window less one day.
    const int64_t days = config_.backupDays > 0 ? config_.backupDays : 1;
    // The double remainder stays non-negative even for times before 1970. For nowSeconds 1000000
    // the remainder is 49600 and midnight is 950400.
    const int64_t midnight = nowSeconds - ((nowSeconds % 86400) + 86400) % 86400;
    // With that midnight and 7 days the cutoff is 950400 - 518400 = 432000. With 1 day it is
    // midnight itself, so today's backups stay.
    const int64_t cutoff = midnight - (days - 1) * 86400;
    for (const StateBackup& b : backups) {
      // A backup made exactly at the cutoff stays.
      if (keep.count(b.ref.id) != 0 || b.createdAt.unixSeconds >= cutoff) continue;
      PEXO_RETURN_IF_ERROR(ctx.Err());
      PEXO_RETURN_IF_ERROR(win::DeleteFile(winpath::Join(dir, b.ref.id + std::string(kBackupSuffix))));
      // Recorded only after the deletion succeeded.
      out.push_back(b.ref.id);
    }
    return Status();
  }();
  Status cleared = clearSnapshotWorkspace(config_);
  // A pruning error takes precedence; a cleanup error is reported only when pruning itself
  // succeeded.
  if (result.ok()) return cleared;
  return result;
}

}  // namespace pexo::manager::state
