// The automatic daily backup: its status file, the due rule, one attempt
// with its outcomes, start-up recovery, and the daemon's scheduling, also
// across a daemon killed in the middle of an attempt.
#include "rozoriz/manager/daemon/automatic_backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/managerwire/rfc3339.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/workspace.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
using manager::format::Release;
using SysTime = std::chrono::system_clock::time_point;

SysTime At(std::string_view text) {
  std::optional<managerwire::Timestamp> t = managerwire::ParseRfc3339(text);
  // A text that does not parse fails the test here and yields the epoch, so the caller goes on
  // with a defined time.
  EXPECT_TRUE(t.has_value()) << text;
  if (!t) return {};
  return SysTime{} + std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(t->unixSeconds) +
                                                                   std::chrono::nanoseconds(t->nanos));
}

// The same release is journaled by Select and returned by the replaced release reader, so the
// selection and what is read for it agree.
Release SampleRelease() {
  Release r;
  r.name = "build-1-0123456789abcdef";
  r.manifest.buildId = "build-1";
  r.manifestSha256 = std::string(64, 'b');
  return r;
}

// An active backend passes the admission check of an attempt: not stopped and admission enabled.
// An inactive one fails it on both counts.
manager::services::BackendState Backend(bool active) {
  manager::services::BackendState b;
  b.stopped = !active;
  b.admissionEnabled = active;
  b.processId = active ? 4242 : 0;
  return b;
}

// Has to satisfy decodeBackupSchedule, with a UUID, 64 lower-case hex digits and schema version 1.
// Otherwise a record holding it could be written but not read back.
const manager::services::Snapshot kSnapshot{"5f0c3a9e-1b2d-4e8f-9a7c-6d5e4f3a2b1c", std::string(64, 'c'), 1};

// Waits up to 20 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A Manager on the real SQLite state controller of a development enrollment,
// with its own clock; the backend's state and the snapshot's outcome are the
// test's.
struct Plant {
  manager::config::Config config = testing::Enrollment("development");
  std::shared_ptr<testing::FakeServices> services = std::make_shared<testing::FakeServices>();
  std::shared_ptr<manager::state::SQLiteState> plain;
  std::shared_ptr<manager::activation::Manager> manager;
  // The mutex and the time are shared pointers because the Manager's clock holds copies of them.
  // The clock then stays usable even if the Manager outlives the plant.
  std::shared_ptr<std::mutex> clockMu = std::make_shared<std::mutex>();
  std::shared_ptr<SysTime> now = std::make_shared<SysTime>(At("2026-12-15T10:00:00Z"));

  // With `sqlite` false the plant gets a fake state controller that keeps no backups, and `plain`
  // stays null.
  explicit Plant(bool sqlite = true) {
    std::shared_ptr<manager::services::StateController> state;
    if (sqlite) {
      manager::state::SQLiteStateOptions o;
      o.Passphrase = std::string(24, 'p');
      auto s = manager::state::NewSQLiteState(o, config);
      EXPECT_TRUE(s.ok()) << s.status().text();
      if (s.ok()) state = plain = *s;
    } else {
      state = std::make_shared<testing::FakeState>();
    }
    auto m = manager::runtime::New(services, state, config);
    EXPECT_TRUE(m.ok()) << m.status().text();
    if (!m.ok()) return;
    // Rebuilds the Manager with two parts replaced: releases are not read from disk, and time
    // stands still until the test moves it.
    manager = std::make_shared<manager::activation::Manager>(
        manager::testing::Changed(*m, [&](manager::activation::ManagerParts& p) {
          p.releases =
              manager::testing::ReleasesFrom([](const Context&, std::string_view, const manager::config::Config&) {
                return Result<Release>(SampleRelease());
              });
          // Locked because the daemon reads the time on its own thread while a test sets it.
          p.clock = [mu = clockMu, now = now] {
            std::lock_guard<std::mutex> lock(*mu);
            return *now;
          };
        }));
    services->Set(Backend(true));
    // The state controller gets the same clock, so Advance also moves the window by which
    // retention judges the age of a backup.
    if (plain) plain->setClock(manager->parts().clock);
  }
  // The Rozoriz data directory with a migrated project database and a file.
  void Live() {
    const std::string data = winpath::Join(config.rozorizDataRoot, "data");
    ASSERT_TRUE(manager::config::mkdirAllExact(winpath::Dir(config.rozorizDataRoot), 0700).ok());
    auto guard = lockfile::LockRozorizStateRoot(config.rozorizDataRoot, true);
    ASSERT_TRUE(guard.ok()) << guard.status().text();
    ASSERT_TRUE((*guard)->Close().ok());
    ASSERT_TRUE(manager::config::mkdirAllExact(data, 0700).ok());
    manager::state::testing::MakeDatabase(winpath::Join(data, "archive.sqlite"));
    ASSERT_TRUE(manager::config::atomicWriteDurable(winpath::Join(data, "recipe.json"), "{}", 0600).ok());
  }
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    // A directory that cannot be read counts as holding no backups. The names are sorted so that
    // tests can compare the whole list.
    auto entries = win::ReadDirectory(manager::config::StateBackupsDir(config));
    if (entries.ok()) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void SetNow(SysTime t) {
    std::lock_guard<std::mutex> lock(*clockMu);
    *now = t;
  }
  void Advance(SysTime::duration d) {
    std::lock_guard<std::mutex> lock(*clockMu);
    *now += d;
  }
  // The release selected by a committed activation.
  void Select() {
    // An attempt needs a selected release, so a test that should get as far as the snapshot calls
    // this first. The journal is saved as active before the pointer is set to the same operation.
    manager::activation::Journal j;
    j.operationId = "op-1";
    Release r = SampleRelease();
    j.current = r;
    ASSERT_TRUE(manager->save(j, manager::activation::phase::kActive).ok());
    ASSERT_TRUE(manager->point(&r, j.operationId).ok());
  }
  bool Exists() const { return win::Lstat(AutomaticBackupPath(config)).ok(); }
  std::string File() const { return win::testing::ReadBack(AutomaticBackupPath(config)); }
  // Writes the bytes directly instead of through writeBackupSchedule, so a test can also store
  // records that the reader must refuse.
  void Store(const std::string& text) const {
    ASSERT_TRUE(manager::config::atomicWriteDurable(AutomaticBackupPath(config), text, 0600).ok());
  }
  // Reads through the strict decoder, so each use also checks that what the code under test wrote
  // is an acceptable record.
  backupSchedule Stored() const {
    Result<backupSchedule> s = readBackupSchedule(true, config);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : backupSchedule{};
  }
};

