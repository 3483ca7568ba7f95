#include "rozoriz/manager/state/owner_lock.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "core/base/uuid.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state {
namespace {

using testing::DataDir;
using testing::Options;
using testing::PreparedConfig;

class OwnerLockTest : public ::testing::Test {
 protected:
  Result<std::unique_ptr<WindowsStateOwnerLock>> Take(bool dataOptional = false) {
    return openWindowsStateOwnerLock(Options(), dataOptional, config_);
  }
  std::string Moved() const { return winpath::Join(config_.rozorizDataRoot, "moved-data"); }

  // Must stay declared before config_: members are built in this order, so the host exists when
  // PreparedConfig runs and outlives the configuration.
  win::testing::TempHost host_;
  config::Config config_ = PreparedConfig();
};

TEST_F(OwnerLockTest, RunningBackendExcludesTheLockUntilItStopsOrIsKilled) {
  const format::Release release = manager::testing::InstallStandInRelease(config_, "b1-0000000000000001", "b1");
  auto state = NewSQLiteState(Options(), config_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  {
    manager::testing::StandIn backend(config_, release);
    ASSERT_TRUE(backend.started()) << backend.Output();
    Result<std::unique_ptr<WindowsStateOwnerLock>> refused = Take();
    ASSERT_FALSE(refused.ok());
    // The guard is taken before the owner file, so a running backend is already noticed at the
    // guard, and the message has to name that step.
    EXPECT_NE(refused.status().text().find("acquire stable Windows state guard"), std::string::npos)
        << refused.status().text();
    EXPECT_EQ((*state)->ownerLock().status().text(), kOwnerLockRefused);

    // A clean stop releases the data.
    manager::process::BackendChannel channel(true, config_.projectId);
    Status stopped = channel.drainAndShutdown(Context::Background(), backend.record(), *NewUuidString());
    ASSERT_TRUE(stopped.ok()) << stopped.text();
    // An accepted shutdown does not yet mean that the process is gone. Its handles are certain to
    // be closed only after it exits, so the lock is tried after this wait.
    ASSERT_TRUE(backend.WaitExit(20000).ok());
    // Held only to the end of this block, so the second backend can start and take the lock files
    // itself.
    auto taken = (*state)->ownerLock();
    EXPECT_TRUE(taken.ok()) << taken.status().text();
  }
  {
    // This backend gets no shutdown request. Leaving the block ends it while it holds its locks,
    // and the later Take shows that the lock files it leaves behind do not block anyone.
    manager::testing::StandIn backend(config_, release);
    ASSERT_TRUE(backend.started()) << backend.Output();
    EXPECT_FALSE(Take().ok());
  }  // killed here, holding everything
  auto retaken = Take();
  ASSERT_TRUE(retaken.ok()) << retaken.status().text();
  // While held, a new backend cannot take its owner file.
  EXPECT_TRUE(IsWin32(lockfile::CreateLockFile(winpath::Join(DataDir(config_), kOwnerFile)).status(),
                      win32::kSharingViolation));
}

TEST_F(OwnerLockTest, PinnedDataCannotMoveUntilTheSwapIsPrepared) {
  const std::string data = DataDir(config_);
  testing::WriteFile(winpath::Join(data, "keep.json"), "{}");
  auto lock = Take();
  ASSERT_TRUE(lock.ok()) << lock.status().text();
  EXPECT_TRUE(IsWin32(win::MoveFileEx(data, Moved(), 0), win32::kSharingViolation));
  EXPECT_TRUE(IsWin32(win::MoveFileEx(data, winpath::Join(config::StateDataDir(config_), "elsewhere"), 0),
                      win32::kSharingViolation));
  // The directory holds keep.json and so could not be removed anyway. The sharing violation is
  // expected first, because the pin already refuses the open for deletion.
  EXPECT_TRUE(IsWin32(win::RemoveDirectory(data), win32::kSharingViolation));
  EXPECT_TRUE(win::Lstat(data).ok());

  // Closes the owner file and the pin, after which the same move that failed above goes through.
  ASSERT_TRUE(prepareStateSwap(lock->get()).ok());
  ASSERT_TRUE(config::publishDirectory(data, Moved()).ok());
  // The guard still keeps a Rozoriz out while the data is away.
  EXPECT_FALSE(lockfile::LockRozorizStateRoot(config_.rozorizDataRoot, false).ok());
  ASSERT_TRUE(config::publishDirectory(Moved(), data).ok());
  EXPECT_TRUE((*lock)->Close().ok());
  EXPECT_TRUE((*lock)->Close().ok());  // once only
  // The closed lock no longer holds its guard, so a swap is refused with the same text as for a
  // null pointer.
  EXPECT_EQ(prepareStateSwap(lock->get()).text(), kSwapGuardRequired);

  auto owner = lockfile::CreateLockFile(winpath::Join(data, kOwnerFile));
  EXPECT_TRUE(owner.ok()) << owner.status().text();
}

TEST_F(OwnerLockTest, RefusesWhatIsNotAPlainLockTree) {
  EXPECT_EQ(prepareStateSwap(nullptr).text(), kSwapGuardRequired);
  // Any other held lock is refused by its type.
  struct Plain final : services::Held {};
  // Checked at compile time: the parameter type is the concrete lock, so another class derived
  // from Held does not convert to it.
  static_assert(!std::is_invocable_v<decltype(prepareStateSwap), Plain*>);

  const std::string guard = winpath::Join(config_.rozorizDataRoot, kGuardFile);
  // A single byte is enough to fail the size check. The guard is deleted afterwards, since every
  // later Take would stop at it.
  testing::WriteFile(guard, "x");
  auto refused = Take();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().text().find(kGuardNotEmpty), std::string::npos) << refused.status().text();
  ASSERT_TRUE(win::DeleteFile(guard).ok());

  // A second hard link of the owner file.
  const std::string owner = winpath::Join(DataDir(config_), kOwnerFile);
  testing::WriteFile(owner, "");
  ASSERT_TRUE(win::CreateHardLink(winpath::Join(DataDir(config_), "owner-copy"), owner).ok());
  // The guard is empty again, so this attempt gets past it and is refused at the owner file, as
  // the expected text shows.
  refused = Take();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().text().find("acquire Windows data owner"), std::string::npos) << refused.status().text();
  // The refusal released the guard it had taken.
  {
    auto guard = lockfile::LockRozorizStateRoot(config_.rozorizDataRoot, false);
    EXPECT_TRUE(guard.ok()) << guard.status().text();
  }
  ASSERT_TRUE(win::DeleteFile(winpath::Join(DataDir(config_), "owner-copy")).ok());

