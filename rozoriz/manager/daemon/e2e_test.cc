// The real executable on an emulated host: `serve` from a console and as the
// Manager service under LocalSystem, the command line's words reaching it
// over the pipe or working offline, and the daemon's stop on a termination
// signal, a service stop and a reboot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/daemon/client.h"
#include "rozoriz/manager/daemon/control.h"
#include "rozoriz/manager/daemon/control_pipe.h"
#include "rozoriz/manager/daemon/daemon_testing.h"
#include "rozoriz/manager/daemon/serve.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDir = "C:\\ProgramData\\PexoTest";
const std::string kEnrollment = "C:\\ProgramData\\PexoTest\\enrollment.json";
const std::string kPrivate = "C:\\ProgramData\\PexoTest\\private.json";

std::string BuildBin(std::string_view name) {
  const char* dir = std::getenv("PEXO_BUILD_DIR");
  return std::string(dir != nullptr ? dir : PEXO_BUILD_DIR) + "/bin/" + std::string(name);
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string StateLine(std::string_view state) {
  return "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"" + std::string(state) + "\"}}\n";
}

// A process of the host running the built executable under `token`, its
// standard output and error in files.
struct HostRun {
  pid_t pid = -1;
  std::string out, err;

  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return Slurp(out); }
  std::string Err() const { return Slurp(err); }
};

class DaemonE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PEXO_SCM_MONITOR", BuildBin("pexo-scm-monitor").c_str(), 1);
    ASSERT_TRUE(win::CreateDirectory(kDir, nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory(std::string(kDir) + "\\bin", nullptr).ok());
    const std::string exe = host_.HostPath(std::string(kDir) + "\\bin\\pexo-runtime-manager.exe");
    fs::copy_file(BuildBin("pexo-runtime-manager.exe"), exe);
    chmod(exe.c_str(), 0755);
    out_dir_ = host_.root() + "/test-output";
    fs::create_directories(out_dir_);
  }
  void TearDown() override {
    for (HostRun* r : running_) {
      if (r->pid > 0) {
        kill(r->pid, SIGKILL);
        r->Wait();
      }
    }
  }

  void WriteEnrollment(std::string mode) {
    config_ = testing::Enrollment(std::move(mode));
    ASSERT_TRUE(manager::atomicJSON(kEnrollment, config_, 0644).ok());
  }
  // Private settings that only `owner` (and SYSTEM) owns and reaches.
  void WritePrivateSettings(const win::Sid& owner) {
    win::ScopedImpersonation system(win::LocalSystemToken());
    const std::string o = owner.ToString();
    auto sd = win::SddlToSecurityDescriptor("O:" + o + "G:" + o + "D:P(A;;FA;;;SY)(A;;FA;;;" + o + ")");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    auto f = win::CreateFile(kPrivate, win::kGenericWrite, 0, &sa, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    const std::string settings = R"({"port":18090,"environment":{},"backupPassphrase":"correct horse battery staple"})";
    ASSERT_TRUE(win::WriteFile(*f, settings.data(), settings.size()).ok());
  }

  // Starts the executable with `args` under `token` (this process's own when null).
  HostRun Start(const std::vector<std::string>& args, const win::Token* token = nullptr) {
    HostRun r;
    const std::string tag = std::to_string(++runs_);
    r.out = out_dir_ + "/" + tag + ".out";
    r.err = out_dir_ + "/" + tag + ".err";
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"",
                                     BuildBin("pexo-runtime-manager.exe")};
    argv.insert(argv.end(), args.begin(), args.end());
    setenv("OUT", r.out.c_str(), 1);
    setenv("ERR", r.err.c_str(), 1);
    Result<win::Token> own = win::GetCurrentProcessToken();
    EXPECT_TRUE(own.ok());
    Result<pid_t> pid = win::emulated::SpawnWithToken(argv, token != nullptr ? *token : *own);
    EXPECT_TRUE(pid.ok()) << pid.status().text();
    r.pid = pid.ok() ? *pid : -1;
    return r;
  }
  // Runs to the end.
  HostRun Finish(const std::vector<std::string>& args, const win::Token* token = nullptr, int* code = nullptr) {
    HostRun r = Start(args, token);
    int c = r.Wait();
    if (code != nullptr) *code = c;
    return r;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  win::testing::TempHost host_;
  manager::Config config_;
  std::string out_dir_;
  int runs_ = 0;
  std::vector<HostRun*> running_;
};

