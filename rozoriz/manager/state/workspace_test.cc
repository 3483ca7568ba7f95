/*
 * Tests the workspace record through normal runs, unacceptable records and sudden death, and the
 * live inventory through its skip rules, limits and refusals. The crash test forks a child that is
 * killed after a chosen platform call, then lets the parent recover and checks what remains. The
 * inventory tests build on the same fixture and write into the data directory of a temporary host.
 * Limits are tried on both sides: the largest accepted value, then one more.
 */
#include "rozoriz/manager/state/workspace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/testing/calls.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state {
namespace {

using testing::DataDir;
using testing::Options;
using testing::PreparedConfig;
using testing::WriteFile;

class WorkspaceTest : public ::testing::Test {
 protected:
  // Names left in the cache and backups directories.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    // Covers the two directories a run writes scratch data to. The record lies in the data
    // directory, so tests look for it separately.
    for (const std::string& dir : {config::StateCacheDir(config_), config::StateBackupsDir(config_)}) {
      auto entries = win::ReadDirectory(dir);
      EXPECT_TRUE(entries.ok()) << dir;
      if (entries.ok()) {
        for (const win::DirEntry& e : *entries) out.push_back(e.name);
      }
    }
    return out;
  }

  // Declared first, so the host exists before PreparedConfig() runs and is destroyed after the
  // configuration.
  win::testing::TempHost host_;
  config::Config config_ = PreparedConfig();
  const Context ctx_ = Context::Background();
};

TEST_F(WorkspaceTest, BeginClearsTheLeftoverOfAnEarlierRun) {
  EXPECT_TRUE(clearSnapshotWorkspace(config_).ok());  // nothing to clear
  auto first = beginSnapshotWorkspace(config_, true);
  ASSERT_TRUE(first.ok()) << first.status().text();
  // A file inside makes the directory non-empty, so clearing has to remove a tree.
  WriteFile(winpath::Join(first->first, "database.gz"), "x");
  WriteFile(PendingBackupPath(config_, first->second), "pending");
  auto record = loadSnapshotWorkspace(config_);
  ASSERT_TRUE(record.ok() && record->has_value());
  EXPECT_TRUE((*record)->live);

  auto second = beginSnapshotWorkspace(config_, false);
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_NE(second->second, first->second);
  // Only the second directory is left: the first one and its pending file went when the second run
  // began.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{".snapshot-" + second->second});
  auto rewritten = loadSnapshotWorkspace(config_);
  ASSERT_TRUE(rewritten.ok() && rewritten->has_value());
  // A false value is omitted from the JSON, so this also shows that a missing field reads back as
  // false.
  EXPECT_FALSE((*rewritten)->live);

  // A record whose directory and pending file are gone is removed quietly.
  ASSERT_TRUE(win::RemoveDirectory(second->first).ok());
  EXPECT_TRUE(clearSnapshotWorkspace(config_).ok());
  EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok());
}

TEST_F(WorkspaceTest, AnInvalidRecordBlocksEveryRun) {
  // Ends inside the id's string; each use adds the id, the closing quote and the brace.
  const std::string valid = R"({"formatVersion":1,"projectId":"plant-1","profileId":"line.a","id":")";
  // In order: broken JSON, another format version, an id that is no UUID, an unknown field, and a
  // record of another project.
  const std::vector<std::string> invalid = {
      "{",
      R"({"formatVersion":2,"projectId":"plant-1","profileId":"line.a","id":"0f0e0d0c-0b0a-4908-8706-050403020100"})",
      valid + "not-a-uuid\"}",
      valid + "0f0e0d0c-0b0a-4908-8706-050403020100\",\"x\":1}",
      R"({"formatVersion":1,"projectId":"other","profileId":"line.a","id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"};
  for (const std::string& text : invalid) {
    WriteFile(WorkspaceRecordPath(config_), text);
    EXPECT_EQ(beginSnapshotWorkspace(config_, false).status().text(), kWorkspaceInvalid) << text;
    // The same refusal a second time shows that the failed begin left the record where it was.
    EXPECT_EQ(clearSnapshotWorkspace(config_).text(), kWorkspaceInvalid) << text;
  }
  // Braces and capitals are an accepted spelling of a UUID. Nothing exists under that name, so
  // clearing only has the record to delete.
  WriteFile(WorkspaceRecordPath(config_), valid + "{0F0E0D0C-0B0A-4908-8706-050403020100}\"}");
  EXPECT_TRUE(clearSnapshotWorkspace(config_).ok());
}

