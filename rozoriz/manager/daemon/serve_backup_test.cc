// The automatic daily backup of the real `serve` executable on an emulated
// host, over the real stand-in backend: an attempt killed while it writes
// its pending file is settled by the next `serve`, whose own attempt then
// completes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/workspace.h"
#include "rozoriz/manager/testing/daemon.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manager::format::Release;
using testing::HostRun;
using testing::kPassphrase;
using testing::Slurp;
using testing::States;
using testing::Text;
using testing::WaitFor;

class ServeBackupTest : public testing::ServeFixture {
 protected:
  // Names in the backups directory, read beside the seam.
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host_.HostPath(manager::config::StateBackupsDir(config_)), ec)) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string ScheduleFile() {
    return Slurp(host_.HostPath(winpath::Join(manager::config::StateDataDir(config_), kAutomaticBackupFile)));
  }
  control::AutomaticBackupStatus Backup() {
    control::ControlResponse r = Send("status");
    EXPECT_TRUE(r.automaticBackup.has_value()) << Text(r);
    return r.automaticBackup.value_or(control::AutomaticBackupStatus{});
  }
};

TEST_F(ServeBackupTest, ABackupKilledWhileWritingIsSettledAsInterruptedAndTheNextOneCompletes) {
  const Release r = Stage("build-1");
  ASSERT_NO_FATAL_FAILURE(MakeActive(r));
  ASSERT_NO_FATAL_FAILURE(WriteSettings());
  // A private file large enough that archiving it takes a moment to catch.
  std::string large(64 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : large) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  ASSERT_TRUE(manager::config::atomicWriteDurable(DataFile("recipes.bin"), large, 0600).ok());
  large.clear();

  // The first attempt starts after the warm-up; it is frozen the moment its
  // pending file appears, then killed.
  HostRun& first = Serve("active");
  const int64_t backend = States(first.Out())[1].processId;
  ASSERT_GT(backend, 0);
  backends_.push_back(backend);
  const std::string pendingDir = host_.HostPath(manager::config::StateBackupsDir(config_));
  std::string pending;
  const auto end = std::chrono::steady_clock::now() + 240s;
  while (pending.empty() && std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pendingDir, ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with(manager::state::kPendingPrefix)) pending = name;
    }
    if (pending.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
  ASSERT_FALSE(pending.empty()) << "no backup began: " << ScheduleFile();
  ASSERT_EQ(kill(first.pid, SIGKILL), 0);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);

  // It was killed mid-backup: running, with its workspace and a pending file
  // that the workspace record names, and nothing published.
  EXPECT_NE(ScheduleFile().find("\"state\": \"running\""), std::string::npos) << ScheduleFile();
  Result<std::optional<manager::state::SnapshotWorkspace>> record = manager::state::loadSnapshotWorkspace(config_);
  ASSERT_TRUE(record.ok()) << record.status().text();
  ASSERT_TRUE(record->has_value());
  const std::string id = (**record).id;
  EXPECT_EQ(pending, std::string(manager::state::kPendingPrefix) + id);
  EXPECT_EQ(Backups(), std::vector<std::string>{pending});
  EXPECT_TRUE(win::Lstat(manager::state::WorkspaceDirectory(config_, id)).ok());

  // The next serve settles the attempt before it serves: interrupted, and
  // what the killed attempt left is gone.
  HostRun& second = Serve("active");
  EXPECT_EQ(States(second.Out())[1].processId, backend);
  const control::AutomaticBackupStatus interrupted = Backup();
  EXPECT_EQ(interrupted.state, "interrupted");
  EXPECT_EQ(interrupted.failureCode, kBackupInterrupted);
  EXPECT_FALSE(interrupted.snapshot.has_value());
  EXPECT_TRUE(Backups().empty());
  EXPECT_FALSE(win::Lstat(manager::state::WorkspaceRecordPath(config_)).ok());
  EXPECT_FALSE(win::Lstat(manager::state::WorkspaceDirectory(config_, id)).ok());

  // Its own attempt, due at once, completes after the warm-up.
  ASSERT_TRUE(WaitFor([&] { return Backup().state == "completed"; }, 300s)) << ScheduleFile();
  const control::AutomaticBackupStatus done = Backup();
  ASSERT_TRUE(done.snapshot.has_value());
  EXPECT_EQ(done.failureCode, "");
  EXPECT_EQ(done.retentionFailureCode, "");
  EXPECT_NE(done.attemptId, interrupted.attemptId);
  const std::string published = done.snapshot->id + std::string(manager::state::kBackupSuffix);
  EXPECT_EQ(Backups(), std::vector<std::string>{published});
  EXPECT_FALSE(win::Lstat(manager::state::WorkspaceRecordPath(config_)).ok());

  // The published backup holds the large file.
  manager::state::SQLiteStateOptions options;
  options.Passphrase = kPassphrase;
  Result<std::shared_ptr<manager::state::SQLiteState>> state = manager::state::NewSQLiteState(options, config_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  Result<manager::state::VerifiedBackup> verified =
      (*state)->verify(Context::Background(), done.snapshot->id, done.snapshot->sha256, 1);
  ASSERT_TRUE(verified.ok()) << verified.status().text();
  EXPECT_EQ(verified->manifest.files.count("state/data/recipes.bin"), 1u);
  EXPECT_TRUE(manager::config::removeAll(verified->scratch).ok());

  control::ControlResponse stopped = Send("stop");
  EXPECT_FALSE(stopped.error) << Text(stopped);
  Terminate(second);
  ExpectNoSecretLeft();
}

}  // namespace
}  // namespace pexo::daemon
