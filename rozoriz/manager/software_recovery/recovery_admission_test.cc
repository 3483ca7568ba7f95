/*
 * Exercises the recovery admission checks on an emulated Windows host: the proof that the recovery
 * service rightly owns the recovery role, the gate a release passes, and the status report. The
 * fixture puts two signed releases, a boot guard and three service registrations in place, and
 * starts only the recovery service. Tests then change one thing at a time, in a copied updater or
 * state, in a file or in the service itself, and compare the resulting error text. Checks within a
 * test run in order on one shared host, so a step that damages the guard has to restore it before
 * the next check.
 */
#include "rozoriz/manager/software_recovery/admission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/software_recovery/admission_testing.h"
#include "rozoriz/manager/software_recovery/service_policy.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareRelease;

// Used both as the updater's code root and by Exe(), so the placed executables and the service
// command lines name the same paths.
constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
constexpr char kConfigDir[] = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";

// Quotes each argument before joining with single spaces. The executable path contains spaces
// ("Program Files"), so unquoted it would split into several arguments.
std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + win::QuoteArgument(a);
  return out;
}

// Success becomes the empty string, so one EXPECT_EQ can demand either success ("") or one exact
// message, and a mismatch prints the actual error.
std::string Text(const Status& s) { return s.ok() ? "" : s.text(); }

// A signed Manager release whose executable is `bytes`.
SoftwareRelease Signed(const std::string& version, const std::string& bytes) {
  return updates::testing::SignedManagerRelease(version, bytes);
}


// The fixed installation, the test running as SYSTEM: the Manager and
// backend services configured for the Manager release M (not running),
// and the recovery service running its bootstrap release R, whose
// executable is a small service program that runs until stopped. The boot
// guard is complete.
class RecoveryAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PEXO_SCM_MONITOR", manager::testing::BuildBin("pexo-scm-monitor").c_str(), 1);
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Result<config::Config> layout = testing::PrepareFixedSoftwareLayout();
    ASSERT_TRUE(layout.ok()) << layout.status().text();
    updater_.Config = *layout;
    updater_.CodeRoot = kCodeRoot;
    // The bytes signed here are the same bytes placed below. Changing one without the other would
    // leave an executable that is not the one its release describes.
    m_ = Signed("1.2.0", "MZ manager 1.2.0");
    r_ = Signed("1.1.0", manager::testing::Slurp(PEXO_SCM_PROBE));
    Place(m_, "MZ manager 1.2.0");
    Place(r_, manager::testing::Slurp(PEXO_SCM_PROBE));
    updater_.Policy.formatVersion = 1;
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    // The test writes no recovery checkpoint at this point, so this bootstrap release is the
    // recovery selection that the tests expect.
    updater_.Policy.bootstrap = r_;
    // The copy is taken after the configuration, code root and policy are set and while Host is
    // still empty. The host therefore holds a complete updater that does not point back to a host.
    software::SoftwareUpdater copy = updater_;
    updater_.Host = std::make_shared<software_host::windowsSoftwareHost>(std::move(copy), nullptr);
    state_.formatVersion = 1;
    state_.current = m_;
    ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, state_).ok());

    scm_ = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS).value();
    // The dependency is given by name only; the recovery service it names is created further down.
    Create(software_host::kManagerService, software_host::serviceArguments(false, Exe(m_), kConfigDir),
           "LocalSystem", {std::string(kRecoveryServiceName)}, false);
    Create(software_host::kBackendService, software_host::serviceArguments(true, Exe(m_), kConfigDir),
           "NT SERVICE\\PexoRozorizBackend", {}, true);
    recovery_ = Create(kRecoveryServiceName, recoveryServiceArguments(Exe(r_)), "LocalSystem", {}, false);
    Status started = win::StartService(recovery_);
    ASSERT_TRUE(started.ok()) << started.text();
    // A successful start request does not mean the service is running yet, so the tests wait for
    // the running state.
    ASSERT_TRUE(manager::testing::WaitFor([&] {
      Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(recovery_);
      return st.ok() && st->dwCurrentState == win::SERVICE_RUNNING;
    }));
    ASSERT_NO_FATAL_FAILURE(Guard("complete"));
  }
  // The stop result is ignored because a test may already have stopped the service. The wait keeps
  // the service process from outliving the temporary host; a failed query also ends it, since then
  // there is nothing left to watch.
  void TearDown() override {
    (void)win::ControlService(recovery_, win::SERVICE_CONTROL_STOP);
    manager::testing::WaitFor([&] {
      Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(recovery_);
      return !st.ok() || st->dwCurrentState == win::SERVICE_STOPPED;
    });
  }

  std::string Exe(const SoftwareRelease& r) const {
    return software::softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
  }
  void Place(const SoftwareRelease& r, const std::string& bytes) {
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(Exe(r)), 0755).ok());
    ASSERT_TRUE(config::atomicWriteDurable(Exe(r), bytes, 0755).ok());
  }
  // Reports problems with EXPECT because ASSERT needs a function returning void. A failed creation
  // gives back an empty handle.
  win::Service Create(std::string_view name, const std::vector<std::string>& args, std::string account,
                      std::vector<std::string> dependencies, bool demand) {
    win::CreateServiceArgs a;
    a.service_name = std::string(name);
    a.binary_path_name = Line(args);
    a.start_type = demand ? win::SERVICE_DEMAND_START : win::SERVICE_AUTO_START;
    a.service_start_name = std::move(account);
    a.dependencies = std::move(dependencies);
    Result<win::Service> s = win::CreateService(scm_, a);
    EXPECT_TRUE(s.ok()) << s.status().text();
    if (!s.ok()) return {};
    // The service SID type is not a parameter of service creation, so it takes a second call on
    // the new handle.
    EXPECT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    return *s;
  }
  // Replaces any guard already there. The project and profile ids come from the updater's
  // configuration, and only the "failed" phase carries an error. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE, because an ASSERT in here returns only from this helper.
  void Guard(std::string phase) {
    software::WindowsSoftwareBootGuard g;
    g.formatVersion = 1;
    g.projectId = updater_.Config.projectId;
    g.profileId = updater_.Config.profileId;
    g.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    g.phase = phase;
    if (phase == "failed") g.failure = control::ControlError{"manager_software_boot_failed", "boot failed"};
    Status st = provision::writeWindowsProvisionJSON(software::WindowsSoftwareBootGuardPath(updater_.Config), g);
    ASSERT_TRUE(st.ok()) << st.text();
  }
  // Gives "" when the proof holds and the error text otherwise. Without `expected`, no particular
  // recovery release is demanded.
  std::string Owner(const std::optional<SoftwareRelease>& expected = std::nullopt) {
    return Text(verifyWindowsRecoveryOwnerFor(Context::Background(), updater_, expected, state_));
  }

  // Declared first, so it is built before the updater and the service handles and destroyed after
  // them.
  win::testing::TempHost host_;
  software::SoftwareUpdater updater_;
  software::SoftwareState state_;
  SoftwareRelease m_, r_;
  win::ServiceManager scm_;
  win::Service recovery_;
};

