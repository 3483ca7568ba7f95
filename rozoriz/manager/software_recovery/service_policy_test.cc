/*
 * Checks three things about the recovery service in a temporary host: whether its configuration is
 * the one accepted form, which releases it may run, and which of them its command line picks. The
 * fixture sets up the layout, the update policy and one conforming service. The tests then change
 * the command line through Point or the saved checkpoint through Align, and ask again. Steps
 * within a test build on each other: each starts from the command line and checkpoint the step
 * before left, so their order matters.
 */
#include "rozoriz/manager/software_recovery/service_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareRelease;
using software::WindowsRecoveryRefresh;

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";

// Keeps the executable's bytes beside the release made from them, because the selection test later
// has to place exactly those bytes on disk for the release to verify.
struct Signed {
  SoftwareRelease release;
  std::string executable;
};

// The version is part of the bytes, so two releases differ in content as well as in name: "1.2.0"
// gives "MZ manager 1.2.0".
Signed SignedRelease(std::string version) {
  const std::string executable = "MZ manager " + version;
  return {updates::testing::SignedManagerRelease(version, executable), executable};
}

// Built on the first call and then kept, so every use in the process sees the same release and the
// reference stays valid.
const Signed& A() {
  static const Signed s = SignedRelease("1.2.0");
  return s;
}
const Signed& B() {
  static const Signed s = SignedRelease("1.3.0");
  return s;
}

// Quotes each argument by itself and puts one space between them. The quoting matters because the
// code root contains spaces; unquoted, "C:\Program Files\..." would split into several arguments.
std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + win::QuoteArgument(a);
  return out;
}

// Success becomes the empty string, so one EXPECT_EQ covers both outcomes and prints the actual
// message when it fails.
std::string Text(const Status& s) { return s.ok() ? "" : s.text(); }

// The fixed installation with the recovery service on the bootstrap
// release A, the test running as SYSTEM.
class RecoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the layout and the service below are made under the SYSTEM token.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Result<config::Config> layout = testing::PrepareFixedSoftwareLayout();
    ASSERT_TRUE(layout.ok()) << layout.status().text();
    updater_.Config = *layout;
    updater_.CodeRoot = kCodeRoot;
    updater_.Policy.formatVersion = 1;
    // Must be the key the test releases are signed with; ChoicesFollowTheCheckpoint swaps it for
    // another and gets no choices.
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    updater_.Policy.bootstrap = A().release;

    scm_ = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS).value();
    win::CreateServiceArgs args;
    args.service_name = std::string(kRecoveryServiceName);
    args.binary_path_name = Line(recoveryServiceArguments(Exe(A().release)));
    args.start_type = win::SERVICE_AUTO_START;
    args.service_start_name = "LocalSystem";
    Result<win::Service> s = win::CreateService(scm_, args);
    ASSERT_TRUE(s.ok()) << s.status().text();
    service_ = *s;
    // The SID type is set by a call of its own after the service exists. Without it the service
    // would not have the form the policy tests take as their starting point.
    ASSERT_TRUE(win::ChangeServiceConfig2(service_, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
  }

  // Only computes the path; the file need not exist. The platform is named outright, so the result
  // does not depend on where the test runs.
  std::string Exe(const SoftwareRelease& r) const {
    return software::softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
  }

  // Sets the command line alone. Start type, account and SID type stay as SetUp made them, so a
  // refusal after this call is about the release and not about the rest of the configuration.
  void Point(const std::vector<std::string>& args) {
    win::ChangeServiceConfigArgs to;
    to.binary_path_name = Line(args);
    ASSERT_TRUE(win::ChangeServiceConfig(service_, to).ok());
  }

  // An alignment from A to B in `phase`, as its worker would have saved it.
  void Align(std::string phase, const SoftwareRelease& before, const SoftwareRelease& candidate) {
    WindowsRecoveryRefresh c;
    c.formatVersion = 1;
    c.projectId = updater_.Config.projectId;
    c.profileId = updater_.Config.profileId;
    c.requestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.workerRequestId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    c.before = before;
    c.candidate = candidate;
    // The candidate's hash goes first here, the reverse of the two fields above.
    c.input = {candidate.sha256, before.sha256};
    // Describes the candidate in every phase, even in "stopped", where the candidate is not yet a
    // choice.
    c.health = {c.projectId, c.profileId, candidate.version, candidate.sha256, "active", "b-7"};
    c.phase = std::move(phase);
    c.updatedAt = "2026-12-17T06:00:00Z";
    // Each call writes the same path, so a later Align replaces the checkpoint of an earlier one.
    Status st = provision::writeWindowsProvisionJSON(software::WindowsRecoveryRefreshPath(updater_.Config), c);
    ASSERT_TRUE(st.ok()) << st.text();
  }

  // Keeps the order of the choices. A failure becomes a single entry holding the error text, which
  // matches no version and shows up in the test output.
  std::vector<std::string> ChoiceNames() {
    Result<std::vector<SoftwareRelease>> r = windowsRecoveryChoices(updater_);
    if (!r.ok()) return {r.status().text()};
    std::vector<std::string> names;
    for (const SoftwareRelease& c : *r) names.push_back(c.version);
    return names;
  }

  // Gives the version or the error text. It leaves out whether the installed code verified, which
  // the selection carries separately.
  std::string Selected() {
    Result<RecoverySelection> s = selectedWindowsRecovery(updater_);
    return s.ok() ? s->release.version : s.status().text();
  }

  // Declared first, so it is constructed before the updater and the service handles and destroyed
  // after them.
  win::testing::TempHost host_;
  software::SoftwareUpdater updater_;
  win::ServiceManager scm_;
  win::Service service_;
};