// A stored record of the plant's project with the given members after
// "enabled".
std::string Record(const std::string& rest) {
  // `rest` becomes the end of the object, so it must hold at least one member and no trailing
  // comma.
  return R"({"formatVersion":1,"projectId":"plant-1","profileId":"line-a","enabled":true,)" + rest + "}";
}
// The least that the identity check asks for: a UUID and a set time of the attempt.
const std::string kAttempt = R"("attemptId":"0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88","lastAttemptAt":"2026-12-14T10:00:00Z")";

class AutomaticBackupTest : public ::testing::Test {
 protected:
  win::testing::TempHost host_;
};

TEST_F(AutomaticBackupTest, TheStatusFileIsWrittenInFullAndReadStrictly) {
  Plant p;
  // No file: a fresh idle schedule.
  Result<backupSchedule> fresh = readBackupSchedule(true, p.config);
  ASSERT_TRUE(fresh.ok()) << fresh.status().text();
  EXPECT_EQ(fresh->status.state, "idle");
  // Due although nothing was ever recorded: an empty success time matches no day, and an empty
  // next time is the zero time, which has long been reached.
  EXPECT_TRUE(automaticBackupDue(*p.now, *fresh));

  backupSchedule s = *fresh;
  s.status.state = "running";
  s.status.attemptId = "0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  // The half second checks that a fraction survives the write unchanged.
  s.status.lastAttemptAt = "2026-12-15T10:00:00.5Z";
  ASSERT_TRUE(writeBackupSchedule(*p.manager, s).ok());
  // Compared byte for byte. The two times left empty appear as the zero time, while the empty
  // failure codes and the missing snapshot are left out.
  EXPECT_EQ(p.File(),
            "{\n  \"formatVersion\": 1,\n  \"projectId\": \"plant-1\",\n  \"profileId\": \"line-a\",\n"
            "  \"enabled\": true,\n  \"state\": \"running\",\n"
            "  \"attemptId\": \"0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88\",\n"
            "  \"lastAttemptAt\": \"2026-12-15T10:00:00.5Z\",\n  \"lastSuccessAt\": \"0001-01-01T00:00:00Z\",\n"
            "  \"nextAttemptAt\": \"0001-01-01T00:00:00Z\"\n}\n");
  EXPECT_EQ(p.Stored().status.attemptId, s.status.attemptId);

  struct Case {
    std::string text;
    std::string error;  // "" accepted
  };
  const std::string snapshot = R"(,"snapshot":{"id":"5f0c3a9e-1b2d-4e8f-9a7c-6d5e4f3a2b1c","sha256":")";
  // The refusals also pin the order of the checks. The "idle" record has no attempt id either, yet
  // gives the phase error because the phase is judged before the identity. An unknown member and a
  // time that does not parse both count as scope errors.
  const std::vector<Case> cases = {
      {Record(R"("state":"completed",)" + kAttempt + snapshot + std::string(64, 'c') + R"(","schemaVersion":1})"), ""},
      {Record(R"("state":"idle")"), std::string(kSchedulePhaseInvalid)},
      {Record(R"("state":"paused",)" + kAttempt), std::string(kSchedulePhaseInvalid)},
      {R"({"formatVersion":2,"projectId":"plant-1","profileId":"line-a","enabled":true,"state":"failed",)" + kAttempt +
           "}",
       std::string(kScheduleScopeInvalid)},
      {R"({"formatVersion":1,"projectId":"plant-2","profileId":"line-a","enabled":true,"state":"failed",)" + kAttempt +
           "}",
       std::string(kScheduleScopeInvalid)},
      {R"({"formatVersion":1,"projectId":"plant-1","profileId":"line-a","enabled":false,"state":"failed",)" +
           kAttempt + "}",
       std::string(kScheduleScopeInvalid)},
      {Record(R"("state":"failed","extra":1,)" + kAttempt), std::string(kScheduleScopeInvalid)},
      {Record(R"("state":"failed",)" + kAttempt + R"(,"nextAttemptAt":"tomorrow")"), std::string(kScheduleScopeInvalid)},
      {Record(R"("state":"failed","attemptId":"attempt-1","lastAttemptAt":"2026-12-14T10:00:00Z")"),
       std::string(kScheduleIdentityInvalid)},
      {Record(R"("state":"failed","attemptId":"0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88")"),
       std::string(kScheduleIdentityInvalid)},
      {Record(R"("state":"completed",)" + kAttempt + snapshot + std::string(64, 'C') + R"(","schemaVersion":1})"),
       std::string(kScheduleIdentityInvalid)},
      {Record(R"("state":"completed",)" + kAttempt + snapshot + std::string(64, 'c') + R"(","schemaVersion":2})"),
       std::string(kScheduleIdentityInvalid)},
  };
  for (const Case& c : cases) {
    p.Store(c.text);
    Result<backupSchedule> read = readBackupSchedule(true, p.config);
    // Only the first record is accepted; for the others the exact text shows which of the three
    // checks refused it.
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.text << ": " << read.status().text();
    } else {
      EXPECT_EQ(read.status().text(), c.error) << c.text;
    }
  }
  // A controller without automatic backups refuses a stored record.
  p.Store(cases[0].text);
  // The record is the one accepted above, so only the `enabled` argument can cause this refusal.
  EXPECT_EQ(readBackupSchedule(false, p.config).status().text(), kScheduleScopeInvalid);
}

