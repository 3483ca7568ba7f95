#include "rozoriz/manager/host_control/host_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/utc_time.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/host_control/host_control_root.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "tools/powershell/model.h"
#include "tools/pexo-rozoriz/host_client.h"
#include "tools/shutdown/power.h"

namespace pexo::manager::host_control {
namespace {

using namespace std::chrono_literals;

constexpr char kBackend[] = "S-1-5-80-1111111111-2222222222-3333333333-1444444444-555555555";
constexpr char kOwner[] = "5f0c8a52-8d3e-4a41-9d55-2b7e0f4c1a10";
// Differs from kOwner only in the last two digits. It is still well-formed, so a request carrying
// it passes the form rules and fails at the owner check.
constexpr char kOldOwner[] = "5f0c8a52-8d3e-4a41-9d55-2b7e0f4c1a0f";
// Shared by the requests written by hand. File name, receipt path and response path all follow
// from it, so a second delivery meets the receipt of the first.
constexpr char kReq[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";



// A negative shift gives a time in the past: SystemRequest with an age of 121 s passes -121 s, one
// second beyond kRequestMaxAge.
std::string Now(std::chrono::seconds shift = 0s) { return FormatUtcTime(std::chrono::system_clock::now() + shift); }

std::string SystemRequest(std::string_view action, std::string_view owner = kOwner,
                          std::chrono::seconds age = 0s) {
  // A system request carries action, acceptedAt and requestedBy, and leaves out operation, payload
  // and requestedAt, which belong to the network queue.
  return std::string(R"({"version":1,"requestId":")") + kReq + R"(","owner":")" + std::string(owner) +
         R"(","action":")" + std::string(action) + R"(","acceptedAt":")" + Now(-age) +
         R"(","requestedBy":{"id":"7","username":"operatore"}})";
}

std::string NetworkRequest(std::string_view operation, std::string_view payload, std::string_view owner = kOwner,
                           std::string_view extra = "") {
  // The payload is inserted unquoted and must itself be JSON. `extra` goes in just before the
  // closing brace, so it has to begin with a comma.
  return std::string(R"({"version":1,"requestId":")") + kReq + R"(","owner":")" + std::string(owner) +
         R"(","operation":")" + std::string(operation) + R"(","payload":)" + std::string(payload) +
         R"(,"requestedAt":")" + Now() + "\"" + std::string(extra) + "}";
}

