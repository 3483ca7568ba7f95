/*
 * Exercises the mutex calls against a temporary host that each test sets up first. Ownership
 * belongs to a thread, so short-lived threads act as the competing owner inside one process. Where
 * a separate process or account is needed, a peer program is spawned with a chosen token, and the
 * test goes on only after reading its report file. Zero-timeout waits serve as polls: they show
 * who holds the mutex without blocking the test.
 */
#include "core/platform/mutex.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/emulated/token_table.h"
#include "core/base/text.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

std::string PeerPath() { return PEXO_PIPE_MUTEX_PEER; }

// Reads the report a peer writes once ready; "" when the peer ended first.
std::string AwaitReport(const std::string& path, pid_t pid) {
  // 6000 rounds of 5 ms give the peer about 30 seconds, after which "" is returned as well. The
  // file is read once, as soon as it opens, so the report has to be complete by then.
  for (int i = 0; i < 6000; i++) {
    std::ifstream in(path);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    int st = 0;
    // This call has already reaped the peer, so its pid must not be passed to KillAndReap
    // afterwards. Callers avoid that because the failed ASSERT_EQ on "" leaves the test.
    if (waitpid(pid, &st, WNOHANG) == pid) return "";
    usleep(5000);
  }
  return "";
}

void KillAndReap(pid_t pid) {
  // SIGKILL cannot be caught, so the peer gets no chance to release its mutex. The blocking
  // waitpid then makes sure the process is gone before the caller looks at the mutex again.
  kill(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
}

SecurityDescriptor Sd(const char* sddl) { return SddlToSecurityDescriptor(sddl).value(); }

const Sid kPlainUser = Sid::Parse("S-1-5-21-1-2-3-1005").value();

TEST(NamedMutex, NamesWindowsRefuses) {
  testing::TempHost host;
  // "Global\" leaves nothing after its prefix and "Local\x\" leaves a backslash, so both are path
  // errors. The 261 letters are one over the limit. The last name gives its length, 10, because a
  // plain C string would stop at the NUL and become the valid "Global\a".
  struct Case {
    std::string name;
    uint32_t code;
  } cases[] = {
      {"Global\\a\\b", win32::kPathNotFound},
      {"Global\\", win32::kPathNotFound},
      {"Local\\x\\", win32::kPathNotFound},
      {std::string(261, 'n'), 206},
      {std::string("Global\\a\0b", 10), win32::kInvalidName},
  };
  for (const Case& c : cases) {
    auto m = CreateMutex(c.name, false, nullptr);
    EXPECT_TRUE(IsWin32(m.status(), c.code)) << Quote(c.name) << " " << m.status().text();
  }
  // An unnamed mutex is private to its handle.
  auto unnamed = CreateMutex("", true, nullptr);
  // An empty name is accepted, unlike "Global\" with nothing behind it. The mutex starts out
  // owned, so the release below needs no wait before it.
  ASSERT_TRUE(unnamed.ok()) << unnamed.status().text();
  EXPECT_EQ(unnamed->last_error, 0u);
  EXPECT_TRUE(ReleaseMutex(unnamed->handle).ok());
}

TEST(NamedMutex, CreateOrOpenReportsAlreadyExistsAndLivesWhileAHandleDoes) {
  testing::TempHost host;
  EXPECT_TRUE(IsWin32(OpenMutex(kSynchronize, "Global\\pexo.none").status(), win32::kFileNotFound));

  auto first = CreateMutex("Global\\pexo.a", true, nullptr);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_FALSE(first->already_existed());
  // Asking for initial ownership has no effect on an existing mutex. If it counted as a second
  // hold, the release through `first` further down would succeed instead of reporting kNotOwner.
  auto second = CreateMutex("Global\\pexo.a", true, nullptr);
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_TRUE(second->already_existed());
  EXPECT_EQ(second->last_error, win32::kAlreadyExists);
  // Names keep their letter case and namespaces are apart.
  EXPECT_FALSE(CreateMutex("Global\\PEXO.A", false, nullptr)->already_existed());
  EXPECT_FALSE(CreateMutex("Local\\pexo.a", false, nullptr)->already_existed());

  // Same object: the creator owns it once (initial owner), not twice.
  uint32_t other = 0;
  // The poll needs another thread, since the owner's own wait would succeed by recursion. Joining
  // at once makes `other` safe to read.
  std::thread([&] { other = WaitForSingleObject(second->handle, 0).value(); }).join();
  EXPECT_EQ(other, wait::kTimeout);
  EXPECT_TRUE(ReleaseMutex(second->handle).ok());
  EXPECT_TRUE(IsWin32(ReleaseMutex(first->handle), win32::kNotOwner));

  // Closing every handle ends the mutex even though its file stays.
  ASSERT_TRUE(first->handle.Close().ok());
  ASSERT_TRUE(second->handle.Close().ok());
  EXPECT_TRUE(IsWin32(first->handle.Close(), win32::kInvalidHandle));
  EXPECT_TRUE(IsWin32(OpenMutex(kSynchronize, "Global\\pexo.a").status(), win32::kFileNotFound));
}

TEST(NamedMutex, OwnershipBelongsToAThreadAndNests) {
  testing::TempHost host;
  auto created = CreateMutex("Global\\pexo.own", false, nullptr);
  ASSERT_TRUE(created.ok()) << created.status().text();
  // kSynchronize permits the waits and kMutexModifyState the releases made through this handle.
  auto opened = OpenMutex(kSynchronize | kMutexModifyState, "Global\\pexo.own");
  ASSERT_TRUE(opened.ok()) << opened.status().text();
  const Mutex& m = created->handle;

  EXPECT_TRUE(IsWin32(ReleaseMutex(m), win32::kNotOwner));
  // This wait and the next leave the thread with two holds on one object, one through each handle.
  // Both must be released before another thread can own it.
  EXPECT_EQ(WaitForSingleObject(m, 0).value(), wait::kObject0);
  EXPECT_EQ(WaitForSingleObject(*opened, 0).value(), wait::kObject0);  // recursion through another handle

  uint32_t seen = 1;
  Status foreign_release;
  std::thread([&] {
    seen = WaitForSingleObject(m, 0).value();
    foreign_release = ReleaseMutex(m);
  }).join();
  EXPECT_EQ(seen, wait::kTimeout);
  EXPECT_TRUE(IsWin32(foreign_release, win32::kNotOwner));

  // A waiter blocked without limit gets it once both holds are released.
  Result<uint32_t> waited = Error("not run");
  std::thread waiter([&] {
    waited = WaitForSingleObject(*opened, wait::kInfinite);
    // The waiter has to release on its own thread. If it ended as owner, the next thread's wait
    // would return kAbandoned instead of the expected kObject0.
    if (waited.ok()) (void)ReleaseMutex(*opened);
  });
  EXPECT_TRUE(ReleaseMutex(m).ok());
  EXPECT_TRUE(ReleaseMutex(m).ok());
  waiter.join();
  ASSERT_TRUE(waited.ok()) << waited.status().text();
  EXPECT_EQ(*waited, wait::kObject0);

  // A thread that ends holding it abandons it to the next waiter.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0).value(), wait::kObject0); }).join();
  // kAbandoned still hands over ownership, which is why the release after it succeeds.
  EXPECT_EQ(WaitForSingleObject(m, 0).value(), wait::kAbandoned);
  EXPECT_TRUE(ReleaseMutex(m).ok());

  // A context that ends stops a wait on a held mutex.
  EXPECT_EQ(WaitForSingleObject(m, 0).value(), wait::kObject0);
  // A separate thread is needed because this one holds the mutex and would be granted it again.
  // The context is cancelled before the wait starts, so the result must be an error, not a
  // timeout.
  std::thread([&] {
    Context ctx = Context::WithCancel(Context::Background());
    ctx.Cancel();
    auto r = WaitForSingleObject(m, ctx);
    EXPECT_FALSE(r.ok());
  }).join();
  EXPECT_TRUE(ReleaseMutex(m).ok());
}

TEST(NamedMutex, DescriptorIsCheckedWithTheCallersTokenAndReadable) {
  testing::TempHost host;
  // System gets everything and built-in users only 0x00100000, which is SYNCHRONIZE. No owner is
  // named, so the mutex takes the creator's default one, checked at the end.
  SecurityDescriptor sd = Sd("D:P(A;;GA;;;SY)(A;;0x00100000;;;BU)");
  SecurityAttributes sa{&sd, false};
  auto created = CreateMutex("Global\\pexo.sd", false, &sa);
  ASSERT_TRUE(created.ok()) << created.status().text();

  {
    ScopedImpersonation as(UserToken(kPlainUser, false, false));
    EXPECT_TRUE(IsWin32(OpenMutex(kMutexAllAccess, "Global\\pexo.sd").status(), win32::kAccessDenied));
    // CreateMutex on an existing name asks for full access, so it is refused here rather than
    // falling back to the rights users do have.
    EXPECT_TRUE(IsWin32(CreateMutex("Global\\pexo.sd", false, nullptr).status(), win32::kAccessDenied));
    // Users may only wait: no release, no reading of the descriptor.
    auto sync_only = OpenMutex(kSynchronize, "Global\\pexo.sd");
    ASSERT_TRUE(sync_only.ok()) << sync_only.status().text();
    EXPECT_EQ(WaitForSingleObject(*sync_only, 0).value(), wait::kObject0);
    // The thread owns the mutex after the wait above, so the refusal comes from the handle's
    // missing kMutexModifyState; otherwise the error would be kNotOwner.
    EXPECT_TRUE(IsWin32(ReleaseMutex(*sync_only), win32::kAccessDenied));
    EXPECT_TRUE(IsWin32(GetSecurityInfo(*sync_only, secinfo::kDacl).status(), win32::kAccessDenied));
  }
  {
    ScopedImpersonation as(LocalSystemToken());
    auto opened = OpenMutex(kMutexAllAccess, "Global\\pexo.sd");
    ASSERT_TRUE(opened.ok()) << opened.status().text();
    auto read = GetSecurityInfo(*opened, secinfo::kOwner | secinfo::kDacl);
    ASSERT_TRUE(read.ok()) << read.status().text();
    // The P shows that the protected flag survives the read. The mask returns without its leading
    // zeros, 0x00100000 as 0x100000.
    EXPECT_EQ(SecurityDescriptorToSddl(*read, secinfo::kDacl), "D:P(A;;GA;;;SY)(A;;0x100000;;;BU)");
    EXPECT_EQ(read->owner, GetCurrentProcessToken()->owner);  // the creator's default owner
    // Asking for the SACL needs ACCESS_SYSTEM_SECURITY on the handle.
    EXPECT_TRUE(IsWin32(GetSecurityInfo(*opened, secinfo::kSacl).status(), win32::kAccessDenied));
  }
}

TEST(NamedMutex, AbandonedWhenTheOwnerProcessIsKilled) {
  testing::TempHost host;
  const std::string report = host.root() + "/hold-report";
  auto pid = emulated::SpawnWithToken({PeerPath(), "mutex-hold", "Global\\pexo.abandon", report},
                                      GetCurrentProcessToken().value());
  ASSERT_TRUE(pid.ok()) << pid.status().text();
  ASSERT_EQ(AwaitReport(report, *pid), "0 0\n");

  // The handle must be open before the kill. A mutex lives only while some handle does, so opening
  // it after the peer's death would find nothing to report as abandoned.
  auto m = OpenMutex(kSynchronize | kMutexModifyState, "Global\\pexo.abandon");
  ASSERT_TRUE(m.ok()) << m.status().text();
  EXPECT_EQ(WaitForSingleObject(*m, 0).value(), wait::kTimeout);
  KillAndReap(*pid);
  EXPECT_EQ(WaitForSingleObject(*m, 0).value(), wait::kAbandoned);
  ASSERT_TRUE(ReleaseMutex(*m).ok());
  // Released properly, it is plainly signalled again.
  EXPECT_EQ(WaitForSingleObject(*m, 0).value(), wait::kObject0);
  ASSERT_TRUE(ReleaseMutex(*m).ok());
}

TEST(NamedMutex, AnotherAccountsMutexShowsItsOwner) {
  testing::TempHost host;
  const std::string report = host.root() + "/squat-report";
  auto pid = emulated::SpawnWithToken({PeerPath(), "mutex-hold", "Global\\pexo.squat", report},
                                      UserToken(kPlainUser, false, false));
  ASSERT_TRUE(pid.ok()) << pid.status().text();
  ASSERT_EQ(AwaitReport(report, *pid), "0 0\n");

  ScopedImpersonation as(LocalSystemToken());
  // The call succeeds although a plain user's process created the mutex. Only already_existed()
  // and the owner read below tell the caller that the object is not its own.
  auto created = CreateMutex("Global\\pexo.squat", false, nullptr);
  ASSERT_TRUE(created.ok()) << created.status().text();
  EXPECT_TRUE(created->already_existed());
  auto owner = GetSecurityInfo(created->handle, secinfo::kOwner);
  ASSERT_TRUE(owner.ok()) << owner.status().text();
  EXPECT_EQ(owner->owner, kPlainUser);
  EXPECT_EQ(WaitForSingleObject(created->handle, 0).value(), wait::kTimeout);
  // The peer is ended before `host` goes out of scope, since its report lies under that root.
  KillAndReap(*pid);
}

}  // namespace
}  // namespace pexo::win
