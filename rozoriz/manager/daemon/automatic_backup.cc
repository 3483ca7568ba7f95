/*
 * Keeps one JSON record of the daily backup, decides from it when a backup is due, and runs the
 * attempts. An attempt takes the activation lock, writes the record as running, takes the
 * snapshot, writes its success, prunes, and writes the final state. Because each result is stored
 * before the next step begins, recoverAutomaticBackup can tell from a record left running whether
 * the snapshot was finished. Reads go through decodeBackupSchedule, whose checks let later code
 * use lastAttemptAt without testing it again. Status answers take the same path but turn a read
 * error into a failed status.
 */
#include "rozoriz/manager/daemon/automatic_backup.h"

#include <cstdio>
#include <tuple>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::daemon {

using control::AutomaticBackupStatus;
using control::Identity;

namespace {

using SysTime = std::chrono::system_clock::time_point;
using managerwire::Timestamp;

constexpr int64_t kNanos = 1'000'000'000;

Timestamp StampOf(SysTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / kNanos, r = ns % kNanos;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives s = 0 and r = -1, which becomes s = -1 and r = 999999999;
  // Before relies on nanos counting forward from the second.
  if (r < 0) {
    r += kNanos;
    --s;
  }
  return Timestamp{s, static_cast<int32_t>(r)};
}

bool Before(const Timestamp& a, const Timestamp& b) {
  return std::tie(a.unixSeconds, a.nanos) < std::tie(b.unixSeconds, b.nanos);
}

// A stored time; an absent one is the zero time.
std::optional<Timestamp> ParseTime(std::string_view text) {
  if (text.empty()) text = kZeroTime;
  return managerwire::ParseRfc3339(text);
}

// False for an empty text, for the written zero time and for a text that does not parse.
bool IsSet(std::string_view text) {
  std::optional<Timestamp> t = ParseTime(text);
  return t && !t->IsZeroTime();
}

std::string DayOf(const Timestamp& t) {
  int64_t days = t.unixSeconds / 86400;
  // Rounds down as StampOf does: second -1 divides to day 0 and has to land on day -1, 1969-12-31.
  if (t.unixSeconds % 86400 < 0) --days;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return out;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void FillTimes(AutomaticBackupStatus& s) {
  for (std::string* t : {&s.lastAttemptAt, &s.lastSuccessAt, &s.nextAttemptAt}) {
    if (t->empty()) *t = std::string(kZeroTime);
  }
}

std::string Later(SysTime now, Clock::duration d) {
  return FormatUtcTime(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

// The attempt after it was opened: the selected active Rozoriz, its live
// snapshot, then retention.
Status Attempt(const Context& ctx, const manager::activation::Manager& m, manager::services::BackupStore& backups,
               const AutomaticBackupHooks& hooks, backupSchedule& s) {
  // A check that itself fails counts as pending, so without a clear answer no backup starts.
  Result<bool> pending = hooks.softwarePending(m.config());
  if (!pending.ok() || *pending) return Error(std::string(kBackupSoftwarePending));
  PEXO_ASSIGN_OR_RETURN(Selection sel, selected(m, ctx));
  auto* inspector = m.services()->bootServices();
  if (inspector == nullptr || !sel.release) return Error(std::string(kBackupNeedsSelection));
  PEXO_ASSIGN_OR_RETURN(manager::services::BackendState backend, inspector->Inspect(ctx, *sel.release));
  if (backend.stopped || !backend.admissionEnabled || backend.maintenanceSuspended) {
    return Error(std::string(kBackupWaitsForActive));
  }
  PEXO_ASSIGN_OR_RETURN(manager::services::Snapshot snapshot, hooks.snapshotLive(backups, ctx, *sel.release));
  // Stored before retention starts. If the process dies while pruning, the record still says
  // running but its lastSuccessAt is not earlier than lastAttemptAt, which recovery takes as a
  // finished backup.
  s.status.snapshot = snapshot;
  s.status.lastSuccessAt = FormatUtcTime(m.now());
  PEXO_RETURN_IF_ERROR(writeBackupSchedule(m, s));
  // The day's backup stands whatever retention does.
  std::vector<std::string> removed;
  if (!hooks.prune(backups, ctx, &removed).ok()) s.status.retentionFailureCode = std::string(kBackupRetentionFailed);
  // Set in memory only; runAutomaticBackup writes it once this returns.
  s.status.state = "completed";
  return Status();
}

}  // namespace

std::string AutomaticBackupPath(const manager::config::Config& config) {
  return winpath::Join(manager::config::StateDataDir(config), kAutomaticBackupFile);
}

manager::services::BackupStore* BackupStoreOf(const manager::activation::Manager& m) {
  return m.state() != nullptr ? m.state()->backups() : nullptr;
}

Result<backupSchedule> readBackupSchedule(bool enabled, const manager::config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(
      std::optional<backupSchedule> read,
      manager::config::readRecordFile(AutomaticBackupPath(config), kAutomaticBackupLimit, [&](std::string_view bytes) {
        return decodeBackupSchedule(bytes, enabled, config);
      }));
  if (!read) {
    backupSchedule fresh;
    fresh.formatVersion = 1;
    fresh.identity = Identity{config.projectId, config.profileId};
    fresh.status.enabled = enabled;
    fresh.status.state = "idle";
    return fresh;
  }
  return std::move(*read);
}

Result<backupSchedule> decodeBackupSchedule(std::string_view bytes, bool enabled,
                                            const manager::config::Config& config) {
  backupSchedule s;
  const AutomaticBackupStatus& st = s.status;
  const bool decoded = json::strictJSON(bytes, s).ok() && ParseTime(st.lastAttemptAt) &&
                       ParseTime(st.lastSuccessAt) && ParseTime(st.nextAttemptAt);
  // Covers the file as a whole: its syntax, its times, its version and its owner. A stored record
  // is also refused when the caller has no backups, since one is written only by a Manager that
  // keeps them.
  if (!decoded || s.formatVersion != 1 || s.identity != Identity{config.projectId, config.profileId} ||
      !st.enabled || !enabled) {
    return Error(std::string(kScheduleScopeInvalid));
  }
  // "idle" is refused on purpose: it belongs to the fresh record, which becomes "running" before
  // its first write.
  if (st.state != "failed" && st.state != "running" && st.state != "completed" && st.state != "interrupted") {
    return Error(std::string(kSchedulePhaseInvalid));
  }
  // An accepted record thus has a set lastAttemptAt, which recoverAutomaticBackup dereferences
  // unchecked.
  if (!IsUuid(st.attemptId) || !IsSet(st.lastAttemptAt) ||
      (st.snapshot && (!IsUuid(st.snapshot->id) || !IsLowerHex64(st.snapshot->sha256) ||
                       st.snapshot->schemaVersion != 1))) {
    return Error(std::string(kScheduleIdentityInvalid));
  }
  return s;
}

// Takes its own copy, so filling in the zero times leaves the caller's schedule as it was.
Status writeBackupSchedule(const manager::activation::Manager& m, backupSchedule schedule) {
  FillTimes(schedule.status);
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(schedule));
  return m.write(AutomaticBackupPath(m.config()), text, 0600);
}

std::string backupDay(SysTime t) { return DayOf(StampOf(t)); }

bool automaticBackupDue(SysTime now, const backupSchedule& schedule) {
  const AutomaticBackupStatus& s = schedule.status;
  if (!s.enabled) return false;
  const Timestamp at = StampOf(now);
  std::optional<Timestamp> success = ParseTime(s.lastSuccessAt);
  // Compares calendar days, not elapsed hours: after a success at 23:59 the next backup is due at
  // 00:00.
  if (success && !success->IsZeroTime() && DayOf(*success) == DayOf(at)) return false;
  std::optional<Timestamp> next = ParseTime(s.nextAttemptAt);
  // The exact time counts as reached: with 10:15:00 stored, 10:14:59 is too early and 10:15:00 is
  // due.
  return !next || !Before(at, *next);
}

AutomaticBackupStatus AutomaticBackupStatusOf(const manager::activation::Manager& m) {
  Result<backupSchedule> s = readBackupSchedule(BackupStoreOf(m) != nullptr, m.config());
  AutomaticBackupStatus out;
  if (!s.ok()) {
    // The record cannot be read, so enabled is set here; a default status would hide the failure
    // behind a switched-off backup.
    out.enabled = true;
    out.state = "failed";
    out.failureCode = std::string(kBackupScheduleInvalid);
  } else {
    out = s->status;
    // Overrides only the state and the code; the times and the last snapshot of the record are
    // still shown.
    if (!manager::state::loadSnapshotWorkspace(m.config()).ok()) {
      out.state = "failed";
      out.failureCode = std::string(kBackupWorkspaceInvalid);
    }
  }
  FillTimes(out);
  return out;
}

Status recoverAutomaticBackup(const Context&, const manager::activation::Manager& m) {
  manager::services::BackupStore* backups = BackupStoreOf(m);
  if (backups == nullptr) return Status();
  // Comes before the record is read, so a leftover workspace goes even when the record is invalid
  // or already settled.
  PEXO_RETURN_IF_ERROR(backups->RecoverBackupWorkspace());
  PEXO_ASSIGN_OR_RETURN(backupSchedule s, readBackupSchedule(true, m.config()));
  AutomaticBackupStatus& st = s.status;
  if (st.state != "running") return Status();
  std::optional<Timestamp> attempt = ParseTime(st.lastAttemptAt), success = ParseTime(st.lastSuccessAt);
  // The snapshot alone proves nothing, as an attempt keeps the one of an earlier day in the
  // record. With an attempt at 10:00, a success at 10:05 belongs to it; a success from the day
  // before does not.
  const bool recorded = st.snapshot && success && !success->IsZeroTime() && !Before(*success, *attempt);
  if (recorded) {
    // Only retention was cut off: the day's backup stands.
    st.state = "completed";
    st.failureCode.clear();
    st.nextAttemptAt.clear();
    st.retentionFailureCode = std::string(kBackupRetentionInterrupted);
  } else {
    st.state = "interrupted";
    st.failureCode = std::string(kBackupInterrupted);
    // Due at once, without the retry interval, because the process that made the attempt is gone.
    st.nextAttemptAt = FormatUtcTime(m.now());
  }
  return writeBackupSchedule(m, s);
}

Result<manager::services::Snapshot> BackupStoreHooks::snapshotLive(manager::services::BackupStore& store,
                                                                   const Context& ctx,
                                                                   const manager::format::Release& release) const {
  return store.SnapshotLive(ctx, &release);
}

Status BackupStoreHooks::prune(manager::services::BackupStore& store, const Context& ctx,
                               std::vector<std::string>* removed) const {
  return store.Prune(ctx, removed);
}

Result<bool> BackupStoreHooks::softwarePending(const manager::config::Config& config) const {
  return manager::software::softwarePending(config);
}

Status runAutomaticBackup(const Context& ctx, const manager::activation::Manager& m, Clock::duration retryInterval,
                          const AutomaticBackupHooks& hooks) {
  PEXO_ASSIGN_OR_RETURN(manager::activation::ActivationLock activation, m.locked());
  // Held for the attempt: the store outlives a swap of the Manager's state.
  const std::shared_ptr<manager::services::StateController> state = m.state();
  manager::services::BackupStore* backups = state != nullptr ? state->backups() : nullptr;
  if (backups == nullptr) return Error(std::string(kBackupControllerUnavailable));
  PEXO_ASSIGN_OR_RETURN(backupSchedule s, readBackupSchedule(true, m.config()));
  // Decided again under the lock from the record just read, so a caller's earlier check may be out
  // of date without a second backup being made.
  if (!automaticBackupDue(m.now(), s)) return Status();

  PEXO_ASSIGN_OR_RETURN(std::string attemptId, NewUuidString());
  AutomaticBackupStatus& st = s.status;
  st.state = "running";
  st.attemptId = attemptId;
  st.lastAttemptAt = FormatUtcTime(m.now());
  // The snapshot and lastSuccessAt stay, so the last good backup remains on record while this
  // attempt runs or if it fails.
  st.nextAttemptAt.clear();
  st.failureCode.clear();
  st.retentionFailureCode.clear();
  // Must be on disk before any work starts, or a crash would leave nothing for recovery to settle.
  // If this write fails, no snapshot is attempted.
  PEXO_RETURN_IF_ERROR(writeBackupSchedule(m, s));

  Status err = Attempt(ctx, m, *backups, hooks, s);
  if (!err.ok()) {
    // A done context counts as an interruption whatever error the attempt returned, since a
    // cancelled step may report its own error.
    const bool interrupted = ctx.Done() || Is(err, Canceled()) || Is(err, DeadlineExceeded());
    st.state = interrupted ? "interrupted" : "failed";
    st.failureCode = std::string(interrupted ? kBackupInterrupted : kBackupFailed);
    st.nextAttemptAt = Later(m.now(), retryInterval);
  }
  // Written after success and failure alike; st refers into s, so this includes what Attempt
  // changed. Should this write fail, the file still says running and the next recovery settles it.
  return Join(std::move(err), writeBackupSchedule(m, s));
}

Status PruneBackups(const Context& ctx, manager::services::StateController& state, std::vector<std::string>* removed) {
  manager::services::BackupStore* backups = state.backups();
  if (backups == nullptr) return Error(std::string(kRetentionControllerUnavailable));
  return backups->Prune(ctx, removed);
}

}  // namespace pexo::daemon