TEST_F(AutomaticBackupTest, OneBackupIsDuePerUtcDayOnceTheNextAttemptTimeIsReached) {
  EXPECT_EQ(backupDay(At("2026-12-15T23:59:59.999Z")), "2026-12-15");
  // Half past midnight at +01:00 is 23:30 UTC of the day before, so the date must come from the
  // UTC instant and not from the written one.
  EXPECT_EQ(backupDay(At("2026-12-16T00:30:00+01:00")), "2026-12-15");
  struct Case {
    std::string lastSuccess, next, now;
    bool enabled, due;
  };
  // The third and fourth rows lie one second apart on either side of midnight, and so do the fifth
  // and sixth around the next attempt time. The last row shows that a written zero time acts like
  // an empty one.
  const std::vector<Case> cases = {
      {"", "", "2026-12-15T10:00:00Z", true, true},
      {"", "", "2026-12-15T10:00:00Z", false, false},
      {"2026-12-15T23:59:00Z", "", "2026-12-15T23:59:59Z", true, false},
      {"2026-12-15T23:59:00Z", "", "2026-12-16T00:00:00Z", true, true},
      {"2026-12-14T08:00:00Z", "2026-12-15T10:15:00Z", "2026-12-15T10:14:59Z", true, false},
      {"2026-12-14T08:00:00Z", "2026-12-15T10:15:00Z", "2026-12-15T10:15:00Z", true, true},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "2026-12-15T10:00:00Z", true, true},
  };
  for (const Case& c : cases) {
    // Only the three members the rule reads are set; automaticBackupDue does not judge the state
    // or the ids.
    backupSchedule s;
    s.status.enabled = c.enabled;
    s.status.lastSuccessAt = c.lastSuccess;
    s.status.nextAttemptAt = c.next;
    EXPECT_EQ(automaticBackupDue(At(c.now), s), c.due) << c.lastSuccess << " " << c.next << " " << c.now;
  }
}

TEST_F(AutomaticBackupTest, StatusShowsTheRecordOrWhyItCannot) {
  Plant p;
  control::AutomaticBackupStatus s = AutomaticBackupStatusOf(*p.manager);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.state, "idle");
  // Nothing is stored yet, so these zero times come from the status answer itself.
  EXPECT_EQ(s.lastAttemptAt, kZeroTime);
  EXPECT_EQ(s.lastSuccessAt, kZeroTime);
  EXPECT_EQ(s.nextAttemptAt, kZeroTime);

  // A workspace record that is not one.
  ASSERT_TRUE(manager::config::atomicWriteDurable(manager::state::WorkspaceRecordPath(p.config), "{}", 0600).ok());
  s = AutomaticBackupStatusOf(*p.manager);
  // The schedule is still fine here. The workspace alone turns the answer into a failure, so a
  // broken one shows before the next attempt runs into it.
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.failureCode, kBackupWorkspaceInvalid);
  // Removed so that the next failure can come only from the schedule file.
  ASSERT_TRUE(win::DeleteFile(manager::state::WorkspaceRecordPath(p.config)).ok());

  p.Store(Record(R"("state":"idle")"));
  s = AutomaticBackupStatusOf(*p.manager);
  // A refused record says nothing reliable about `enabled`, so the answer reports backups as on
  // and failed instead of off.
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.failureCode, kBackupScheduleInvalid);
  // Nothing of the refused record leaks into the answer.
  EXPECT_EQ(s.attemptId, "");

  // Another controller keeps no automatic backups.
  Plant decorated(false);
  ASSERT_TRUE(win::DeleteFile(AutomaticBackupPath(p.config)).ok());
  s = AutomaticBackupStatusOf(*decorated.manager);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.state, "idle");
  // Selected first, so that the refusal below is due to the missing backups and not to a missing
  // release.
  decorated.Select();
  EXPECT_EQ(runAutomaticBackup(Context::Background(), *decorated.manager, 15min).text(),
            kBackupControllerUnavailable);
  // With no backups to look after, recovery succeeds without doing anything, and no status file
  // appears.
  EXPECT_TRUE(recoverAutomaticBackup(Context::Background(), *decorated.manager).ok());
  EXPECT_FALSE(decorated.Exists());
}