  // "data" as a junction to another directory.
  ASSERT_TRUE(win::MoveFileEx(DataDir(config_), Moved(), 0).ok());
  // The junction leads to a directory that would pass, so the refusal comes from not following it.
  // Removing it below deletes the junction and leaves its target in place.
  ASSERT_TRUE(win::CreateJunction(DataDir(config_), Moved()).ok());
  EXPECT_FALSE(Take().ok());
  ASSERT_TRUE(win::RemoveDirectory(DataDir(config_)).ok());

  // Without "data": only a lock that allows it to be missing.
  EXPECT_FALSE(Take().ok());
  auto guardOnly = Take(true);
  ASSERT_TRUE(guardOnly.ok()) << guardOnly.status().text();
  EXPECT_FALSE((*guardOnly)->holdsData());
  EXPECT_TRUE((*guardOnly)->holdsGuard());
}

TEST(StatePaths, LocalWindowsStatePath) {
  struct Case {
    std::string path;
    bool local;
  };
  // The refused paths cover the different rules: too short, no drive, not in clean form, a UNC
  // share, a forward slash after the colon, and the "\\?\" prefix, which is caught by its two
  // leading backslashes.
  const std::vector<Case> cases = {
      {"C:\\ProgramData\\Pexo", true}, {"d:\\x", true},        {"C:\\", false},
      {"C:", false},                   {"ProgramData\\x", false}, {"C:\\a\\..\\b", false},
      {"C:\\a\\", false},              {"\\\\srv\\share\\x", false}, {"C:/a", false},
      {"\\\\?\\C:\\a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(localWindowsStatePath(c.path), c.local) << c.path;
}

TEST_F(OwnerLockTest, ProductionIdentityRefusesUnixIds) {
  config_.mode = "production";
  SQLiteStateOptions o = Options();
  o.GID = 5;
  EXPECT_EQ(windowsStateIdentity(o, config_).status().text(), kIdentityRequired);
  o.GID = 0;
  config::Config relative = config_;
  // Despite the variable's name this is an absolute path. It is refused as a drive root, having
  // only three characters.
  relative.rozorizDataRoot = "C:\\";
  EXPECT_EQ(windowsStateIdentity(o, relative).status().text(), kIdentityRequired);
  // No backend service is enrolled on this host.
  EXPECT_FALSE(windowsStateIdentity(o, config_).ok());
  EXPECT_FALSE(requireWindowsStateStopped(config_).ok());

  // Once enrolled and stopped, its virtual account owns the state.
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.ok());
  win::CreateServiceArgs args;
  args.service_name = std::string(kBackendServiceName);
  args.binary_path_name = "\"C:\\Program Files\\Pexo\\pexo-runtime-manager.exe\" backend-host";
  args.service_start_name = std::string(config::kBackendServiceAccount);
  // A newly created service is stopped and has no process, which is what the last check of this
  // test needs.
  auto service = win::CreateService(*scm, args);
  ASSERT_TRUE(service.ok()) << service.status().text();
  auto sid = windowsStateIdentity(o, config_);
  ASSERT_TRUE(sid.ok()) << sid.status().text();
  // Windows gives service accounts SIDs that begin with S-1-5-80, so the prefix shows that the
  // identity is the service's own and not the test user's.
  EXPECT_EQ(sid->ToString().rfind("S-1-5-80-", 0), 0u) << sid->ToString();
  EXPECT_TRUE(requireWindowsStateStopped(config_).ok());
}

}  // namespace
}  // namespace pexo::manager::state