// Without a worker the callbacks run on the test's thread, so actions_ and fenced_ need no lock.
// The test that does start the worker leaves both alone.
class HostRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kSystem).ok());
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    ASSERT_TRUE(shutdown::InstallStandIn(PEXO_SHUTDOWN_STANDIN).ok());
    ASSERT_EQ(testing::MakeInstallerDirs(false).text(), "");
    ASSERT_EQ(prepareWindowsHostControl(win::Sid::Parse(kBackend).value(), config_).text(), "");
    powershell::Model m;
    m.adapters = {testing::WiredAdapter(false)};
    ASSERT_TRUE(powershell::SaveModel(m).ok());
    // With these values a power action succeeds and is logged. The failure test saves {5, false}
    // instead, which makes the action fail and leaves the log empty.
    ASSERT_TRUE(shutdown::SavePowerFaults({0, true}).ok());

    // No recovery loop runs in this fixture, so the guard allows changes without looking for a
    // heartbeat.
    network_ = newWindowsHostNetwork(config_, [](const Context&) { return Status(); }).value();
    auto c = std::make_shared<hostController>();
    c->config = config_;
    c->backendSID = win::Sid::Parse(kBackend).value();
    c->network = [this](const Context& ctx, std::string_view op, std::string_view payload) {
      return network_->Execute(ctx, op, payload);
    };
    // The launch is checked before the fence, and the fence counts only for mutations. That is why
    // a fenced owner can still list interfaces but cannot apply a configuration.
    c->authorize = [this](const Context&, bool mutation, std::string_view owner) -> Status {
      if (owner != kOwner) return Error("host request belongs to a different Rozoriz launch");
      if (mutation && fenced_) return Error("Rozoriz owner is stopped or fenced");
      return Status();
    };
    SystemController controller;
    controller.network = c->network;
    controller.execute = [this](const Context& ctx, std::string_view action, std::string_view,
                                const Runner& run) -> Status {
      // Recorded before anything is run, so a test can tell a request that was refused earlier,
      // which leaves no entry, from one whose shutdown.exe failed.
      actions_.push_back(std::string(action));
      // Closing succeeds without starting shutdown.exe, so it would show in actions_ but not in
      // the power log.
      if (action == kActionClose) return Status();
      return run(ctx, "shutdown.exe", powerArguments(action)).status();
    };
    c->system = [controller](const Context& ctx, std::string_view action, std::string_view id) {
      return controller.system(ctx, action, id);
    };
    controller_ = c;
  }

  void Drop(std::string_view kind, const std::string& name, const std::string& bytes) {
    const std::string path = testing::kHostControlRoot + "\\" + std::string(kind) + "\\requests\\" + name;
    // kCreateAlways replaces a file of the same name, so a test can drop the same request again
    // without cleaning up.
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  // Lists every name in the directory, not just those ending in ".request"; the queue limit test
  // counts on that.
  std::vector<std::string> Queue(std::string_view kind) {
    return win::ReadDirectoryNames(testing::kHostControlRoot + "\\" + std::string(kind) + "\\requests").value();
  }
  bool ReceiptExists() { return win::Lstat(hostSystemReceiptPath(config_, kReq)).ok(); }
  // A missing receipt reads as an empty string, so a search for a phase fails as an ordinary
  // expectation.
  std::string Receipt() {
    auto f = win::CreateFile(hostSystemReceiptPath(config_, kReq), win::kGenericRead, win::kFileShareRead, nullptr,
                             win::kOpenExisting, 0);
    if (!f.ok()) return "";
    return win::ReadAll(*f, 65536).value();
  }
  // There is one response path for kReq, so the file must be read before the next request is
  // polled. The limit 1 << 22 is 4194304 bytes, the same as kMaxHostResponse.
  std::string Response() {
    auto f = win::CreateFile(testing::kHostControlRoot + "\\network\\responses\\" + kReq + ".response", win::kGenericRead,
                             win::kFileShareRead, nullptr, win::kOpenExisting, 0);
    if (!f.ok()) return "";
    return win::ReadAll(*f, 1 << 22).value();
  }
  std::vector<std::string> Power() { return shutdown::PowerLog().value(); }

  win::testing::TempHost host_;
  config::Config config_ = testing::HostControlEnrollment();
  Context ctx_ = Context::Background();
  bool fenced_ = false;
  std::vector<std::string> actions_;
  std::shared_ptr<hostcontrol::WindowsNetwork> network_;
  std::shared_ptr<hostController> controller_;
};

// Three stages of refusal, told apart by their texts. Size comes first: 0 bytes and 65537 bytes,
// one over kMaxHostRequest, give kBoundedRequest. Then decoding: version 2 gives
// kInvalidHostRequest. Then the form rules: an unknown action, a file name that contradicts the
// action, or an age of 121 s gives kInvalidSystemRequest.
TEST_F(HostRequestsTest, BadSystemRequestsAreRemovedWithoutReceiptOrPower) {
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string want;
  };
  const std::string id(kReq);
  const Case cases[] = {
      {"empty", "shutdown-" + id + ".request", "", std::string(kBoundedRequest)},
      {"oversized", "shutdown-" + id + ".request", std::string(65537, ' '), std::string(kBoundedRequest)},
      {"unknown action", "hibernate-" + id + ".request", SystemRequest("hibernate"),
       std::string(kInvalidSystemRequest)},
      {"name of another action", "shutdown-" + id + ".request", SystemRequest("reboot"),
       std::string(kInvalidSystemRequest)},
      {"accepted 121 s ago", "reboot-" + id + ".request", SystemRequest("reboot", kOwner, 121s),
       std::string(kInvalidSystemRequest)},
      {"not a request", "reboot-" + id + ".request", R"({"version":2})", std::string(kInvalidHostRequest)},
  };
  for (const Case& c : cases) {
    Drop("system", c.file, c.bytes);
    // An exact comparison works because one bad request is the only failure in this poll, so the
    // joined text is that failure alone.
    EXPECT_EQ(controller_->poll(ctx_).text(), c.want) << c.name;
    EXPECT_TRUE(Queue("system").empty()) << c.name;
    // The cases can share one request id only because none of them leaves a receipt; a receipt
    // would change how the next case is handled.
    EXPECT_FALSE(ReceiptExists()) << c.name;
  }
  EXPECT_TRUE(actions_.empty());
  EXPECT_TRUE(Power().empty());
}

