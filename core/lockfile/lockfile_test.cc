#include "core/lockfile/lockfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/platform/protect.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/forked_child.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::lockfile {
namespace {

using namespace pexo::win;

using Holder = win::testing::Child;
using win::testing::Keep;

TEST(CreateLockFile, OneHolderAcrossProcesses) {
  testing::TempHost host;
  const std::string path = "C:\\ProgramData\\activation.lock";
  Holder first([&] { return Keep(CreateLockFile(path)); });
  ASSERT_TRUE(first.result());
  // Refused while held, and the held file cannot be deleted.
  Holder second([&] { return Keep(CreateLockFile(path)); });
  EXPECT_FALSE(second.result());
  EXPECT_TRUE(IsWin32(CreateLockFile(path).status(), win32::kSharingViolation));
  EXPECT_TRUE(IsWin32(DeleteFile(path), win32::kSharingViolation));
  // A killed holder leaves its file behind; the next taker replaces it.
  first.Kill();
  EXPECT_TRUE(Lstat(path).ok());
  Result<File> again = CreateLockFile(path);
  ASSERT_TRUE(again.ok()) << again.status().text();
  // Within one process the same exclusion holds.
  EXPECT_FALSE(CreateLockFile(path).ok());
  ASSERT_TRUE(again->Close().ok());
  EXPECT_TRUE(Lstat(path).ok());
  EXPECT_TRUE(CreateLockFile(path).ok());
}

class StateRootTest : public ::testing::Test {
 protected:
  testing::TempHost host_;
  const std::string root_ = "C:\\ProgramData\\Pexo\\rozoriz\\state";
};

TEST_F(StateRootTest, ReadersShareWriterExcludes) {
  Holder reader1([&] { return Keep(LockRozorizStateRoot(root_, false)); });
  ASSERT_TRUE(reader1.result());
  Holder reader2([&] { return Keep(LockRozorizStateRoot(root_, false)); });
  EXPECT_TRUE(reader2.result());
  EXPECT_TRUE(IsWin32(LockRozorizStateRoot(root_, true).status(), win32::kSharingViolation));
  reader1.Kill();
  reader2.Kill();
  auto writer = LockRozorizStateRoot(root_, true);
  ASSERT_TRUE(writer.ok()) << writer.status().text();
  Holder reader3([&] { return Keep(LockRozorizStateRoot(root_, false)); });
  EXPECT_FALSE(reader3.result());
  EXPECT_FALSE(LockRozorizStateRoot(root_, true).ok());
  // The root cannot be moved away while held.
  EXPECT_FALSE(MoveFileEx(root_, root_ + "-old", 0).ok());
  Status first = (*writer)->Close();
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE((*writer)->Close().same(first));
  reader3.Kill();  // a forked child shares the handles open at the fork
  EXPECT_TRUE(LockRozorizStateRoot(root_, true).ok());
}

TEST_F(StateRootTest, CreatedRootIsPrivate) {
  ASSERT_TRUE(LockRozorizStateRoot(root_, true).ok());
  Result<File> dir = CreateFile(root_, kReadControl, kFileShareRead | kFileShareWrite, nullptr, kOpenExisting,
                                kFileFlagBackupSemantics);
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(CheckPrivateHandle(*dir, true).ok());
}

// A taker killed at any point while it makes the root leaves no root or a
// whole one, and the next taker gets it.
TEST_F(StateRootTest, TakerKilledWhileMakingTheRootLeavesNoHalfMadeRoot) {
  // How long one making takes, to spread the kills over it.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(LockRozorizStateRoot(root_ + "-timing", true).ok());
  const int64_t took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < 80; ++i) {
    const std::string root = root_ + "-" + std::to_string(i);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)LockRozorizStateRoot(root, true);
      _exit(0);
    }
    usleep(static_cast<useconds_t>(took * i / 40));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto taken = LockRozorizStateRoot(root, true);
    EXPECT_TRUE(taken.ok()) << "killed after " << took * i / 40 << " us: " << taken.status().text();
  }
}

TEST_F(StateRootTest, RefusedRoots) {
  for (const char* bad : {"Pexo\\state", "C:\\ProgramData\\Pexo\\state\\", "C:\\", "C:\\ProgramData\\..\\x",
                          "\\\\server\\share\\state", "C:state"}) {
    EXPECT_EQ(LockRozorizStateRoot(bad, true).status().text(), kRootNotCanonical) << bad;
  }
  EXPECT_FALSE(Lstat("C:\\ProgramData\\Pexo").ok());

  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\real", nullptr).ok());
  ASSERT_TRUE(ProtectPrivateDirectory("C:\\ProgramData\\real").ok());
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\junction", "C:\\ProgramData\\real").ok());
  EXPECT_EQ(LockRozorizStateRoot("C:\\ProgramData\\junction", true).status().text(), kRootNotDirectory);

  // A root that is not private.
  ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\open", nullptr).ok());
  EXPECT_FALSE(LockRozorizStateRoot("C:\\ProgramData\\open", true).ok());
}

TEST_F(StateRootTest, GuardMustBeEmptyAndUnlinked) {
  ASSERT_TRUE(LockRozorizStateRoot(root_, true).ok());
  const std::string guard = root_ + "\\rozoriz-state.lock";
  {
    Result<File> f = CreateFile(guard, kGenericWrite, 0, nullptr, kOpenExisting, 0);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(WriteFile(*f, "x", 1).ok());
  }
  EXPECT_EQ(LockRozorizStateRoot(root_, false).status().text(), kGuardShape);
  {
    Result<File> f = CreateFile(guard, kGenericWrite, 0, nullptr, kTruncateExisting, 0);
    ASSERT_TRUE(f.ok());
  }
  ASSERT_TRUE(LockRozorizStateRoot(root_, false).ok());
  ASSERT_TRUE(CreateHardLink(root_ + "\\second", guard).ok());
  EXPECT_EQ(LockRozorizStateRoot(root_, true).status().text(), kGuardShape);
}

TEST_F(StateRootTest, SwappedRootIsDetected) {
  // The root is swapped for a junction after its status was seen: the walk
  // must not end up in the junction's target.
  ASSERT_TRUE(LockRozorizStateRoot(root_, true).ok());
  ASSERT_TRUE(MoveFileEx(root_, root_ + "-moved", 0).ok());
  ASSERT_TRUE(CreateJunction(root_, root_ + "-moved").ok());
  EXPECT_EQ(LockRozorizStateRoot(root_, true).status().text(), kRootNotDirectory);
}

}  // namespace
}  // namespace pexo::lockfile
