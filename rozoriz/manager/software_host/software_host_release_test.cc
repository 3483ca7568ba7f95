// The Windows software host against a managed installation that runs a
// release: the Manager service supervises the stand-in backend under its own
// service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/platform/emulated/token_table.h"
#include "core/platform/service.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/managed.h"
#include "rozoriz/manager/testing/managed_release.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-rozoriz/faults.h"

namespace pexo::manager::software_host {
namespace {

using namespace std::chrono_literals;

// Every method fails, so a step that went through updater_.Host instead of calling the free host
// functions would end in "not driven" and not pass unnoticed.
class UndrivenHost final : public software::SoftwareHost {
 public:
  Result<software::SoftwareHealth> Inspect(const Context&) override { return Error("not driven"); }
  Status Select(const Context&, const SoftwareRelease&) override { return Error("not driven"); }
  Result<software::SoftwareHealth> Start(const Context&, const SoftwareRelease&,
                                         const software::SoftwareHealth&) override {
    return Error("not driven");
  }
  std::pair<software::SoftwareStopEvidence, Status> Stop(const Context&) override { return {{}, Error("not driven")}; }
};

// A production installation of the stripped Manager with a first release
// of the stand-in backend initialized and active, the test running as
// SYSTEM, and the software state and policy of its signed bootstrap.
class SoftwareHostReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provisioning request and ActivateStandIn below get the same key, so the activated build
    // is signed by the key the installation was provisioned with.
    Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::Generate();
    ASSERT_TRUE(key.ok());
    key_ = std::make_unique<pkgbuild::SigningKey>(std::move(*key));
    const provision::WindowsProvisionRequest request = managed::testing::StandInRequest(*key_);
    ASSERT_NE(request.port, 0);
    ASSERT_TRUE(h_.Place(request, "pexo-runtime-manager-small.exe").ok());
    managed::testing::Outcome installed = h_.Install();
    ASSERT_EQ(installed.code, 0) << installed.err << h_.ServiceLog();
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    config_ = h_.plan().enrollment;
    Result<control::ControlResponse> active = managed::testing::ActivateStandIn(config_, *key_, "build-1", release_);
    ASSERT_TRUE(active.ok()) << active.status().text() << h_.ServiceLog();
    ASSERT_FALSE(active->error) << active->error->message << h_.ServiceLog();
    ASSERT_EQ(active->boot.state, "active") << h_.ServiceLog();
    backendPid_ = active->boot.processId;

    // The signed layout: the Manager service depends on the recovery service.
    Result<win::ServiceManager> scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    // Created before the Manager's dependency list is changed, so that the list names a service
    // the SCM already has.
    win::CreateServiceArgs recovery;
    recovery.service_name = std::string(kRecoveryService);
    recovery.binary_path_name = "\"C:\\Windows\\recovery.exe\"";
    ASSERT_TRUE(win::CreateService(*scm, recovery).ok());
    Result<win::Service> manager = win::OpenService(*scm, kManagerService, win::SERVICE_ALL_ACCESS);
    ASSERT_TRUE(manager.ok());
    // Only the dependency list is filled in; the fields left unset keep the command line, account
    // and start type the installer gave the service.
    win::ChangeServiceConfigArgs depend;
    depend.dependencies = std::vector<std::string>{std::string(kRecoveryService)};
    ASSERT_TRUE(win::ChangeServiceConfig(*manager, depend).ok());
    manager_ = std::move(*manager);