TEST_F(HostRequestsTest, ARebootRollsBackThePendingChangeRunsShutdownOnceAndIsNeverRepeated) {
  const std::string apply = std::string(R"({"interfaceName":"Ethernet","transactionId":")") + testing::kAdapterGuid +
                            R"(","configuration":{"method":"manual","address":"10.0.0.50"}})";
  // Leaves a transaction pending on the same engine that the system controller uses. Without it
  // the null transaction checked below would prove nothing.
  ASSERT_TRUE(network_->Execute(ctx_, "apply", apply).ok());
  const std::string bytes = SystemRequest("reboot");
  const std::string file = std::string("reboot-") + kReq + ".request";
  Drop("system", file, bytes);
  ASSERT_EQ(controller_->poll(ctx_).text(), "");
  EXPECT_EQ(actions_, std::vector<std::string>{"reboot"});
  EXPECT_EQ(Power(), std::vector<std::string>{"reboot"});
  // The space after the colon belongs to the searched text, so the check depends on the receipt's
  // layout as well as its content.
  EXPECT_NE(Receipt().find("\"phase\": \"complete\""), std::string::npos) << Receipt();
  EXPECT_EQ(*network_->Execute(ctx_, "status", "{}"), R"({"transaction":null})");

  // The same request again is removed without a second run.
  Drop("system", file, bytes);
  // A completed receipt makes the repeat a quiet success. A failed one is reported as
  // kNotRepeated, as the next test shows.
  EXPECT_EQ(controller_->poll(ctx_).text(), "");
  EXPECT_EQ(Power().size(), 1u);
  EXPECT_TRUE(Queue("system").empty());
}

TEST_F(HostRequestsTest, AFailedPowerActionIsRecordedAndNotRepeated) {
  ASSERT_TRUE(shutdown::SavePowerFaults({5, false}).ok());
  const std::string bytes = SystemRequest("shutdown");
  const std::string file = std::string("shutdown-") + kReq + ".request";
  Drop("system", file, bytes);
  // Only the presence of a failure is checked, since its wording comes from running the command.
  EXPECT_NE(controller_->poll(ctx_).text(), "");
  EXPECT_NE(Receipt().find("\"phase\": \"failed\""), std::string::npos) << Receipt();
  // The fault is lifted before the second delivery. The power log would gain an entry if the
  // action were tried again, so its staying empty shows that it was not.
  ASSERT_TRUE(shutdown::SavePowerFaults({0, true}).ok());
  Drop("system", file, bytes);
  EXPECT_EQ(controller_->poll(ctx_).text(), kNotRepeated);
  EXPECT_TRUE(Power().empty());
}

// Unlike a malformed request, this one leaves a receipt: its form is valid, and the owner check
// that rejects it ends in the phase "failed". The empty actions_ shows that the refusal comes
// before the action is carried out.
TEST_F(HostRequestsTest, ASystemRequestOfAPreviousLaunchFails) {
  Drop("system", std::string("shutdown-") + kReq + ".request", SystemRequest("shutdown", kOldOwner));
  EXPECT_EQ(controller_->poll(ctx_).text(), "host request belongs to a different Rozoriz launch");
  EXPECT_NE(Receipt().find("\"phase\": \"failed\""), std::string::npos);
  EXPECT_TRUE(Power().empty());
  EXPECT_TRUE(actions_.empty());
}

