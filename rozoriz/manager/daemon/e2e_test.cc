// The real executable on an emulated host: `serve` from a console and as the
// Manager service under LocalSystem, the command line's words reaching it
// over the pipe or working offline, and the daemon's stop on a termination
// signal, a service stop and a reboot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/database/fingerprint.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/control/pipe.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/managed/service_start.h"
#include "rozoriz/manager/release/signing_trust.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/software_state.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Emulated Windows directory that SetUp creates and that holds the copied executable, the
// enrollment, the private settings and the gate files. The two paths below spell it out again
// instead of being built from it, so all three change together.
constexpr std::string_view kDir = "C:\\ProgramData\\PexoTest";
const std::string kEnrollment = "C:\\ProgramData\\PexoTest\\enrollment.json";
const std::string kPrivate = "C:\\ProgramData\\PexoTest\\private.json";

using testing::BuildBin;
using testing::HostRun;
using testing::Slurp;
using testing::StateLine;

// Each test owns a fresh emulated host. Start launches the executable as a child process with its
// output in files, Serve adds the wait for the first published state, and Send talks to that
// daemon from the test process itself. WriteEnrollment, directly or through PrepareConsole, comes
// first: it fills config_, which Send and ReceiptFiles need to find the daemon's pipe and state
// directory.
class DaemonE2ETest : public ::testing::Test {
 protected:
  // The copy under bin is the image that the service tests register with the service manager;
  // Start runs the build output directly. Output files go to a directory under the host's root.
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
    for (HostRun& r : daemons_) {
      // A failed Start leaves pid at -1, and kill(-1, ...) would signal every process this account
      // may signal, so only real pids are killed. TearDown also runs after a failed ASSERT, which
      // is how a daemon still running at that point is ended and reaped.
      if (r.pid > 0) {
        kill(r.pid, SIGKILL);
        r.Wait();
      }
    }
    // The variable belongs to the whole test process and children inherit it; left set, it would
    // reach the daemons of the tests that run afterwards.
    unsetenv("PEXO_TEST_HOLD_MUTATION");
  }

  void WriteEnrollment(std::string mode) {
    // The same value is kept in config_ and written to disk, so calls made inside the test process
    // and the daemon that reads the file agree on paths and identity.
    config_ = testing::Enrollment(std::move(mode));
    ASSERT_TRUE(manager::config::atomicJSON(kEnrollment, config_, 0644).ok());
  }
  // Private settings that only `owner` (and SYSTEM) owns and reaches.
  void WritePrivateSettings(const win::Sid& owner) {
    // The file's owner need not be the account running the test, and Windows restricts giving a
    // file to a foreign owner, so the rest of this function runs as SYSTEM.
    win::ScopedImpersonation system(win::LocalSystemToken());
    const std::string o = owner.ToString();
    // O: and G: make the account both owner and group, and D:P cuts off inherited entries, leaving
    // full access for SYSTEM and the owner. With LocalSystem as owner both entries name the same
    // account, which is the service's case.
    auto sd = win::SddlToSecurityDescriptor("O:" + o + "G:" + o + "D:P(A;;FA;;;SY)(A;;FA;;;" + o + ")");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    // The descriptor goes in at creation, so the secrets are never on disk under permissions
    // inherited from the directory.
    auto f = win::CreateFile(kPrivate, win::kGenericWrite, 0, &sa, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    const std::string settings = R"({"port":18090,"environment":{"PEXO_GO_AUTH_SECRET":"e2e receipt key, at least 32 bytes long"},)"
        R"("backupPassphrase":"correct horse battery staple"})";
    ASSERT_TRUE(win::WriteFile(*f, settings.data(), settings.size()).ok());
  }

  // Starts the executable with `args` under `token` (this process's own when null).
  HostRun Start(const std::vector<std::string>& args, const win::Token* token = nullptr) {
    HostRun r;
    // Each run gets its own number, so the first writes 1.out and 1.err, the second 2.out and
    // 2.err. A restarted daemon therefore begins with empty output, which lets tests compare Out()
    // with the full expected text.
    const std::string tag = std::to_string(++runs_);
    r.out = out_dir_ + "/" + tag + ".out";
    r.err = out_dir_ + "/" + tag + ".err";
    // The shell only sets up the redirection and then replaces itself through exec, so the pid
    // returned is the executable's own and signals and waits reach it directly. The program is $0
    // and the arguments are "$@", quoted so that blanks in them survive.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"",
                                     BuildBin("pexo-runtime-manager.exe")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child gets its copy of the environment when it is spawned, so the next Start may
    // overwrite both values. A test that sets another variable for the daemon likewise has to do
    // so before starting it.
    setenv("OUT", r.out.c_str(), 1);
    setenv("ERR", r.err.c_str(), 1);
    Result<win::Token> own = win::GetCurrentProcessToken();
    EXPECT_TRUE(own.ok());
    Result<pid_t> pid = win::emulated::SpawnWithToken(argv, token != nullptr ? *token : *own);
    EXPECT_TRUE(pid.ok()) << pid.status().text();
    // A failed spawn is recorded as -1 and reported without ending the test, since a function that
    // returns a value cannot use ASSERT.
    r.pid = pid.ok() ? *pid : -1;
    return r;
  }
  // Runs to the end.
  HostRun Finish(const std::vector<std::string>& args, const win::Token* token = nullptr, int* code = nullptr) {
    HostRun r = Start(args, token);
    // Waiting before the return means Out() and Err() of the result hold everything the process
    // wrote. Without a code pointer the exit code is dropped, so such callers judge by the output.
    int c = r.Wait();
    if (code != nullptr) *code = c;
    return r;
  }
  // Polls up to 1000 times with 20 ms between tries, so it gives up after about 20 seconds plus
  // the time spent in done itself. The condition may be called many times and has to tolerate
  // that.
  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A development enrollment whose private settings this account owns.
  void PrepareConsole() {
    WriteEnrollment("development");
    Result<win::Token> own = win::GetCurrentProcessToken();
    ASSERT_TRUE(own.ok());
    WritePrivateSettings(own->user);
  }
  // Starts console serve and waits until it has published its first state.
  HostRun& Serve() {
    // Both files named here must exist already, which is PrepareConsole's part. The exact
    // comparison below also fails when the daemon publishes anything besides the two state lines,
    // and after a timeout the run is still returned, so the test goes on and shows what follows.
    daemons_.push_back(Start({"serve", "--config", kEnrollment, "--private-settings", kPrivate,
                              "--development-pilot"}));
    HostRun& d = daemons_.back();
    EXPECT_TRUE(WaitFor([&] { return d.Out() == StateLine("starting") + StateLine("inactive"); }))
        << d.Out() << d.Err();
    return d;
  }
  // An orderly stop on a termination signal.
  static void Terminate(HostRun& d) {
    // A failed ASSERT here leaves only this helper, not the calling test. Exit code 0 tells the
    // orderly stop from death by the signal, which Wait reports as 128 plus the signal number.
    ASSERT_EQ(kill(d.pid, SIGTERM), 0);
    EXPECT_EQ(d.Wait(), 0) << d.Err();
  }
  // One exchange, never longer than a minute.
  Result<control::ControlResponse> Send(const control::ControlRequest& request) {
    return control::remoteControl(Context::WithTimeout(Context::Background(), 60s), 0, config_, request);
  }
  // The receipt files, sorted.
  std::vector<std::string> ReceiptFiles() {
    std::vector<std::string> names;
    const std::string dir = host_.HostPath(manager::config::StateDataDir(config_) + "\\control-receipts");
    // The error code overload turns a directory that does not exist into an empty list instead of
    // an exception, so a daemon that has recorded nothing simply yields no names.
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  win::testing::TempHost host_;
  manager::config::Config config_;
  std::string out_dir_;
  int runs_ = 0;
  std::vector<HostRun*> running_;
  // A deque keeps references to its elements valid when more are appended at the end, so the
  // reference Serve returned for the first daemon still holds after a second one is started. A
  // vector could move them.
  std::deque<HostRun> daemons_;
};

// Request n: a distinct canonical request id.
std::string Id(int n) {
  char id[40];
  // Eight zero-padded hex digits in front of a fixed tail: Id(1) begins 00000001 and Id(9000)
  // begins 00002328. The result has 36 characters, which fit the buffer with the terminator, and
  // the padding makes names sort in the order of n.
  snprintf(id, sizeof id, "%08x-8f1e-4c3b-9a7d-2e6f1c0b9a88", n);
  return id;
}

// A request from the members after "requestId".
control::ControlRequest Req(const std::string& id, const std::string& rest) {
  // Building requests through the decoder means a malformed one is reported here, with its text,
  // rather than as a puzzling answer from the daemon. The empty request returned then only lets
  // the test run on.
  Result<control::ControlRequest> r = control::DecodeControlRequest(R"({"requestId":")" + id + R"(",)" + rest + "}");
  EXPECT_TRUE(r.ok()) << rest << ": " << r.status().text();
  return r.ok() ? *r : control::ControlRequest{};
}

std::string Text(const Result<control::ControlResponse>& r) {
  // The whole answer as one string, so tests can require two answers to be equal in every encoded
  // field. The prefix keeps a failed call apart from an encoded answer; two calls that failed
  // alike would still compare equal, so check that the first one succeeded.
  if (!r.ok()) return "call: " + r.status().text();
  Result<std::string> text = control::EncodeControlResponse(*r);
  return text.ok() ? *text : text.status().text();
}

std::string NewEd25519Key() {
  // Only the public half is handed out and the signing key is dropped, because the tests enroll
  // keys and sign nothing. Each call generates a new pair, so keys from two calls count as
  // distinct entries.
  Result<pkgbuild::SigningKey> k = pkgbuild::SigningKey::Generate();
  EXPECT_TRUE(k.ok());
  return k.ok() ? k->PublicPem() : "";
}

using testing::CodeOf;

TEST_F(DaemonE2ETest, ConsoleServeAnswersOverThePipeAndStopsOnTermination) {
  WriteEnrollment("development");
  Result<win::Token> own = win::GetCurrentProcessToken();
  ASSERT_TRUE(own.ok());
  WritePrivateSettings(own->user);
  const std::vector<std::string> serve = {"serve", "--config", kEnrollment, "--private-settings", kPrivate,
                                          "--development-pilot"};
  HostRun daemon = Start(serve);
  running_.push_back(&daemon);
  // The daemon has to have published its first inactive state before the command line is run;
  // earlier, the status word might find no daemon and answer offline.
  ASSERT_TRUE(WaitFor([&] { return daemon.Out() == StateLine("starting") + StateLine("inactive"); }))
      << daemon.Out() << daemon.Err();

  int code = -1;
  HostRun status = Finish({"status", "--config", kEnrollment}, nullptr, &code);
  ASSERT_EQ(code, 0) << status.Err();
  Result<control::ControlResponse> answer = control::DecodeControlResponse(status.Out());
  ASSERT_TRUE(answer.ok()) << status.Out();
  // The process id proves that the answer came from the running daemon and not from the command
  // line's own offline path.
  EXPECT_EQ(answer->managerProcessId, daemon.pid);
  EXPECT_EQ(answer->boot.state, "inactive");

  // One daemon per state root; the first keeps serving.
  HostRun second = Finish(serve, nullptr, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(second.Err().find("\"code\":\"rozoriz_manager_already_running\""), std::string::npos) << second.Err();
  // The text has to match the earlier answer exactly, process id included, so the refused second
  // start neither replaced the first daemon nor disturbed its state.
  EXPECT_EQ(Finish({"status", "--config", kEnrollment}, nullptr, &code).Out(), status.Out());

  ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.Err();
  EXPECT_EQ(daemon.Out(),
            StateLine("starting") + StateLine("inactive") + StateLine("stopping") + StateLine("inactive"));

  // Without a daemon the command line answers offline and may lock.
  HostRun offline = Finish({"status", "--config", kEnrollment}, nullptr, &code);
  ASSERT_EQ(code, 0) << offline.Err();
  EXPECT_NE(offline.Out().find("\"productionReady\":false"), std::string::npos) << offline.Out();
  // Taking the lock shows that the stopped daemon released it. The lock is a temporary and is
  // given up again at the end of the statement.
  EXPECT_TRUE(control::DirectControlLock(config_).ok());
}

TEST_F(DaemonE2ETest, ServiceUnderLocalSystemServesItsAccountAndStopsOnStopAndReboot) {
  WriteEnrollment("development");
  // The service runs as SYSTEM, so the private settings are owned by that account here, where the
  // console tests give them to the test's own.
  WritePrivateSettings(win::sids::LocalSystem());
  auto scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm.ok());
  win::CreateServiceArgs args;
  args.service_name = "PexoRozorizManager";
  args.binary_path_name = "\"" + std::string(kDir) + "\\bin\\pexo-runtime-manager.exe\" serve --config " +
                          kEnrollment + " --private-settings " + kPrivate + " --development-pilot";
  auto service = win::CreateService(*scm, args);
  ASSERT_TRUE(service.ok()) << service.status().text();
  // The log's name is the SHA-256 of the service name in upper case, so a differently cased
  // spelling of the same service, which Windows treats as equal, leads to the same file.
  const std::string log = host_.root() + "/services/logs/" + Sha256Hex(AsciiUpper("PexoRozorizManager")) + ".log";
  auto state_of = [&] {
    auto st = win::QueryServiceStatusEx(*service);
    // A failed query gives an empty status, whose state is neither running nor stopped, so the
    // waits below keep polling instead of ending on a false match.
    return st.ok() ? *st : win::SERVICE_STATUS_PROCESS{};
  };

  ASSERT_TRUE(win::StartService(*service).ok());
  ASSERT_TRUE(WaitFor([&] { return state_of().dwCurrentState == win::SERVICE_RUNNING; }));
  const uint32_t service_pid = state_of().dwProcessId;
  // Running is reported once the pipe listens: it exists, though this
  // account is not admitted.
  Result<win::Pipe> pipe = control::dialControl(Context::Background(), config_);
  // Windows error 5 is access denied. A pipe that did not exist would give error 2, file not
  // found, so the number itself separates a listening daemon from an absent one.
  EXPECT_TRUE(IsWin32(pipe.status(), 5)) << pipe.status().text();

  // The descriptor admits SYSTEM, the service's own account.
  const win::Token system = win::LocalSystemToken();
  int code = -1;
  HostRun status = Finish({"status", "--config", kEnrollment}, &system, &code);
  ASSERT_EQ(code, 0) << status.Err();
  Result<control::ControlResponse> answer = control::DecodeControlResponse(status.Out());
  ASSERT_TRUE(answer.ok()) << status.Out();
  EXPECT_EQ(answer->managerProcessId, service_pid);

  // A plain user never gets an answer.
  auto op = win::LookupAccountName(host_.operator_name());
  ASSERT_TRUE(op.ok());
  const win::Token plain = win::UserToken(op->sid, false, false);
  HostRun refused = Finish({"status", "--config", kEnrollment}, &plain, &code);
  EXPECT_EQ(code, 1);
  // Empty output matters as much as the exit code: without a daemon the status word answers
  // offline, and a refusal by the running one must not turn into that offline answer.
  EXPECT_EQ(refused.Out(), "");
  EXPECT_NE(refused.Err().find("rozoriz_manager_control_unavailable"), std::string::npos) << refused.Err();

  // A service stop runs the orderly stop and releases the owner lock.
  ASSERT_TRUE(win::ControlService(*service, win::SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(WaitFor([&] { return state_of().dwCurrentState == win::SERVICE_STOPPED; }));
  EXPECT_EQ(state_of().dwWin32ExitCode, 0u);
  const std::string cycle =
      StateLine("starting") + StateLine("inactive") + StateLine("stopping") + StateLine("inactive");
  // The log is polled as well, because nothing ties the arrival of its last line to the moment the
  // service manager reports the stop.
  EXPECT_TRUE(WaitFor([&] { return Slurp(log) == cycle; })) << Slurp(log);
  // The service's data directory is SYSTEM's.
  win::ScopedImpersonation as_system(win::LocalSystemToken());
  {
    // The inner block gives the lock back before the service is started again; held any longer, it
    // would keep the new daemon from becoming the owner of the state root.
    auto lock = control::DirectControlLock(config_);
    EXPECT_TRUE(lock.ok()) << lock.status().text();
  }

  // A reboot sends pre-shutdown: the same stop.
  ASSERT_TRUE(win::StartService(*service).ok());
  ASSERT_TRUE(WaitFor([&] { return state_of().dwCurrentState == win::SERVICE_RUNNING; }));
  ASSERT_TRUE(win::emulated::RebootHost().ok());
  // Both runs append to one log, so the expected text is the four-line cycle twice over. Less than
  // that would mean the reboot cut the service off before its orderly stop had finished.
  EXPECT_TRUE(WaitFor([&] { return Slurp(log) == cycle + cycle; })) << Slurp(log);
  EXPECT_TRUE(control::DirectControlLock(config_).ok());
}

TEST_F(DaemonE2ETest, ProductionServeWithoutAnInstallationIsRefused) {
  // The enrollment and the private settings in a directory only SYSTEM and
  // Administrators reach, as an installation leaves them.
  const std::string dir = "C:\\ProgramData\\PexoProd";
  // Administrators own the directory and D:P blocks inheritance from ProgramData. OICI passes the
  // two full-access entries on to files and subdirectories, so what is created below without a
  // descriptor of its own is covered too.
  auto sd = win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd.ok());
  win::SecurityAttributes sa{&*sd};
  ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok());
  // Called for config_, which is then written again into the protected directory; the copy it
  // leaves under kDir plays no part in this test.
  WriteEnrollment("production");
  const std::string enrollment = dir + "\\enrollment.json", settings = dir + "\\private.json";
  ASSERT_TRUE(manager::config::atomicJSON(enrollment, config_, 0644).ok());
  ASSERT_TRUE(
      manager::config::atomicWriteDurable(
          settings, R"({"port":18090,"environment":{},"backupPassphrase":"correct horse battery staple"})", 0600)
          .ok());
  // Without --development-pilot this is the production path. Run from the console it fails on the
  // kind of process, and run as a service with the same arguments it gets past that check to the
  // installation receipt.
  const std::vector<std::string> serve = {"serve", "--config", enrollment, "--private-settings", settings};

  int code = -1;
  HostRun console = Finish(serve, nullptr, &code);
  EXPECT_EQ(code, 1);
  EXPECT_NE(console.Err().find(std::string(manager::managed::kNotSystemService)), std::string::npos) << console.Err();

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
  // Only the refusal's text is looked for, so other lines the run logs do not matter.
  EXPECT_TRUE(WaitFor([&] { return Slurp(log).find(std::string(manager::managed::kReceiptRequired)) != std::string::npos; }))
      << Slurp(log);
}

// ---------------------------------------------------------------------------
// Request execution in the running daemon

const std::string kWorkingStop = R"({"event":"rozoriz-state","state":{"state":"working","message":"stop"}})" "\n";

TEST_F(DaemonE2ETest, AMutationRunsOnceAndItsReceiptOutlivesTheDaemon) {
  const std::string gate = std::string(kDir) + "\\hold";
  // Set before Serve, because the daemon takes its environment at spawn. The gate file itself is
  // created only after the daemon is up, just ahead of the request it is to hold.
  setenv("PEXO_TEST_HOLD_MUTATION", gate.c_str(), 1);
  PrepareConsole();
  HostRun* d = &Serve();

  // Held after its pending receipt: read-only words keep answering and show
  // the word at work.
  ASSERT_TRUE(manager::config::atomicWriteDurable(gate, "hold", 0600).ok());
  const control::ControlRequest stop = Req(Id(1), R"("command":"stop")");
  // Send blocks until the daemon answers, and the daemon is being held, so the request gets a
  // thread of its own while the test asks for the status. If a check fails before the gate is
  // removed, the future's destructor waits for Send, which its one-minute limit ends.
  std::future<Result<control::ControlResponse>> held = std::async(std::launch::async, [&] { return Send(stop); });
  // Waiting for the working event keeps the status request from overtaking the stop and finding
  // the state still inactive.
  ASSERT_TRUE(WaitFor([&] { return d->Out().ends_with(kWorkingStop); })) << d->Out();
  Result<control::ControlResponse> status = Send(Req(Id(2), R"("command":"status")"));
  ASSERT_EQ(CodeOf(status), "");
  EXPECT_EQ(status->boot.state, "working");
  EXPECT_EQ(status->boot.message, "stop");
  // Removing the gate file lets the held command run to its end; only then can get() return an
  // answer.
  ASSERT_TRUE(win::DeleteFile(gate).ok());
  Result<control::ControlResponse> first = held.get();
  ASSERT_EQ(CodeOf(first), "");
  EXPECT_EQ(first->boot.state, "inactive");
  EXPECT_EQ(first->managerProcessId, d->pid);
  // A command that runs adds a working and an inactive event. Comparing the output with these four
  // lines again after the repeats therefore shows that none of them ran.
  const std::string ran = StateLine("starting") + StateLine("inactive") + kWorkingStop + StateLine("inactive");
  EXPECT_EQ(d->Out(), ran);

  // Again: the recorded answer, and nothing runs; the same id with other
  // content is refused.
  EXPECT_EQ(Text(Send(stop)), Text(first));
  // An id is bound to the content of its first request. Both a different command and the same
  // command with an added scope count as different content.
  EXPECT_EQ(CodeOf(Send(Req(Id(1), R"("command":"start")"))), "rozoriz_control_identity_conflict");
  EXPECT_EQ(CodeOf(Send(Req(Id(1), R"("command":"stop","scope":{"projectId":"plant-1","profileId":"line-a"})"))),
            "rozoriz_control_identity_conflict");
  EXPECT_EQ(d->Out(), ran);
  // Read-only words wrote nothing.
  EXPECT_EQ(ReceiptFiles(), std::vector<std::string>{Id(1) + ".json"});

  // The next daemon answers the same request with the answer of the first.
  Terminate(*d);
  d = &Serve();
  Result<control::ControlResponse> replay = Send(stop);
  EXPECT_EQ(Text(replay), Text(first));
  // The recorded answer still carries the process id of the first daemon, which shows that it was
  // read back from the receipt and not made anew.
  EXPECT_NE(replay->managerProcessId, d->pid);
  EXPECT_EQ(d->Out(), StateLine("starting") + StateLine("inactive"));
}

TEST_F(DaemonE2ETest, TheCommandLineSaysTheManagerClosedTheConnectionWhenItDiesMidRequest) {
  const std::string gate = std::string(kDir) + "\\hold";
  setenv("PEXO_TEST_HOLD_MUTATION", gate.c_str(), 1);
  PrepareConsole();
  HostRun* d = &Serve();
  ASSERT_TRUE(manager::config::atomicWriteDurable(gate, "hold", 0600).ok());
  // The real command line is used instead of Send, because the exit code and the exact error text
  // it prints are what this test checks.
  HostRun stop = Start({"stop", "--config", kEnrollment});
  running_.push_back(&stop);
  // The kill must come after the daemon has taken up the request. Any sooner, the command line
  // could find no daemon and go offline.
  ASSERT_TRUE(WaitFor([&] { return d->Out().ends_with(kWorkingStop); })) << d->Out();
  ASSERT_EQ(kill(d->pid, SIGKILL), 0);
  // Wait reports death by a signal as 128 plus its number, here 128 + 9 = 137, so the daemon had
  // no chance to send an answer or stop in order.
  EXPECT_EQ(d->Wait(), 128 + SIGKILL);
  EXPECT_EQ(stop.Wait(), 1);
  running_.clear();
  EXPECT_EQ(stop.Err(), "{\"error\":{\"code\":\"" + std::string(control::kClosedWithoutAnswerCode) +
                            "\",\"message\":\"" + std::string(control::kClosedWithoutAnswer) + "\"}}\n");
}

TEST_F(DaemonE2ETest, AKillBetweenThePendingAndTheCompleteReceiptLeavesTheOutcomeUncertain) {
  PrepareConsole();
  HostRun* d = &Serve();
  // From here on what is not made durable is lost with the power. The first
  // request makes the receipt directory, so every try below makes the same
  // steps.
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  const control::ControlRequest first = Req(Id(1), R"("command":"stop")");
  ASSERT_EQ(CodeOf(Send(first)), "");
  const control::ControlRequest stop = Req(Id(2), R"("command":"stop")");
  // A second view of the daemon's receipt directory, opened from the test process with the same
  // configuration; it supplies the path now and the decoded receipts later.
  ReceiptStore receipts(config_);
  const std::string receipt_file = host_.HostPath(receipts.PathOf(stop.requestId));

  // Stop the daemon at each durable step of the request in turn until its
  // pending receipt exists, then kill it there.
  bool pending = false;
  // Every pass lets the daemon get one durable step further. If the receipt first showed at step
  // 3, passes 1 and 2 would each kill the daemon, find no file and start a new one, and pass 3
  // would end the loop with the daemon dead. The bound of 20 keeps a receipt that never appears
  // from looping forever.
  for (uint32_t step = 1; step <= 20 && !pending; ++step) {
    SCOPED_TRACE("durable step " + std::to_string(step));
    ASSERT_TRUE(win::emulated::StopAtDurableStep(step).ok());
    std::future<Result<control::ControlResponse>> sent = std::async(std::launch::async, [&] { return Send(stop); });
    bool stopped = false;
    ASSERT_TRUE(WaitFor([&] {
      int st = 0;
      // WUNTRACED makes waitpid report a child that is stopped, not only one that has ended, and
      // WNOHANG lets it return at once. A stop is reported just once, so the result is kept in a
      // variable outside the lambda.
      stopped = waitpid(d->pid, &st, WUNTRACED | WNOHANG) == d->pid && WIFSTOPPED(st);
      // An answered request ends the wait too, so a step the request never reaches fails at once
      // instead of after the full timeout.
      return stopped || sent.wait_for(0s) == std::future_status::ready;
    }));
    // The get() in the message is evaluated only when the check fails, and the answer is ready
    // then. On success the future stays untouched for the get() after the kill.
    ASSERT_TRUE(stopped) << "the request ended before its receipt was pending: " << Text(sent.get());
    // Read beside the seam: the stopped daemon may hold its guards.
    const std::string stored = Slurp(receipt_file);
    controlReceipt rec;
    if (!stored.empty()) {
      ASSERT_TRUE(json::strictJSON(stored, rec).ok()) << stored;
    }
    // With no file yet, the default receipt counts as not complete. Should one step take the file
    // from absent straight to complete, the state under test would have been passed over, and this
    // check says so.
    ASSERT_FALSE(rec.complete);
    pending = !stored.empty();
    // SIGKILL ends a stopped process without it being continued first, so the daemon does no
    // further work after the chosen step.
    ASSERT_EQ(kill(d->pid, SIGKILL), 0);
    EXPECT_EQ(d->Wait(), 128 + SIGKILL);
    // The client learns that the Manager closed the connection unanswered.
    Result<control::ControlResponse> lost = sent.get();
    ASSERT_NE(FindOperationError(lost.status()), nullptr) << CodeOf(lost);
    EXPECT_EQ(FindOperationError(lost.status())->code(), control::kClosedWithoutAnswerCode);
    // Step 0 disarms the stop. It has to happen before the next Serve, or the new daemon could
    // halt at a durable step of its own start.
    ASSERT_TRUE(win::emulated::StopAtDurableStep(0).ok());
    // Once the receipt is pending no daemon is started, so the power loss below meets the disk
    // just as the kill left it.
    if (!pending) d = &Serve();
  }
  ASSERT_TRUE(pending);
  // What was not durable is lost as well.
  ASSERT_TRUE(win::testing::PowerLoss(true).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
  // That the receipt can still be read after the power loss proves it was made durable before the
  // command could have any effect.
  Result<std::optional<controlReceipt>> kept = receipts.Read(stop.requestId);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_FALSE((*kept)->complete);
  Result<std::optional<controlReceipt>> earlier = receipts.Read(first.requestId);
  ASSERT_TRUE(earlier.ok() && earlier->has_value());
  EXPECT_TRUE((*earlier)->complete);

  // The retry after the restart runs nothing and is never completed.
  d = &Serve();
  // Asked twice, because the first refusal must not itself be stored as the outcome and then be
  // replayed as a finished answer.
  for (int i = 0; i < 2; ++i) {
    Result<control::ControlResponse> retry = Send(stop);
    ASSERT_EQ(CodeOf(retry), "rozoriz_control_outcome_uncertain");
    EXPECT_EQ(retry->error->message, "Esito precedente non confermato; verificare lo stato prima di riprovare");
    EXPECT_EQ(retry->managerProtocol, 0);
  }
  EXPECT_EQ(d->Out(), StateLine("starting") + StateLine("inactive"));
  // Under a new id the same command runs.
  control::ControlRequest fresh = stop;
  // Everything but the id is copied, so the id alone decides between the uncertain answer and a
  // new run.
  fresh.requestId = Id(3);
  EXPECT_EQ(CodeOf(Send(fresh)), "");
  Terminate(*d);
  // Read once more after the orderly stop, to show that neither the retries nor the shutdown
  // marked the old request complete.
  kept = receipts.Read(stop.requestId);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_FALSE((*kept)->complete);
}

// Valid requests of every mutating word but stop.
std::vector<control::ControlRequest> MutationsBesideStop(int first_id) {
  // Well formed as a SHA-256 value, and repeated inside the package's file name, so the install
  // requests get through the decoder although no such package exists.
  const std::string digest(64, 'a');
  const std::string install =
      R"("install":{"package":"pkg-)" + digest + R"(.pexopkg","sha256":")" + digest + R"(","buildId":"b1"})";
  const std::string words[] = {
      R"("command":"start")",
      R"("command":"stage",)" + install,
      R"("command":"install",)" + install,
      R"("command":"activate","release":"build-1-abc")",
      R"("command":"rollback")",
      R"("command":"recover")",
      R"("command":"backup-prune")",
      R"("command":"recover-abnormal","abnormalRecovery":{"journalOperationId":")" + Id(9000) +
          R"(","processRecordSha256":")" + digest + R"(","buildId":"b1","hostBootId":")" + Id(9001) +
          R"(","confirmPlantSafe":true,"acknowledgeUnconfirmedClosure":true})",
      R"("command":"presentation","scope":{"projectId":"plant-1","profileId":"line-a"},)"
      R"("presentation":{"action":"status"})",
      R"("command":"initialize-rozoriz","initialization":{"action":"status","releaseName":"r1","buildId":"b1",)"
      R"("manifestSha256":")" + digest + R"("})",
  };
  std::vector<control::ControlRequest> out;
  // Ids count up in the fixed order of the list. For first_id 100, start gets Id(100),
  // recover-abnormal Id(107), presentation Id(108), and the signing trust request added afterwards
  // Id(110). Inserting a word shifts the ids behind it.
  for (const std::string& w : words) out.push_back(Req(Id(first_id++), w));
  out.push_back(testing::SigningTrust(Id(first_id), NewEd25519Key(), std::string(64, '0')));
  return out;
}

