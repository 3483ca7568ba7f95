#include "rozoriz/manager/software_host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"

namespace pexo::manager::software_host {
namespace {

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
constexpr char kConfigDir[] = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";

std::string Line(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + win::QuoteArgument(a);
  return out;
}

// The fixed installation with both services on the state's current
// release, the test running as SYSTEM.
class SoftwareHostServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    updater_.Config = testing::SampleEnrollment("production");
    updater_.Config.stateRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state";
    updater_.Config.inbox = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\inbox";
    updater_.Config.releaseRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases";
    updater_.Config.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
    updater_.CodeRoot = kCodeRoot;
    state_ = testing::SampleSoftwareState(updater_.Config, "selecting");

    Result<win::ServiceManager> scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    scm_ = *scm;
    win::CreateServiceArgs recovery;
    recovery.service_name = std::string(kRecoveryService);
    recovery.binary_path_name = "\"C:\\Windows\\recovery.exe\"";
    ASSERT_TRUE(win::CreateService(scm_, recovery).ok());
    Create(false, state_.current);
    Create(true, state_.current);
  }

  std::string Exe(const SoftwareRelease& r) const {
    return software::softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
  }

  void Create(bool backend, const SoftwareRelease& r) {
    win::CreateServiceArgs args;
    args.service_name = std::string(backend ? kBackendService : kManagerService);
    args.binary_path_name = Line(serviceArguments(backend, Exe(r), kConfigDir));
    args.start_type = backend ? win::SERVICE_DEMAND_START : win::SERVICE_AUTO_START;
    args.service_start_name = backend ? "NT SERVICE\\PexoRozorizBackend" : "LocalSystem";
    if (!backend) args.dependencies = {std::string(kRecoveryService)};
    Result<win::Service> s = win::CreateService(scm_, args);
    ASSERT_TRUE(s.ok()) << s.status().text();
    ASSERT_TRUE(win::ChangeServiceConfig2(*s, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok());
    (backend ? backend_ : manager_) = *s;
  }

  std::string OpenError(const std::optional<SoftwareRelease>& exact = std::nullopt) {
    Result<WindowsSoftwareServices> s = openServices(updater_, exact, state_);
    return s.ok() ? "" : s.status().text();
  }

  win::testing::TempHost host_;
  win::ServiceManager scm_;
  win::Service manager_, backend_;
  SoftwareUpdater updater_;
  SoftwareState state_;
};

TEST_F(SoftwareHostServicesTest, ProvesBothImagesAgainstTheJournal) {
  Result<WindowsSoftwareServices> s = openServices(updater_, std::nullopt, state_);
  ASSERT_TRUE(s.ok()) << s.status().text();
  EXPECT_EQ(s->managerImage, Exe(state_.current));
  EXPECT_EQ(s->backendImage, Exe(state_.current));
  // Named exactly, the candidate is not what the services run.
  EXPECT_EQ(OpenError(state_.pending->candidate), kServiceDiffers);
  // The candidate is a known release while it is pending.
  win::ChangeServiceConfigArgs to;
  to.binary_path_name = Line(serviceArguments(true, Exe(state_.pending->candidate), kConfigDir));
  ASSERT_TRUE(win::ChangeServiceConfig(backend_, to).ok());
  EXPECT_EQ(OpenError(), "");
  state_.pending.reset();
  EXPECT_EQ(OpenError(), kServiceDiffers);
}

TEST_F(SoftwareHostServicesTest, RefusesAnyOtherServicePolicy) {
  struct Case {
    std::string name;
    std::function<Status(const win::Service& manager, const win::Service& backend)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the Manager restarts on failure",
       [](const win::Service& m, const win::Service&) {
         win::SERVICE_FAILURE_ACTIONS a;
         a.dwResetPeriod = 60;
         a.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_RESTART, 1000}};
         return win::ChangeServiceConfig2(m, a);
       },
       std::string(kAutomaticRecoveryRefused)},
      {"the backend reboots on failure",
       [](const win::Service&, const win::Service& b) {
         win::SERVICE_FAILURE_ACTIONS a;
         a.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_NONE, 0}, {win::SC_ACTION_REBOOT, 0}};
         return win::ChangeServiceConfig2(b, a);
       },
       std::string(kAutomaticRecoveryRefused)},
      {"only none actions",
       [](const win::Service& m, const win::Service&) {
         win::SERVICE_FAILURE_ACTIONS a;
         a.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_NONE, 0}};
         return win::ChangeServiceConfig2(m, a);
       },
       ""},
      {"the Manager starts on demand",
       [](const win::Service& m, const win::Service&) {
         win::ChangeServiceConfigArgs c;
         c.start_type = win::SERVICE_DEMAND_START;
         return win::ChangeServiceConfig(m, c);
       },
       std::string(kServiceDiffers)},
      {"the Manager without the recovery dependency",
       [](const win::Service& m, const win::Service&) {
         win::ChangeServiceConfigArgs c;
         c.dependencies = win::ClearDependencies();
         return win::ChangeServiceConfig(m, c);
       },
       std::string(kServiceDiffers)},
      {"an extra argument",
       [this](const win::Service& m, const win::Service&) {
         std::vector<std::string> args = serviceArguments(false, Exe(state_.current), kConfigDir);
         args.push_back("--debug");
         win::ChangeServiceConfigArgs c;
         c.binary_path_name = Line(args);
         return win::ChangeServiceConfig(m, c);
       },
       std::string(kServiceDiffers)},
      {"another letter case",
       [this](const win::Service& m, const win::Service&) {
         std::vector<std::string> args = serviceArguments(false, Exe(state_.current), kConfigDir);
         args[1] = "SERVE";
         win::ChangeServiceConfigArgs c;
         c.binary_path_name = Line(args);
         return win::ChangeServiceConfig(m, c);
       },
       ""},
      {"a restricted backend SID",
       [](const win::Service&, const win::Service& b) {
         return win::ChangeServiceConfig2(b, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_RESTRICTED});
       },
       std::string(kServiceDiffers)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh pair of services.
    for (win::Service* s : {&manager_, &backend_}) {
      ASSERT_TRUE(win::DeleteService(*s).ok());
      ASSERT_TRUE(s->Close().ok());
    }
    Create(false, state_.current);
    Create(true, state_.current);
    ASSERT_TRUE(c.change(manager_, backend_).ok());
    EXPECT_EQ(OpenError(), c.error);
  }
}

}  // namespace
}  // namespace pexo::manager::software_host
