// The real executable installs itself on a fresh emulated host: the
// administrator's command, the Manager service finishing the installation,
// the rerun, refused input, and a power cut at every durable step.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/platform/emulated/process_table.h"
#include "core/platform/process.h"
#include "core/platform/sddl.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/token.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/host_control/host_control_root.h"
#include "rozoriz/manager/managed/service_start.h"
#include "rozoriz/manager/managed/services_policy.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/provision/provision_request.h"
#include "rozoriz/manager/testing/managed.h"
#include "tools/powershell/model.h"
#include "tools/powershell/tasks.h"

namespace pexo::manager::managed {
namespace {

using testing::Decoded;
using testing::ErrorMessage;
using testing::ManagedHost;
using testing::HostRun;
using testing::Outcome;

provision::WindowsProvisionRequest Request() { return manager::testing::SampleProvisionRequest(); }

struct ServiceView {
  win::QUERY_SERVICE_CONFIG config;
  win::SERVICE_STATUS_PROCESS status;
};
ServiceView Look(std::string_view name) {
  ServiceView v;
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  EXPECT_TRUE(scm.ok());
  auto service = win::OpenService(*scm, name, win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS);
  EXPECT_TRUE(service.ok()) << name;
  if (!service.ok()) return v;
  v.config = win::QueryServiceConfig(*service).value();
  v.status = win::QueryServiceStatusEx(*service).value();
  return v;
}

bool ServiceExists(std::string_view name) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_CONNECT);
  return scm.ok() && win::OpenService(*scm, name, win::SERVICE_QUERY_STATUS).ok();
}

std::string SystemSddl(const std::string& path) {
  win::ScopedImpersonation system(win::LocalSystemToken());
  return manager::testing::NamedSddl(path);
}

provision::WindowsProvisionReceipt Receipt(const provision::WindowsProvisionPlan& plan) {
  win::ScopedImpersonation system(win::LocalSystemToken());
  auto r = provision::windowsReadProvisionReceipt(plan.receiptPath);
  EXPECT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "no receipt" : r.status().text());
  return r.ok() && r->has_value() ? **r : provision::WindowsProvisionReceipt{};
}