// A restore journal left at "new-moved" over the Rozoriz data directory,
// with the staged environment of restore `id`.
void PlantInterruptedRestore(const manager::config::Config& c, const std::string& id) {
  const Context ctx = Context::Background();
  const std::string data = c.rozorizDataRoot + "\\data";
  const std::string archive = data + "\\archive.sqlite";
  // The archive is created only on the first call. Later calls for the same host leave the
  // database alone and only put a new journal over it.
  if (!win::Lstat(archive).ok()) {
    ASSERT_TRUE(manager::config::PrepareLayout(c).ok());
    // The part before the last backslash is the parent directory, so C:\A\B gives C:\A. It has to
    // exist before the next call creates the state root itself.
    ASSERT_TRUE(manager::config::mkdirAllExact(c.rozorizDataRoot.substr(0, c.rozorizDataRoot.rfind('\\')), 0700).ok());
    auto guard = lockfile::LockRozorizStateRoot(c.rozorizDataRoot, true);
    ASSERT_TRUE(guard.ok()) << guard.status().text();
    // The guard was taken only to have the state root created in its proper form. It is released
    // at once, since the daemon or the offline command needs that lock later.
    ASSERT_TRUE((*guard)->Close().ok());
    ASSERT_TRUE(manager::config::mkdirAllExact(data, 0700).ok());
    auto db = database::OpenSQLite(ctx, archive, true);
    ASSERT_TRUE(db.ok()) << db.status().text();
    ASSERT_TRUE(database::Migrate(ctx, *db).ok());
    db->Close();
  }
  auto db = database::OpenSQLite(ctx, archive, false);
  ASSERT_TRUE(db.ok()) << db.status().text();
  // The fingerprint is taken from the archive really in place, so the tables named in the journal
  // match the data a resumed restore finds there.
  auto tables = database::Fingerprint(ctx, *db);
  db->Close();
  ASSERT_TRUE(tables.ok()) << tables.status().text();
  manager::state::StateRestoreJournal j;
  j.formatVersion = 2;
  j.projectId = c.projectId;
  j.profileId = c.profileId;
  j.id = id;
  j.snapshot = manager::services::Snapshot{Id(999), std::string(64, 'a'), 1};
  j.phase = std::string(manager::state::kPhaseNewMoved);
  j.tables = *tables;
  j.files = {{"database.gz", {1, std::string(64, 'a')}}, {"private-environment.json", {1, std::string(64, 'a')}}};
  ASSERT_TRUE(
      manager::config::atomicJSON(
          manager::state::RestoreEnvironmentPath(c, id),
          std::map<std::string, std::string>{{"PEXO_GO_AUTH_SECRET", "e2e receipt key, at least 32 bytes long"}}, 0600)
          .ok());
  // The journal is written last, because it is what marks a restore as interrupted; the staged
  // environment it depends on is already there by then.
  ASSERT_TRUE(manager::config::atomicJSON(manager::state::RestoreJournalPath(c), j, 0600).ok());
}