// Refused requests are answered too, so the backend does not wait in vain. A wrong owner or a
// requestedBy entry, which has no place in a network request, yields the general code, while a
// failure with a code of its own, such as confirming an unknown transaction, keeps its code and
// message.
TEST_F(HostRequestsTest, NetworkRequestsAreAnswered) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // in the response
  };
  const Case cases[] = {
      {"list", NetworkRequest("list", "{}"), R"("success":true,"result":{"interfaces":[{"name":"Ethernet")"},
      {"previous launch", NetworkRequest("list", "{}", kOldOwner),
       R"("success":false,"error":{"code":"network_control_failed")"},
      {"requestedBy set", NetworkRequest("list", "{}", kOwner, R"(,"requestedBy":{"id":"1","username":"x"})"),
       R"("success":false,"error":{"code":"network_control_failed")"},
      {"coded failure", NetworkRequest("confirm", R"({"transactionId":")" + std::string(testing::kAdapterGuid) + "\"}"),
       R"("error":{"code":"network_transaction_not_found","message":"Transazione Windows non trovata"})"},
  };
  for (const Case& c : cases) {
    Drop("network", std::string(kReq) + ".request", c.bytes);
    (void)controller_->poll(ctx_);
    // Fragments are compared rather than whole answers; the "list" fragment stops after the
    // adapter name, so the other adapter details do not matter here.
    EXPECT_NE(Response().find(c.want), std::string::npos) << c.name << ": " << Response();
    EXPECT_TRUE(Queue("network").empty()) << c.name;
  }
  // A fenced Rozoriz may still list, not change.
  fenced_ = true;
  // Listing reaches authorize with mutation false and passes the fence; the apply that follows
  // reaches it with true and is refused.
  Drop("network", std::string(kReq) + ".request", NetworkRequest("list", "{}"));
  EXPECT_EQ(controller_->poll(ctx_).text(), "");
  Drop("network", std::string(kReq) + ".request",
       NetworkRequest("apply", R"({"interfaceName":"Ethernet","transactionId":")" + std::string(testing::kAdapterGuid) +
                                   R"(","configuration":{"method":"auto"}})"));
  // Poll returns the cause given by authorize, which is the text that goes to the log.
  EXPECT_EQ(controller_->poll(ctx_).text(), "Rozoriz owner is stopped or fenced");
}

// The limit counts all names in the directory. With 256 entries, exactly kMaxQueueEntries, the
// poll succeeds and passes over the ".tmp" names; the 257th makes it fail.
TEST_F(HostRequestsTest, AFullQueueIsNotHandled) {
  for (int i = 0; i < 256; ++i) Drop("system", "x" + std::to_string(i) + ".tmp", "x");
  Drop("network", std::string(kReq) + ".request", NetworkRequest("list", "{}"));
  EXPECT_EQ(controller_->poll(ctx_).text(), "");
  EXPECT_EQ(Queue("system").size(), 256u);  // other names stay
  Drop("system", "x256.tmp", "x");
  Drop("network", std::string(kReq) + ".request", NetworkRequest("list", "{}"));
  EXPECT_EQ(controller_->poll(ctx_).text(), kQueueLimit);
  // The network queue holds a single request, yet it stays: the system queue is polled first, and
  // exceeding its limit ends the poll before the network queue is handled.
  EXPECT_EQ(Queue("network").size(), 1u);
}

