#include "rozoriz/manager/access/installer_access_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/emulated/accounts.h"
#include "core/platform/mutex.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/testing/access.h"

namespace pexo::manager::access {
namespace {

using namespace pexo::win;
using manager::testing::Child;
using manager::testing::Keep;

class InstallerLockTest : public ::testing::Test {
 protected:
  win::testing::TempHost host_;
};

TEST_F(InstallerLockTest, OneInstallerAtATime) {
  Child first([] { return Keep(windowsInstallerLock()); });
  ASSERT_TRUE(first.result());
  // Refused at once, in this process and in another one.
  EXPECT_EQ(windowsInstallerLock().status().text(), kInstallerBusy);
  Child second([] { return windowsInstallerLock().status().text() == kInstallerBusy; });
  EXPECT_TRUE(second.result());
  second.Kill();
  // The first installer dies holding it: the next one takes the abandoned
  // mutex (a handle kept here keeps the mutex alive across the death).
  Result<Mutex> watcher = OpenMutex(kSynchronize, kInstallerMutexName);
  ASSERT_TRUE(watcher.ok()) << watcher.status().text();
  first.Kill();
  Result<InstallerLock> lock = windowsInstallerLock();
  ASSERT_TRUE(lock.ok()) << lock.status().text();
  Child third([] { return windowsInstallerLock().status().text() == kInstallerBusy; });
  EXPECT_TRUE(third.result());
  third.Kill();
  // Released: another process may take it.
  lock->Release();
  Child fourth([] { return windowsInstallerLock().ok(); });
  EXPECT_TRUE(fourth.result());
}

TEST_F(InstallerLockTest, ForeignMutexIsRefused) {
  const std::string user = emulated::AddLocalUser("Squatter", false).value().ToString();
  struct Case {
    const char* name;
    std::string sddl;
    std::string_view want;
  };
  const Case cases[] = {
      {"owned by an ordinary user", "O:" + user + "D:(A;;GA;;;WD)", kInstallerOwner},
      {"open to users", "O:BAD:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)", kInstallerForeign},
  };
  for (const Case& c : cases) {
    // The squatter keeps its mutex open in a process of its own.
    Child squatter([&] {
      ScopedImpersonation as(LocalSystemToken());
      SecurityDescriptor sd = SddlToSecurityDescriptor(c.sddl).value();
      SecurityAttributes sa{&sd, false};
      return Keep(CreateMutex(kInstallerMutexName, false, &sa));
    });
    ASSERT_TRUE(squatter.result()) << c.name;
    EXPECT_EQ(windowsInstallerLock().status().text(), c.want) << c.name;
    squatter.Kill();
  }
  // Gone with its last handle: the installer creates its own.
  EXPECT_TRUE(windowsInstallerLock().ok());
}

}  // namespace
}  // namespace pexo::manager::access