TEST_F(RecoveryServiceTest, TheFixedConfiguration) {
  const std::string exe = Exe(A().release);
  EXPECT_EQ(Text(windowsRecoveryServicePolicy(service_, exe)), "");
  // Windows paths ignore case, so a command line and an expected path that differ only in case
  // must still agree. The cast to unsigned char keeps toupper defined for negative char values.
  std::string upper = exe;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Text(windowsRecoveryServicePolicy(service_, upper)), "");

  // One departure from the accepted form: `change` applies it to a conforming service, and `error`
  // is the exact text expected afterwards.
  struct Case {
    std::string name;
    std::function<Status(const win::Service&)> change;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"a third argument",
       [&](const win::Service& s) {
         win::ChangeServiceConfigArgs to;
         to.binary_path_name = Line({exe, "software-recovery-windows", "--verbose"});
         return win::ChangeServiceConfig(s, to);
       },
       kRecoveryServiceDiffers},
      {"another command",
       [&](const win::Service& s) {
         win::ChangeServiceConfigArgs to;
         to.binary_path_name = Line({exe, "serve"});
         return win::ChangeServiceConfig(s, to);
       },
       kRecoveryServiceDiffers},
      {"started by hand",
       [](const win::Service& s) {
         win::ChangeServiceConfigArgs to;
         to.start_type = win::SERVICE_DEMAND_START;
         return win::ChangeServiceConfig(s, to);
       },
       kRecoveryServiceDiffers},
      {"another account",
       [](const win::Service& s) {
         win::ChangeServiceConfigArgs to;
         to.service_start_name = "NT AUTHORITY\\LocalService";
         return win::ChangeServiceConfig(s, to);
       },
       kRecoveryServiceDiffers},
      {"a dependency",
       [](const win::Service& s) {
         win::ChangeServiceConfigArgs to;
         to.dependencies = std::vector<std::string>{"Tcpip"};
         return win::ChangeServiceConfig(s, to);
       },
       kRecoveryServiceDiffers},
      {"a restricted service SID",
       [](const win::Service& s) {
         return win::ChangeServiceConfig2(s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_RESTRICTED});
       },
       kRecoveryServiceDiffers},
      {"a restart on failure",
       [](const win::Service& s) {
         win::SERVICE_FAILURE_ACTIONS a;
         // The restart stands second, behind an action that does nothing, so a check of the first
         // action alone would miss it.
         a.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_NONE, 0}, {win::SC_ACTION_RESTART, 1000}};
         return win::ChangeServiceConfig2(s, a);
       },
       kRecoveryFailureActions},
  };
  // Each case gets a service of its own, so one change cannot carry over into the next. The name
  // comes from the element's position, "Recovery0" for the first, which works only while the loop
  // takes elements by reference.
  for (const Case& c : cases) {
    win::CreateServiceArgs args;
    args.service_name = "Recovery" + std::to_string(&c - cases.data());
    args.binary_path_name = Line(recoveryServiceArguments(exe));
    args.start_type = win::SERVICE_AUTO_START;
    args.service_start_name = "LocalSystem";
    Result<win::Service> s = win::CreateService(scm_, args);
    ASSERT_TRUE(s.ok()) << s.status().text();
    ASSERT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    // Accepted before the change, so the refusal below can come only from that change.
    ASSERT_EQ(Text(windowsRecoveryServicePolicy(*s, exe)), "") << c.name;
    ASSERT_TRUE(c.change(*s).ok()) << c.name;
    EXPECT_EQ(Text(windowsRecoveryServicePolicy(*s, exe)), c.error) << c.name;
    // Neither selected nor healthy, whatever it runs.
    EXPECT_EQ(Text(windowsRecoveryProcessHealthy(*s, exe, A().release.sha256)), c.error) << c.name;
  }
  // A stopped service is not healthy.
  EXPECT_EQ(Text(windowsRecoveryProcessHealthy(service_, exe, A().release.sha256)), kRecoveryNotRunning);
}