// The stand-in backend's client and the running worker: files in, response
// and power log out.
TEST_F(HostRequestsTest, TheWorkerAnswersTheBackendsClient) {
  // Atomic because the lock function increments it on the worker's thread while the test reads it
  // here.
  std::atomic<int> polls{0};
  auto stop = startHostRequestWorker(ctx_, controller_, [&polls]() -> std::function<void()> {
    ++polls;
    return [] {};
  });
  // The client gets kOwner because authorize accepts requests of that launch alone.
  standin::HostClient client(testing::kHostControlRoot + "\\system\\requests", testing::kHostControlRoot + "\\network", kOwner);
  auto id = client.Network("list", "{}");
  ASSERT_TRUE(id.ok()) << id.status().text();
  // Waits up to 60 s. The worker looks at the queue every 250 ms, so the answer normally arrives
  // far sooner.
  auto response = client.AwaitResponse(Context::WithTimeout(ctx_, 60s), *id);
  ASSERT_TRUE(response.ok()) << response.status().text();
  EXPECT_NE(response->find(R"("success":true)"), std::string::npos) << *response;

  auto reboot = client.System("reboot", "7", "operatore");
  ASSERT_TRUE(reboot.ok()) << reboot.status().text();
  // System requests get no response file, so the test watches the power log instead, again for up
  // to 60 s.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (Power().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // Stopping waits for the worker, so the checks below read a queue and a log that no poll is
  // still changing.
  stop();
  EXPECT_EQ(Power(), std::vector<std::string>{"reboot"});
  EXPECT_TRUE(Queue("system").empty());
  EXPECT_GT(polls.load(), 0);
}

// The stand-in refuses any other start than the Manager's.
TEST_F(HostRequestsTest, TheShutdownStandInChecksItsStart) {
  const std::string system = "C:\\Windows\\System32";
  const std::string windows = "C:\\Windows";
  // The environment must consist of exactly these three entries; adding a single "X=1" is enough
  // for a refusal.
  const std::vector<std::string> exact = {"SystemRoot=" + windows, "WINDIR=" + windows,
                                          "PATH=" + system + ";" + windows};
  struct Case {
    const char* name;
    std::string command_line;
    std::vector<std::string> environment;
    uint32_t exit_code;
  };
  const Case cases[] = {
      {"five seconds", system + "\\shutdown.exe /s /t 5", exact, 1},
      {"log off", system + "\\shutdown.exe /l /t 0", exact, 1},
      {"extra entry", system + "\\shutdown.exe /s /t 0", {exact[0], exact[1], exact[2], "X=1"}, 1},
      {"exact", system + "\\shutdown.exe /s /t 0", exact, 0},
  };
  // Each process does start; a refusal shows only in its exit code of 1. The program path stays
  // the same, so the command line and the environment alone decide the outcome.
  for (const Case& c : cases) {
    win::ProcessStartup startup;
    startup.application_name = system + "\\shutdown.exe";
    startup.command_line = c.command_line;
    startup.environment = c.environment;
    auto started = win::CreateProcess(startup);
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.status().text();
    ASSERT_TRUE(win::WaitForSingleObject(started->process, 60000).ok()) << c.name;
    EXPECT_EQ(win::GetExitCodeProcess(started->process).value(), c.exit_code) << c.name;
  }
  // Four starts leave one entry, so the refused ones were not logged.
  EXPECT_EQ(Power(), std::vector<std::string>{"shutdown"});
}

// Shows the order of the checks in the power runner. The first two calls fail on the command, a
// delay of 5 instead of 0 and another program, before an emulated host is even set up. The third
// has an accepted command and so gets as far as the account check.
TEST(PowerRunnerTest, OnlyTheFixedActions) {
  const Context ctx = Context::Background();
  EXPECT_EQ(runWindowsHostPower(ctx, "shutdown.exe", {"/s", "/t", "5"}).status().text(), kFixedPowerAction);
  EXPECT_EQ(runWindowsHostPower(ctx, "cmd.exe", {"/s", "/t", "0"}).status().text(), kFixedPowerAction);
  win::testing::TempHost host;  // an elevated administrator, not LocalSystem
  EXPECT_EQ(runWindowsHostPower(ctx, "shutdown.exe", {"/r", "/t", "0"}).status().text(), kPowerNeedsSystem);
}

}  // namespace
}  // namespace pexo::manager::host_control