    const std::string exe = h_.plan().managerExecutable;
    // The directory that holds the executable is the release name, and the version is what
    // precedes its last hyphen: "1.2.0-0123abcd" gives "1.2.0", and a version with a hyphen of its
    // own stays whole.
    const std::string name = winpath::Base(winpath::Dir(exe));
    // These are the bytes of the same build that Place installed, so their digest can match the
    // image the service runs, which inspectManager proves.
    const std::string bytes = manager::testing::Slurp(manager::testing::BuildBin("pexo-runtime-manager-small.exe"));
    SoftwareRelease current{name, name.substr(0, name.rfind('-')), Sha256Hex(bytes), {}};
    updater_.Config = config_;
    // Two levels up from the executable: past the release's own directory to the root that holds
    // all releases.
    updater_.CodeRoot = winpath::Dir(winpath::Dir(exe));
    updater_.Host = std::make_shared<UndrivenHost>();
    updater_.Policy = {1, updates::testing::ReleaseKey().PublicPem(), current};
    // Set on the policy's own copy; `current`, which goes into the state below, keeps its empty
    // envelope.
    updater_.Policy.bootstrap.envelope.data = "enrolled";
    // With no previous release and no pending operation, `current` is the one release the services
    // may be proved against.
    software::SoftwareState state;
    state.formatVersion = 1;
    state.current = current;
    ASSERT_TRUE(manager::testing::WriteSoftwareState(updater_.Config, state).ok());
  }

  void SetFaults(const std::string& faults) {
    const std::string path =
        winpath::Join(winpath::Join(config_.rozorizDataRoot, "data"), std::string(standin::kFaultsFile));
    {
      win::ScopedImpersonation system(win::LocalSystemToken());
      (void)win::DeleteFile(path);
    }
    ASSERT_TRUE(manager::testing::PlaceObject(h_.host(), path, "O:SYD:P(A;;FA;;;SY)(A;;FR;;;WD)", false, faults).ok());
  }

  // Declared first and so destroyed last: the service handle in manager_ is released while the
  // installation still exists.
  managed::testing::ManagedHost h_;
  std::unique_ptr<pkgbuild::SigningKey> key_;
  config::Config config_;
  format::Release release_;
  int64_t backendPid_ = 0;
  win::Service manager_;
  SoftwareUpdater updater_;
};

// A backend that will not drain: the software stop is refused before the
// SCM is asked; the Manager service keeps running and reports the stop it
// could not prove, and nothing is killed.
TEST_F(SoftwareHostReleaseTest, AStopTheBackendDoesNotDrainIsRefusedAndTheServiceKeepsRunning) {
  ASSERT_GT(backendPid_, 0);
  // Taken before the stop, because a running state alone would not tell a service that stayed up
  // from one that was restarted.
  const uint32_t managerPid = win::QueryServiceStatusEx(manager_).value().dwProcessId;
  // The fault has to be in place before the stop asks for the drain. An ASSERT inside SetFaults
  // returns only from SetFaults, so the wrapper is what ends the test.
  ASSERT_NO_FATAL_FAILURE(SetFaults(R"({"actions":{"prepare-update":{"refuseStop":true}}})"));

  auto [evidence, stopped] = stopWindowsSoftware(Context::WithTimeout(Context::Background(), 120s), updater_);
  EXPECT_EQ(stopped.text(), kDrainNotAcknowledged) << h_.ServiceLog();
  EXPECT_FALSE(evidence.confirmed());
  const win::SERVICE_STATUS_PROCESS after = win::QueryServiceStatusEx(manager_).value();
  EXPECT_EQ(after.dwCurrentState, win::SERVICE_RUNNING);
  EXPECT_EQ(after.dwProcessId, managerPid);
  EXPECT_TRUE(daemon::testing::ProcessRuns(backendPid_));
  control::ControlRequest status;
  status.command = "status";
  // Asked over the control channel, so an answer also shows that the Manager still serves commands
  // after the refused stop.
  Result<control::ControlResponse> now = managed::testing::AskManager(config_, status);
  ASSERT_TRUE(now.ok()) << now.status().text();
  EXPECT_EQ(now->boot.state, "recovery_required") << h_.ServiceLog();
  EXPECT_EQ(now->boot.failureCode, "rozoriz_stop_unconfirmed");
  // The software host's own view agrees: the Manager runs, with its project
  // waiting for recovery.
  Result<software::SoftwareHealth> health = inspectManager(Context::Background(), updater_);
  ASSERT_TRUE(health.ok()) << health.status().text();
  EXPECT_EQ(health->state, "recovery_required");
}

}  // namespace
}  // namespace pexo::manager::software_host