std::string RestorePhase(const manager::config::Config& c) {
  // Returns text in every case: the read error, "none" when there is no journal, or the phase. A
  // failed comparison thus prints what was found.
  auto j = manager::state::loadStateRestore(c);
  if (!j.ok()) return j.status().text();
  return j->has_value() ? (*j)->phase : "none";
}

TEST_F(DaemonE2ETest, AnInterruptedStateRestoreIsFinishedAtStartAndByRecover) {
  PrepareConsole();
  PlantInterruptedRestore(config_, Id(50));
  ASSERT_EQ(RestorePhase(config_), "new-moved");
  HostRun& d = Serve();
  // Read without polling, right after Serve has seen the first inactive state, so the restore must
  // have been finished before the daemon reported itself ready.
  EXPECT_EQ(RestorePhase(config_), "complete");

  // Over the pipe, the recover word settles it before the release recovery
  // (which has no interrupted release change to settle here).
  PlantInterruptedRestore(config_, Id(51));
  EXPECT_EQ(CodeOf(Send(Req(Id(1), R"("command":"recover")"))), "rozoriz_manager_operation_failed");
  EXPECT_EQ(RestorePhase(config_), "complete");
  // The daemon has to be gone before the next run; otherwise the recover word would travel over
  // the pipe and the offline path would stay untested.
  Terminate(d);

  // So does the offline recover word.
  PlantInterruptedRestore(config_, Id(52));
  int code = -1;
  HostRun r = Finish({"recover", "--config", kEnrollment, "--private-settings", kPrivate, "--development-pilot"},
                     nullptr, &code);
  EXPECT_NE(r.Err().find("no interrupted Rozoriz operation to recover"), std::string::npos) << code << r.Err();
  EXPECT_EQ(RestorePhase(config_), "complete");
}