// Walks an alignment from A to B. With no checkpoint the bootstrap A is the one choice; "stopped"
// still gives only A, "starting" gives both with A first, and "complete" leaves only B.
TEST_F(RecoveryServiceTest, ChoicesFollowTheCheckpoint) {
  EXPECT_EQ(ChoiceNames(), std::vector<std::string>{"1.2.0"});
  Align("stopped", A().release, B().release);
  EXPECT_EQ(ChoiceNames(), std::vector<std::string>{"1.2.0"});
  Align("starting", A().release, B().release);
  EXPECT_EQ(ChoiceNames(), (std::vector<std::string>{"1.2.0", "1.3.0"}));
  Align("complete", A().release, B().release);
  EXPECT_EQ(ChoiceNames(), std::vector<std::string>{"1.3.0"});
  // With the same release on both sides, "starting" lists it once rather than twice.
  Align("starting", B().release, B().release);
  EXPECT_EQ(ChoiceNames(), std::vector<std::string>{"1.3.0"});
  // A checkpoint whose releases no longer verify gives no choice at all.
  software::SoftwareUpdater other = updater_;
  // Changes the key in a copy, so `updater_` keeps the one that verifies.
  other.Policy.publicKey = pkgbuild::RsaKey::Generate(3072).value().PublicPem();
  EXPECT_FALSE(windowsRecoveryChoices(other).ok());
}

TEST_F(RecoveryServiceTest, SelectionIsTheChoiceTheCommandLineNames) {
  // Selected, but its code is not installed.
  Result<RecoverySelection> s = selectedWindowsRecovery(updater_);
  // Two results are kept apart: the selection succeeds because the command line names an allowed
  // release, while `verified` fails because no file is there yet.
  ASSERT_TRUE(s.ok()) << s.status().text();
  EXPECT_EQ(s->release, A().release);
  EXPECT_EQ(s->executable, Exe(A().release));
  EXPECT_FALSE(s->verified.ok());
  for (const Signed* r : {&A(), &B()}) {
    ASSERT_TRUE(testing::PlaceManagerExecutable(host_, "C:\\Program Files", r->release.name, r->executable).ok());
  }
  // Asked again because the earlier selection holds the verification result from before the files
  // were placed.
  s = selectedWindowsRecovery(updater_);
  ASSERT_TRUE(s.ok()) << s.status().text();
  EXPECT_EQ(Text(s->verified), "");

  // Pointed at B while only A may run.
  Point(recoveryServiceArguments(Exe(B().release)));
  // No checkpoint exists yet, so only the bootstrap A is allowed and B's path matches nothing.
  EXPECT_EQ(Selected(), kRecoverySelectionDiffers);
  Align("stopped", A().release, B().release);
  EXPECT_EQ(Selected(), kRecoverySelectionDiffers);
  // From this phase on B may run, and the unchanged command line that was refused a moment ago is
  // accepted.
  Align("selecting", A().release, B().release);
  EXPECT_EQ(Selected(), "1.3.0");
  Align("complete", A().release, B().release);
  EXPECT_EQ(Selected(), "1.3.0");
  // Once the alignment is complete, A is no longer a choice, so going back to it is refused too.
  Point(recoveryServiceArguments(Exe(A().release)));
  EXPECT_EQ(Selected(), kRecoverySelectionDiffers);
}

}  // namespace
}  // namespace pexo::manager::software_recovery
