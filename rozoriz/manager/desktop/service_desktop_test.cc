// The desktop step run by the real Manager service of an emulated host (a
// probe program placed as the Manager executable and started by the
// service control manager as SYSTEM), then a logon of the operator that
// starts the registered task as that user, not elevated.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/sha256.h"
#include "core/json/json.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/desktop/desktop_task.h"
#include "rozoriz/manager/desktop/native_desktop.h"
#include "rozoriz/manager/testing/provision.h"
#include "tools/powershell/model.h"
#include "tools/powershell/tasks.h"

namespace pexo::manager::desktop {
namespace {

constexpr char kProgramFiles[] = "C:\\Program Files";
// Has to equal kDir in the probe program, which reads its request here and leaves its results
// here.
constexpr char kProbeDir[] = "C:\\ProgramData\\desktop-probe";

std::string ReadLinux(const std::string& path) {
  // Reads by native path, not through the emulated host, and in binary mode, because the bytes are
  // hashed and placed as an executable.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls for a file the probe writes (at most 60 s).
std::string WaitFor(const std::string& path) {
  for (int i = 0; i < 600; ++i) {
    Result<std::string> text = config::readBoundedFile(path, 1 << 20);
    if (text.ok()) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Returned in place of an error so that the caller's comparison fails and prints it.
  return "(none)";
}

// Here the step runs in a process started by the service control manager, not in the test itself,
// so its results come back through files in the probe directory.
class ServiceDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PEXO_SCM_MONITOR", PEXO_SCM_MONITOR_PROGRAM, 1);
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    ASSERT_TRUE(win::emulated::RegisterServiceAccount("PexoRozorizBackend").ok());
    user_ = win::LookupAccountName(host_.operator_name())->sid.ToString();

    // The probe's own bytes serve as the release image. Their hash names the release folder, and
    // the probe later takes its version from that folder name up to the first dash, so "1.0.0-"
    // and 16 digits give 1.0.0.
    const std::string image = ReadLinux(PEXO_DESKTOP_PROBE);
    const std::string sha = Sha256Hex(image);
    provision::WindowsProvisionRequest request = testing::SampleProvisionRequest();
    request.rendererSid = user_;
    request.nativeProtocols = {31};
    auto plan = provision::WindowsProvisionFiles(kProgramFiles, "C:\\ProgramData", "1.0.0", sha, request);
    ASSERT_TRUE(plan.ok()) << plan.status().text();
    plan_ = *plan;
    auto exe = testing::PlaceManagerExecutable(host_, kProgramFiles, "1.0.0-" + sha.substr(0, 16), image);
    ASSERT_TRUE(exe.ok()) << exe.status().text();
    const std::string install = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)";
    for (const std::string& dir : {plan_.layout.rozorizInstall, winpath::Dir(windowsViewerPolicyPath(plan_))}) {
      ASSERT_TRUE(testing::PlaceObject(host_, dir, install, true).ok());
    }
    // Authenticated users need write access because viewer.txt is written by the operator's own
    // unelevated process. The request file below is open to SYSTEM alone, as only the service
    // reads it.
    ASSERT_TRUE(testing::PlaceObject(host_, kProbeDir, "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;AU)", true).ok());
    ASSERT_TRUE(testing::PlaceObject(host_, winpath::Join(kProbeDir, "request.json"), "O:SYD:P(A;;FA;;;SY)", false,
                                     *json::EncodeFile(request))
                    .ok());

    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok());
    win::CreateServiceArgs args;
    args.service_name = std::string(kManagerServiceName);
    // The service has to be registered with exactly the plan's paths, since the step compares its
    // start with them; the second test changes one letter and is refused.
    args.binary_path_name = *win::BuildCommandLine({plan_.managerExecutable, "serve", "--config", plan_.enrollmentPath,
                                                    "--private-settings", plan_.privateSettingsPath});
    auto service = win::CreateService(*scm, args);
    ASSERT_TRUE(service.ok()) << service.status().text();
  }