TEST_F(DaemonE2ETest, TheSoftwareFenceStopsEveryMutationButStop) {
  PrepareConsole();
  HostRun& d = Serve();
  const control::ControlRequest start = Req(Id(1), R"("command":"start")");
  // Run before the fence goes up, so that there is a finished receipt whose replay can be tried
  // both during the update and after it.
  Result<control::ControlResponse> before = Send(start);
  ASSERT_EQ(CodeOf(before), "");
  const std::string fence = manager::config::StateDataDir(config_) + "\\software-state.json";
  // An update recorded in the software state, between its stop and its start.
  ASSERT_TRUE(manager::testing::WriteSoftwareState(config_, manager::testing::SampleSoftwareState(config_, "stopping")).ok());

  // An answer holding nothing but the error. Comparing complete texts with it shows that a refusal
  // carries no status or other fields beside the code and message.
  control::ControlResponse fenced;
  fenced.error = control::ControlError{"manager_software_update_pending",
                                       "Aggiornamento del Manager in corso; modifiche progetto sospese"};
  std::vector<control::ControlRequest> refused = MutationsBesideStop(100);
  refused.push_back(start);  // a finished request too
  for (const control::ControlRequest& r : refused) {
    Result<control::ControlResponse> answer = Send(r);
    EXPECT_EQ(CodeOf(answer), "manager_software_update_pending") << r.command;
    EXPECT_EQ(Text(answer), Text(fenced)) << r.command;  // the refusal alone
  }
  EXPECT_EQ(CodeOf(Send(Req(Id(2), R"("command":"stop")"))), "");
  EXPECT_EQ(CodeOf(Send(Req(Id(3), R"("command":"status")"))), "");
  EXPECT_EQ(CodeOf(Send(Req(Id(4), R"("command":"signing-trust","signingTrust":{"action":"status"})"))), "");
  // The refused requests, Id(100) to Id(110), left no receipt, so their ids are not used up by the
  // refusal. Status and the signing trust query recorded nothing either.
  EXPECT_EQ(ReceiptFiles(), (std::vector<std::string>{Id(1) + ".json", Id(2) + ".json"}));

  // Once the fence is down the finished request answers as it did, and
  // runs nothing.
  ASSERT_TRUE(win::DeleteFile(fence).ok());
  // The output so far is taken as the baseline; the replay must add no event to it.
  const std::string events = d.Out();
  EXPECT_EQ(Text(Send(start)), Text(before));
  EXPECT_EQ(d.Out(), events);
}