TEST_F(AutomaticBackupTest, AnAttemptRecordsItsOutcome) {
  struct Case {
    std::string name;
    std::function<void(Plant&, testing::BackupHookSteps&, Context&)> setup;
    std::string error;  // "" success
    std::string state, failureCode, retentionFailureCode;
    bool snapshot;
  };
  // Builds a hook that takes whatever arguments it is given and fails with `text`. The text is
  // captured by value because the hook outlives this call.
  auto fail = [](std::string text) { return [text](auto&&...) { return Status(Error(text)); }; };
  const std::vector<Case> cases = {
      {"success", [](Plant&, testing::BackupHookSteps&, Context&) {}, "", "completed", "", "", true},
      {"retention fails",
       [&](Plant&, testing::BackupHookSteps& h, Context&) { h.onPrune = fail("state retention refused"); }, "",
       "completed", "", std::string(kBackupRetentionFailed), true},
      {"snapshot fails",
       [](Plant&, testing::BackupHookSteps& h, Context&) {
         h.onSnapshotLive = [](auto&&...) { return Result<manager::services::Snapshot>(Error("disk full")); };
       },
       "disk full", "failed", std::string(kBackupFailed), "", false},
      {"software update pending",
       [](Plant&, testing::BackupHookSteps& h, Context&) {
         h.onSoftwarePending = [](const manager::config::Config&) { return Result<bool>(true); };
       },
       std::string(kBackupSoftwarePending), "failed", std::string(kBackupFailed), "", false},
      {"software operation recorded",
       [](Plant& p, testing::BackupHookSteps&, Context&) {
         // Uses no hook for the pending check: the operation is recorded for the plant, and the
         // attempt has to find it there.
         ASSERT_TRUE(manager::testing::WriteSoftwareState(p.config, manager::testing::SampleSoftwareState(p.config, "starting"))
                         .ok());
       },
       std::string(kBackupSoftwarePending), "failed", std::string(kBackupFailed), "", false},
      {"Rozoriz stopped", [](Plant& p, testing::BackupHookSteps&, Context&) { p.services->Set(Backend(false)); },
       std::string(kBackupWaitsForActive), "failed", std::string(kBackupFailed), "", false},
      {"cancelled",
       [](Plant&, testing::BackupHookSteps& h, Context& ctx) {
         // The context is captured by value, yet cancelling the copy cancels the attempt's own
         // context. The snapshot then returns the cancellation as its error, as a real one cut
         // short would.
         h.onSnapshotLive = [ctx](auto&&...) {
           ctx.Cancel();
           return Result<manager::services::Snapshot>(ctx.Err());
         };
       },
       "context canceled", "interrupted", std::string(kBackupInterrupted), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A host for each case, so that no status file or software record carries over from the case
    // before.
    win::testing::TempHost host;
    Plant p;
    p.Select();
    testing::BackupHookSteps hooks;
    int snapshots = 0;
    // Defaults for a successful attempt. They are set before `setup` runs, so that a case can
    // replace just the step it wants to fail.
    hooks.onSnapshotLive = [&](auto&&...) {
      ++snapshots;
      return Result<manager::services::Snapshot>(kSnapshot);
    };
    hooks.onPrune = [](auto&&...) { return Status(); };
    Context ctx = Context::WithCancel(Context::Background());
    c.setup(p, hooks, ctx);
    Status st = runAutomaticBackup(ctx, *p.manager, 15min, hooks);
    EXPECT_EQ(st.ok() ? "" : st.text(), c.error);
    // Read back from the file, because the attempt hands its caller only an error.
    backupSchedule s = p.Stored();
    EXPECT_EQ(s.status.state, c.state);
    EXPECT_EQ(s.status.failureCode, c.failureCode);
    EXPECT_EQ(s.status.retentionFailureCode, c.retentionFailureCode);
    // Holds for the failures too, since the attempt is recorded before its first check.
    EXPECT_EQ(s.status.lastAttemptAt, "2026-12-15T10:00:00Z");
    EXPECT_EQ(s.status.snapshot.has_value(), c.snapshot);
    if (c.snapshot) {
      EXPECT_EQ(s.status.snapshot->id, kSnapshot.id);
      EXPECT_EQ(s.status.lastSuccessAt, "2026-12-15T10:00:00Z");
      EXPECT_EQ(s.status.nextAttemptAt, kZeroTime);
      // Nothing more is due that day, whatever retention did.
      const std::string before = p.File();
      // From 10:00 this reaches 23:59, the last minute of the same UTC day.
      p.Advance(13h + 59min);
      EXPECT_TRUE(runAutomaticBackup(ctx, *p.manager, 15min, hooks).ok());
      // An attempt that is not due leaves the file alone; even a rewrite with a new attempt id
      // would show here.
      EXPECT_EQ(p.File(), before);
      EXPECT_EQ(snapshots, 1);
    } else {
      // No earlier success exists, so the time stays zero. The next attempt is the frozen 10:00
      // plus the 15 minutes passed in.
      EXPECT_EQ(s.status.lastSuccessAt, kZeroTime);
      EXPECT_EQ(s.status.nextAttemptAt, "2026-12-15T10:15:00Z");
    }
  }
}

TEST_F(AutomaticBackupTest, ABusyActivationLockRefusesTheAttemptWithoutARecord) {
  Plant p;
  p.Select();
  Result<manager::activation::ActivationLock> held = p.manager->locked();
  ASSERT_TRUE(held.ok());
  Status st = runAutomaticBackup(Context::Background(), *p.manager, 15min);
  // The refusal is the coded operation error of the lock, not an error of the backup.
  ASSERT_NE(FindOperationError(st), nullptr) << st.text();
  EXPECT_EQ(FindOperationError(st)->code(), "rozoriz_operation_active");
  // The lock is taken before the schedule is read or written. A refused attempt therefore leaves
  // no running record that recovery would later take for a crash.
  EXPECT_FALSE(p.Exists());
}

TEST_F(AutomaticBackupTest, StartUpSettlesAnAttemptLeftRunning) {
  struct Case {
    std::string name, stored, state, failureCode, retentionFailureCode, next;
  };
  const std::string snapshot = R"(,"snapshot":{"id":"5f0c3a9e-1b2d-4e8f-9a7c-6d5e4f3a2b1c","sha256":")" +
                               std::string(64, 'c') + R"(","schemaVersion":1})";
  // The second row has a snapshot, but its success on the 13th is older than the attempt on the
  // 14th, so it counts as interrupted. In the third the success at 10:05 follows the attempt at
  // 10:00, so only retention was lost. The last was already settled and must come back unchanged.
  const std::vector<Case> cases = {
      {"cut off before the snapshot", Record(R"("state":"running",)" + kAttempt), "interrupted",
       std::string(kBackupInterrupted), "", "2026-12-14T12:00:00Z"},
      {"an earlier day's snapshot",
       Record(R"("state":"running",)" + kAttempt + R"(,"lastSuccessAt":"2026-12-13T10:00:00Z")" + snapshot),
       "interrupted", std::string(kBackupInterrupted), "", "2026-12-14T12:00:00Z"},
      {"cut off in retention",
       Record(R"("state":"running",)" + kAttempt + R"(,"lastSuccessAt":"2026-12-14T10:05:00Z")" + snapshot),
       "completed", "", std::string(kBackupRetentionInterrupted), std::string(kZeroTime)},
      {"finished", Record(R"("state":"failed",)" + kAttempt), "failed", "", "", std::string(kZeroTime)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant p;
    // Moves the clock to the day of the stored attempts. On the plant's default day, the 15th, the
    // completed case would be due again and the check at the end would fail.
    p.SetNow(At("2026-12-14T12:00:00Z"));
    p.Store(c.stored);
    // A real leftover workspace in every case, also the finished one, because recovery clears it
    // whatever the record says.
    Result<std::pair<std::string, std::string>> ws = manager::state::beginSnapshotWorkspace(p.config, true);
    ASSERT_TRUE(ws.ok()) << ws.status().text();
    ASSERT_TRUE(recoverAutomaticBackup(Context::Background(), *p.manager).ok());
    control::AutomaticBackupStatus s = AutomaticBackupStatusOf(*p.manager);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.failureCode, c.failureCode);
    EXPECT_EQ(s.retentionFailureCode, c.retentionFailureCode);
    EXPECT_EQ(s.nextAttemptAt, c.next);
    // Both the directory and the record that names it must be gone.
    EXPECT_FALSE(win::Lstat(ws->first).ok());
    Result<std::optional<manager::state::SnapshotWorkspace>> record = manager::state::loadSnapshotWorkspace(p.config);
    ASSERT_TRUE(record.ok());
    EXPECT_FALSE(record->has_value());
    // Due again at once only when the day's backup was not taken.
    EXPECT_EQ(automaticBackupDue(*p.now, p.Stored()), c.state != "completed");
    ASSERT_TRUE(win::DeleteFile(AutomaticBackupPath(p.config)).ok());
  }
}

