// The real stand-in backend asks for host actions over its control listener;
// the running worker carries them out on the emulated host, beside a running
// recovery loop whose heartbeat guards every network change: a manual address
// applied and confirmed, a shutdown of an unknown action refused, a restart
// logged once and not repeated when delivered again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/uuid.h"
#include "core/json/json.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/host_control/host_control_root.h"
#include "rozoriz/manager/host_control/host_requests.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/standin.h"
#include "tools/powershell/model.h"
#include "tools/shutdown/power.h"

namespace pexo::manager::host_control {
namespace {

using namespace std::chrono_literals;

// Used both to prepare the host-control directories and as the controller's backendSID, so the
// directories and the worker agree on the backend's account.
constexpr char kBackend[] = "S-1-5-80-1111111111-2222222222-3333333333-1444444444-555555555";
const std::string kSecret(64, 'k');
// The recovery loop publishes under this value and the heartbeat check expects it. If the two
// differed, the check would not be looking for this loop's heartbeat.
const std::string kSha(64, 'a');  // of the recovery executable


// The answer of the stand-in's host route.
struct Dropped {
  std::string requestId;
  // Kept as raw text because the network tests search it for fragments. The system tests judge by
  // queue, receipt and power log instead.
  json::RawJson response;
  static constexpr auto kJsonFields = json::Fields(json::Field("requestId", &Dropped::requestId),
                                                   json::Field("response", &Dropped::response, json::kOmitEmpty));
};

class HostRequestsBackendTest : public ::testing::Test {
 protected:
  // The order matters: the directories and the adapter model exist before the recovery loop and
  // the worker first look at them, and the backend starts last, once the entries bound to it point
  // at prepared directories.
  void SetUp() override {
    // Without this the emulated host runs as an elevated administrator, an account that
    // runWindowsHostPower turns away.
    ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kSystem).ok());
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    ASSERT_TRUE(shutdown::InstallStandIn(PEXO_SHUTDOWN_STANDIN).ok());
    ASSERT_EQ(testing::MakeInstallerDirs(false).text(), "");
    ASSERT_EQ(prepareWindowsHostControl(win::Sid::Parse(kBackend).value(), config_).text(), "");
    powershell::ModelAdapter a = testing::WiredAdapter(false);
    // Starting on DHCP makes the manual address of the first test a real change of method.
    a.dhcp = true;
    powershell::Model m;
    m.adapters = {a};
    ASSERT_TRUE(powershell::SaveModel(m).ok());
    // The restart is logged; the host keeps running.
    ASSERT_TRUE(shutdown::SavePowerFaults({0, true}).ok());

    // The recovery loop as its service runs it (its own engine, unguarded),
    // beside the Manager's engine guarded by the loop's heartbeat.
    hostNetworkRecovery loop;
    // The guard returns success at once. Guarding this engine by the heartbeat would make the loop
    // depend on what it publishes itself.
    loop.network = newWindowsHostNetwork(config_, [](const Context&) { return Status(); }).value();
    loop.publish = windowsHostRecoveryPublisher(config_, 4242, kSha);
    loop.period = 200ms;
    Result<hostNetworkRecovery::Stop> recovering = loop.start(ctx_);
    ASSERT_TRUE(recovering.ok()) << recovering.status().text();
    stopRecovery_ = *recovering;
    // The guard reads the clock at each call, so the age of the heartbeat is judged when the
    // engine asks, not when the engine was built.
    network_ = newWindowsHostNetwork(config_, [this](const Context&) -> Status {
                 return checkWindowsHostRecoveryHeartbeat(config_, kSha, std::chrono::system_clock::now()).status();
               }).value();
    auto c = std::make_shared<hostController>();
    c->config = config_;
    c->backendSID = win::Sid::Parse(kBackend).value();
    c->network = [this](const Context& ctx, std::string_view op, std::string_view payload) {
      return network_->Execute(ctx, op, payload);
    };
    // Only the launch is compared; the mutation flag is ignored, so the fence plays no part in
    // these tests. The lambda reads owner_ at call time because StartBackend sets it after the
    // worker is already running.
    c->authorize = [this](const Context&, bool, std::string_view owner) -> Status {
      if (owner != owner_) return Error("host request belongs to a different Rozoriz launch");
      return Status();
    };
    SystemController system;
    system.network = c->network;
    // Actions other than shutdown and reboot fail here as well, before shutdown.exe is started.
    // Otherwise the outcome of the action is the outcome of that process.
    system.execute = [](const Context& ctx, std::string_view action, std::string_view, const Runner& run) -> Status {
      if (action != kActionShutdown && action != kActionReboot) return Error(std::string(kUnsupportedHostAction));
      return run(ctx, "shutdown.exe", powerArguments(action)).status();
    };
    // The controller is captured by value, since the local variable ends with SetUp while the
    // worker goes on calling it.
    c->system = [system](const Context& ctx, std::string_view action, std::string_view id) {
      return system.system(ctx, action, id);
    };
    controller_ = c;
    // A held worker finds the operation lock busy and leaves the queues.
    stopWorker_ = startHostRequestWorker(ctx_, controller_, [this]() -> std::function<void()> {
      // Testing held_ and setting polling_ under one lock leaves no gap: Hold either sees the poll
      // and waits for it, or sets held_ first and the worker gets the empty function.
      std::lock_guard<std::mutex> lock(mu_);
      if (held_) return {};
      polling_ = true;
      // The release runs on the worker's thread after the poll and wakes a Hold that is waiting
      // for it.
      return [this] {
        std::lock_guard<std::mutex> lock(mu_);
        polling_ = false;
        cv_.notify_all();
      };
    });
    ASSERT_NO_FATAL_FAILURE(StartBackend());
  }
  // The worker stops first because its callbacks use network_, mu_ and cv_. Each step is guarded,
  // since TearDown also runs when a failed assertion ended SetUp early.
  void TearDown() override {
    if (stopWorker_) stopWorker_();
    if (stopRecovery_) {
      EXPECT_EQ(stopRecovery_().text(), "");
    }
    if (backend_.valid()) {
      (void)win::TerminateProcess(backend_, 9);
      (void)win::WaitForSingleObject(backend_, 10000);
    }
  }