TEST_F(DaemonE2ETest, InstallCredentialsCountForTheIdentityButAreNotStored) {
  PrepareConsole();
  Serve();
  const std::string digest(64, 'a');
  auto install = [&](const std::string& password) {
    // Both passwords go out under the same request id, so the credential is the only difference
    // the daemon can base a conflict on.
    return Req(Id(1), R"("command":"install","install":{"package":"pkg-)" + digest + R"(.pexopkg","sha256":")" +
                          digest + R"(","buildId":"b1","credentials":[{"ref":"plc","type":"opcua",)"
                          R"("username":"operator","password":")" + password + R"("}]})");
  };
  Result<control::ControlResponse> first = Send(install("first-secret"));
  ASSERT_TRUE(first.ok()) << first.status().text();
  ASSERT_EQ(first->managerProtocol, 1) << Text(first);  // it ran, and failed on the missing package
  EXPECT_FALSE(first->installed);
  EXPECT_EQ(Text(Send(install("first-secret"))), Text(first));
  EXPECT_EQ(CodeOf(Send(install("other-secret"))), "rozoriz_control_identity_conflict");

  // The raw file is searched rather than a decoded receipt, so the words would be found in any
  // field. Both passwords contain "secret", which makes one search enough for the two.
  const std::string stored = Slurp(host_.HostPath(ReceiptStore(config_).PathOf(Id(1))));
  EXPECT_EQ(stored.find("secret"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("operator"), std::string::npos) << stored;
  // The kept digest is keyed: a bare hash of the request would let a stolen
  // receipt check password guesses offline.
  EXPECT_EQ(stored.find(control::controlRequestDigest(install("first-secret"))), std::string::npos) << stored;
}

TEST_F(DaemonE2ETest, BackupPruneRunsRetentionOverThePipeAndOffline) {
  PrepareConsole();
  HostRun* d = &Serve();
  Result<control::ControlResponse> answer = Send(Req(Id(1), R"("command":"backup-prune")"));
  ASSERT_EQ(CodeOf(answer), "") << Text(answer);
  EXPECT_TRUE(answer->removedBackupIds.empty());
  ASSERT_TRUE(answer->automaticBackup.has_value());
  EXPECT_TRUE(answer->automaticBackup->enabled);
  EXPECT_EQ(answer->automaticBackup->state, "idle");
  Terminate(*d);

  int code = -1;
  HostRun offline = Finish({"backup-prune", "--config", kEnrollment, "--private-settings", kPrivate,
                            "--development-pilot"},
                           nullptr, &code);
  ASSERT_EQ(code, 0) << offline.Err();
  // Compared as a whole, newline included. An offline run that removes nothing prints null for the
  // list and has no automatic backup block, unlike the answer over the pipe.
  EXPECT_EQ(offline.Out(), "{\"removedBackupIds\":null,\"retentionDays\":7}\n");
}

TEST_F(DaemonE2ETest, WordsOfSubsystemsNotBuiltAnswerUnavailable) {
  PrepareConsole();
  Serve();
  const std::string scope = R"("scope":{"projectId":"plant-1","profileId":"line-a"})";
  struct Case {
    std::string request;
    std::string code;
  } cases[] = {
      // Built, but no backend runs.
      {R"("command":"rozoriz-endpoint",)" + scope, "rozoriz_endpoint_unavailable"},
  };
  // Counts the request ids: the table's row takes Id(1), the task request Id(2) and the software
  // status Id(3). The Id(7) below is a task id, not a request id.
  int id = 1;
  for (const Case& c : cases) {
    Result<control::ControlResponse> answer = Send(Req(Id(id++), c.request));
    EXPECT_EQ(CodeOf(answer), c.code) << c.request << ": " << Text(answer);
  }
  // The task words are served, to the SYSTEM Manager only.
  Result<control::ControlResponse> task =
      Send(Req(Id(id++), R"("command":"software-task-status","taskId":")" + Id(7) + "\""));
  ASSERT_EQ(CodeOf(task), "rozoriz_manager_operation_failed") << Text(task);
  EXPECT_EQ(task->error->message, "software task execution requires the SYSTEM Manager/worker");
  EXPECT_EQ(task->managerProtocol, 1);
  // The software status is the daemon's status with the updater's refusal
  // of a Manager that does not run as SYSTEM.
  Result<control::ControlResponse> status = Send(Req(Id(id++), R"("command":"software-status")"));
  ASSERT_EQ(CodeOf(status), "rozoriz_manager_operation_failed") << Text(status);
  EXPECT_EQ(status->error->message, "Windows software control requires the SYSTEM update worker");
  // Protocol 1 marks an answer the daemon filled in, unlike the bare refusals, which carry 0; so
  // the boot state stands next to the error.
  EXPECT_EQ(status->managerProtocol, 1);
  EXPECT_EQ(status->boot.state, "inactive");
  EXPECT_TRUE(status->software.empty());
  // Mutations: recorded, and answered the same again.
  for (const control::ControlRequest& r : MutationsBesideStop(100)) {
    if (r.command != "presentation") continue;
    // Refused on this platform, without the activation lock: a held lock
    // does not change the answer.
    manager::activation::Manager reader =
        manager::activation::Manager::Reader(config_, manager::config::DefaultPathRules());
    // Held until the end of the loop body, across both sends. A daemon that needed the activation
    // lock for this word would give a different answer.
    Result<manager::activation::ActivationLock> held = reader.locked();
    ASSERT_TRUE(held.ok()) << held.status().text();
    Result<control::ControlResponse> answer = Send(r);
    EXPECT_EQ(CodeOf(answer), "rozoriz_manager_upgrade_required") << Text(answer);
    EXPECT_NE(Text(answer).find("Moduli compilati non qualificati su questa piattaforma"), std::string::npos);
    EXPECT_EQ(answer->managerProtocol, 1);
    EXPECT_EQ(Text(Send(r)), Text(answer));
  }
}