// Any other host than the SCM's.
class OtherHost final : public software::SoftwareHost {
 public:
  // Each method fails with a text of its own, so a check that drove this host and passed its error
  // on would not match kScmHostRequired.
  Result<software::SoftwareHealth> Inspect(const Context&) override { return Error("not driven"); }
  Status Select(const Context&, const SoftwareRelease&) override { return Error("not driven"); }
  Result<software::SoftwareHealth> Start(const Context&, const SoftwareRelease&,
                                         const software::SoftwareHealth&) override {
    return Error("not driven");
  }
  std::pair<software::SoftwareStopEvidence, Status> Stop(const Context&) override { return {{}, Error("not driven")}; }
};

TEST_F(RecoveryAdmissionTest, TheOwnerProofHoldsAndEachBrokenLinkStopsIt) {
  EXPECT_EQ(Owner(), "");
  EXPECT_EQ(Owner(r_), "");
  // m_ is signed and placed just like r_, but it is not the selected recovery release, so
  // demanding it is refused.
  EXPECT_EQ(Owner(m_), kSelectionChanged);

  // A failed boot guard, then none at all.
  ASSERT_NO_FATAL_FAILURE(Guard("failed"));
  EXPECT_EQ(Owner(), software::kGuardCannotAdmit);
  ASSERT_TRUE(win::DeleteFile(software::WindowsSoftwareBootGuardPath(updater_.Config)).ok());
  // Compared by kind rather than text: a missing guard must remain recognisable as not found.
  EXPECT_TRUE(IsNotFound(verifyWindowsRecoveryOwnerFor(Context::Background(), updater_, std::nullopt, state_)));
  ASSERT_NO_FATAL_FAILURE(Guard("complete"));

  // The Manager services must run the release in force: while an update is
  // selecting, that is its candidate, which they do not run yet.
  software::SoftwareState selecting = state_;
  selecting.pending = software::SoftwareOperation{};
  selecting.pending->phase = "selecting";
  selecting.pending->before = m_;
  selecting.pending->candidate = r_;
  EXPECT_EQ(Text(verifyWindowsRecoveryOwnerFor(Context::Background(), updater_, std::nullopt, selecting)),
            software_host::kServiceDiffers);
  // Same operation, earlier phase: the candidate 1.1.0 is not yet in force, so 1.2.0 is expected
  // again, and that is what both services are configured for.
  selecting.pending->phase = "stopping";
  EXPECT_EQ(Text(verifyWindowsRecoveryOwnerFor(Context::Background(), updater_, std::nullopt, selecting)), "");

  // Only the SCM host can prove it.
  software::SoftwareUpdater other = updater_;
  // Only the copy's host is replaced; updater_ keeps the SCM host for the last check.
  other.Host = std::make_shared<OtherHost>();
  EXPECT_EQ(Text(verifyWindowsRecoveryOwnerFor(Context::Background(), other, std::nullopt, state_)),
            kScmHostRequired);

  // A recovery service that does not run.
  ASSERT_TRUE(win::ControlService(recovery_, win::SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(manager::testing::WaitFor([&] {
    return win::QueryServiceStatusEx(recovery_).value().dwCurrentState == win::SERVICE_STOPPED;
  }));
  EXPECT_EQ(Owner(), kRecoveryNotRunning);
}

// Only a production release whose contract requires the recovery bootstrap
// is inspected; the others pass without the updater being built.
TEST_F(RecoveryAdmissionTest, TheGateInspectsOnlyAProductionReleaseThatNeedsTheBootstrap) {
  // Counts the builder's calls. Zero after the loop shows that the cases were decided from the
  // configuration and the release manifest alone.
  int built = 0;
  auto builder = [&](const config::Config&) -> Result<software::SoftwareUpdater> {
    ++built;
    return updater_;
  };
  format::Release release;
  release.manifest.rozoriz = format::RozorizContract{};
  config::Config development = testing::SampleEnrollment("development");
  // Each row misses exactly one condition: the first has the feature but a development
  // configuration, the second has no contract at all, and the third has a contract that asks for a
  // different feature.
  struct Case {
    const config::Config* config;
    std::vector<std::string> features;
    bool contract;
  } cases[] = {
      {&development, {std::string(kRecoveryBootstrapFeature)}, true},
      {&updater_.Config, {}, false},
      {&updater_.Config, {"rozoriz-initialization-v1"}, true},
  };
  for (const Case& c : cases) {
    format::Release r = release;
    if (!c.contract) r.manifest.rozoriz.reset();
    if (c.contract) r.manifest.rozoriz->requiredManagerFeatures = c.features;
    EXPECT_EQ(Text(checkReleaseRecovery(Context::Background(), *c.config, r, builder, {})), "");
  }
  EXPECT_EQ(built, 0);

  // One that needs it builds the updater and checks the Manager in force
  // first: the test's Manager release is no program.
  release.manifest.rozoriz->requiredManagerFeatures = {std::string(kRecoveryBootstrapFeature)};
  // Failure alone would not show that the gate let the release through to inspection; the count of
  // one below does.
  EXPECT_FALSE(checkReleaseRecovery(Context::Background(), updater_.Config, release, builder, {}).ok());
  EXPECT_EQ(built, 1);
}

TEST_F(RecoveryAdmissionTest, TheStatusReportsTheSelectionAndEveryFailureInItself) {
  // The selection and its owner are proved; the feature probe of the
  // recovery release (no Manager here) is what fails.
  SoftwareRecoveryStatus s = recoveryStatus(Context::Background(), updater_, NoRecords(), state_);
  EXPECT_TRUE(s.restartRequired);
  EXPECT_EQ(s.version, r_.version);
  EXPECT_EQ(s.sha256, r_.sha256);
  // The recovery selection is 1.1.0 while the Manager's current release is 1.2.0.
  EXPECT_FALSE(s.matchesCurrent);
  EXPECT_FALSE(s.compatible);
  EXPECT_NE(s.error, "");
  // The exact probe error is left open, but it must not be the missing scan reader, since
  // NoRecords() is passed as one.
  EXPECT_NE(s.error, software::kScanReaderMissing);
  EXPECT_FALSE(s.pending.has_value());
  EXPECT_FALSE(s.canResume);

  // An unfinished installation is said before any probe.
  ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(config::StateDataDir(updater_.Config), "software-bootstrap.json"),
                                         "{", 0600)
                  .ok());
  // The file holds only "{", which is not valid JSON, and the answer is still the unfinished
  // installation rather than a parse error.
  EXPECT_EQ(recoveryStatus(Context::Background(), updater_, NoRecords(), state_).error, kInstallationUnfinished);

  // A damaged checkpoint: nothing but the restart and the error.
  ASSERT_TRUE(config::atomicWriteDurable(software::WindowsRecoveryRefreshPath(updater_.Config), "{}", 0600).ok());
  SoftwareRecoveryStatus damaged = recoveryStatus(Context::Background(), updater_, NoRecords(), state_);
  EXPECT_TRUE(damaged.restartRequired);
  EXPECT_FALSE(damaged.matchesCurrent);
  EXPECT_FALSE(damaged.compatible);
  EXPECT_EQ(damaged.version, "");
  EXPECT_EQ(damaged.error, software::kRecoveryCheckpointInvalid);
}

}  // namespace
}  // namespace pexo::manager::software_recovery