  // The stand-in with this launch's operation id and the host-control
  // entries the Manager binds for an enrollment with host control.
  void StartBackend() {
    const config::Config standin = testing::StandInConfig();
    const format::Release r = testing::InstallStandInRelease(standin, "b1-0000000000000001", "b1");
    const std::string dir = winpath::Join(standin.releaseRoot, r.name);
    const std::string exe = winpath::Join({dir, "bin", "pexo-rozoriz.exe"});
    // A fresh id for each launch. The requests must carry it as their owner or authorize refuses
    // them. Writing it while the worker runs is in order because no request can exist before the
    // backend does.
    owner_ = NewUuidString().value();
    std::vector<std::string> env = {"PEXO_GO_MANAGER_SECRET=" + kSecret, "PEXO_GO_START_FENCED=1",
                                    "PEXO_GO_MANAGER_OPERATION=" + owner_};
    std::optional<config::BackendEnvironment> bound = hostControlEnvironment(config_);
    ASSERT_TRUE(bound);
    for (const auto& [name, value] : *bound) env.push_back(name + "=" + value);
    for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
      port_ = testing::FreeLoopbackPort();
      win::ProcessStartup s;
      s.application_name = exe;
      s.command_line = win::BuildCommandLine({exe, "run", "--data-root", standin.rozorizDataRoot, "--port",
                                              std::to_string(port_), "--no-tray"})
                           .value();
      s.environment = env;
      s.current_directory = dir;
      s.std_input = win::StdHandle::Null();
      Result<win::ProcessInformation> p = win::CreateProcess(s);
      ASSERT_TRUE(p.ok()) << p.status().text();
      backend_ = std::move(p->process);
      // Ready once its status answers with this secret; another server on
      // the port refuses it and the stand-in then ends.
      for (int i = 0; i < 300; ++i) {
        process::BackendExchange x = Exchange("GET", "/internal/manager/status", "", 2s);
        if (x.status == 200) {
          running_ = true;
          break;
        }
        // Serves as the 50 ms pause between status calls and as a check that the process still
        // lives. A signalled handle ends the attempt early; otherwise 300 rounds give at least 15
        // s.
        Result<uint32_t> w = win::WaitForSingleObject(backend_, 50);
        if (w.ok() && *w == win::wait::kObject0) break;
      }
    }
    ASSERT_TRUE(running_) << "stand-in did not answer";
  }

  process::BackendExchange Exchange(std::string_view method, std::string_view path, std::string_view body,
                                    std::chrono::seconds wait = 120s) {
    // The deadline is absolute and counted from this call. The default of 120 s outlasts the 90 s
    // limit of one poll, so a slow network request can still be answered.
    return process::loopbackExchange(ctx_, Clock::now() + wait, port_, method, path, "PexoManager " + kSecret, body);
  }
  Dropped Post(std::string_view kind, const std::string& body) {
    // Failures are recorded with EXPECT and the function goes on, so a caller may get an empty
    // request id after a failed call.
    process::BackendExchange x = Exchange("POST", "/internal/manager/host/" + std::string(kind), body);
    EXPECT_EQ(x.status, 200) << x.body << x.failure.text();
    Dropped d;
    EXPECT_TRUE(json::strictJSON(x.body, d).ok()) << x.body;
    return d;
  }
  // A network request as the backend sends it: a "busy" answer (the
  // recovery loop's pass holds the lock for a moment) is sent again.
  Dropped Network(const std::string& body) {
    Dropped d;
    for (int attempt = 0; attempt < 100; ++attempt) {
      d = Post("network", body);
      // A hundred tries with 100 ms between them allow about 10 s of pauses. If the last answer is
      // still busy it is returned, and the caller's own check then prints it.
      if (d.response.bytes.find(hostcontrol::kNetworkBusyCode) == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return d;
  }
  bool ReceiptExists(const std::string& id) { return win::Lstat(hostSystemReceiptPath(config_, id)).ok(); }
  std::vector<std::string> Power() { return shutdown::PowerLog().value(); }
  std::vector<std::string> SystemQueue() {
    return win::ReadDirectoryNames(SystemDir()).value();
  }
  // Waits, at most a minute, until the worker took every system request.
  bool SystemQueueDrained() {
    // The tests read the power log and the receipt right after this returns. That relies on the
    // worker removing a request only once it has dealt with it.
    for (int i = 0; i < 1200; ++i) {
      if (SystemQueue().empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Holding waits until a poll under way is over.
  void Hold(bool held) {
    // After Hold(true) returns, no poll is running and none can begin until Hold(false), which
    // finds nothing to wait for.
    std::unique_lock<std::mutex> lock(mu_);
    held_ = held;
    cv_.wait(lock, [this] { return !polling_; });
  }
  std::string SystemDir() {
    return winpath::Join({config::hostControlDirectories(config_)[0], "system", "requests"});
  }
  // A missing or unreadable file gives an empty string, which the caller must check. The limit of
  // 65536 bytes equals kMaxHostRequest.
  std::string ReadQueued(const std::string& name) {
    auto f = win::CreateFile(winpath::Join(SystemDir(), name), win::kGenericRead, win::kFileShareRead, nullptr,
                             win::kOpenExisting, 0);
    if (!f.ok()) return "";
    Result<std::string> bytes = win::ReadAll(*f, 65536);
    (void)f->Close();
    return bytes.ok() ? *bytes : "";
  }
  void Queue(const std::string& name, const std::string& bytes) {
    // kCreateNew fails if the name is still there, which proves that the first delivery was
    // removed. Share mode 0 keeps others from opening the file until its bytes are complete.
    auto f = win::CreateFile(winpath::Join(SystemDir(), name), win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  // Loads the saved model anew at each call, so a copy taken before a request does not show its
  // effect.
  powershell::ModelAdapter Adapter() { return powershell::LoadModel().value().adapters.at(0); }

  // Declared first, so it is built before the other members and destroyed after them.
  win::testing::TempHost host_;
  config::Config config_ = testing::HostControlEnrollment();
  Context ctx_ = Context::Background();
  std::string owner_;
  int port_ = 0;
  bool running_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;     // under mu_
  bool polling_ = false;  // under mu_
  win::ProcessHandle backend_;
  std::shared_ptr<hostcontrol::WindowsNetwork> network_;
  std::shared_ptr<hostController> controller_;
  std::function<void()> stopWorker_;
  hostNetworkRecovery::Stop stopRecovery_;
};

TEST_F(HostRequestsBackendTest, AnAppliedAddressIsPendingUntilConfirmed) {
  const std::string tx = std::string(R"("transactionId":")") + testing::kAdapterGuid + "\"";
  Dropped applied = Network(R"({"operation":"apply","payload":{"interfaceName":"Ethernet",)" + tx +
                                        R"(,"configuration":{"method":"manual","address":"10.0.0.50"}}})");
  EXPECT_NE(applied.response.bytes.find(R"("success":true)"), std::string::npos) << applied.response.bytes;
  EXPECT_NE(applied.response.bytes.find(R"("state":"pending")"), std::string::npos) << applied.response.bytes;
  powershell::ModelAdapter a = Adapter();
  ASSERT_EQ(a.active.addresses.size(), 1u);
  EXPECT_EQ(a.active.addresses[0].address, "10.0.0.50");
  // Still the transaction's until confirmed: a status shows it pending.
  Dropped status = Network(R"({"operation":"status","payload":{}})");
  EXPECT_NE(status.response.bytes.find(R"("state":"pending")"), std::string::npos) << status.response.bytes;

  Dropped confirmed = Network(R"({"operation":"confirm","payload":{)" + tx + "}}");
  EXPECT_NE(confirmed.response.bytes.find(R"("state":"confirmed")"), std::string::npos) << confirmed.response.bytes;
  a = Adapter();
  ASSERT_EQ(a.persistent.addresses.size(), 1u);
  EXPECT_EQ(a.persistent.addresses[0].address, "10.0.0.50");
  EXPECT_TRUE(Power().empty());
}

TEST_F(HostRequestsBackendTest, AnUnknownActionIsRefusedAndARestartRunsOnce) {
  Dropped unknown = Post("system", R"({"action":"hibernate","userId":"7","username":"operatore"})");
  // The wait must come before the checks for absence. Without it they would hold simply because
  // the worker had not looked yet.
  ASSERT_TRUE(SystemQueueDrained());
  // The backend accepted the unknown action with status 200, so the refusal is the Manager's. It
  // comes before a receipt is written.
  EXPECT_FALSE(ReceiptExists(unknown.requestId));
  EXPECT_TRUE(Power().empty());

  Dropped reboot = Post("system", R"({"action":"reboot","userId":"7","username":"operatore"})");
  ASSERT_TRUE(SystemQueueDrained());
  EXPECT_EQ(Power(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(ReceiptExists(reboot.requestId));

  // The same request delivered again is removed without a second restart.
  // The worker is held while the client drops it, so its bytes can be kept.
  Hold(true);
  Dropped second = Post("system", R"({"action":"reboot","userId":"7","username":"operatore"})");
  // The name must be the action, a hyphen, the request id and ".request"; the form check compares
  // it with the content.
  const std::string name = "reboot-" + second.requestId + ".request";
  const std::string bytes = ReadQueued(name);
  ASSERT_FALSE(bytes.empty());
  Hold(false);
  ASSERT_TRUE(SystemQueueDrained());
  // The second request has its own id, so it runs and the log grows from one entry to two. The
  // receipt stops repeats of an id, not of an action.
  EXPECT_EQ(Power(), (std::vector<std::string>{"reboot", "reboot"}));
  // The same bytes under the same name, normally still within the 120 s age limit, so it is the
  // receipt that prevents a third entry.
  ASSERT_NO_FATAL_FAILURE(Queue(name, bytes));
  ASSERT_TRUE(SystemQueueDrained());
  EXPECT_EQ(Power().size(), 2u);
}

// A backend started without host control, or asked without its secret,
// drops nothing.
TEST_F(HostRequestsBackendTest, OnlyABackendWithHostControlAndItsSecretDropsRequests) {
  const std::string body = R"({"action":"reboot","userId":"7","username":"operatore"})";
  // Spelled out rather than sent through Exchange, which would add the right secret.
  process::BackendExchange stranger = process::loopbackExchange(
      ctx_, Clock::now() + 60s, port_, "POST", "/internal/manager/host/system", "PexoManager " + std::string(64, 'x'),
      body);
  EXPECT_EQ(stranger.status, 401) << stranger.body;

  config::Config plain = testing::StandInConfig();
  // A data root of its own keeps this second backend apart from the one that SetUp started.
  plain.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\plain";
  const format::Release r = testing::InstallStandInRelease(plain, "b1-0000000000000002", "b1");
  testing::StandIn without(plain, r);
  ASSERT_TRUE(without.started());
  process::BackendExchange x = process::loopbackExchange(
      ctx_, Clock::now() + 60s, static_cast<int>(without.record().port), "POST", "/internal/manager/host/system",
      "PexoManager " + without.record().secret, body);
  // This backend is asked with its own correct secret, so the 409 comes from the lack of host
  // control and not from authorization.
  EXPECT_EQ(x.status, 409) << x.body;
  EXPECT_TRUE(SystemQueue().empty());
  EXPECT_TRUE(Power().empty());
}

}  // namespace
}  // namespace pexo::manager::host_control
