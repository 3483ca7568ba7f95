/*
 * Checks the environment entries for host control and the directory layout with its access lists
 * on an emulated Windows host. The preparation needs a LocalSystem process token, so
 * PrepareAsSystem runs it in another process and brings its error text back through a file. The
 * tests then read the descriptors as LocalSystem and compare them as SDDL text. An empty error
 * text means success throughout.
 */
#include "rozoriz/manager/host_control/host_control_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/state_access.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::host_control {
namespace {

using manager::testing::InOtherProcess;
using manager::testing::MakeObject;

// The owner and list of `path`, read as LocalSystem (the queues grant
// Administrators nothing).
std::string NamedSddl(const std::string& path) {
  // The impersonation lasts until this object goes out of scope, so it also covers the call in the
  // return statement.
  win::ScopedImpersonation as(win::LocalSystemToken());
  return manager::testing::NamedSddl(path);
}

// The backend account whose SID the access list checks look for.
constexpr char kBackend[] = "S-1-5-80-1111111111-2222222222-3333333333-1444444444-555555555";


TEST(HostControlEnvironmentTest, EntriesAndBinding) {
  config::Config c = testing::HostControlEnrollment();
  const config::BackendEnvironment bound = {{"PEXO_GO_ENABLE_HOST_CONTROL", "1"},
                                            {"PEXO_GO_SYSTEM_ACTION_DIR", testing::kHostControlRoot + "\\system\\requests"},
                                            {"PEXO_GO_NETWORK_CONTROL_DIR", testing::kHostControlRoot + "\\network"}};
  EXPECT_EQ(hostControlEnvironment(c), bound);

  struct Case {
    const char* name;
    bool hostControl;
    config::BackendEnvironment given;
    std::string_view want;
  };
  // Empty values count as not set: the first row may carry an empty enable entry without host
  // control, and the fourth has its empty system directory filled in. A value that is set must
  // agree with the enrollment.
  const Case cases[] = {
      {"empty enable without host control", false, {{"PEXO_GO_ENABLE_HOST_CONTROL", ""}, {"A", "b"}}, ""},
      {"enable without host control", false, {{"PEXO_GO_ENABLE_HOST_CONTROL", "1"}}, config::kHostControlNotEnrolled},
      {"same network directory", true, {{"PEXO_GO_NETWORK_CONTROL_DIR", testing::kHostControlRoot + "\\network"}}, ""},
      {"empty system directory", true, {{"PEXO_GO_SYSTEM_ACTION_DIR", ""}}, ""},
      {"network requests named",
       true,
       {{"PEXO_GO_NETWORK_CONTROL_DIR", testing::kHostControlRoot + "\\network\\requests"}},
       config::kHostControlPathsDiffer},
  };
  for (const Case& k : cases) {
    c.hostControl = k.hostControl;
    // Binding changes the map in place, so each row works on its own copy.
    config::BackendEnvironment env = k.given;
    EXPECT_EQ(config::bindHostControlEnvironment(env, c).text(), k.want) << k.name;
    if (!k.want.empty()) continue;
    // Bound: exactly the enrollment's three entries beside the others.
    for (const auto& [key, value] : bound) {
      // With host control the entry must be there and not empty. Without it, a missing and an
      // empty entry are equally accepted. The count is tested first because env[key] would insert
      // the key.
      EXPECT_EQ(env.count(key) != 0 && !env[key].empty(), k.hostControl) << k.name << " " << key;
    }
  }
  // The last row left hostControl true, so it is switched off again here.
  c.hostControl = false;
  EXPECT_FALSE(hostControlEnvironment(c).has_value());
}

// The protected directories above the host-control root.
void MakeAncestors() {
  for (const char* dir : {"C:\\ProgramData\\Pexo Technology", "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz"}) {
    ASSERT_TRUE(MakeObject(dir, testing::kInstallerDirSddl, true).ok());
  }
}

// Runs the preparation in a LocalSystem process of `host`; its error text.
std::string PrepareAsSystem(const win::testing::TempHost& host, const config::Config& c = testing::HostControlEnrollment()) {
  // The file lies on the real file system under the host's root, where both processes can reach
  // it.
  const std::string out = host.root() + "/prepare.txt";
  InOtherProcess([&] {
    // Must come before the preparation, which reads the token of its own process first and refuses
    // if it is not LocalSystem.
    if (!win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok()) return false;
    const std::string text = prepareWindowsHostControl(win::Sid::Parse(kBackend).value(), c).text();
    FILE* f = std::fopen(out.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    return true;
  });
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// host_ is constructed before SetUp runs, so the ancestor directories are made inside this test's
// own host.
class HostControlPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeAncestors(); }
  win::testing::TempHost host_;
};

TEST_F(HostControlPrepareTest, LayoutAndAccessLists) {
  ASSERT_EQ(PrepareAsSystem(host_), "");
  for (const std::string& dir : {testing::kHostControlRoot, testing::kHostControlRoot + "\\system", testing::kHostControlRoot + "\\network"}) {
    const std::string sddl = NamedSddl(dir);
    // rfind from position 0 is a prefix test: owner SYSTEM and a protected list. The exact list is
    // not compared, only that the backend's SID occurs in it.
    EXPECT_EQ(sddl.rfind("O:SYD:P", 0), 0u) << dir << ": " << sddl;
    EXPECT_NE(sddl.find(std::string(kBackend)), std::string::npos) << dir << ": " << sddl;
  }
  // Full equality shows that the private directory got no entry for the backend.
  EXPECT_EQ(NamedSddl(testing::kHostControlRoot + "\\private"), testing::kInstallerDirSddl);
  for (const std::string& queue : {testing::kHostControlRoot + "\\system\\requests", testing::kHostControlRoot + "\\network\\requests",
                                   testing::kHostControlRoot + "\\network\\responses"}) {
    EXPECT_EQ(NamedSddl(queue), windowsHostQueueSddl(win::Sid::Parse(kBackend).value())) << queue;
  }
  // A second preparation only checks, and merges the same traverse grant.
  const std::string before = NamedSddl(testing::kHostControlRoot);
  ASSERT_EQ(PrepareAsSystem(host_), "");
  // If each run appended its traverse entry instead of merging it, the list would have grown here.
  EXPECT_EQ(NamedSddl(testing::kHostControlRoot), before);
}

TEST_F(HostControlPrepareTest, RefusedBeforeAnythingIsMade) {
  const std::string want(kHostControlIdentityRequired);
  // An elevated administrator is not LocalSystem.
  EXPECT_EQ(prepareWindowsHostControl(win::Sid::Parse(kBackend).value(), testing::HostControlEnrollment()).text(), want);
  EXPECT_EQ(prepareWindowsHostControl(std::nullopt, testing::HostControlEnrollment()).text(), want);
  config::Config dev = testing::HostControlEnrollment();
  dev.mode = "development";
  // Runs as LocalSystem with a backend SID, so the development mode alone causes this refusal.
  EXPECT_EQ(PrepareAsSystem(host_, dev), want);
  config::Config overlapping = testing::HostControlEnrollment();
  overlapping.inbox = testing::kHostControlRoot + "\\inbox";
  // The identity is valid here, so the error comes from the boundary check that follows it: the
  // inbox lies below the host-control root.
  EXPECT_EQ(PrepareAsSystem(host_, overlapping), "host-control and Manager/rozoriz/upload boundaries overlap");
  // Shows that the refusals above came before the first directory was created.
  EXPECT_TRUE(IsNotFound(win::Lstat(testing::kHostControlRoot).status()));
}

TEST_F(HostControlPrepareTest, ForeignEntriesAreRefusedNotRepaired) {
  struct Case {
    const char* name;
    std::string dir, sddl;
    std::string_view want;
  };
  // The first row fails only at the last queue, after the installer directories and the other two
  // queues have been made. The second fails at the private directory, before any queue exists.
  const Case cases[] = {
      {"queue granting Administrators", testing::kHostControlRoot + "\\network\\responses",
       "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + std::string(kBackend) + ")(A;OICI;FA;;;BA)", access::kStateForeign},
      {"private readable by Users", testing::kHostControlRoot + "\\private", "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)",
       access::kInstallerForeign},
  };
  for (const Case& c : cases) {
    // A new host for each row keeps the directories of one row from being found by the next, which
    // is why the ancestors are made again.
    win::testing::TempHost host;
    MakeAncestors();
    // The root and network directories must exist already so that the foreign entry can be placed
    // below them. The preparation adds the system directory itself.
    for (const std::string& dir : {testing::kHostControlRoot, testing::kHostControlRoot + "\\network"}) ASSERT_TRUE(MakeObject(dir, testing::kInstallerDirSddl, true).ok());
    ASSERT_TRUE(MakeObject(c.dir, c.sddl, true).ok()) << c.name;
    EXPECT_EQ(PrepareAsSystem(host), c.want) << c.name;
    // The descriptor must be unchanged after the refusal.
    EXPECT_EQ(NamedSddl(c.dir), c.sddl) << c.name;
  }
}

}  // namespace
}  // namespace pexo::manager::host_control
