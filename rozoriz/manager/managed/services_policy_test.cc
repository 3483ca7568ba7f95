/*
 * Checks the managed service policy in two ways: as a judgement on an in-memory configuration, and
 * through a service manager in which services are created, found again or refused. The table test
 * builds a configuration from the installation plan, applies one change and compares the policy's
 * status text with an expected constant. The fixture tests call ensureWindowsProvisionService with
 * creation allowed or forbidden and read the result back through the same manager handle. Both
 * halves work on the plan that Plan() builds, so expected commands and accounts follow from it.
 */
#include "rozoriz/manager/managed/services_policy.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/testing/provision.h"

namespace pexo::manager::managed {
namespace {

provision::WindowsProvisionPlan Plan() {
  return provision::WindowsProvisionFiles("C:\\Program Files", "C:\\ProgramData", "1.2.3", std::string(64, 'a'),
                                          manager::testing::SampleProvisionRequest())
      .value();
}

// The service exactly as the installation creates it.
ManagedServiceConfig AsCreated(bool backend, const provision::WindowsProvisionPlan& plan) {
  // Start type, command and account come from the production definition, so the baseline moves
  // with it and only the deviations in the table are literals.
  const ManagedServiceDefinition d = windowsManagedServiceDefinition(backend, plan);
  ManagedServiceConfig c;
  c.config.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  c.config.dwStartType = d.startType;
  c.config.lpBinaryPathName = win::BuildCommandLine(d.command).value();
  c.config.lpServiceStartName = d.account;
  // Service type and SID type are written out here, so the "as created" rows also pin that the
  // policy accepts an own process with an unrestricted SID.
  c.sidType = win::SERVICE_SID_TYPE_UNRESTRICTED;
  return c;
}

TEST(ManagedServicePolicyTest, DeviationsAreNamedByKind) {
  const provision::WindowsProvisionPlan plan = Plan();
  // One row: `change` edits a fresh as-created configuration, the policy judges it with `backend`
  // and `signedLayout`, and the text must equal `want`.
  struct Case {
    const char* name;
    bool backend;
    bool signedLayout;
    // A plain function pointer: the lambdas convert to it only because they capture nothing.
    void (*change)(ManagedServiceConfig&);
    std::string_view want;  // empty: passes
  };
  // Each row changes at most one field, so a failing row points at one rule. The dependency rows
  // belong together: the Manager must depend on the recovery service in the signed layout and must
  // not in the initial one, while the backend is refused with that dependency even when the layout
  // is signed.
  const Case cases[] = {
      {"as created", false, false, [](ManagedServiceConfig&) {}, ""},
      {"backend as created", true, false, [](ManagedServiceConfig&) {}, ""},
      {"executable in other letter case", false, false,
       [](ManagedServiceConfig& c) { c.config.lpBinaryPathName = AsciiUpper(c.config.lpBinaryPathName); }, ""},
      {"extra argument", false, false, [](ManagedServiceConfig& c) { c.config.lpBinaryPathName += " --pilot"; },
       kServiceCommandDiffers},
      {"empty command", true, false, [](ManagedServiceConfig& c) { c.config.lpBinaryPathName.clear(); },
       kServiceCommandDiffers},
      {"other role", true, false,
       [](ManagedServiceConfig& c) {
         // Both words have 12 characters, and the argument count stays the same. A wrong word in
         // the right place is reported as an argument difference, whereas the added "--pilot"
         // above is a command difference.
         c.config.lpBinaryPathName.replace(c.config.lpBinaryPathName.rfind("backend-host"), 12, "serve-hosts!");
       },
       kServiceArgumentsDiffer},
      {"recovery dependency, signed", false, true,
       [](ManagedServiceConfig& c) { c.config.lpDependencies = {"pexorozorizmanagerrecovery"}; }, ""},
      {"recovery dependency, unsigned", false, false,
       [](ManagedServiceConfig& c) { c.config.lpDependencies = {"PexoRozorizManagerRecovery"}; },
       kServiceIdentityDiffers},
      {"signed layout without the dependency", false, true, [](ManagedServiceConfig&) {}, kServiceIdentityDiffers},
      {"backend never depends", true, true,
       [](ManagedServiceConfig& c) { c.config.lpDependencies = {"PexoRozorizManagerRecovery"}; },
       kServiceIdentityDiffers},
      {"backend automatic", true, false,
       [](ManagedServiceConfig& c) { c.config.dwStartType = win::SERVICE_AUTO_START; }, kServiceIdentityDiffers},
      {"backend as LocalSystem", true, false,
       [](ManagedServiceConfig& c) { c.config.lpServiceStartName = "LocalSystem"; }, kServiceIdentityDiffers},
      {"account in other letter case", true, false,
       [](ManagedServiceConfig& c) { c.config.lpServiceStartName = "nt service\\pexorozorizbackend"; }, ""},
      {"shared process", false, false,
       [](ManagedServiceConfig& c) { c.config.dwServiceType = win::SERVICE_WIN32_SHARE_PROCESS; },
       kServiceIdentityDiffers},
      {"restricted SID", false, false,
       [](ManagedServiceConfig& c) { c.sidType = win::SERVICE_SID_TYPE_RESTRICTED; }, kServiceIdentityDiffers},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so one row's change cannot reach the next.
    ManagedServiceConfig found = AsCreated(c.backend, plan);
    c.change(found);
    Status st = windowsManagedServicePolicy(c.backend, c.signedLayout, found, plan);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.text();
    } else {
      EXPECT_EQ(st.text(), c.want) << c.name;
    }
  }
}

class ManagedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { scm_ = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS).value(); }
  // Declared before scm_, so it is constructed first and destroyed last; the manager handle is
  // gone before the host is.
  win::testing::TempHost host_;
  win::ServiceManager scm_;
  provision::WindowsProvisionPlan plan_ = Plan();
};