  // One start of the service; the probe's result.
  std::string StartManager() {
    (void)win::DeleteFile(winpath::Join(kProbeDir, "result.txt"));
    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
    auto service = win::OpenService(*scm, kManagerServiceName, win::SERVICE_START | win::SERVICE_QUERY_STATUS);
    Status started = win::StartService(*service);
    if (!started.ok()) return started.text();
    // The previous result was deleted above, so this cannot pick up the text of an earlier start.
    std::string result = WaitFor(winpath::Join(kProbeDir, "result.txt"));
    // The probe writes its result before it reports the stopped state. Waiting up to 30 s (300
    // times 100 ms) lets a following start find the service stopped.
    for (int i = 0; i < 300 && win::QueryServiceStatusEx(*service)->dwCurrentState != win::SERVICE_STOPPED; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return result;
  }

  win::testing::TempHost host_;
  std::string user_;
  provision::WindowsProvisionPlan plan_;
};

TEST_F(ServiceDesktopTest, TheServiceRegistersTheTaskAndALogonStartsItAsTheUser) {
  ASSERT_EQ(StartManager(), "ok");
  auto registry = powershell::LoadTasks();
  ASSERT_TRUE(registry.ok());
  ASSERT_EQ(registry->tasks.size(), 1u);
  const powershell::Task task = registry->tasks[0];
  EXPECT_EQ(task.actions[0].path, plan_.managerExecutable);
  EXPECT_EQ(task.registrationFlags, 50);
  EXPECT_TRUE(config::readBoundedFile(windowsViewerPolicyPath(plan_), 1 << 20).ok());

  // Started again, the service finds the task current.
  ASSERT_EQ(StartManager(), "ok");
  EXPECT_EQ(powershell::LoadTasks()->tasks[0].registrations, 1);

  const std::string cmd = std::string(PEXO_WINHOST_TOOL) + " logon " + host_.root() + " " + host_.operator_name();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  // Reads to the end of the stream before pclose, so the tool cannot block on a full pipe and its
  // output is at hand for the failure message.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("started \\" + task.name), std::string::npos) << out;

  const std::string viewer = WaitFor(winpath::Join(kProbeDir, "viewer.txt"));
  EXPECT_NE(viewer.find("user " + user_ + "\n"), std::string::npos) << viewer;
  EXPECT_NE(viewer.find("elevated 0\n"), std::string::npos) << viewer;
  // The closing newline keeps session 10 or 12 from counting as a match.
  EXPECT_EQ(viewer.find("session 1\n"), std::string::npos) << viewer;
  // The path contains a space, so it must arrive quoted to stay one argument.
  EXPECT_NE(viewer.find("command \"" + plan_.managerExecutable + "\" view-enrolled-windows\n"), std::string::npos)
      << viewer;
}

TEST_F(ServiceDesktopTest, AServiceStartedWithAnotherConfigurationIsRefused) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  auto service = win::OpenService(*scm, kManagerServiceName, win::SERVICE_ALL_ACCESS);
  win::ChangeServiceConfigArgs change;
  std::string other = plan_.enrollmentPath;
  // C: becomes c:, which still names the same file on Windows. The refusal thus shows that the
  // start is compared character by character.
  other[0] = 'c';  // letter case counts here
  change.binary_path_name = *win::BuildCommandLine(
      {plan_.managerExecutable, "serve", "--config", other, "--private-settings", plan_.privateSettingsPath});
  ASSERT_TRUE(win::ChangeServiceConfig(*service, change).ok());
  EXPECT_EQ(StartManager(), kLauncherDiffers);
  // The refusal comes before the task script gets to register anything.
  EXPECT_TRUE(powershell::LoadTasks()->tasks.empty());
}

}  // namespace
}  // namespace pexo::manager::desktop