// The cycle a snapshot run goes through, killed right after the platform
// call that ends each step.
const std::vector<std::vector<win::testing::CallPoint>> kCycleSteps = {
    {{"MoveFileEx", std::string(kWorkspaceRecord)}},  // recorded
    {{"Chmod", ".snapshot-"}},                        // created
    {{"MoveFileEx", ".pending-"}},                     // pending written
    {{"MoveFileEx", ".pexostate"}},                    // published
    {{"RemoveDirectory", ".snapshot-", 1, true}},     // directory removed
    {{"DeleteFile", ".pending-"}},                     // pending removed
};

// Runs in the forked child and never returns. It leaves by _exit, so the child runs neither the
// fixture's destructors nor the remaining tests. Code 2 means that a step failed by itself, which
// the parent tells apart from being killed.
void RunCycle(const config::Config& config, size_t kill_at) {
  // With kill_at equal to the number of steps no kill is set up and the cycle runs to its end.
  if (kill_at < kCycleSteps.size()) win::testing::KillAfter(kCycleSteps[kill_at]);
  auto ws = beginSnapshotWorkspace(config, false);
  if (!ws.ok()) _exit(2);
  if (!config::atomicWriteDurable(winpath::Join(ws->first, "manifest.json"), "{}", 0600).ok()) _exit(2);
  if (!config::atomicWriteDurable(PendingBackupPath(config, ws->second), "sealed", 0600).ok()) _exit(2);
  const std::string published = winpath::Join(config::StateBackupsDir(config), ws->second + ".pexostate");
  // Publishing moves the pending file to its final name. The clearing that follows therefore finds
  // none, but still makes the DeleteFile call on which the last kill point fires.
  if (!config::publishDirectory(PendingBackupPath(config, ws->second), published).ok()) _exit(2);
  if (!clearSnapshotWorkspace(config).ok()) _exit(2);
  _exit(0);
}

TEST_F(WorkspaceTest, AProcessKilledAtEveryStepLeavesOnlyWhatRecoveryClears) {
  auto state = NewSQLiteState(Options(), config_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  // The bound is inclusive: 0 to 5 are the kills, 6 is the run that completes.
  for (size_t kill_at = 0; kill_at <= kCycleSteps.size(); ++kill_at) {
    SCOPED_TRACE("killed at step " + std::to_string(kill_at));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RunCycle(config_, kill_at);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (kill_at == kCycleSteps.size()) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      // Death by SIGKILL proves that the kill point was reached; a child that failed earlier would
      // have exited with 2.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    // Recovery runs in the parent, where no kill point was set, on a state that was opened before
    // the fork.
    Status recovered = (*state)->RecoverBackupWorkspace();
    ASSERT_TRUE(recovered.ok()) << recovered.text();
    // Only published backups survive; no scratch tree, pending file or record.
    for (const std::string& name : Leftovers()) {
      EXPECT_NE(name.find(".pexostate"), std::string::npos) << name;
      // Scratch directories and pending files start with a dot, published backups with their id.
      EXPECT_EQ(name[0] == '.', false) << name;
    }
    EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok());
  }
  // Runs that got past publishing (steps 3..6) each left one backup.
  EXPECT_EQ(Leftovers().size(), 4u);
}

class LiveInventoryTest : public WorkspaceTest {
 protected:
  Result<std::map<std::string, StateFile>> Inventory(std::string_view liveSQLite = "archive.sqlite") {
    Result<win::File> root = openLiveRoot(DataDir(config_));
    if (!root.ok()) return root.status();
    return liveStateFiles(ctx_, *root, liveSQLite);
  }
  std::string Data(std::string_view rel) const { return winpath::Join(DataDir(config_), rel); }
};

