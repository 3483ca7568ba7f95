// The emulated service control manager: records and their configuration,
// then real service processes under real monitors (statuses, controls, exit
// codes, failure actions, dependencies), then boot, reboot and power loss.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/scm_store.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

using emulated::ShutdownOptions;

// Gives 0 for success and for a failure without a Win32 number, so EXPECT_WIN32 with a nonzero
// code also fails when the call unexpectedly succeeds.
uint32_t CodeOf(const Status& st) {
  std::optional<uint32_t> c = Win32Code(st);
  return c ? *c : 0;
}

// Expects the Win32 number of a failure; more text may be streamed after it.
#define EXPECT_WIN32(expr, code)                          \
  switch (0)                                              \
  case 0:                                                 \
  default:                                                \
    if (const ::pexo::Status _st = (expr); false) {       \
    } else                                                \
      EXPECT_EQ(CodeOf(_st), (code)) << #expr << ": " << _st.text()

class ScmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv replace a value inherited from the environment.
    setenv("PEXO_SCM_MONITOR", PEXO_SCM_MONITOR_PROGRAM, 1);
    // The service program lives on drive C like any installed binary.
    const std::string dir = host_.HostPath("C:\\Program Files\\Probe");
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(PEXO_SCM_PROBE, dir + "/probe.exe");
    // A Linux path, because the probe opens its log with open() and not through the emulated
    // drive.
    log_ = host_.root() + "/probe.log";
    auto scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    scm_ = *scm;
  }
  // Power loss ends whatever the test left running without waiting for any service to stop in an
  // orderly way. It runs before host_ is destroyed.
  void TearDown() override {
    ShutdownOptions o;
    o.power_loss = true;
    EXPECT_TRUE(emulated::ShutdownHost(o).ok());
  }

  // The program path is quoted because it contains a space. The tag starts each line the probe
  // writes, so several services can share one log.
  std::string Command(const std::string& tag, const std::string& extra = "") {
    return "\"C:\\Program Files\\Probe\\probe.exe\" log=" + log_ + " tag=" + tag + (extra.empty() ? "" : " " + extra);
  }

  // The service name doubles as the log tag, so a start without arguments logs "Base start Base".
  // A failure is recorded but does not end the test; the caller then gets an empty Service.
  Service Create(const std::string& name, const std::string& extra = "", uint32_t start = SERVICE_DEMAND_START,
                 std::vector<std::string> deps = {}) {
    CreateServiceArgs a;
    a.service_name = name;
    a.binary_path_name = Command(name, extra);
    a.start_type = start;
    a.dependencies = std::move(deps);
    auto s = CreateService(scm_, a);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : Service();
  }

  // On failure the caller gets a zeroed status. Its state 0 equals none of the service states, so
  // WaitState keeps polling.
  SERVICE_STATUS_PROCESS Query(const Service& s) {
    auto st = QueryServiceStatusEx(s);
    EXPECT_TRUE(st.ok()) << st.status().text();
    return st.ok() ? *st : SERVICE_STATUS_PROCESS{};
  }

  // Polls until the state is reached (generous bound; never a timing claim).
  bool WaitState(const Service& s, uint32_t state) {
    // 1500 polls with 20 ms between them give a state at least 30 seconds to appear.
    for (int i = 0; i < 1500; i++) {
      if (Query(s).dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::vector<std::string> LogLines() {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Counts whole-line matches only: "Probe start Probe one" does not count as "Probe start Probe".
  int CountLines(const std::string& line) {
    int n = 0;
    for (const std::string& l : LogLines()) n += l == line;
    return n;
  }
  // Index of the first line equal to `line`, or -1.
  int IndexOf(const std::string& line) {
    auto lines = LogLines();
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i] == line) return static_cast<int>(i);
    }
    return -1;
  }
  // Waits for at least `count` matches, so a test that needs an exact number has to check
  // CountLines afterwards.
  bool WaitLine(const std::string& line, int count = 1) {
    for (int i = 0; i < 1500; i++) {
      if (CountLines(line) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Declared first, so the temporary host is constructed before the manager handle and destroyed
  // after it.
  testing::TempHost host_;
  ServiceManager scm_;
  std::string log_;
};

// ---------------------------------------------------------------------------
// Records

TEST_F(ScmTest, CreateOpenQueryAndDelete) {
  CreateServiceArgs a;
  a.service_name = "PexoBackend";
  a.display_name = "Pexo Backend";
  a.binary_path_name = "\"C:\\Program Files\\Probe\\probe.exe\" backend-host";
  // Neither dependency is created in this test: creating the service does not require them to
  // exist. The plus sign marks a load-order group.
  a.dependencies = {"Tcpip", "+NetworkProvider"};
  // Written in lower case on purpose; the query below expects the account back with the service's
  // own spelling.
  a.service_start_name = "nt service\\pexobackend";
  auto s = CreateService(scm_, a);
  ASSERT_TRUE(s.ok()) << s.status().text();

  // Opens by a different case to show that names match without regard to it. The rights asked for
  // leave out delete, which the refusal further down relies on.
  auto opened = OpenService(scm_, "PEXOBACKEND", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  ASSERT_TRUE(opened.ok()) << opened.status().text();
  auto q = QueryServiceConfig(*opened);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(q->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(q->lpBinaryPathName, a.binary_path_name);
  EXPECT_EQ(q->lpDependencies, a.dependencies);
  EXPECT_EQ(q->lpServiceStartName, "NT SERVICE\\PexoBackend");
  EXPECT_EQ(q->lpDisplayName, "Pexo Backend");
  // The virtual account resolves once the service exists.
  EXPECT_TRUE(LookupAccountName("NT SERVICE\\PexoBackend").ok());
  auto st = QueryServiceStatusEx(*opened);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st->dwProcessId, 0u);
  // The handle lacks the right to delete.
  EXPECT_WIN32(DeleteService(*opened), win32::kAccessDenied);

  ASSERT_TRUE(DeleteService(*s).ok());
  EXPECT_WIN32(OpenService(scm_, "PexoBackend", SERVICE_QUERY_CONFIG).status(), win32::kServiceDoesNotExist);
  // A handle opened before the deletion reports the missing service, whereas a closed handle
  // reports an invalid handle.
  EXPECT_WIN32(QueryServiceConfig(*opened).status(), win32::kServiceDoesNotExist);
  // The name is free again.
  EXPECT_TRUE(CreateService(scm_, a).ok());
  // A closed handle is invalid.
  ASSERT_TRUE(s->Close().ok());
  EXPECT_WIN32(s->Close(), win32::kInvalidHandle);
  EXPECT_WIN32(QueryServiceStatusEx(*s).status(), win32::kInvalidHandle);
}

TEST_F(ScmTest, CreateRefusals) {
  Create("Existing");
  struct Case {
    const char* what;
    CreateServiceArgs args;
    uint32_t code;
  };
  // A set of arguments meant to be acceptable, so that each case below is refused for the one
  // thing it changes.
  auto base = [](std::string name) {
    CreateServiceArgs a;
    a.service_name = std::move(name);
    a.binary_path_name = "C:\\x.exe";
    return a;
  };
  std::vector<Case> cases;
  cases.push_back({"same name, other case", base("EXISTING"), win32::kServiceExists});
  {
    auto a = base("Other");
    // Create sets no display name, so "Existing" is shown under its own name; this one collides
    // with it in another case.
    a.display_name = "existing";
    cases.push_back({"display name taken", a, 1078});
  }
  // The literal holds a single backslash, so the name tried is a\b.
  cases.push_back({"slash in name", base("a\\b"), win32::kInvalidName});
  cases.push_back({"empty name", base(""), win32::kInvalidName});
  {
    auto a = base("Driverish");
    a.start_type = SERVICE_BOOT_START;
    cases.push_back({"boot start", a, win32::kInvalidParameter});
  }
  {
    auto a = base("Kernel");
    a.service_type = SERVICE_KERNEL_DRIVER;
    cases.push_back({"driver type", a, win32::kInvalidParameter});
  }
  {
    auto a = base("NoBinary");
    a.binary_path_name.clear();
    cases.push_back({"no binary", a, win32::kInvalidParameter});
  }
  {
    auto a = base("SelfDep");
    // The dependency differs from the service name only in case, so the check for self-dependency
    // has to ignore case too.
    a.dependencies = {"selfdep"};
    cases.push_back({"depends on itself", a, 1059});
  }
  {
    auto a = base("ForeignVirtual");
    a.service_start_name = "NT SERVICE\\SomebodyElse";
    cases.push_back({"another service's virtual account", a, 1057});
  }
  {
    auto a = base("NoUser");
    a.service_start_name = ".\\nobody";
    cases.push_back({"unknown user", a, 1057});
  }
  for (const Case& c : cases) {
    // The streamed text names the failing table row, since all rows share this one line.
    EXPECT_WIN32(CreateService(scm_, c.args).status(), c.code) << c.what;
  }
  EXPECT_WIN32(OpenService(scm_, "Missing", SERVICE_QUERY_STATUS).status(), win32::kServiceDoesNotExist);
}

TEST_F(ScmTest, ChangeConfigKeepsEmptyTextsAndClearsDependencies) {
  Service base = Create("Base");
  Service s = Create("Svc", "", SERVICE_AUTO_START, {"Base"});
  // Nothing is set in these arguments, so the call must succeed and leave every value as created.
  ChangeServiceConfigArgs keep;
  ASSERT_TRUE(ChangeServiceConfig(s, keep).ok());
  auto q = QueryServiceConfig(s);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(q->lpBinaryPathName, Command("Svc"));
  EXPECT_EQ(q->lpDependencies, std::vector<std::string>{"Base"});
  EXPECT_EQ(q->lpServiceStartName, "LocalSystem");

  ChangeServiceConfigArgs change;
  change.start_type = SERVICE_DEMAND_START;
  change.binary_path_name = "C:\\new.exe serve";
  change.service_start_name = "NT AUTHORITY\\LocalService";
  // An explicit request to clear the list. Leaving the field unset would keep "Base", as the first
  // half of this test shows.
  change.dependencies = ClearDependencies();
  ASSERT_TRUE(ChangeServiceConfig(s, change).ok());
  q = QueryServiceConfig(s);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(q->lpBinaryPathName, "C:\\new.exe serve");
  EXPECT_TRUE(q->lpDependencies.empty());
  EXPECT_EQ(q->lpServiceStartName, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(q->lpDisplayName, "Svc");

  // Base -> Svc and Svc -> Base would be a cycle; nothing is written.
  ChangeServiceConfigArgs to_svc;
  to_svc.dependencies = std::vector<std::string>{"Svc"};
  // Allowed only because Svc's own dependency on Base was cleared above; this is the first half of
  // the cycle.
  ASSERT_TRUE(ChangeServiceConfig(base, to_svc).ok());
  ChangeServiceConfigArgs back;
  back.dependencies = std::vector<std::string>{"Base"};
  // A valid change sent along with the bad one. The start type read back afterwards shows that the
  // refused call applied no part of itself.
  back.start_type = SERVICE_DISABLED;
  EXPECT_WIN32(ChangeServiceConfig(s, back), 1059);
  EXPECT_EQ(QueryServiceConfig(s)->dwStartType, SERVICE_DEMAND_START);
  ChangeServiceConfigArgs bad;
  bad.start_type = 9;
  EXPECT_WIN32(ChangeServiceConfig(s, bad), win32::kInvalidParameter);
}

TEST_F(ScmTest, Config2RoundTrips) {
  Service s = Create("Svc");
  ASSERT_TRUE(ChangeServiceConfig2(s, SERVICE_DESCRIPTION{"Runs the panel"}).ok());
  SERVICE_FAILURE_ACTIONS fa;
  fa.dwResetPeriod = 86400;
  fa.lpsaActions = std::vector<SC_ACTION>{{SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
  ASSERT_TRUE(ChangeServiceConfig2(s, fa).ok());
  // No action list: the reset period and the actions stay.
  SERVICE_FAILURE_ACTIONS keep;
  // The 5 must be ignored because no action list comes with it; the query below still expects
  // 86400.
  keep.dwResetPeriod = 5;
  ASSERT_TRUE(ChangeServiceConfig2(s, keep).ok());
  ASSERT_TRUE(ChangeServiceConfig2(s, SERVICE_FAILURE_ACTIONS_FLAG{true}).ok());
  ASSERT_TRUE(ChangeServiceConfig2(s, SERVICE_SID_INFO{SERVICE_SID_TYPE_UNRESTRICTED}).ok());
  ASSERT_TRUE(ChangeServiceConfig2(s, SERVICE_DELAYED_AUTO_START_INFO{true}).ok());
  ASSERT_TRUE(ChangeServiceConfig2(s, SERVICE_PRESHUTDOWN_INFO{12345}).ok());
  // The refused value must also leave the stored type alone; the query below still expects the
  // unrestricted one.
  EXPECT_WIN32(ChangeServiceConfig2(s, SERVICE_SID_INFO{2}), win32::kInvalidParameter);

  SERVICE_DESCRIPTION d;
  SERVICE_FAILURE_ACTIONS got;
  SERVICE_FAILURE_ACTIONS_FLAG flag;
  SERVICE_SID_INFO sid;
  SERVICE_DELAYED_AUTO_START_INFO delayed;
  SERVICE_PRESHUTDOWN_INFO pre;
  ASSERT_TRUE(QueryServiceConfig2(s, &d).ok());
  ASSERT_TRUE(QueryServiceConfig2(s, &got).ok());
  ASSERT_TRUE(QueryServiceConfig2(s, &flag).ok());
  ASSERT_TRUE(QueryServiceConfig2(s, &sid).ok());
  ASSERT_TRUE(QueryServiceConfig2(s, &delayed).ok());
  ASSERT_TRUE(QueryServiceConfig2(s, &pre).ok());
  EXPECT_EQ(d.lpDescription, "Runs the panel");
  EXPECT_EQ(got.dwResetPeriod, 86400u);
  EXPECT_EQ(got.lpsaActions, fa.lpsaActions);
  EXPECT_TRUE(flag.fFailureActionsOnNonCrashFailures);
  EXPECT_EQ(sid.dwServiceSidType, SERVICE_SID_TYPE_UNRESTRICTED);
  EXPECT_TRUE(delayed.fDelayedAutostart);
  EXPECT_EQ(pre.dwPreshutdownTimeout, 12345u);

  // An empty action list deletes the actions and the reset period.
  SERVICE_FAILURE_ACTIONS clear;
  // A list that is present but empty differs from an absent one: this clears the actions, while
  // the absent list above kept them.
  clear.lpsaActions = std::vector<SC_ACTION>{};
  ASSERT_TRUE(ChangeServiceConfig2(s, clear).ok());
  ASSERT_TRUE(QueryServiceConfig2(s, &got).ok());
  EXPECT_TRUE(got.lpsaActions->empty());
  EXPECT_EQ(got.dwResetPeriod, 0u);

  // A restart action needs the start right on the handle.
  auto limited = OpenService(scm_, "Svc", SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(limited.ok());
  // The same actions were accepted through the creating handle. Only the missing start right makes
  // this call fail.
  EXPECT_WIN32(ChangeServiceConfig2(*limited, fa), win32::kAccessDenied);
}

TEST_F(ScmTest, AccessFollowsTheCallersToken) {
  Create("Svc");
  // Comes after Create because the filtered token may no longer create services, as the next check
  // shows.
  ASSERT_TRUE(emulated::SetConsoleMode(emulated::ConsoleMode::kFiltered).ok());
  EXPECT_WIN32(OpenSCManager("", "", SC_MANAGER_CREATE_SERVICE).status(), win32::kAccessDenied);
  auto scm = OpenSCManager("", "", SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm.ok());
  EXPECT_WIN32(OpenService(*scm, "Svc", SERVICE_START).status(), win32::kAccessDenied);
  auto reader = OpenService(*scm, "Svc", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(QueryServiceStatusEx(*reader).ok());
  // The handle itself is valid and has just answered a query; starting is refused because that
  // right was not asked for at opening.
  EXPECT_WIN32(StartService(*reader), win32::kAccessDenied);
  EXPECT_WIN32(OpenSCManager("", "OtherDatabase", SC_MANAGER_CONNECT).status(), 1065);
}

// Uses no fixture: formatting and parsing are tested as plain text, without a host or a monitor.
TEST(ScmRecordText, ConfigRoundTripAndStrictReader) {
  emulated::ServiceConfig c;
  c.key = "k";
  c.name = "Svc";
  // A newline, a backslash, a tab and a control byte in one value. Records are split into lines,
  // so the format has to escape the newline to get it back.
  c.display_name = "line\nbreak \\ tab\t\x01";
  c.binary_path = "\"C:\\Program Files\\x.exe\" serve";
  c.dependencies = {"A", "B"};
  c.actions = {{SC_ACTION_RESTART, 5}, {SC_ACTION_NONE, 0}};
  auto back = emulated::ParseServiceConfig(emulated::FormatServiceConfig(c));
  ASSERT_TRUE(back.ok()) << back.status().text();
  EXPECT_EQ(back->display_name, c.display_name);
  EXPECT_EQ(back->binary_path, c.binary_path);
  EXPECT_EQ(back->dependencies, c.dependencies);
  EXPECT_EQ(back->actions, c.actions);

  // In order: an unknown key, a repeated name, an unknown escape, a hex escape cut short, a number
  // with trailing text, a missing final newline, a line without a value, a record without its key,
  // and an unknown action type.
  for (const char* bad : {"key k\nname n\nbogus 1\n", "key k\nname n\nname m\n", "key k\nname a\\q\n",
                          "key k\nname a\\x4\n", "key k\nname n\nstart 1x\n", "key k\nname n", "keyonly\n",
                          "name n\n", "key k\nname n\naction 9 0\n"}) {
    EXPECT_WIN32(emulated::ParseServiceConfig(bad).status(), 13u) << bad;
  }
}

// ---------------------------------------------------------------------------
// Running services

TEST_F(ScmTest, LifecycleStatusesControlsAndExitCodes) {
  // 5 is stop (1) plus shutdown (4). Exit code 1066 says that the real code is the
  // service-specific one, here 7.
  Service s = Create("Probe", "accept=5 exit=1066 specific=7");
  ASSERT_TRUE(StartService(s, {"one", "two words"}).ok());
  // No wait comes before this call: a service counts as started as soon as the first start
  // succeeds, whatever state it has reached.
  EXPECT_WIN32(StartService(s), win32::kServiceAlreadyRunning);
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  SERVICE_STATUS_PROCESS running = Query(s);
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_NE(running.dwProcessId, 0u);
  // The start time is kept with the pid, so the check after the stop cannot be misled by another
  // process that was given the same number.
  auto id = emulated::ReadProcessIdentity(running.dwProcessId);
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(emulated::ProcessAlive(running.dwProcessId, id->start_time));
  // Any process may wait for the service process and read its exit code.
  auto process = OpenProcess(kProcessQueryLimitedInformation | kSynchronize, running.dwProcessId);
  ASSERT_TRUE(process.ok()) << process.status().text();
  // The probe logs this before it connects to its monitor, which makes it the first line of the
  // log.
  EXPECT_EQ(IndexOf("Probe is-service 1"), 0);
  EXPECT_GE(IndexOf("Probe start Probe one two words"), 0);

  auto interrogated = ControlService(s, SERVICE_CONTROL_INTERROGATE);
  ASSERT_TRUE(interrogated.ok()) << interrogated.status().text();
  EXPECT_EQ(interrogated->dwCurrentState, SERVICE_RUNNING);
  // Shutdown comes only from the system; pause is not accepted.
  EXPECT_WIN32(ControlService(s, SERVICE_CONTROL_SHUTDOWN).status(), 1052);
  EXPECT_WIN32(ControlService(s, SERVICE_CONTROL_PAUSE).status(), win32::kServiceCannotAcceptCtrl);

  auto stopping = ControlService(s, SERVICE_CONTROL_STOP);
  ASSERT_TRUE(stopping.ok()) << stopping.status().text();
  // The latest status: the handler's stop-pending, or already the stopped
  // state the service main reported meanwhile.
  if (stopping->dwCurrentState == SERVICE_STOP_PENDING) {
    // Both numbers come from the probe's handler, which reports stop-pending with checkpoint 1 and
    // a 5000 ms hint.
    EXPECT_EQ(stopping->dwCheckPoint, 1u);
    EXPECT_EQ(stopping->dwWaitHint, 5000u);
  } else {
    EXPECT_EQ(stopping->dwCurrentState, SERVICE_STOPPED);
  }
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS stopped = Query(s);
  EXPECT_EQ(stopped.dwWin32ExitCode, win32::kServiceSpecificError);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 7u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  // The stopped state is reported before the process ends, so this waits until the probe is past
  // its dispatcher.
  ASSERT_TRUE(WaitLine("Probe dispatcher-returned"));
  EXPECT_WIN32(ControlService(s, SERVICE_CONTROL_STOP).status(), win32::kServiceNotActive);
  auto waited = WaitForSingleObject(*process, wait::kInfinite);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(*waited, wait::kObject0);
  EXPECT_FALSE(emulated::ProcessAlive(running.dwProcessId, id->start_time));
  auto exit_code = GetExitCodeProcess(*process);
  ASSERT_TRUE(exit_code.ok());
  // The process exit code is separate from the reported service code: the probe's main returns 0
  // although the service reported 1066.
  EXPECT_EQ(*exit_code, 0u);

  // Started again, it is a new process.
  ASSERT_TRUE(StartService(s).ok());
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_NE(Query(s).dwProcessId, running.dwProcessId);
}

TEST_F(ScmTest, RunsUnderTheServiceAccount) {
  // Create has no parameter for the account, so the arguments are filled in by hand.
  CreateServiceArgs a;
  a.service_name = "Virtual";
  a.binary_path_name = Command("Virtual");
  a.service_start_name = "NT SERVICE\\Virtual";
  ASSERT_TRUE(CreateService(scm_, a).ok());
  auto s = OpenService(scm_, "Virtual", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(StartService(*s).ok());
  auto sid = ServiceSid("Virtual");
  ASSERT_TRUE(sid.ok());
  ASSERT_TRUE(WaitState(*s, SERVICE_RUNNING));
  // No wait for the line is needed: the probe logs its user before it calls the dispatcher, thus
  // before it can report running.
  EXPECT_GE(IndexOf("Virtual user " + sid->ToString()), 0);
}

TEST_F(ScmTest, ProcessNotStartedByTheManagerIsNoService) {
  const std::string program = host_.HostPath("C:\\Program Files\\Probe\\probe.exe");
  auto token = emulated::ConsoleToken();
  ASSERT_TRUE(token.ok());
  // Starts the same program directly with the console token, without the service manager, so the
  // process has no monitor to connect to.
  auto pid = emulated::SpawnWithToken({program, "log=" + log_, "tag=Plain"}, *token);
  ASSERT_TRUE(pid.ok());
  int st = 0;
  // Waits for the probe to end, so its log is complete when the checks below read it.
  waitpid(*pid, &st, 0);
  EXPECT_GE(IndexOf("Plain is-service 0"), 0);
  EXPECT_GE(IndexOf("Plain dispatcher-error 1063"), 0);
  auto self = IsCurrentProcessService();
  ASSERT_TRUE(self.ok());
  EXPECT_FALSE(*self);
}

TEST_F(ScmTest, CrashAppliesFailureActionsInOrder) {
  // Crashes right after reporting running: restart, restart, then nothing.
  Service s = Create("Crashy", "mode=crash");
  SERVICE_FAILURE_ACTIONS fa;
  fa.dwResetPeriod = INFINITE_RESET_PERIOD;
  // One action per failure: the first two crashes restart the service after 50 ms, the third
  // leaves it stopped.
  fa.lpsaActions = std::vector<SC_ACTION>{{SC_ACTION_RESTART, 50}, {SC_ACTION_RESTART, 50}, {SC_ACTION_NONE, 0}};
  ASSERT_TRUE(ChangeServiceConfig2(s, fa).ok());
  ASSERT_TRUE(StartService(s).ok());
  // Three crash lines are the first start plus the two restarts.
  ASSERT_TRUE(WaitLine("Crashy crashing", 3));
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  auto run = emulated::LoadServiceRun("Crashy");
  // The probe logs the crash before it exits and the monitor records the failure later, so the run
  // record is polled, for about 10 seconds at most.
  for (int i = 0; i < 500 && run.ok() && run->failures < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    run = emulated::LoadServiceRun("Crashy");
  }
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->failures, 3u);
  EXPECT_EQ(run->last_action, static_cast<uint32_t>(SC_ACTION_NONE));
  EXPECT_FALSE(run->restart_pending);
  EXPECT_EQ(CountLines("Crashy start Crashy"), 3);
  // The probe exits without reporting stopped, so the manager supplies this code in place of one
  // from the service.
  EXPECT_EQ(Query(s).dwWin32ExitCode, win32::kProcessAborted);
}

TEST_F(ScmTest, FailureCountResetsAfterThePeriod) {
  // Reset period 0: every failure is the first, so the first action repeats.
  Service s = Create("Flaky", "mode=crash");
  SERVICE_FAILURE_ACTIONS fa;
  fa.dwResetPeriod = 0;
  // The restart sits second on purpose. If the count did not reset, the second crash would reach
  // it and a third start would show up in the log.
  fa.lpsaActions = std::vector<SC_ACTION>{{SC_ACTION_NONE, 0}, {SC_ACTION_RESTART, 10}};
  ASSERT_TRUE(ChangeServiceConfig2(s, fa).ok());
  for (int round = 1; round <= 2; round++) {
    ASSERT_TRUE(StartService(s).ok());
    ASSERT_TRUE(WaitLine("Flaky crashing", round));
    ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
    // Wait for the monitor to settle the exit before the next round.
    for (int i = 0; i < 500; i++) {
      auto run = emulated::LoadServiceRun("Flaky");
      // A cleared pid together with a recorded failure time is taken as the sign that the exit has
      // been dealt with.
      if (run.ok() && run->pid == 0 && run->last_failure != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  auto run = emulated::LoadServiceRun("Flaky");
  ASSERT_TRUE(run.ok());
  // Two crashes happened, but with a reset period of 0 the second is counted as a first failure
  // again.
  EXPECT_EQ(run->failures, 1u);
  EXPECT_EQ(CountLines("Flaky start Flaky"), 2);  // no restart ever
}

TEST_F(ScmTest, NonCrashFailuresFollowTheFlag) {
  for (bool flag : {false, true}) {
    const std::string name = flag ? "Flagged" : "Unflagged";
    // This service stops in an orderly way but reports a nonzero exit code, which counts as a
    // failure only if the flag is set.
    Service s = Create(name, "exit=1066 specific=3");
    SERVICE_FAILURE_ACTIONS fa;
    fa.dwResetPeriod = INFINITE_RESET_PERIOD;
    fa.lpsaActions = std::vector<SC_ACTION>{{SC_ACTION_RESTART, 10}, {SC_ACTION_NONE, 0}};
    ASSERT_TRUE(ChangeServiceConfig2(s, fa).ok());
    ASSERT_TRUE(ChangeServiceConfig2(s, SERVICE_FAILURE_ACTIONS_FLAG{flag}).ok());
    ASSERT_TRUE(StartService(s).ok());
    ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP).ok());
    ASSERT_TRUE(WaitLine(name + " dispatcher-returned"));
    if (flag) {
      // Restarted: a second start, running again.
      ASSERT_TRUE(WaitLine(name + " start " + name, 2));
      // The restarted process waits for a stop that this test does not send; TearDown ends it.
      ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
    } else {
      ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
      auto run = emulated::LoadServiceRun(name);
      ASSERT_TRUE(run.ok());
      // Without the flag the exit is not even counted as a failure, so the restart action is not
      // considered.
      EXPECT_EQ(run->failures, 0u);
      EXPECT_EQ(CountLines(name + " start " + name), 1);
    }
  }
}

TEST_F(ScmTest, DetachedChildOutlivesTheServiceAndItsExitCodeIsReadableByAnyone) {
  // A Windows path: the child looks for it through the emulated file API, and the test creates it
  // through HostPath.
  const std::string flag = R"(C:\ProgramData\release.flag)";
  Service s = Create("Detacher", "detach=" + flag);
  ASSERT_TRUE(StartService(s).ok());
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  uint32_t child = 0;
  for (int i = 0; i < 1500 && child == 0; i++) {
    for (const std::string& l : LogLines()) {
      // "Detacher detached " is 18 characters long, so the pid starts at index 18.
      if (l.rfind("Detacher detached ", 0) == 0) child = static_cast<uint32_t>(std::stoul(l.substr(18)));
    }
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(child, 0u) << "no detached child";
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  // The service is gone; its child still runs.
  auto h = OpenProcess(kSynchronize | kProcessQueryLimitedInformation, child);
  ASSERT_TRUE(h.ok()) << h.status().text();
  // A zero timeout only asks for the current state; a timeout result means the child is still
  // running.
  EXPECT_EQ(WaitForSingleObject(*h, 0).value(), wait::kTimeout);
  // Released, it ends; this process, neither its creator nor the service,
  // reads its exit code, also through a handle opened after the end.
  std::ofstream(host_.HostPath(flag)).put('x');
  EXPECT_EQ(WaitForSingleObject(*h, wait::kInfinite).value(), wait::kObject0);
  auto after = OpenProcess(kProcessQueryLimitedInformation, child);
  ASSERT_TRUE(after.ok()) << after.status().text();
  // 42 is the code that the probe puts on its child's command line.
  EXPECT_EQ(GetExitCodeProcess(*after).value(), 42u);
}

TEST_F(ScmTest, DependenciesStartFirstAndGuardTheStop) {
  Create("Base");
  Service top = Create("Top", "", SERVICE_DEMAND_START, {"Base"});
  // Creation succeeds although the dependency does not exist; the refusal comes only at the start
  // below.
  Service missing = Create("Orphan", "", SERVICE_DEMAND_START, {"NotThere"});
  ASSERT_TRUE(StartService(top).ok());
  ASSERT_TRUE(WaitState(top, SERVICE_RUNNING));
  int base_started = IndexOf("Base start Base");
  int top_started = IndexOf("Top start Top");
  // A missing line gives index -1, which would pass the comparison below, so its presence is
  // checked first.
  ASSERT_GE(base_started, 0);
  EXPECT_LT(base_started, top_started);
  auto base = OpenService(scm_, "Base", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(Query(*base).dwCurrentState, SERVICE_RUNNING);
  // Top is running and depends on Base, so Base may not be stopped.
  EXPECT_WIN32(ControlService(*base, SERVICE_CONTROL_STOP).status(), 1051);
  EXPECT_WIN32(StartService(missing), 1075);

  ChangeServiceConfigArgs disable;
  disable.start_type = SERVICE_DISABLED;
  ASSERT_TRUE(ChangeServiceConfig(missing, disable).ok());
  // The dependency is still missing, yet the disabled start type decides the error: it is checked
  // first.
  EXPECT_WIN32(StartService(missing), win32::kServiceDisabled);
}

TEST_F(ScmTest, ServiceStartsAnotherService) {
  Service other = Create("Other");
  Service starter = Create("Starter", "start-other=Other");
  ASSERT_TRUE(StartService(starter).ok());
  // The probe logs the code of its own start call, so 0 means that a service could start another
  // from its service main.
  ASSERT_TRUE(WaitLine("Starter start-other 0"));
  ASSERT_TRUE(WaitState(other, SERVICE_RUNNING));
}

TEST_F(ScmTest, DeleteWhileRunningWaitsForTheStop) {
  Service s = Create("Doomed");
  ASSERT_TRUE(StartService(s).ok());
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  // The service still runs, so this only marks it; the next three calls show that it can no longer
  // be deleted, changed or created anew.
  ASSERT_TRUE(DeleteService(s).ok());
  EXPECT_WIN32(DeleteService(s), win32::kServiceMarkedForDelete);
  EXPECT_WIN32(ChangeServiceConfig(s, {}), win32::kServiceMarkedForDelete);
  CreateServiceArgs again;
  again.service_name = "Doomed";
  again.binary_path_name = "C:\\x.exe";
  EXPECT_WIN32(CreateService(scm_, again).status(), win32::kServiceMarkedForDelete);
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP).ok());
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; i++) {
    // Opening succeeds while the record exists, which makes CodeOf return 0, so the loop ends only
    // on the expected error.
    gone = CodeOf(OpenService(scm_, "Doomed", SERVICE_QUERY_STATUS).status()) == win32::kServiceDoesNotExist;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ScmTest, DeleteDuringAPendingRestartRemovesTheService) {
  Service s = Create("Restarting", "mode=crash");
  SERVICE_FAILURE_ACTIONS fa;
  // Two seconds leave time to see the pending restart and delete the service before the restart
  // falls due.
  fa.lpsaActions = std::vector<SC_ACTION>{{SC_ACTION_RESTART, 2000}};
  ASSERT_TRUE(ChangeServiceConfig2(s, fa).ok());
  ASSERT_TRUE(StartService(s).ok());
  bool pending = false;
  for (int i = 0; i < 1500 && !pending; i++) {
    auto run = emulated::LoadServiceRun("Restarting");
    pending = run.ok() && run->restart_pending;
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pending);
  ASSERT_TRUE(DeleteService(s).ok());
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; i++) {
    gone = CodeOf(OpenService(scm_, "Restarting", SERVICE_QUERY_STATUS).status()) == win32::kServiceDoesNotExist;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  // One start line means that the pending restart had not been carried out by the time the service
  // was gone.
  EXPECT_EQ(CountLines("Restarting start Restarting"), 1);
}

TEST_F(ScmTest, ServiceMarkedForDeleteGoesAtBoot) {
  Service s = Create("Marked");
  ASSERT_TRUE(StartService(s).ok());
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(s).ok());
  ShutdownOptions loss;
  // Power loss gives the running service no orderly stop that would complete the deletion, so that
  // is left to the boot.
  loss.power_loss = true;
  ASSERT_TRUE(emulated::RebootHost(loss).ok());
  // Uses the manager handle opened in SetUp, which stays usable across the reboot.
  EXPECT_WIN32(OpenService(scm_, "Marked", SERVICE_QUERY_STATUS).status(), win32::kServiceDoesNotExist);
  EXPECT_TRUE(CreateService(scm_, CreateServiceArgs{.service_name = "Marked", .binary_path_name = "C:\\x.exe"}).ok());
}

// ---------------------------------------------------------------------------
// Boot, reboot and power loss

TEST_F(ScmTest, RebootDeliversPreshutdownThenShutdownAndBootsInOrder) {
  // Pre accepts pre-shutdown and stops on it; Plain accepts shutdown only
  // and depends on Dep, which is on demand; Manual is not automatic.
  Create("Pre", "accept=261", SERVICE_AUTO_START);
  Create("Dep", "", SERVICE_DEMAND_START);
  Create("Plain", "accept=5", SERVICE_AUTO_START, {"Dep"});
  Service late = Create("Late", "", SERVICE_AUTO_START);
  Service manual = Create("Manual");
  ASSERT_TRUE(ChangeServiceConfig2(late, SERVICE_DELAYED_AUTO_START_INFO{true}).ok());
  std::vector<std::string> started;
  ASSERT_TRUE(emulated::BootHost(&started).ok());
  // The list names the automatic services, with the delayed one last. Dep is absent although it
  // runs, because it was started only as a dependency of Plain.
  EXPECT_EQ(started, (std::vector<std::string>{"Plain", "Pre", "Late"}));
  ASSERT_TRUE(WaitLine("Plain start Plain"));
  EXPECT_LT(IndexOf("Dep start Dep"), IndexOf("Plain start Plain"));
  EXPECT_EQ(Query(manual).dwCurrentState, SERVICE_STOPPED);
  auto pre = OpenService(scm_, "Pre", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(pre.ok());
  ASSERT_TRUE(WaitState(*pre, SERVICE_RUNNING));
  const uint32_t old_pid = Query(*pre).dwProcessId;

  // Clears the first boot's lines so the counts below cover only the reboot. The probes open the
  // log anew for each line and create it again.
  std::filesystem::remove(log_);
  ASSERT_TRUE(emulated::RebootHost().ok());
  // Pre got pre-shutdown (and stopped on it); Plain got only shutdown.
  EXPECT_EQ(CountLines("Pre control 15"), 1);
  // Pre accepts shutdown as well, but it has already stopped on pre-shutdown when that control
  // goes out.
  EXPECT_EQ(CountLines("Pre control 5"), 0);
  EXPECT_EQ(CountLines("Plain control 15"), 0);
  EXPECT_EQ(CountLines("Plain control 5"), 1);
  EXPECT_LT(IndexOf("Pre control 15"), IndexOf("Plain control 5"));
  // Booted again, in order, as new processes.
  ASSERT_TRUE(WaitLine("Plain start Plain"));
  ASSERT_TRUE(WaitLine("Late start Late"));
  EXPECT_LT(IndexOf("Dep start Dep"), IndexOf("Plain start Plain"));
  EXPECT_GE(IndexOf("Late start Late"), 0);
  ASSERT_TRUE(WaitState(*pre, SERVICE_RUNNING));
  // The handle opened before the reboot still refers to the service, now with a new process behind
  // it.
  EXPECT_NE(Query(*pre).dwProcessId, old_pid);
  EXPECT_EQ(Query(manual).dwCurrentState, SERVICE_STOPPED);
}

TEST_F(ScmTest, PowerLossKillsEveryServiceProcessAtOnce) {
  // 261 accepts both pre-shutdown and shutdown, so the absence of either control in the log cannot
  // be put down to the service refusing them.
  Service a = Create("Alpha", "accept=261", SERVICE_AUTO_START);
  Service crashy = Create("Restarter", "", SERVICE_AUTO_START);
  SERVICE_FAILURE_ACTIONS fa;
  // With no delay, a restart wrongly triggered by the power loss would follow at once.
  fa.lpsaActions = std::vector<SC_ACTION>{{SC_ACTION_RESTART, 0}};
  ASSERT_TRUE(ChangeServiceConfig2(crashy, fa).ok());
  ASSERT_TRUE(emulated::BootHost().ok());
  ASSERT_TRUE(WaitState(a, SERVICE_RUNNING));
  ASSERT_TRUE(WaitState(crashy, SERVICE_RUNNING));
  const uint32_t pid = Query(a).dwProcessId;
  auto id = emulated::ReadProcessIdentity(pid);
  ASSERT_TRUE(id.ok());

  ShutdownOptions loss;
  loss.power_loss = true;
  ASSERT_TRUE(emulated::ShutdownHost(loss).ok());
  // Checked right after the call returns, without polling: the processes must be gone by then.
  EXPECT_FALSE(emulated::ProcessAlive(pid, id->start_time));
  EXPECT_EQ(Query(a).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Query(crashy).dwCurrentState, SERVICE_STOPPED);  // no restart after the power is gone
  EXPECT_EQ(CountLines("Alpha control 15") + CountLines("Alpha control 5"), 0);
  EXPECT_EQ(CountLines("Restarter start Restarter"), 1);

  // The power loss must not damage the records: the automatic service comes up again as a new
  // process.
  ASSERT_TRUE(emulated::BootHost().ok());
  ASSERT_TRUE(WaitState(a, SERVICE_RUNNING));
  EXPECT_NE(Query(a).dwProcessId, pid);
}

}  // namespace
}  // namespace pexo::win