TEST_F(DaemonE2ETest, ConsoleServeAnswersOverThePipeAndStopsOnTermination) {
  WriteEnrollment("development");
  Result<win::Token> own = win::GetCurrentProcessToken();
  ASSERT_TRUE(own.ok());
  WritePrivateSettings(own->user);
  const std::vector<std::string> serve = {"serve", "--config", kEnrollment, "--private-settings", kPrivate,
                                          "--development-pilot"};
  HostRun daemon = Start(serve);
  running_.push_back(&daemon);
  ASSERT_TRUE(WaitFor([&] { return daemon.Out() == StateLine("starting") + StateLine("inactive"); }))
      << daemon.Out() << daemon.Err();

  int code = -1;
  HostRun status = Finish({"status", "--config", kEnrollment}, nullptr, &code);
  ASSERT_EQ(code, 0) << status.Err();
  Result<ControlResponse> answer = DecodeControlResponse(status.Out());
  ASSERT_TRUE(answer.ok()) << status.Out();
  EXPECT_EQ(answer->managerProcessId, daemon.pid);
  EXPECT_EQ(answer->boot.state, "inactive");

  // One daemon per state root; the first keeps serving.
  HostRun second = Finish(serve, nullptr, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(second.Err().find("\"code\":\"rozoriz_manager_already_running\""), std::string::npos) << second.Err();
  EXPECT_EQ(Finish({"status", "--config", kEnrollment}, nullptr, &code).Out(), status.Out());

  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Err();
  EXPECT_EQ(daemon.Out(),
            StateLine("starting") + StateLine("inactive") + StateLine("stopping") + StateLine("inactive"));

  // Without a daemon the command line answers offline and may lock.
  HostRun offline = Finish({"status", "--config", kEnrollment}, nullptr, &code);
  ASSERT_EQ(code, 0) << offline.Err();
  EXPECT_NE(offline.Out().find("\"productionReady\":false"), std::string::npos) << offline.Out();
  EXPECT_TRUE(DirectControlLock(config_).ok());
}

TEST_F(DaemonE2ETest, ServiceUnderLocalSystemServesItsAccountAndStopsOnStopAndReboot) {
  WriteEnrollment("development");
  WritePrivateSettings(win::sids::LocalSystem());
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.ok());
  win::CreateServiceArgs args;
  args.service_name = "PexoRozorizManager";
  args.binary_path_name = "\"" + std::string(kDir) + "\\bin\\pexo-runtime-manager.exe\" serve --config " +
                          kEnrollment + " --private-settings " + kPrivate + " --development-pilot";
  auto service = win::CreateService(*scm, args);
  ASSERT_TRUE(service.ok()) << service.status().text();
  const std::string log = host_.root() + "/services/logs/" + Sha256Hex(AsciiUpper("PexoRozorizManager")) + ".log";
  auto state_of = [&] {
    auto st = win::QueryServiceStatusEx(*service);
    return st.ok() ? *st : win::SERVICE_STATUS_PROCESS{};
  };

  ASSERT_TRUE(win::StartService(*service).ok());
  ASSERT_TRUE(WaitFor([&] { return state_of().dwCurrentState == win::SERVICE_RUNNING; }));
  const uint32_t service_pid = state_of().dwProcessId;
  // Running is reported once the pipe listens: it exists, though this
  // account is not admitted.
  Result<win::Pipe> pipe = dialControl(Context::Background(), config_);
  EXPECT_TRUE(IsWin32(pipe.status(), 5)) << pipe.status().text();

  // The descriptor admits SYSTEM, the service's own account.
  const win::Token system = win::LocalSystemToken();
  int code = -1;
  HostRun status = Finish({"status", "--config", kEnrollment}, &system, &code);
  ASSERT_EQ(code, 0) << status.Err();
  Result<ControlResponse> answer = DecodeControlResponse(status.Out());
  ASSERT_TRUE(answer.ok()) << status.Out();
  EXPECT_EQ(answer->managerProcessId, service_pid);

  // A plain user never gets an answer.
  auto op = win::LookupAccountName(host_.operator_name());
  ASSERT_TRUE(op.ok());
  const win::Token plain = win::UserToken(op->sid, false, false);
  HostRun refused = Finish({"status", "--config", kEnrollment}, &plain, &code);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(refused.Out(), "");
  EXPECT_NE(refused.Err().find("rozoriz_manager_control_unavailable"), std::string::npos) << refused.Err();

  // A service stop runs the orderly stop and releases the owner lock.
  ASSERT_TRUE(win::ControlService(*service, win::SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(WaitFor([&] { return state_of().dwCurrentState == win::SERVICE_STOPPED; }));
  EXPECT_EQ(state_of().dwWin32ExitCode, 0u);
  const std::string cycle =
      StateLine("starting") + StateLine("inactive") + StateLine("stopping") + StateLine("inactive");
  EXPECT_TRUE(WaitFor([&] { return Slurp(log) == cycle; })) << Slurp(log);
  // The service's data directory is SYSTEM's.
  win::ScopedImpersonation as_system(win::LocalSystemToken());
  {
    auto lock = DirectControlLock(config_);
    EXPECT_TRUE(lock.ok()) << lock.status().text();
  }

  // A reboot sends pre-shutdown: the same stop.
  ASSERT_TRUE(win::StartService(*service).ok());
  ASSERT_TRUE(WaitFor([&] { return state_of().dwCurrentState == win::SERVICE_RUNNING; }));
  ASSERT_TRUE(win::emulated::RebootHost().ok());
  EXPECT_TRUE(WaitFor([&] { return Slurp(log) == cycle + cycle; })) << Slurp(log);
  EXPECT_TRUE(DirectControlLock(config_).ok());
}

TEST_F(DaemonE2ETest, ProductionServeWithoutAnInstallationIsRefused) {
  // The enrollment and the private settings in a directory only SYSTEM and
  // Administrators reach, as an installation leaves them.
  const std::string dir = "C:\\ProgramData\\PexoProd";
  auto sd = win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd.ok());
  win::SecurityAttributes sa{&*sd};
  ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok());
  WriteEnrollment("production");
  const std::string enrollment = dir + "\\enrollment.json", settings = dir + "\\private.json";
  ASSERT_TRUE(manager::atomicJSON(enrollment, config_, 0644).ok());
  ASSERT_TRUE(manager::atomicWriteDurable(
                  settings, R"({"port":18090,"environment":{},"backupPassphrase":"correct horse battery staple"})", 0600)
                  .ok());
  const std::vector<std::string> serve = {"serve", "--config", enrollment, "--private-settings", settings};

  int code = -1;
  HostRun console = Finish(serve, nullptr, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(console.Err().find(std::string(kNotSystemService)), std::string::npos) << console.Err();

  // As the SYSTEM service it finds no installation receipt.
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.ok());
  win::CreateServiceArgs args;
  args.service_name = "PexoRozorizManager";
  args.binary_path_name = "\"" + std::string(kDir) + "\\bin\\pexo-runtime-manager.exe\" serve --config " +
                          enrollment + " --private-settings " + settings;
  auto service = win::CreateService(*scm, args);
  ASSERT_TRUE(service.ok()) << service.status().text();
  ASSERT_TRUE(win::StartService(*service).ok());
  const std::string log = host_.root() + "/services/logs/" + Sha256Hex(AsciiUpper("PexoRozorizManager")) + ".log";
  EXPECT_TRUE(WaitFor([&] { return Slurp(log).find(std::string(kReceiptRequired)) != std::string::npos; }))
      << Slurp(log);
}

}  // namespace
}  // namespace pexo::daemon