TEST_F(LiveInventoryTest, ListsPrivateFilesAndSkipsLiveOnes) {
  // The last three names can't match the live database's path, so they are skipped as volatile
  // names.
  for (const char* v : {"archive.sqlite", "archive.sqlite-wal", "rozoriz-owner.lock", "app.lock",
                        "stop-request.json"}) {
    WriteFile(Data(v), "live");
  }
  ASSERT_TRUE(config::mkdirAllExact(Data("recipes\\line"), 0700).ok());
  WriteFile(Data("recipes\\line\\r1.json"), "abc");
  // Same name as the live database but one level down, so it has to be listed.
  WriteFile(Data("recipes\\archive.sqlite"), "kept: only the top is live");
  auto inv = Inventory();
  ASSERT_TRUE(inv.ok()) << inv.status().text();
  std::vector<std::string> names;
  for (const auto& [name, f] : *inv) names.push_back(name);
  // The map orders by full name, so "archive.sqlite" comes before "line/r1.json". Directories have
  // no entry of their own.
  EXPECT_EQ(names, (std::vector<std::string>{"state/data/recipes/archive.sqlite", "state/data/recipes/line/r1.json"}));
  // The well-known SHA-256 of "abc", a value that doesn't come from the code under test.
  EXPECT_EQ(inv->at("state/data/recipes/line/r1.json"),
            (StateFile{3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));

  // The database the backend environment names is live, under any name.
  ASSERT_TRUE(config::mkdirAllExact(Data("db"), 0700).ok());
  WriteFile(Data("db\\plant.sqlite"), "live");
  WriteFile(Data("db\\plant.sqlite-shm"), "live");
  inv = Inventory("db/plant.sqlite");
  ASSERT_TRUE(inv.ok()) << inv.status().text();
  EXPECT_EQ(inv->count("state/data/db/plant.sqlite"), 0u);
  EXPECT_EQ(inv->count("state/data/db/plant.sqlite-shm"), 0u);
  // The live path now names another file, yet the top archive.sqlite stays out: its name is
  // volatile whatever the backend uses.
  EXPECT_EQ(inv->count("state/data/archive.sqlite"), 0u);
}

TEST_F(LiveInventoryTest, BoundsOnFileCountAndDepth) {
  ASSERT_TRUE(config::mkdirAllExact(Data("many"), 0700).ok());
  for (size_t i = 0; i < kMaxLiveFiles; ++i) {
    // Plain creations: the count matters here, not durability.
    ASSERT_TRUE(win::CreateFile(Data("many\\f" + std::to_string(i)), win::kGenericWrite, 0, nullptr,
                                win::kCreateNew, 0)
                    .ok());
  }
  auto inv = Inventory();
  ASSERT_TRUE(inv.ok()) << inv.status().text();
  EXPECT_EQ(inv->size(), kMaxLiveFiles);
  // Sorts after "many", so it is reached with the 4094 files already counted. It is empty, so the
  // count refuses it and not the byte total.
  WriteFile(Data("one-more"), "");
  EXPECT_EQ(Inventory().status().text(), kLiveExcessive);
  ASSERT_TRUE(removeAll(Data("many")).ok());
  ASSERT_TRUE(win::DeleteFile(Data("one-more")).ok());

  // 32 separators below the data directory pass, 33 do not.
  std::string deep;
  // Joins 32 names with 31 separators; the file added below brings its path to 32.
  for (int i = 0; i < 32; ++i) deep += (i ? "\\" : "") + std::string("d");
  ASSERT_TRUE(config::mkdirAllExact(Data(deep), 0700).ok());
  WriteFile(Data(deep + "\\f"), "x");
  auto ok = Inventory();
  ASSERT_TRUE(ok.ok()) << ok.status().text();
  // The 32 directories on the way don't count, only the file does.
  EXPECT_EQ(ok->size(), 1u);
  ASSERT_TRUE(config::mkdirAllExact(Data(deep + "\\d"), 0700).ok());
  // Now 33 separators. The file one level up is still there and acceptable, so the refusal comes
  // from this one.
  WriteFile(Data(deep + "\\d\\f"), "x");
  EXPECT_EQ(Inventory().status().text(), kLiveExcessive);
}

TEST_F(LiveInventoryTest, RefusesLinksBadNamesAndAFileTurnedIntoADirectory) {
  WriteFile(Data("a.json"), "{}");
  // The target is an ordinary file of the same directory; being a link is enough to be refused.
  ASSERT_TRUE(win::CreateSymbolicLink(Data("link"), Data("a.json"), 0).ok());
  EXPECT_EQ(Inventory().status().text(), kLiveSymlink);
  ASSERT_TRUE(win::DeleteFile(Data("link")).ok());

  // The space makes the name invalid. The text is the same as for too many files, as one condition
  // covers both.
  WriteFile(Data("bad name.json"), "{}");
  EXPECT_EQ(Inventory().status().text(), kLiveExcessive);
  ASSERT_TRUE(win::DeleteFile(Data("bad name.json")).ok());

  // Between the status query and the open, the file becomes a directory.
  auto root = openLiveRoot(DataDir(config_));
  ASSERT_TRUE(root.ok());
  const std::string path = Data("a.json");
  {
    // Once the queried handle is closed, before the open that reads.
    win::testing::AtCalls swap({{"CloseHandle", "a.json"}}, [&] {
      ASSERT_TRUE(win::DeleteFile(path).ok());
      ASSERT_TRUE(win::CreateDirectory(path, nullptr).ok());
    });
    // The probe still saw a file, so it is the check on the second handle that notices the
    // directory.
    EXPECT_EQ(liveFileHash(ctx_, *root, "a.json").status().text(), kLiveChangedType);
  }
  // The path is a directory from the start now, so the probe refuses it and the text differs from
  // the one above.
  EXPECT_EQ(liveFileHash(ctx_, *root, "a.json").status().text(), kLiveNotRegular);
  // The root handle gives no way up; the failed open is reported like any other entry that isn't a
  // regular file.
  EXPECT_EQ(liveFileHash(ctx_, *root, "../outside").status().text(), kLiveNotRegular);
}

}  // namespace
}  // namespace pexo::manager::state
