// The Windows software host against the real Manager service of a managed
// installation on the emulated host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/service.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/service_policy.h"
#include "rozoriz/manager/testing/managed.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"

namespace pexo::manager::software_host {
namespace {

// The updater must name a host; these steps never drive it.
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

TEST(SoftwareHostServiceTest, InspectsTheRunningManagerAndStopsIt) {
  managed::testing::ManagedHost h;
  ASSERT_TRUE(h.Place(manager::testing::SampleProvisionRequest(), "pexo-runtime-manager-small.exe").ok());
  managed::testing::Outcome installed = h.Install();
  ASSERT_EQ(installed.code, 0) << installed.err << h.ServiceLog();
  const provision::WindowsProvisionPlan& plan = h.plan();
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());

  // The signed layout's Manager service depends on the recovery service.
  Result<win::ServiceManager> scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.ok()) << scm.status().text();
  win::CreateServiceArgs recovery;
  recovery.service_name = std::string(kRecoveryService);
  recovery.binary_path_name = "\"C:\\Windows\\recovery.exe\"";
  ASSERT_TRUE(win::CreateService(*scm, recovery).ok());
  Result<win::Service> manager = win::OpenService(*scm, kManagerService, win::SERVICE_ALL_ACCESS);
  ASSERT_TRUE(manager.ok());
  win::ChangeServiceConfigArgs depend;
  depend.dependencies = std::vector<std::string>{std::string(kRecoveryService)};
  ASSERT_TRUE(win::ChangeServiceConfig(*manager, depend).ok());

  // The installed executable is the enrolled bootstrap release.
  const std::string name = winpath::Base(winpath::Dir(plan.managerExecutable));
  const std::string bytes = manager::testing::Slurp(manager::testing::BuildBin("pexo-runtime-manager-small.exe"));
  SoftwareRelease current{name, name.substr(0, name.rfind('-')), Sha256Hex(bytes), {}};
  SoftwareUpdater updater;
  updater.Config = plan.enrollment;
  updater.CodeRoot = winpath::Dir(winpath::Dir(plan.managerExecutable));
  updater.Host = std::make_shared<UndrivenHost>();
  updater.Policy = {1, updates::testing::ReleaseKey().PublicPem(), current};
  updater.Policy.bootstrap.envelope.data = "enrolled";
  software::SoftwareState state;
  state.formatVersion = 1;
  state.current = current;
  ASSERT_TRUE(manager::testing::WriteSoftwareState(updater.Config, state).ok());

  Result<software::SoftwareHealth> health = inspectManager(Context::Background(), updater);
  ASSERT_TRUE(health.ok()) << health.status().text();
  EXPECT_EQ(health->projectId, updater.Config.projectId);
  EXPECT_EQ(health->version, current.version);
  EXPECT_EQ(health->sha256, current.sha256);
  EXPECT_EQ(health->state, "inactive");
  EXPECT_TRUE(software::validHealth(updater.Config, *health, current));

  // The Manager serves its own software status with the policy in place:
  // it inspects itself over its own pipe while it answers.
  Result<std::string> policy = json::EncodeFile(updater.Policy);
  ASSERT_TRUE(policy.ok());
  ASSERT_TRUE(manager::testing::PlaceObject(h.host(), winpath::Join(plan.configDirectory(), "updates.json"),
                                            "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, *policy)
                  .ok());
  control::ControlRequest ask;
  ask.requestId = "3b9f0c2e-6d1a-4f5b-8c7e-2a1d0e9f8b7c";
  ask.command = "software-status";
  Result<control::ControlResponse> answer =
      control::remoteControl(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), 0, updater.Config, ask);
  ASSERT_TRUE(answer.ok()) << answer.status().text();
  ASSERT_FALSE(answer->error) << answer->error->message << h.ServiceLog();
  software::SoftwareStatus status;
  ASSERT_TRUE(json::strictJSON(answer->software.bytes, status).ok()) << answer->software.bytes;
  EXPECT_EQ(status.current, (software::SoftwareVersion{current.version, current.sha256}));
  EXPECT_EQ(status.capabilities,
            (std::vector<std::string>{"manager-software-control-v1", "manager-recovery-refresh-v1",
                                      "manager-recovery-refresh-windows-v1"}));
  // The recovery part is always there; this recovery service runs no
  // signed release.
  EXPECT_NE(status.recovery.bytes.find(std::string(software_recovery::kRecoverySelectionDiffers)), std::string::npos)
      << status.recovery.bytes;
  // Its health passed the inspection over its own pipe and then stops at
  // the recovery service's proof.
  EXPECT_EQ(status.healthError, software_recovery::kRecoverySelectionDiffers);

  // Stopped through its own drain, the SCM and its exit.
  auto [evidence, stopped] = stopWindowsSoftware(Context::WithTimeout(Context::Background(), std::chrono::seconds(120)), updater);
  ASSERT_TRUE(stopped.ok()) << stopped.text() << h.ServiceLog();
  EXPECT_TRUE(evidence.confirmed());
  EXPECT_EQ(win::QueryServiceStatusEx(*manager).value().dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(inspectManager(Context::Background(), updater).status().text(), kManagerNotRunning);

}

}  // namespace
}  // namespace pexo::manager::software_host