bool WaitStopped(const win::Service& service) {
  for (int i = 0; i < 300; ++i) {
    auto st = win::QueryServiceStatusEx(service);
    if (st.ok() && st->dwCurrentState == win::SERVICE_STOPPED) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Stops the Manager service and waits until it has stopped.
bool StopManagerService() {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  if (!scm.ok()) return false;
  auto manager = win::OpenService(*scm, kManagerServiceName, win::SERVICE_ALL_ACCESS);
  if (!manager.ok() || !win::ControlService(*manager, win::SERVICE_CONTROL_STOP).ok()) return false;
  return WaitStopped(*manager);
}

// Starts the Manager service, which must stop again by itself; the failure
// record its wrapper writes then.
std::string FailedStart(const ManagedHost& h) {
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  if (!scm.ok()) return "(no service manager)";
  auto manager = win::OpenService(*scm, kManagerServiceName, win::SERVICE_ALL_ACCESS);
  if (!manager.ok() || !win::StartService(*manager).ok()) return "(not started)";
  if (!WaitStopped(*manager)) return "(still running)";
  // The wrapper writes it after the stop; a loaded machine may take a while.
  std::string failure;
  manager::testing::WaitFor(
      [&] {
        failure = h.ConfigFiles()["service-failure.json"];
        return !failure.empty();
      },
      std::chrono::seconds(90));
  return failure;
}

TEST(ManagedInstallTest, FreshInstallLeavesAnInactiveManagerAndARerunChangesNothing) {
  ManagedHost h;
  ASSERT_TRUE(h.Place(Request()).ok());
  const provision::WindowsProvisionPlan& plan = h.plan();

  Outcome first = h.Install();
  ASSERT_EQ(first.code, 0) << first.err << h.ServiceLog();
  auto result = Decoded(first);
  ASSERT_TRUE(result.ok()) << first.out;
  EXPECT_TRUE(result->installed);
  EXPECT_FALSE(result->alreadyInstalled);
  EXPECT_EQ(result->managerState, "inactive");
  EXPECT_FALSE(result->hostControlEnabled);
  EXPECT_FALSE(result->backendStarted);

  const ServiceView manager = Look(kManagerServiceName);
  EXPECT_EQ(manager.config.dwStartType, win::SERVICE_AUTO_START);
  EXPECT_EQ(manager.config.lpServiceStartName, "LocalSystem");
  EXPECT_EQ(win::CommandLineToArgv(manager.config.lpBinaryPathName),
            (std::vector<std::string>{plan.managerExecutable, "serve", "--config", plan.enrollmentPath,
                                      "--private-settings", plan.privateSettingsPath}));
  EXPECT_EQ(manager.status.dwCurrentState, win::SERVICE_RUNNING);
  const ServiceView backend = Look(kBackendServiceName);
  EXPECT_EQ(backend.config.dwStartType, win::SERVICE_DEMAND_START);
  EXPECT_EQ(backend.config.lpServiceStartName, kBackendServiceAccount);
  EXPECT_EQ(backend.status.dwCurrentState, win::SERVICE_STOPPED);

  EXPECT_EQ(Receipt(plan).phase, provision::kProvisionComplete);
  EXPECT_EQ(SystemSddl(plan.privateSettingsPath), "O:SYD:P(A;;FA;;;SY)");
  auto backendSid = win::LookupAccountName(kBackendServiceAccount);
  ASSERT_TRUE(backendSid.ok());
  EXPECT_EQ(SystemSddl(plan.enrollment.rozorizDataRoot), host_control::windowsHostQueueSddl(backendSid->sid));
  {
    win::ScopedImpersonation system(win::LocalSystemToken());
    EXPECT_TRUE(win::Lstat(winpath::Join(config::StateDataDir(plan.enrollment), process::kInitialOwnerFile)).ok());
  }

  // The rerun finds everything in place and writes nothing.
  const auto files = h.ConfigFiles();
  ASSERT_EQ(files.size(), 3u);  // enrollment, private settings, receipt
  Outcome again = h.Install();
  ASSERT_EQ(again.code, 0) << again.err;
  auto rerun = Decoded(again);
  ASSERT_TRUE(rerun.ok()) << again.out;
  EXPECT_TRUE(rerun->alreadyInstalled);
  EXPECT_EQ(rerun->managerState, "inactive");
  EXPECT_EQ(h.ConfigFiles(), files);

  // Another port or another project is another installation.
  for (auto change : {+[](provision::WindowsProvisionRequest& r) { r.port = 18092; },
                      +[](provision::WindowsProvisionRequest& r) { r.projectId = "plant-2"; }}) {
    provision::WindowsProvisionRequest other = Request();
    change(other);
    ASSERT_TRUE(h.WriteRequest(other).ok());
    Outcome refused = h.Install();
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(ErrorMessage(refused), kOtherInstallation);
    EXPECT_EQ(h.ConfigFiles(), files);
  }
}

// An installation that enrols the operator's desktop registers the viewer's
// logon task; the operator's logon then starts the viewer as that user; a
// task edited by hand is never overwritten.
TEST(ManagedInstallTest, DesktopEnrollmentRegistersTheLogonTaskThatStartsTheViewer) {
  ManagedHost h;
  ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
  const std::string user = h.host().operator_name();
  auto op = win::LookupAccountName(user);
  ASSERT_TRUE(op.ok());
  provision::WindowsProvisionRequest r = Request();
  r.rendererSid = op->sid.ToString();
  r.nativeProtocols = {31};
  ASSERT_TRUE(h.Place(r).ok());
  Outcome first = h.Install();
  ASSERT_EQ(first.code, 0) << first.err << h.ServiceLog();

  auto tasks = powershell::LoadTasks();
  ASSERT_TRUE(tasks.ok()) << tasks.status().text();
  ASSERT_EQ(tasks->tasks.size(), 1u);
  const powershell::Task task = tasks->tasks[0];
  EXPECT_EQ(task.actions[0].path, h.plan().managerExecutable);
  EXPECT_EQ(task.registrations, 1);

  // The rerun confirms the task without registering it again.
  Outcome again = h.Install();
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(powershell::LoadTasks()->tasks[0].registrations, 1);

  const std::string cmd = std::string(PEXO_WINHOST_TOOL) + " logon " + h.host().root() + " " + user;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  ASSERT_NE(out.find("started \\" + task.name), std::string::npos) << out;

  // The task's command runs as the operator, not elevated.
  std::optional<win::Token> viewer;
  for (int i = 0; i < 300 && !viewer; ++i) {
    auto records = win::emulated::ListRecords();
    ASSERT_TRUE(records.ok());
    for (const win::emulated::ProcessRecord& rec : *records) {
      if (rec.command_line.find("view-enrolled-windows") == std::string::npos) continue;
      if (auto token = win::GetProcessToken(rec.pid); token.ok()) viewer = *token;
    }
    if (!viewer) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(viewer.has_value()) << out;
  EXPECT_EQ(viewer->user, op->sid);
  EXPECT_FALSE(viewer->elevated);

  // A task edited by hand stops the next service start with its reason in the
  // failure record, and stays as edited.
  ASSERT_TRUE(StopManagerService());
  auto edited = powershell::LoadTasks();
  ASSERT_TRUE(edited.ok());
  edited->tasks[0].triggers[0].delay = "PT10S";
  ASSERT_TRUE(powershell::SaveTasks(*edited).ok());
  const std::string failure = FailedStart(h);
  EXPECT_NE(failure.find("existing desktop task differs from the enrolled user/lifecycle; no overwrite"),
            std::string::npos)
      << failure;
  auto after = powershell::LoadTasks();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->tasks[0].triggers[0].delay, "PT10S");
  EXPECT_EQ(after->tasks[0].registrations, 1);
}

// Every start of the Manager service proves the files it was installed
// with byte for byte: white space added to the enrollment keeps it valid and
// equal once decoded, and still stops the start.
TEST(ManagedInstallTest, ChangedEnrollmentBytesStopTheNextStart) {
  ManagedHost h;
  ASSERT_TRUE(h.Place(Request()).ok());
  ASSERT_EQ(h.Install().code, 0);
  ASSERT_TRUE(StopManagerService());
  std::ofstream(h.host().HostPath(h.plan().enrollmentPath), std::ios::app) << " ";
  // The wrapper records the failure once the service has stopped.
  const std::string failure = FailedStart(h);
  EXPECT_NE(failure.find(std::string(kBytesChanged)), std::string::npos) << failure;
}

// With host control the Manager service lays out the queues before its
// daemon runs; the daemon itself does not serve such an enrollment yet, so
// the test stops at the completed receipt.
TEST(ManagedInstallTest, HostControlQueuesCarrySystemAndTheBackendOnly) {
  ManagedHost h;
  provision::WindowsProvisionRequest r = Request();
  r.hostControl = true;
  ASSERT_TRUE(h.Place(r).ok());
  HostRun run = h.Start();
  bool complete = false;
  for (int i = 0; i < 600 && !complete; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    win::ScopedImpersonation system(win::LocalSystemToken());
    auto receipt = provision::windowsReadProvisionReceipt(h.plan().receiptPath);
    complete = receipt.ok() && receipt->has_value() && (*receipt)->phase == provision::kProvisionComplete;
  }
  ASSERT_TRUE(complete) << h.ServiceLog();
  ASSERT_TRUE(win::testing::PowerLoss(false).ok());
  run.Wait();
  auto backendSid = win::LookupAccountName(kBackendServiceAccount);
  ASSERT_TRUE(backendSid.ok());
  const std::vector<std::string> dirs = config::hostControlDirectories(h.plan().enrollment);
  ASSERT_GE(dirs.size(), 3u);
  for (auto q = dirs.end() - 3; q != dirs.end(); ++q) {
    EXPECT_EQ(SystemSddl(*q), host_control::windowsHostQueueSddl(backendSid->sid)) << *q;
  }
}

TEST(ManagedInstallTest, PrivilegedControlPortIsRefusedBeforeAnythingIsMade) {
  ManagedHost h;
  provision::WindowsProvisionRequest r = Request();
  r.port = 80;
  // The plan itself refuses the port: place the executable for a valid
  // request, then ask with the privileged one.
  ASSERT_TRUE(h.Place(Request()).ok());
  ASSERT_TRUE(h.WriteRequest(r).ok());
  Outcome refused = h.Install();
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(ErrorMessage(refused), provision::kProvisionIdentity);
  EXPECT_FALSE(win::Lstat(h.plan().layout.managerData).ok());
  EXPECT_FALSE(ServiceExists(kManagerServiceName));
  EXPECT_FALSE(ServiceExists(kBackendServiceName));
}

// A lossy power cut right after each durable step of either stage, then the
// same command: it always ends installed, with the receipt of an undisturbed
// installation.
TEST(ManagedInstallTest, PowerCutAfterEveryDurableStepConvergesOnTheSameReceipt) {
  provision::WindowsProvisionReceipt reference;
  {
    ManagedHost h;
    ASSERT_TRUE(h.Place(Request()).ok());
    ASSERT_EQ(h.Install().code, 0);
    reference = Receipt(h.plan());
  }
  bool finished = false;
  uint32_t step = 1;
  for (; !finished && step <= 200; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    ManagedHost h;
    ASSERT_TRUE(h.Place(Request()).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    ASSERT_TRUE(win::testing::StopAtDurableStep(step).ok());
    HostRun run = h.Start();
    // Either the command ends (the step lies beyond the installation), or
    // some process of the host stops at the step.
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {
      int st = 0;
      const pid_t got = waitpid(run.pid, &st, WNOHANG | WUNTRACED);
      if (got == run.pid && !WIFSTOPPED(st)) {
        ended = true;
        run.pid = -1;
        finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
        ASSERT_TRUE(finished) << run.Err();
        break;
      }
      if (got == run.pid || testing::AnyHostProcessStopped(h.host())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (finished) break;
    ASSERT_TRUE(win::testing::StopAtDurableStep(0).ok());
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    if (run.pid > 0) run.Wait();
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

    Outcome resumed = h.Install();
    ASSERT_EQ(resumed.code, 0) << resumed.err << h.ServiceLog();
    const provision::WindowsProvisionReceipt receipt = Receipt(h.plan());
    EXPECT_EQ(receipt.phase, provision::kProvisionComplete);
    EXPECT_EQ(receipt.requestSha256, reference.requestSha256);
    EXPECT_EQ(receipt.enrollmentSha256, reference.enrollmentSha256);
    EXPECT_EQ(receipt.privateSettingsSha256, reference.privateSettingsSha256);
    EXPECT_EQ(receipt.binarySha256, reference.binarySha256);
  }
  EXPECT_TRUE(finished);
  RecordProperty("durableSteps", static_cast<int>(step));
}

}  // namespace
}  // namespace pexo::manager::managed
