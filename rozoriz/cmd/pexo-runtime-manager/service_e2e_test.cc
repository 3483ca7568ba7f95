// Services built from this repository under the emulated service control
// manager: the real executable in its three roles, and a probe service whose
// role a test holds in start-pending and stop-pending.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/cmd/pexo-runtime-manager/testing_support.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kBin = "C:\\ProgramData\\PexoTest\\bin";
constexpr std::string_view kConfigDir = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";

std::string BuildBin(std::string_view name) {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : PEXO_BUILD_DIR) + "/bin/" + std::string(name);
}

class ServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PEXO_SCM_MONITOR", BuildBin("pexo-scm-monitor").c_str(), 1);
    for (std::string_view dir : {std::string_view("C:\\ProgramData\\PexoTest"), kBin,
                                 std::string_view("C:\\ProgramData\\PexoTest\\gates")}) {
      ASSERT_TRUE(win::CreateDirectory(dir, nullptr).ok()) << dir;
    }
    Install("pexo-runtime-manager.exe");
    Install("pexo-service-probe.exe");
    auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm.ok()) << scm.status().text();
    scm_ = *scm;
  }

  void TearDown() override {
    // Nothing keeps running past the test.
    for (auto& s : services_) {
      auto st = win::QueryServiceStatusEx(s);
      if (st.ok() && st->dwCurrentState != win::SERVICE_STOPPED) (void)win::ControlService(s, win::SERVICE_CONTROL_STOP);
    }
  }

  void Install(const std::string& name) {
    std::string target = host_.HostPath(std::string(kBin) + "\\" + name);
    fs::copy_file(BuildBin(name == "pexo-service-probe.exe" ? "pexo_cli_service_probe" : name), target);
    chmod(target.c_str(), 0755);
  }

  // The backend runs under its virtual account, the others as LocalSystem.
  win::Service Create(std::string_view name, const std::string& command_line) {
    win::CreateServiceArgs args;
    args.service_name = std::string(name);
    args.binary_path_name = command_line;
    if (name == kBackendServiceName) args.service_start_name = "NT SERVICE\\" + std::string(name);
    auto s = win::CreateService(scm_, args);
    EXPECT_TRUE(s.ok()) << s.status().text();
    services_.push_back(*s);
    return *s;
  }

  // Polls the recorded status until `want` holds.
  win::SERVICE_STATUS_PROCESS WaitFor(const win::Service& s,
                                      const std::function<bool(const win::SERVICE_STATUS_PROCESS&)>& want) {
    win::SERVICE_STATUS_PROCESS last;
    for (int i = 0; i < 3000; ++i) {
      auto st = win::QueryServiceStatusEx(s);
      EXPECT_TRUE(st.ok()) << st.status().text();
      if (!st.ok()) break;
      last = *st;
      if (want(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "service state " << last.dwCurrentState << " check point " << last.dwCheckPoint;
    return last;
  }
  win::SERVICE_STATUS_PROCESS WaitState(const win::Service& s, uint32_t state) {
    return WaitFor(s, [state](const auto& st) { return st.dwCurrentState == state; });
  }

  // What the service wrote on standard error.
  std::string Log(std::string_view name) {
    std::ifstream in(host_.root() + "/services/logs/" + Sha256Hex(AsciiUpper(name)) + ".log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The Manager's configuration directory as the installation leaves it.
  void MakeConfigDirectory() {
    auto sd = win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    for (const std::string& dir : std::vector<std::string>{"C:\\ProgramData\\Pexo Technology",
                                                           "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager",
                                                           std::string(kConfigDir)}) {
      ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok()) << dir;
    }
  }

  Result<std::string> FailureRecord() {
    // The record is private to SYSTEM.
    win::ScopedImpersonation system(win::LocalSystemToken());
    return manager::config::readBoundedFile(std::string(kConfigDir) + "\\service-failure.json", 65536);
  }

  // The log once the process wrote its line: it ends after reporting stopped.
  // The log once it holds a whole line (the writer may still be writing it).
  std::string WaitForLog(std::string_view name) {
    std::string text;
    for (int i = 0; i < 3000 && ((text = Log(name)).empty() || text.back() != '\n'); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

  void Touch(const std::string& path) {
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(f->Close().ok());
  }

  std::string Exe(std::string_view name) { return "\"" + std::string(kBin) + "\\" + std::string(name) + "\""; }

  // A development enrollment for `serve` to load, and private settings that
  // only SYSTEM, the service's account, owns and reaches.
  void WriteEnrollment() {
    manager::config::Config c = testing::SampleEnrollment("development", 7);
    ASSERT_TRUE(manager::config::atomicJSON("C:\\ProgramData\\PexoTest\\enrollment.json", c, 0644).ok());
    win::ScopedImpersonation system(win::LocalSystemToken());
    auto sd = win::SddlToSecurityDescriptor("O:SYG:SYD:P(A;;FA;;;SY)");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    auto f = win::CreateFile("C:\\ProgramData\\PexoTest\\private.json", win::kGenericWrite, 0, &sa,
                             win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    const std::string settings = R"({"port":18090,"environment":{},"backupPassphrase":"correct horse battery staple"})";
    ASSERT_TRUE(win::WriteFile(*f, settings.data(), settings.size()).ok());
  }

  win::testing::TempHost host_;
  win::ServiceManager scm_;
  std::vector<win::Service> services_;
};

TEST_F(ServiceE2ETest, RealExecutableRunsEachRoleUntilStopped) {
  WriteEnrollment();
  struct Case {
    std::string_view name;
    std::string words;
    uint32_t accepted;
  };
  const Case cases[] = {
      {kManagerServiceName,
       "serve --config C:\\ProgramData\\PexoTest\\enrollment.json --private-settings "
       "C:\\ProgramData\\PexoTest\\private.json --development-pilot",
       261},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::Service s = Create(c.name, Exe("pexo-runtime-manager.exe") + " " + c.words);
    ASSERT_TRUE(win::StartService(s).ok());
    auto running = WaitState(s, win::SERVICE_RUNNING);
    EXPECT_EQ(running.dwControlsAccepted, c.accepted);
    EXPECT_EQ(running.dwCheckPoint, 0u);
    EXPECT_EQ(running.dwWaitHint, 0u);
    EXPECT_NE(running.dwProcessId, 0u);

    auto again = win::ControlService(s, win::SERVICE_CONTROL_INTERROGATE);
    ASSERT_TRUE(again.ok()) << again.status().text();
    EXPECT_EQ(again->dwCurrentState, win::SERVICE_RUNNING);
    EXPECT_EQ(again->dwControlsAccepted, c.accepted);

    // Only the system sends pre-shutdown.
    EXPECT_TRUE(IsWin32(win::ControlService(s, win::SERVICE_CONTROL_PRESHUTDOWN).status(), 1052));
    ASSERT_TRUE(win::ControlService(s, win::SERVICE_CONTROL_STOP).ok());
    auto stopped = WaitState(s, win::SERVICE_STOPPED);
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.dwServiceSpecificExitCode, 0u);
    // The daemon prints its state changes; the other roles print nothing.
    const std::string inactive = "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"inactive\"}}\n";
    EXPECT_EQ(Log(c.name), c.name == kManagerServiceName
                               ? "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"starting\"}}\n" + inactive +
                                     "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"stopping\"}}\n" + inactive
                               : "");
  }
}

// The recovery role boots only an installation: without one it stops before
// it acknowledges readiness, with its failure in the log.
TEST_F(ServiceE2ETest, RecoveryRoleWithoutAnInstallationStopsBeforeReadiness) {
  win::Service s = Create(kRecoveryServiceName, Exe("pexo-runtime-manager.exe") + " software-recovery-windows");
  ASSERT_TRUE(win::StartService(s).ok());
  auto stopped = WaitState(s, win::SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, win32::kServiceSpecificError);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
  EXPECT_NE(WaitForLog(kRecoveryServiceName).find("\"error\""), std::string::npos);
}

TEST_F(ServiceE2ETest, StartArgumentsFollowTheConfiguredWords) {
  win::Service s = Create(kBackendServiceName, Exe("pexo-runtime-manager.exe") + " backend-host");
  // The arguments reach the role, which then refuses the missing launch file
  // before it starts anything.
  ASSERT_TRUE(win::StartService(s, {"--launch-file", "C:\\ProgramData\\PexoTest\\launch.json"}).ok());
  auto refused = WaitState(s, win::SERVICE_STOPPED);
  EXPECT_EQ(refused.dwWin32ExitCode, win32::kServiceSpecificError);
  EXPECT_EQ(WaitForLog(kBackendServiceName).find("backend-host requires only its protected absolute --launch-file"),
            std::string::npos);
  (void)std::remove((host_.root() + "/services/logs/" + Sha256Hex(AsciiUpper(kBackendServiceName)) + ".log").c_str());

  // Without them the role refuses its command line. The backend's virtual
  // account leaves no failure record.
  MakeConfigDirectory();
  ASSERT_TRUE(win::StartService(s).ok());
  auto stopped = WaitState(s, win::SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, win32::kServiceSpecificError);
  EXPECT_NE(WaitForLog(kBackendServiceName).find("backend-host requires only its protected absolute --launch-file"),
            std::string::npos);
  EXPECT_TRUE(IsNotFound(FailureRecord().status()));
}

TEST_F(ServiceE2ETest, FailedRoleStopsWithTheServiceSpecificCodeAndLeavesItsRecord) {
  MakeConfigDirectory();
  {
    // The private settings the record's redaction reads.
    win::ScopedImpersonation system(win::LocalSystemToken());
    ASSERT_TRUE(
        manager::config::atomicWriteDurable(std::string(kConfigDir) + "\\private.json",
                                            R"({"port":18090,"environment":{},"backupPassphrase":"pass-phrase"})", 0600)
            .ok());
  }
  win::Service s = Create(kManagerServiceName, Exe("pexo-runtime-manager.exe") + " serve");
  ASSERT_TRUE(win::StartService(s).ok());
  auto stopped = WaitState(s, win::SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, win32::kServiceSpecificError);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
  const std::string refusal = "explicit --config required; unknown positional arguments rejected";
  EXPECT_EQ(WaitForLog(kManagerServiceName),
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"" + refusal + "\"}}\n");
  auto record = FailureRecord();
  ASSERT_TRUE(record.ok()) << record.status().text();
  EXPECT_NE(record->find("\"message\": \"" + refusal + "\""), std::string::npos) << *record;
  EXPECT_NE(record->find("\"service\": \"PexoRozorizManager\""), std::string::npos) << *record;
}

TEST_F(ServiceE2ETest, ForeignFirstArgumentEndsWithoutContactingTheScm) {
  win::Service s = Create(kManagerServiceName, Exe("pexo-runtime-manager.exe") + " version");
  Status started = win::StartService(s);
  EXPECT_FALSE(started.ok());
  WaitState(s, win::SERVICE_STOPPED);
  EXPECT_EQ(WaitForLog(kManagerServiceName), "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"" +
                                          std::string(kServiceRoleRefusal) + "\"}}\n");
}

TEST_F(ServiceE2ETest, PendingStatesMoveTheirCheckPointUntilTheRoleMovesOn) {
  const std::string gate = "C:\\ProgramData\\PexoTest\\gates\\backend";
  win::Service s = Create(kBackendServiceName, Exe("pexo-service-probe.exe") + " backend-host " + gate);
  ASSERT_TRUE(win::StartService(s).ok());
  auto pending = WaitFor(s, [](const auto& st) { return st.dwCheckPoint >= 3; });
  EXPECT_EQ(pending.dwCurrentState, win::SERVICE_START_PENDING);
  EXPECT_EQ(pending.dwWaitHint, 10000u);
  EXPECT_EQ(pending.dwControlsAccepted, 0u);

  Touch(gate + ".ready");
  EXPECT_EQ(WaitState(s, win::SERVICE_RUNNING).dwControlsAccepted, 5u);

  ASSERT_TRUE(win::ControlService(s, win::SERVICE_CONTROL_STOP).ok());
  auto stopping = WaitFor(s, [](const auto& st) { return st.dwCheckPoint >= 3; });
  EXPECT_EQ(stopping.dwCurrentState, win::SERVICE_STOP_PENDING);
  EXPECT_EQ(stopping.dwWaitHint, 10000u);
  EXPECT_EQ(stopping.dwControlsAccepted, 0u);

  Touch(gate + ".release");
  auto stopped = WaitState(s, win::SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
}

TEST_F(ServiceE2ETest, RoleThatNeverBecomesReadyIsStoppedWithTheTimeoutFailure) {
  win::Service s = Create(kRecoveryServiceName, Exe("pexo-service-probe.exe") + " software-recovery-windows");
  ASSERT_TRUE(win::StartService(s).ok());
  auto stopped = WaitState(s, win::SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, win32::kServiceSpecificError);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 1u);
  EXPECT_EQ(WaitForLog(kRecoveryServiceName), "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"" +
                                           std::string(kServiceReadyTimeoutText) + "\"}}\n");
}

TEST_F(ServiceE2ETest, ShutdownSendsPreShutdownToTheManagerServiceOnly) {
  const std::string gates = "C:\\ProgramData\\PexoTest\\gates\\";
  win::Service manager = Create(kManagerServiceName, Exe("pexo-service-probe.exe") + " serve " + gates + "manager");
  win::Service backend = Create(kBackendServiceName, Exe("pexo-service-probe.exe") + " backend-host " + gates + "backend");
  for (const auto& [s, gate] : {std::pair{manager, "manager"}, std::pair{backend, "backend"}}) {
    ASSERT_TRUE(win::StartService(s).ok());
    Touch(gates + gate + ".ready");
    WaitState(s, win::SERVICE_RUNNING);
  }
  std::thread shutdown([] { EXPECT_TRUE(win::emulated::ShutdownHost().ok()); });
  // Pre-shutdown first, to the Manager alone; the backend waits for shutdown.
  WaitState(manager, win::SERVICE_STOP_PENDING);
  EXPECT_EQ(WaitState(backend, win::SERVICE_RUNNING).dwCurrentState, win::SERVICE_RUNNING);
  Touch(gates + "manager.release");
  EXPECT_EQ(WaitState(manager, win::SERVICE_STOPPED).dwWin32ExitCode, 0u);
  WaitState(backend, win::SERVICE_STOP_PENDING);
  Touch(gates + "backend.release");
  shutdown.join();
}

// The pid of this host's monitor process, found by its program and host root.
pid_t MonitorOfHost(const std::string& root) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec).filename() != "pexo-scm-monitor") continue;
    std::ifstream in(entry.path() / "environ");
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find("PEXO_WINHOST_ROOT=" + root + std::string(1, '\0')) != std::string::npos) return std::stoi(name);
  }
  return 0;
}

TEST_F(ServiceE2ETest, LostScmConnectionStopsTheRoleBeforeTheProcessEnds) {
  const std::string gate = "C:\\ProgramData\\PexoTest\\gates\\backend";
  win::Service s = Create(kBackendServiceName, Exe("pexo-service-probe.exe") + " backend-host " + gate);
  Touch(gate + ".ready");
  Touch(gate + ".release");
  ASSERT_TRUE(win::StartService(s).ok());
  WaitState(s, win::SERVICE_RUNNING);
  pid_t monitor = MonitorOfHost(host_.root());
  ASSERT_GT(monitor, 0);
  ASSERT_EQ(kill(monitor, SIGKILL), 0);
  EXPECT_NE(WaitForLog(kBackendServiceName).find("the service control manager closed the channel"), std::string::npos);
  // The role was cancelled before the process wrote its failure and ended.
  EXPECT_TRUE(win::GetFileAttributes(gate + ".cancelled").ok());
}

}  // namespace
}  // namespace pexo::cli