TEST_F(DaemonE2ETest, AbnormalRecoveryIsPlannedAndRefusedOnAFreshDevice) {
  PrepareConsole();
  Serve();
  Result<control::ControlResponse> plan =
      Send(Req(Id(1), R"("command":"recover-abnormal-plan","scope":{"projectId":"plant-1","profileId":"line-a"})"));
  ASSERT_EQ(CodeOf(plan), "") << Text(plan);
  ASSERT_TRUE(plan->abnormalRecoveryPlan.has_value()) << Text(plan);
  // The plan is checked by its own validation as well as by value, so a reply with the right state
  // but inconsistent fields still fails.
  EXPECT_TRUE(plan->abnormalRecoveryPlan->Validate().ok()) << Text(plan);
  EXPECT_EQ(plan->abnormalRecoveryPlan->state, "not-required");
  EXPECT_EQ(plan->abnormalRecoveryPlan->reasonCode, "rozoriz_abnormal_recovery_not_required");
  // No release is retained: refused on its scope, recorded, and answered the same again.
  for (const control::ControlRequest& r : MutationsBesideStop(100)) {
    if (r.command != "recover-abnormal") continue;
    Result<control::ControlResponse> answer = Send(r);
    EXPECT_EQ(CodeOf(answer), "rozoriz_abnormal_recovery_scope_invalid") << Text(answer);
    // The second answer must equal the first in full, although the command was refused: a refusal
    // made while running the word is recorded like a success.
    EXPECT_EQ(Text(Send(r)), Text(answer));
  }
}