TEST_F(ManagedServiceTest, CreatesAMissingServiceOnlyWhenAllowedAndThenAcceptsIt) {
  // With creation forbidden, a missing service must surface as the plain Windows error, so callers
  // can tell it from a service that exists but deviates.
  Result<win::Service> missing = ensureWindowsProvisionService(scm_, true, false, plan_);
  EXPECT_TRUE(IsWin32(missing.status(), win32::kServiceDoesNotExist)) << missing.status().text();

  for (bool backend : {true, false}) {
    Result<win::Service> made = ensureWindowsProvisionService(scm_, backend, true, plan_);
    ASSERT_TRUE(made.ok()) << made.status().text();
    win::SERVICE_DESCRIPTION description;
    // In Win32 the description is not a CreateService parameter but a separate configuration step,
    // so it is read back on its own.
    ASSERT_TRUE(win::QueryServiceConfig2(*made, &description).ok());
    EXPECT_EQ(description.lpDescription, kServiceDescription);
    ASSERT_TRUE(made->Close().ok());
    // Found again, it passes without creation.
    Result<win::Service> found = ensureWindowsProvisionService(scm_, backend, false, plan_);
    ASSERT_TRUE(found.ok()) << found.status().text();
    ASSERT_TRUE(found->Close().ok());
  }
}

TEST_F(ManagedServiceTest, ExistingServicesThatDeviateAreRefusedUntouched) {
  ASSERT_TRUE(ensureWindowsProvisionService(scm_, false, true, plan_).value().Close().ok());
  auto service = win::OpenService(scm_, kManagerServiceName, win::SERVICE_ALL_ACCESS).value();
  // A single restart after 1000 ms, with a reset period of 60 s, is the only deviation on a
  // service that was just created correctly.
  win::SERVICE_FAILURE_ACTIONS restart;
  restart.dwResetPeriod = 60;
  restart.lpsaActions = std::vector<win::SC_ACTION>{{win::SC_ACTION_RESTART, 1000}};
  ASSERT_TRUE(win::ChangeServiceConfig2(service, restart).ok());
  // Creation is allowed in this call, yet that permission does not extend to repairing a service
  // that already exists.
  EXPECT_EQ(ensureWindowsProvisionService(scm_, false, true, plan_).status().text(), kServiceFailureActions);

  // A foreign backend service under the name is neither adopted nor changed.
  win::CreateServiceArgs foreign;
  foreign.service_name = std::string(kBackendServiceName);
  foreign.binary_path_name = "C:\\Other\\backend.exe";
  ASSERT_TRUE(win::CreateService(scm_, foreign).ok());
  EXPECT_EQ(ensureWindowsProvisionService(scm_, true, true, plan_).status().text(), kServiceCommandDiffers);
  auto kept = win::OpenService(scm_, kBackendServiceName, win::SERVICE_QUERY_CONFIG).value();
  EXPECT_EQ(win::QueryServiceConfig(kept).value().lpBinaryPathName, "C:\\Other\\backend.exe");
}

}  // namespace
}  // namespace pexo::manager::managed
