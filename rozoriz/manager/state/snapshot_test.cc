/*
 * Runs offline and online backups of a fixture's real database and data files, then checks either
 * what was published or what a failure left behind. A good backup is verified again and held
 * against digests taken directly from the source database. Failures are provoked by bad file
 * names, too many files, a full disk, changes and cancellation at chosen platform calls, and by
 * killing a child process. After a failed backup the tests look for leftover files and a remaining
 * workspace record, and several then make a fresh backup to show that the state is still usable.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/database/fingerprint.h"
#include "core/platform/system.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "rozoriz/manager/testing/backup.h"

namespace pexo::manager::state {
namespace {

using testing::BackupFixture;
using testing::ContractRelease;
using testing::ReadHostFile;
using testing::WriteFile;

class SnapshotTest : public BackupFixture {
 protected:
  // Reads the source database directly, independent of the backup code's own bookkeeping. On
  // failure it records the error and returns an empty list, which then fails the comparison too.
  std::vector<database::TableDigest> SourceDigests() {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    auto d = database::Fingerprint(ctx_, *db);
    db->Close();
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? *d : std::vector<database::TableDigest>{};
  }

  // Verifies the published backup and checks what it holds.
  void ExpectHolds(const manager::services::Snapshot& snap, const std::string& buildId) {
    EXPECT_EQ(snap.schemaVersion, 1);
    // The published backup must be the only entry, so a test that makes several has to delete the
    // earlier one first.
    EXPECT_EQ(Leftovers(), std::vector<std::string>{snap.id + ".pexostate"});
    EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok());
    auto v = state_->verify(ctx_, snap.id, snap.sha256, snap.schemaVersion);
    ASSERT_TRUE(v.ok()) << v.status().text();
    const StateManifest& m = v->manifest;
    EXPECT_EQ(m.snapshotId, snap.id);
    EXPECT_EQ(m.sourceBuildId, buildId);
    EXPECT_EQ(m.storageProvider, "");
    EXPECT_EQ(m.tables, SourceDigests());
    // Starting at -1 tells a missing table from one with no rows.
    int64_t lines = -1;
    for (const auto& t : m.tables) {
      if (t.table == "production_lines") lines = t.rows;
    }
    EXPECT_EQ(lines, 2);
    std::vector<std::string> names;
    for (const auto& [name, f] : m.files) names.push_back(name);
    // The list is exact: the database's own files and the top-level app.lock must not appear,
    // while the app.lock in a subdirectory must.
    EXPECT_EQ(names, (std::vector<std::string>{"database.gz", "private-environment.json",
                                               "state/data/recipes/line/r1.json", "state/data/sub/app.lock"}));
    EXPECT_EQ(ReadHostFile(winpath::Join(v->scratch, "state\\data\\recipes\\line\\r1.json")), R"({"speed":3})");
    EXPECT_EQ(ReadHostFile(winpath::Join(v->scratch, "private-environment.json")), "{}");
    EXPECT_FALSE(win::Lstat(winpath::Join(v->scratch, "state\\data\\app.lock")).ok());
    EXPECT_FALSE(win::Lstat(winpath::Join(v->scratch, ".verified.sqlite")).ok());
    EXPECT_TRUE(removeAll(v->scratch).ok());
    // A state kept in SQLite must not leave a provider record.
    EXPECT_FALSE(win::Lstat(winpath::Join(config::StateDataDir(config_), kDatabaseProviderRecord)).ok());
  }
};

TEST_F(SnapshotTest, OfflineAndOnlineBackupsVerifyAndHoldTheState) {
  auto offline = state_->Snapshot(ctx_, nullptr);
  ASSERT_TRUE(offline.ok()) << offline.status().text();
  ExpectHolds(*offline, "initial");
  ASSERT_TRUE(win::DeleteFile(BackupPath(offline->id)).ok());

  const format::Release current = ContractRelease("sqlite");
  auto online = state_->SnapshotLive(ctx_, &current);
  ASSERT_TRUE(online.ok()) << online.status().text();
  EXPECT_NE(online->id, offline->id);
  ExpectHolds(*online, "b1");
}

TEST_F(SnapshotTest, UnsafeRozorizFilesFailTheSnapshot) {
  struct Case {
    std::string name;
    std::function<void()> make;
    // The two modes list files by different code and so report different errors for the same file.
    std::string offline, online;
  };
  const std::vector<Case> cases = {
      {"inventory name at depth",
       [&] { WriteFile(Data("recipes\\rozoriz-inventory.json"), "{}"); }, std::string(kSnapshotName),
       std::string(kLiveExcessive)},
      {"space in a name", [&] { WriteFile(Data("my file"), "x"); }, std::string(kSnapshotName),
       std::string(kLiveExcessive)},
      {"dot name", [&] { WriteFile(Data(".hidden"), "x"); }, std::string(kSnapshotName), std::string(kLiveExcessive)},
      {"symbolic link",
       [&] { ASSERT_TRUE(win::CreateSymbolicLink(Data("link"), Data("recipes\\line\\r1.json"), 0).ok()); },
       std::string(kSnapshotSymlink), std::string(kLiveSymlink)},
  };
  for (const Case& c : cases) {
    c.make();
    // Both modes run against the same bad file, so neither may pass it over and still succeed.
    EXPECT_EQ(state_->Snapshot(ctx_, nullptr).status().text(), c.offline) << c.name;
    EXPECT_EQ(state_->SnapshotLive(ctx_, nullptr).status().text(), c.online) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
    EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok()) << c.name;
    // All four are removed whichever one this round made, so removeAll has to succeed for a path
    // that does not exist.
    ASSERT_TRUE(removeAll(Data("recipes\\rozoriz-inventory.json")).ok());
    ASSERT_TRUE(removeAll(Data("my file")).ok());
    ASSERT_TRUE(removeAll(Data(".hidden")).ok());
    ASSERT_TRUE(removeAll(Data("link")).ok());
  }
}

TEST_F(SnapshotTest, MemberCountIsBoundedAtTheLimitOfTheArchive) {
  // With the database, the environment and the fixture's two files, 4092
  // more make 4096 members: the most an archive holds.
  ASSERT_TRUE(config::mkdirAllExact(Data("many"), 0700).ok());
  auto add = [&](size_t i) {
    // Plain creations: the count matters here, not durability.
    ASSERT_TRUE(
        win::CreateFile(Data("many\\f" + std::to_string(i)), win::kGenericWrite, 0, nullptr, win::kCreateNew, 0).ok());
  };
  // 4092 files plus database.gz, private-environment.json and the fixture's two make exactly 4096.
  for (size_t i = 0; i < 4092; ++i) ASSERT_NO_FATAL_FAILURE(add(i));
  // Published only once verified with all of them.
  auto snap = state_->Snapshot(ctx_, nullptr);
  ASSERT_TRUE(snap.ok()) << snap.status().text();
  ASSERT_TRUE(win::DeleteFile(BackupPath(snap->id)).ok());

  // One more is refused before anything is archived.
  ASSERT_NO_FATAL_FAILURE(add(4092));
  // The 4097th member trips the source count offline; online the listing of live files already
  // refuses it.
  EXPECT_EQ(state_->Snapshot(ctx_, nullptr).status().text(), kSnapshotLimit);
  const format::Release current = ContractRelease("sqlite");
  EXPECT_EQ(state_->SnapshotLive(ctx_, &current).status().text(), kLiveExcessive);
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok());
}

TEST_F(SnapshotTest, AFullDiskFailsTheBackupAndLeavesNothingHalfWritten) {
  // Drive C becomes a volume with `room` bytes free beyond what it holds now.
  auto limit = [](uint64_t room) {
    constexpr uint64_t kLarge = uint64_t{1} << 40;
    ASSERT_TRUE(win::testing::SetCapacity('C', kLarge).ok());
    auto space = win::GetDiskFreeSpaceEx("C:\\");
    ASSERT_TRUE(space.ok());
    // kLarge minus the free space is what the drive holds now, so the capacity becomes that plus
    // `room`. With 300 KiB in use and a room of 8 KiB the drive is set to 308 KiB.
    ASSERT_TRUE(win::testing::SetCapacity('C', kLarge - space->free_bytes_available + room).ok());
  };
  const format::Release current = ContractRelease("sqlite");
  int failed = 0;
  // From no room at all to just enough for the whole backup.
  for (uint64_t room = 0; room <= 96 * 1024; room += 8192) {
    for (bool live : {false, true}) {
      ASSERT_NO_FATAL_FAILURE(limit(room));
      auto snap = live ? state_->SnapshotLive(ctx_, &current) : state_->Snapshot(ctx_, nullptr);
      // The limit is lifted before the checks, since verifying a backup writes scratch files of
      // its own.
      ASSERT_TRUE(win::testing::SetCapacity('C', std::nullopt).ok());
      if (snap.ok()) {
        ExpectHolds(*snap, live ? "b1" : "initial");
        ASSERT_TRUE(win::DeleteFile(BackupPath(snap->id)).ok());
        continue;
      }
      ++failed;
      // The disk-full error has to reach the caller as it is, and not be replaced by one from
      // cancelled work or cleanup.
      EXPECT_TRUE(IsWin32(snap.status(), win32::kDiskFull)) << room << " " << snap.status().text();
      EXPECT_TRUE(Leftovers().empty()) << room;
      EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok()) << room;
    }
  }
  // Guards the test itself: if every size were enough, nothing about a full disk would have been
  // tested.
  EXPECT_GT(failed, 0);
  // With room again the next backup works.
  auto after = state_->SnapshotLive(ctx_, &current);
  ASSERT_TRUE(after.ok()) << after.status().text();
  ExpectHolds(*after, "b1");
}

// Points of a snapshot, named by the platform call that ends each step.
using Calls = std::vector<win::testing::CallPoint>;
// The export is done once the workspace's environment file is created.
const Calls kExported = {{"CreateFile", "private-environment.json"}};
// By now the offline fingerprint has been compared with nothing yet, but all source digests are
// recorded.
const Calls kPending = {{"CreateFile", ".pending-"}};
// The archive holds the database and the files once the last copy of a
// recipe is closed (online the file is opened twice: queried, then read).
const Calls kArchivedOnline = {{"CreateFile", ".pending-"}, {"CloseHandle", "r1.json", 2}};
// Hashing also opens and closes r1.json, before the pending file exists. Starting from the pending
// file makes the close that ends the copy the one that counts.
const Calls kArchivedOffline = {{"CreateFile", ".pending-"}, {"CloseHandle", "r1.json"}};
// The pending file is closed after the final flush and before it is read back.
const Calls kSealed = {{"CloseHandle", ".pending-"}};

TEST_F(SnapshotTest, ChangesDuringABackupFailItAndPublishNothing) {
  struct Case {
    std::string name;
    bool live;
    Calls at;  // empty: before the archive is written
    std::function<void()> change;
    std::string error;
  };
  // Makes each change differ from the one before: a new file text, a new permission code that
  // cannot collide, another secret.
  int round = 0;
  auto rewrite = [&] { WriteFile(Data("recipes\\line\\r1.json"), "rewritten " + std::to_string(++round)); };
  auto insertRow = [&] {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO auth_permissions(code,name) VALUES ('p" + std::to_string(++round) +
                                   "','x')")
                    .ok());
    db->Close();
  };
  auto environment = [&] {
    // The value is one letter repeated 32 times, from 'a' to 't'. In the third case round becomes
    // 3, which gives 'd'.
    WriteFile(winpath::Join(config::StateDataDir(config_), "backend-environment.json"),
              R"({"PEXO_GO_AUTH_SECRET":")" + std::string(32, 'a' + static_cast<char>(++round % 20)) + "\"}");
  };
  const std::vector<Case> cases = {
      {"online file rewritten while copied", true, {}, rewrite, std::string(kSnapshotChanged)},
      {"online file rewritten after copying", true, kArchivedOnline, rewrite, std::string(kLiveFilesChanged)},
      {"online environment changed", true, kArchivedOnline, environment, std::string(kLiveEnvironmentChanged)},
      {"offline database changed", false, kArchivedOffline, insertRow, std::string(kDatabaseChanged)},
      {"offline database changed after the export", false, kExported, insertRow, std::string(kDatabaseChanged)},
      {"offline database changed before the archive", false, kPending, insertRow, std::string(kDatabaseChanged)},
  };
  for (const Case& c : cases) {
    state_->beforeArchive = nullptr;
    std::optional<win::testing::AtCalls> at;
    // Without call points the change runs in the beforeArchive hook, after the digests were
    // recorded and before the copy.
    if (c.at.empty()) {
      state_->beforeArchive = [&](const Context&) { c.change(); };
    } else {
      // The change is bound to this round's `at`, which goes out of scope before the next case
      // starts.
      at.emplace(c.at, c.change);
    }
    auto snap = c.live ? state_->SnapshotLive(ctx_, nullptr) : state_->Snapshot(ctx_, nullptr);
    // The exact error matters: each case must be caught by the comparison meant for it. A row
    // inserted after the export, for example, leaves the read-back intact and shows only in the
    // second fingerprint.
    EXPECT_EQ(snap.status().text(), c.error) << c.name;
    EXPECT_TRUE(Leftovers().empty()) << c.name;
    EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok()) << c.name;
  }
  state_->beforeArchive = nullptr;
  // The changes stay in place, so this backup takes the altered files and environment as its new
  // starting point.
  auto after = state_->SnapshotLive(ctx_, nullptr);
  EXPECT_TRUE(after.ok()) << after.status().text();
}

TEST_F(SnapshotTest, ACancelledBackupStopsEveryStepAndPublishesNothing) {
  // Cancelled while the database is read twice at once (export and first
  // fingerprint) and while the file is read back beside the last
  // fingerprint: the work of both is stopped and joined.
  for (const auto& [step, calls] : {std::pair{"exported", kExported}, std::pair{"sealed", kSealed}}) {
    // A context of its own for each round, so that ctx_ stays usable for the backup after the
    // loop.
    const Context ctx = Context::WithCancel(ctx_);
    win::testing::AtCalls cancel(calls, [&] { ctx.Cancel(); });
    auto snap = state_->Snapshot(ctx, nullptr);
    ASSERT_FALSE(snap.ok()) << step;
    // Searched for within the text, since the error may carry more than the bare cancellation.
    EXPECT_NE(snap.status().text().find(Canceled().text()), std::string::npos) << step << ": " << snap.status().text();
    EXPECT_TRUE(Leftovers().empty()) << step;
    EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok()) << step;
  }
  auto after = state_->Snapshot(ctx_, nullptr);
  EXPECT_TRUE(after.ok()) << after.status().text();
}

TEST_F(SnapshotTest, MySQLBackedStateIsBackedUpAndRecorded) {
  auto server = database::testing::MySQLServer::FromEnv();
  // Without a server the test is skipped on a developer's machine but fails in CI, where a skip
  // would hide the missing coverage.
  if (!server) {
    if (database::testing::InCI()) FAIL() << "MariaDB test server variables missing in CI";
    GTEST_SKIP() << "no MariaDB test server (run scripts/mariadb.sh start and source its env.sh)";
  }
  database::testing::ScratchSchema schema(*server);
  auto db = database::testing::OpenScratch(ctx_, schema);
  ASSERT_TRUE(db.ok()) << db.status().text();
  ASSERT_TRUE(database::testing::Seed(ctx_, *db).ok());
  // Taken straight from the server before any backup, so the manifest's digests are compared with
  // a source that the backup code did not produce.
  auto digests = database::Fingerprint(ctx_, *db);
  db->Close();
  ASSERT_TRUE(digests.ok()) << digests.status().text();

  SQLiteStateOptions o = testing::Options();
  // This environment points the state at the scratch schema, while the data directory is still the
  // fixture's; both must end up in one backup.
  o.PrivateEnvironment = {{"PEXO_GO_DATABASE_URL", schema.BackendURL()},
                          {"PEXO_GO_AUTH_SECRET", database::testing::TestSecret()}};
  auto mysql = NewSQLiteState(o, config_);
  ASSERT_TRUE(mysql.ok()) << mysql.status().text();
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "online" : "offline");
    auto snap = live ? (*mysql)->SnapshotLive(ctx_, nullptr) : (*mysql)->Snapshot(ctx_, nullptr);
    ASSERT_TRUE(snap.ok()) << snap.status().text();
    auto v = (*mysql)->verify(ctx_, snap->id, snap->sha256, 1);
    ASSERT_TRUE(v.ok()) << v.status().text();
    EXPECT_EQ(v->manifest.storageProvider, "mysql");
    EXPECT_EQ(v->manifest.tables, *digests);
    EXPECT_EQ(v->manifest.files.count("state/data/recipes/line/r1.json"), 1u);
    EXPECT_TRUE(removeAll(v->scratch).ok());
    // The record on disk must be readable within its size limit and name the same project.
    DatabaseProviderRecord record;
    ASSERT_TRUE(
        config::readBoundedJSON(winpath::Join(config::StateDataDir(config_), kDatabaseProviderRecord), 65536, record)
            .ok());
    EXPECT_EQ(record.provider, "mysql");
    EXPECT_EQ(record.projectId, config_.projectId);
  }
}

// The crash test: a child process writes a backup and is killed right after
// the platform call that ends each of its steps.
TEST_F(SnapshotTest, AProcessKilledAtEveryStepLeavesOnlyWhatTheRecordNames) {
  // In the order in which a backup reaches them. The index matters: the count of published backups
  // below relies on "published" being step 8.
  const std::vector<Calls> steps = {
      {{"MoveFileEx", std::string(kWorkspaceRecord)}},     // recorded
      {{"Chmod", ".snapshot-"}},                           // workspace created
      {{"CloseHandle", "database.gz"}},                    // exported
      {{"CloseHandle", "private-environment.json"}},       // environment
      kPending,                                            // pending
      {{"WriteFile", ".pending-"}},                        // archive written
      kSealed,                                             // sealed
      {{"RemoveDirectory", std::string(kScratchPrefix), 1, true}},  // verified
      {{"MoveFileEx", std::string(kBackupSuffix)}},        // published
      {{"RemoveDirectory", ".snapshot-", 1, true}},        // workspace removed
      {{"DeleteFile", ".pending-"}},                       // pending removed
  };
  const int kSteps = static_cast<int>(steps.size());
  int published = 0;
  // The round with kill_at equal to kSteps sets no kill point and must finish normally, which
  // shows that the child can complete a backup at all.
  for (int kill_at = 0; kill_at <= kSteps; ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (kill_at < kSteps) win::testing::KillAfter(steps[kill_at]);
      auto snap = state_->Snapshot(ctx_, nullptr);
      // _exit ends the child without running the parent's test framework or destructors a second
      // time; 2 marks a backup that returned an error.
      _exit(snap.ok() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (kill_at == kSteps) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      // Requiring SIGKILL proves that the step was reached; a child that missed its call point
      // would exit normally and fail here.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // Killed at steps 8, 9 or 10, or not at all, the child has already published its backup, and
    // the recovery must keep it.
    if (kill_at >= 8) ++published;
    // Whatever is left besides published backups is named by the record.
    auto record = loadSnapshotWorkspace(config_);
    ASSERT_TRUE(record.ok()) << record.status().text();
    for (const std::string& name : Leftovers()) {
      // A published name is a 36-character id followed directly by the suffix. Everything else
      // must belong to the id in the workspace record.
      if (name.size() == 36 + kBackupSuffix.size() && name.find(kBackupSuffix) == 36) continue;
      ASSERT_TRUE(record->has_value()) << name;
      EXPECT_TRUE(name == ".snapshot-" + (*record)->id || name == ".pending-" + (*record)->id) << name;
    }
    // The next run clears it and writes its own backup.
    auto next = state_->Snapshot(ctx_, nullptr);
    ASSERT_TRUE(next.ok()) << next.status().text();
    ++published;
    std::vector<std::string> left = Leftovers();
    // Earlier backups are never deleted here. The 12 rounds add one each from the parent, and four
    // children add theirs, so the last round ends with 16.
    EXPECT_EQ(left.size(), static_cast<size_t>(published));
    // Workspace and pending names begin with a dot, so none of them may survive the next run.
    for (const std::string& name : left) EXPECT_NE(name[0], '.') << name;
  }
  // Every published backup, the killed runs' ones included, verifies.
  for (const std::string& name : Leftovers()) {
    std::string id = name.substr(0, 36);
    // A killed child could not hand back its snapshot record, so the digest is computed from the
    // file. Verification then shows that the content is complete, not merely that the name exists.
    auto v = state_->verify(ctx_, id, Sha256Hex(ReadHostFile(BackupPath(id))), 1);
    ASSERT_TRUE(v.ok()) << name << ": " << v.status().text();
    ASSERT_TRUE(removeAll(v->scratch).ok());
  }
}

}  // namespace
}  // namespace pexo::manager::state