TEST_F(DaemonE2ETest, SigningTrustAddsOnlyAReviewedPackageKeyAndKeepsItAcrossRestarts) {
  PrepareConsole();
  HostRun* d = &Serve();
  const control::ControlRequest status = Req(Id(1), R"("command":"signing-trust","signingTrust":{"action":"status"})");
  auto listed = [&]() -> managerwire::SigningTrustStatus {
    // The same request id is sent each time. That works because this word is read-only and leaves
    // no receipt; a recorded one would keep replaying the first list.
    Result<control::ControlResponse> r = Send(status);
    EXPECT_EQ(CodeOf(r), "");
    return r.ok() && r->signingTrust ? *r->signingTrust : managerwire::SigningTrustStatus{};
  };
  const std::string file =
      host_.HostPath(config_.releaseRoot + "\\" + std::string(manager::release::kSigningTrustFile));
  const managerwire::SigningTrustStatus enrolled = listed();
  // The single key comes from the enrollment and not from the trust file, which does not exist
  // until a key is added.
  ASSERT_EQ(enrolled.keys.size(), 1u);
  EXPECT_EQ(enrolled.keys[0].keyId, "company");
  EXPECT_EQ(enrolled.feature, "project-signing-trust-v1");

  // Refusals change nothing.
  const std::string key = NewEd25519Key();
  // An addition must name the revision its sender last saw. The RSA key below is sent with the
  // current revision, so its refusal can only be about the kind of key.
  EXPECT_EQ(CodeOf(Send(testing::SigningTrust(Id(2), key, std::string(64, '0')))), "signing_trust_revision_changed");
  Result<control::ControlResponse> rsa = Send(testing::SigningTrust(Id(3), testing::kRsaPublicKey, enrolled.revision));
  ASSERT_TRUE(rsa.ok() && rsa->error);
  EXPECT_EQ(rsa->error->message, "project package signing requires Ed25519, not application-update RSA keys");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(listed().revision, enrolled.revision);

  Result<control::ControlResponse> added = Send(testing::SigningTrust(Id(4), key, enrolled.revision));
  ASSERT_EQ(CodeOf(added), "") << Text(added);
  ASSERT_TRUE(added->signingTrust && added->projectDeployment);
  // One enrolled key plus the added one. The revision changes along with the list, so whoever
  // still holds the old revision has to read the list again.
  EXPECT_EQ(added->signingTrust->keys.size(), 2u);
  EXPECT_NE(added->signingTrust->revision, enrolled.revision);
  EXPECT_EQ(d->Out(), StateLine("starting") + StateLine("inactive"));  // the published state stays

  // Kept across a restart.
  Terminate(*d);
  d = &Serve();
  EXPECT_EQ(Text(Send(status)).find(manager::release::keyIdentifier(key)) != std::string::npos, true);
  EXPECT_EQ(listed().revision, added->signingTrust->revision);
  const std::string one_added = Slurp(file);
  // Repeated after the restart with the revision from before the addition: the new daemon works
  // from the stored list and still turns a stale sender away.
  EXPECT_EQ(CodeOf(Send(testing::SigningTrust(Id(5), NewEd25519Key(), enrolled.revision))),
            "signing_trust_revision_changed");
  EXPECT_EQ(Slurp(file), one_added);

  // Thirty-two keys in all: a 33rd is refused.
  manager::release::signingTrustRecord full;
  full.formatVersion = 1;
  full.projectId = config_.projectId;
  full.profileId = config_.profileId;
  full.keys[manager::release::keyIdentifier(key)] = key;
  // The file is filled to 31 keys, the one added earlier included; with the enrolled key, which is
  // not in the file, the total is 32.
  while (full.keys.size() < 31) {
    const std::string k = NewEd25519Key();
    full.keys[manager::release::keyIdentifier(k)] = k;
  }
  ASSERT_TRUE(manager::config::atomicJSON(config_.releaseRoot + "\\" + std::string(manager::release::kSigningTrustFile),
                                          full, 0644)
                  .ok());
  const std::string thirty_two = Slurp(file);
  // The file was replaced while the daemon was running, so this also shows that the list is read
  // anew for each request. The fresh revision is needed below, since an old one would be refused
  // before the limit is reached.
  const managerwire::SigningTrustStatus at_limit = listed();
  ASSERT_EQ(at_limit.keys.size(), 32u);
  Result<control::ControlResponse> over = Send(testing::SigningTrust(Id(6), NewEd25519Key(), at_limit.revision));
  ASSERT_TRUE(over.ok() && over->error);
  EXPECT_EQ(over->error->message, "signing key capacity reached");
  // Neither the file nor the revision may move, so a refused addition leaves the full list just as
  // it was.
  EXPECT_EQ(Slurp(file), thirty_two);
  EXPECT_EQ(listed().revision, at_limit.revision);
}

}  // namespace
}  // namespace pexo::daemon