// ---------------------------------------------------------------------------
// The daemon's scheduling

// A daemon over a plant whose backup attempts run with the test's hooks.
class BackupDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plant_ = std::make_unique<Plant>();
    plant_->Select();
    // Counts before it calls the test's snapshot, so a test can wait for the count and know that
    // the attempt is inside the snapshot, even one that blocks. `snapshot_` is looked up on each
    // call, so a test may set it after SetUp.
    hooks_.onSnapshotLive = [this](manager::services::BackupStore& s, const Context& ctx, const Release& r) {
      ++snapshots_;
      return snapshot_(s, ctx, r);
    };
    hooks_.onPrune = [](auto&&...) { return Status(); };
    snapshot_ = [](auto&&...) { return Result<manager::services::Snapshot>(kSnapshot); };
    // Short enough that a wait of some hundred milliseconds spans many polls. The retry interval
    // is much longer, so that a test can look at the time before a retry.
    options_.PollInterval = 10ms;
    options_.BackupWarmup = 10ms;
    options_.BackupRetryInterval = 1s;
  }
  // Also runs after a failed assertion. The daemon thread has to be joined before the members it
  // uses are destroyed, and destroying a joinable thread would end the whole test program.
  void TearDown() override { Stop(); }

  void Start() {
    DaemonNeighbours n = DefaultDaemonNeighbours();
    auto steps = std::make_shared<testing::ReleaseSteps>();
    // Stands in for the release handling, so that no real Rozoriz is started, watched or stopped.
    steps->onBoot = steps->onObserve = [](const manager::activation::Manager&, const Context&) {
      return Result<BootStatus>(BootStatus{"stopped", "", "", 0, "", ""});
    };
    steps->onStop = steps->onBoot;
    n.releases = steps;
    auto backups = std::make_shared<testing::BackupSteps>();
    // The daemon decides when to run, while the attempt is the real one with the test's hooks. Its
    // record and its locking are thus tested as well.
    backups->onRun = [this](const Context& ctx, const manager::activation::Manager& m, Clock::duration retry) {
      return runAutomaticBackup(ctx, m, retry, hooks_);
    };
    // Left empty, the backup steps keep their own recovery.
    if (recovery_) backups->onRecover = recovery_;
    n.backups = backups;
    ctx_ = Context::WithCancel(Context::Background());
    daemon_ = std::make_unique<Daemon>(plant_->manager, options_, n);
    // `result_` is written by this thread, so a test may read it only after Stop has joined it.
    thread_ = std::thread([this] { result_ = daemon_->Serve(ctx_); });
  }
  void Stop() {
    // Lets a test stop the daemon itself and TearDown call this again, or call it when no daemon
    // was started.
    if (!thread_.joinable()) return;
    ctx_.Cancel();
    thread_.join();
  }
  std::string BackupState() {
    control::ControlResponse r = daemon_->Status();
    // Joins state and code so that one comparison covers both: "completed/" also means that no
    // failure code is left.
    return r.automaticBackup ? r.automaticBackup->state + "/" + r.automaticBackup->failureCode : "none";
  }
  control::ControlRequest Prune(std::string id) {
    control::ControlRequest r;
    r.requestId = std::move(id);
    r.command = "backup-prune";
    return r;
  }

  win::testing::TempHost host_;
  std::unique_ptr<Plant> plant_;
  testing::BackupHookSteps hooks_;
  std::function<Result<manager::services::Snapshot>(manager::services::BackupStore&, const Context&, const Release&)>
      snapshot_;
  // Raised by the daemon's side and read by the test's thread.
  std::atomic<int> snapshots_{0};
  std::function<Status(const Context&, const manager::activation::Manager&)> recovery_;
  manager::services::DaemonOptions options_;
  Context ctx_ = Context::Background();
  std::unique_ptr<Daemon> daemon_;
  std::thread thread_;
  Status result_;
};

TEST_F(BackupDaemonTest, BacksUpOncePerUtcDayOnlyWhileTheRozorizIsActive) {
  plant_->services->Set(Backend(false));
  // One minute before midnight, so that a small step of the clock later reaches the next UTC day.
  plant_->SetNow(At("2026-12-15T23:59:00Z"));
  // A failed start-up recovery shows until an attempt succeeds.
  recovery_ = [](const Context&, const manager::activation::Manager&) { return Status(Error("workspace busy")); };
  Start();
  ASSERT_TRUE(Eventually([&] { return daemon_->Status().boot.state == "stopped"; }));
  EXPECT_EQ(BackupState(), "failed/rozoriz_backup_recovery_failed");
  // The plant's clock stands still. Had an attempt been recorded as failed during this wait, its
  // next time would lie a second ahead and never be reached. The backup expected below therefore
  // also shows that the daemon holds off without recording an attempt.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshots_, 0);

  plant_->services->Set(Backend(true));
  ASSERT_TRUE(Eventually([&] { return BackupState() == "completed/"; })) << BackupState();
  EXPECT_EQ(daemon_->Status().automaticBackup->lastSuccessAt, "2026-12-15T23:59:00Z");
  // Many polls pass within the same UTC day, and the count must not move.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshots_, 1);

  // The next UTC day.
  plant_->SetNow(At("2026-12-16T00:00:01Z"));
  ASSERT_TRUE(Eventually([&] { return snapshots_ == 2; }));
  // A separate wait, because the count rises when the snapshot starts and the success is recorded
  // only after it returns.
  ASSERT_TRUE(Eventually([&] {
    return daemon_->Status().automaticBackup->lastSuccessAt == "2026-12-16T00:00:01Z";
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(snapshots_, 2);
  Stop();
  EXPECT_TRUE(result_.ok()) << result_.text();
}

TEST_F(BackupDaemonTest, AMutatingRequestInterruptsTheBackupWhichIsRetriedAfterTheInterval) {
  std::atomic<bool> block{true};
  // Blocks until the test releases it or the attempt is cancelled. The context is checked first
  // afterwards, so a cancelled snapshot does not pass as a good one.
  snapshot_ = [&](manager::services::BackupStore&, const Context& ctx,
                  const Release&) -> Result<manager::services::Snapshot> {
    while (block && !ctx.Done()) std::this_thread::sleep_for(5ms);
    if (ctx.Done()) return ctx.Err();
    return kSnapshot;
  };
  Start();
  ASSERT_TRUE(Eventually([&] { return snapshots_ == 1; }));
  // Visible during the snapshot because the attempt writes the running record before it starts any
  // work.
  EXPECT_EQ(BackupState(), "running/");

  // The request waits for nothing but the cancelled attempt.
  control::ControlResponse answer = daemon_->execute(ctx_, Prune("0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88"));
  ASSERT_TRUE(answer.automaticBackup.has_value());
  // The answer to the prune request already carries the settled record, so the attempt had ended
  // before the request was answered.
  EXPECT_EQ(answer.automaticBackup->state, "interrupted");
  EXPECT_EQ(answer.automaticBackup->failureCode, kBackupInterrupted);
  // The frozen 10:00:00 plus the fixture's retry interval of one second.
  EXPECT_EQ(answer.automaticBackup->nextAttemptAt, "2026-12-15T10:00:01Z");
  EXPECT_EQ(BackupState(), "interrupted/rozoriz_backup_interrupted");

  // Not before the retry interval, on the daemon's and the Manager's clock.
  block = false;
  // Brings the Manager's clock to the recorded next time, so the schedule alone would allow a
  // retry now. The daemon's own interval runs in real time and still holds it back half a second
  // later.
  plant_->Advance(1s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(snapshots_, 1);
  ASSERT_TRUE(Eventually([&] { return BackupState() == "completed/"; })) << BackupState();
  // Exactly one retry: the interrupted attempt and the one that completed.
  EXPECT_EQ(snapshots_, 2);
  Stop();
  EXPECT_TRUE(result_.ok()) << result_.text();
}

TEST_F(BackupDaemonTest, TheDaemonsStopInterruptsARunningBackup) {
  // Ends only by cancellation, so the test can finish only if stopping the daemon reaches the
  // running attempt.
  snapshot_ = [](manager::services::BackupStore&, const Context& ctx,
                 const Release&) -> Result<manager::services::Snapshot> {
    while (!ctx.Done()) std::this_thread::sleep_for(5ms);
    return ctx.Err();
  };
  Start();
  ASSERT_TRUE(Eventually([&] { return snapshots_ == 1; }));
  Stop();
  // An interrupted backup is not an error of the daemon itself.
  EXPECT_TRUE(result_.ok()) << result_.text();
  // Read from the file after the daemon has ended, which shows that the outcome was stored before
  // Serve returned.
  EXPECT_EQ(plant_->Stored().status.state, "interrupted");
}

TEST_F(BackupDaemonTest, RealBackupsAreTakenAndRetentionFollowsEachSuccess) {
  // The real snapshot needs an actual database and data directory to copy, which the other tests
  // replace with hooks.
  plant_->Live();
  snapshot_ = [](manager::services::BackupStore& s, const Context& ctx, const Release& r) {
    return s.SnapshotLive(ctx, &r);
  };
  hooks_.onPrune = nullptr;  // the store's own retention
  Start();
  ASSERT_TRUE(Eventually([&] { return BackupState() == "completed/"; })) << BackupState();
  const manager::services::Snapshot first = *daemon_->Status().automaticBackup->snapshot;
  EXPECT_EQ(plant_->Backups(), std::vector<std::string>{first.id + ".pexostate"});
  // Checks the stored backup against the digest and version in the status record. This leaves an
  // unpacked scratch directory behind that the caller has to remove.
  Result<manager::state::VerifiedBackup> verified =
      plant_->plain->verify(Context::Background(), first.id, first.sha256, first.schemaVersion);
  ASSERT_TRUE(verified.ok()) << verified.status().text();
  EXPECT_TRUE(manager::config::removeAll(verified->scratch).ok());

  // Eight days on, the first backup has left the seven-day window.
  plant_->Advance(8 * 24h);
  // The status says completed from the first backup on, so only a different id proves that the
  // second one was made.
  ASSERT_TRUE(Eventually([&] {
    control::AutomaticBackupStatus s = *daemon_->Status().automaticBackup;
    return s.state == "completed" && s.snapshot && s.snapshot->id != first.id;
  })) << BackupState();
  const control::AutomaticBackupStatus second = *daemon_->Status().automaticBackup;
  EXPECT_EQ(second.retentionFailureCode, "");
  // The first file is gone without a prune request, so the attempt's own retention removed it.
  EXPECT_EQ(plant_->Backups(), std::vector<std::string>{second.snapshot->id + ".pexostate"});

  // The control word finds nothing more to remove.
  control::ControlResponse answer = daemon_->execute(ctx_, Prune("1b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88"));
  EXPECT_FALSE(answer.error.has_value()) << answer.error->message;
  EXPECT_TRUE(answer.removedBackupIds.empty());
  EXPECT_EQ(plant_->Backups().size(), 1u);
  Stop();
  EXPECT_TRUE(result_.ok()) << result_.text();

  // Another controller has no retention.
  testing::FakeState other;
  std::vector<std::string> removed;
  EXPECT_EQ(PruneBackups(Context::Background(), other, &removed).text(), kRetentionControllerUnavailable);
  EXPECT_TRUE(PruneBackups(Context::Background(), *plant_->plain, &removed).ok());
  EXPECT_TRUE(removed.empty());
}

// The child half of the kill test: a daemon whose live snapshot opens its
// workspace and then never ends. Runs only when the parent starts it.
TEST(BackupDaemonChild, ServesUntilKilled) {
  // The parent sets the variable before it starts this program again, so in a normal run the test
  // is skipped instead of blocking forever.
  if (std::getenv("PEXO_BACKUP_KILL_CHILD") == nullptr) GTEST_SKIP() << "started by the kill test only";
  // Makes no host and selects no release of its own. It works on the state the parent's fixture
  // has set up, which is how the parent can watch the record and the workspace.
  Plant p;
  p.SetNow(At("2026-12-15T10:00:00Z"));
  DaemonNeighbours n = DefaultDaemonNeighbours();
  auto steps = std::make_shared<testing::ReleaseSteps>();
  steps->onBoot = steps->onObserve = steps->onStop = [](const manager::activation::Manager&, const Context&) {
    return Result<BootStatus>(BootStatus{"stopped", "", "", 0, "", ""});
  };
  n.releases = steps;
  auto backups = std::make_shared<testing::BackupSteps>();
  n.backups = backups;
  backups->onRun = [](const Context& ctx, const manager::activation::Manager& m, Clock::duration retry) {
    testing::BackupHookSteps h;
    h.onSnapshotLive = [&m](manager::services::BackupStore&, const Context&,
                            const Release&) -> Result<manager::services::Snapshot> {
      // The hook replaces the real snapshot, so it has to open the workspace itself to leave
      // behind what a killed snapshot would leave.
      Result<std::pair<std::string, std::string>> ws = manager::state::beginSnapshotWorkspace(m.config(), true);
      if (!ws.ok()) return ws.status();
      while (true) std::this_thread::sleep_for(1s);
    };
    return runAutomaticBackup(ctx, m, retry, h);
  };
  manager::services::DaemonOptions o;
  o.PollInterval = 10ms;
  o.BackupWarmup = 10ms;
  // Served with a context that nobody cancels, so that only the kill ends the process.
  Daemon d(p.manager, o, n);
  (void)d.Serve(Context::Background());
}

TEST_F(BackupDaemonTest, AKilledDaemonsAttemptIsSettledAsInterruptedWhenTheNextOneStarts) {
  char self[4096];
  // Finds the running test program so that it can be started again as the child. readlink adds no
  // terminator, so one byte is kept free for it.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  // Set only around the start: the child inherits it, and this process does not keep it for later
  // tests.
  setenv("PEXO_BACKUP_KILL_CHILD", "1", 1);
  Result<win::Token> own = win::GetCurrentProcessToken();
  ASSERT_TRUE(own.ok());
  Result<pid_t> child = win::emulated::SpawnWithToken(
      {self, "--gtest_filter=BackupDaemonChild.ServesUntilKilled"}, *own);
  unsetenv("PEXO_BACKUP_KILL_CHILD");
  ASSERT_TRUE(child.ok()) << child.status().text();

  // Killed once the attempt is recorded running and its workspace exists.
  auto workspace = [&]() -> std::string {
    Result<std::optional<manager::state::SnapshotWorkspace>> w = manager::state::loadSnapshotWorkspace(plant_->config);
    // No record and an unreadable one both give an empty text, so the wait below simply asks
    // again.
    if (!w.ok() || !w->has_value()) return "";
    return manager::state::WorkspaceDirectory(plant_->config, (**w).id);
  };
  std::string dir;
  // Waits for the record and the directory together, as the kill must fall between the start of
  // the snapshot and its end. The result is checked only after the child has been killed and
  // reaped, so a timeout leaves no process behind.
  const bool running = Eventually([&] {
    dir = workspace();
    return plant_->File().find("\"state\": \"running\"") != std::string::npos && !dir.empty() &&
           win::Lstat(dir).ok();
  });
  ASSERT_EQ(kill(*child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(*child, &status, 0), *child);
  // Ended by the signal and not by its own exit, so no shutdown path could settle the record
  // first.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(running) << plant_->File();

  // The next daemon settles it before it serves; no attempt starts within
  // its warm-up.
  options_.BackupWarmup = 1h;
  Start();
  ASSERT_TRUE(Eventually([&] { return daemon_->Status().boot.state == "active"; }));
  control::ControlResponse r = daemon_->Status();
  ASSERT_TRUE(r.automaticBackup.has_value());
  EXPECT_EQ(r.automaticBackup->state, "interrupted");
  EXPECT_EQ(r.automaticBackup->failureCode, kBackupInterrupted);
  // The time at which recovery ran on this plant's clock, with no retry interval added. The
  // attempt would be due at once, and only the long warm-up holds it back.
  EXPECT_EQ(r.automaticBackup->nextAttemptAt, "2026-12-15T10:00:00Z");
  EXPECT_EQ(workspace(), "");
  EXPECT_FALSE(win::Lstat(dir).ok());
  // Counts only this process's daemon; the child's snapshot ran with its own hooks.
  EXPECT_EQ(snapshots_, 0);
}

}  // namespace
}  // namespace pexo::daemon
