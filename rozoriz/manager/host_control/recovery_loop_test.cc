/*
 * Runs the host network engine, the heartbeat writer and the recovery loop against a modelled
 * Windows adapter, and checks the heartbeat's limits on plain receipts. The fixture's engines
 * share one driver and one enrollment, so a change applied through one engine is found and rolled
 * back by the loop's own engine. Tests steer a running loop from outside: the clock offset expires
 * a transaction, and the model's fault text makes its roll-back fail. Results are read back from
 * the stored transaction, the heartbeat file and the adapter, not from the loop object.
 */
#include "rozoriz/manager/host_control/recovery_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/utc_time.h"
#include "core/engine/network.h"

#include "core/platform/emulated/accounts.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/hostcontrol/network_transaction.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "tools/powershell/model.h"

namespace pexo::manager::host_control {
namespace {

using namespace std::chrono_literals;
using hostcontrol::WindowsNetwork;

// The second change of the first test is made by finding this id inside kApply, so it must stand
// there unaltered.
constexpr char kTx1[] = "0b7c1c5e-3a52-4d7e-9d31-6f0c2f3e0a01";
// The publisher and the check must be given the same digest; 64 lower-case hex digits is the
// accepted form, and the receipt test shows the upper-case one refused.
const std::string kSha(64, 'a');



// Built around kTx1 so that a later rollback request can name the transaction this payload opens.
const std::string kApply =
    std::string(R"({"interfaceName":"Ethernet","transactionId":")") + kTx1 +
    R"(","configuration":{"method":"manual","address":"10.0.0.50","gateway":"10.0.0.1"}})";

// Gives each test a fresh host with one wired adapter and keeps the adapter's first state in
// before_, the baseline for the restore checks.
class RecoveryLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kSystem).ok());
    ASSERT_EQ(testing::MakeInstallerDirs(true).text(), "");
    // The model is saved before the first Observe, because before_ has to describe the adapter
    // before a test changes it.
    powershell::Model m;
    m.adapters = {testing::WiredAdapter(true)};
    ASSERT_TRUE(powershell::SaveModel(m).ok());
    driver_ = std::make_shared<hostcontrol::WindowsPowerShellDriver>(hostcontrol::NewWindowsNetworkDriver().value());
    before_ = Observe();
  }

  // An engine whose guard is the heartbeat check of this test's writer.
  std::shared_ptr<WindowsNetwork> Engine(bool guarded) {
    // The guard measures age on the real clock, not on the shifted Now below, so moving offset_
    // expires a transaction without making the heartbeat look stale.
    auto n = newWindowsHostNetwork(config_, driver_, [this, guarded](const Context&) -> Status {
      if (!guarded) return Status();
      return checkWindowsHostRecoveryHeartbeat(config_, kSha, std::chrono::system_clock::now()).status();
    });
    // The offset is read at each call, so a test that changes it also moves the clock of an engine
    // that a loop already uses. It is atomic for that reason.
    n->Now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()); };
    return n;
  }

  // The loop's engine is unguarded, so a roll-back does not depend on the heartbeat that this same
  // loop publishes. The 20 ms period replaces the default of one second to make ticks come
  // quickly.
  hostNetworkRecovery Loop() {
    hostNetworkRecovery r;
    r.network = Engine(false);
    r.publish = windowsHostRecoveryPublisher(config_, 4242, kSha);
    r.period = 20ms;
    // Lines are added while the test may be reading them, hence the lock. The function captures
    // the fixture, so the loop must not outlive it.
    r.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    };
    return r;
  }

  // A failed observation is recorded as a test failure and gives an empty snapshot, so a caller
  // can still finish its comparison.
  engine::WindowsSnapshot Observe() {
    auto s = driver_->Observe(ctx_, engine::WindowsAdapter{testing::kAdapterGuid, "00:15:5d:01:02:03", "Ethernet", 7});
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : engine::WindowsSnapshot{};
  }

  // Loads the stored state anew each time, so it sees what the loop's engine wrote. A read error
  // comes back as text: a poll simply goes on, and a direct comparison prints the cause.
  std::string Phase() {
    auto s = loadWindowsHostNetwork(config_);
    if (!s.ok()) return "error: " + s.status().text();
    return s->transaction ? s->transaction->phase : "none";
  }

  // Waits (bounded by a generous deadline) until `done` holds.
  template <class F>
  bool Eventually(F done) {
    // The steady clock keeps the deadline independent of wall clock changes. The condition is
    // tried at least once and ends the wait as soon as it holds.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // Loads and changes the current model instead of saving a new one, which would lose the address
  // that an earlier apply set on the adapter.
  static void SetFail(const std::string& text) {
    powershell::Model m = powershell::LoadModel().value();
    m.faults.fail = text;
    ASSERT_TRUE(powershell::SaveModel(m).ok());
  }

  // Declared first, so it is constructed before the enrollment and destroyed after the driver.
  win::testing::TempHost host_;
  config::Config config_ = testing::HostControlEnrollment();
  Context ctx_ = Context::Background();
  std::atomic<int64_t> offset_{0};
  std::shared_ptr<hostcontrol::WindowsPowerShellDriver> driver_;
  engine::WindowsSnapshot before_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RecoveryLoopTest, StartRollsBackAnOpenChangeTicksRollBackExpiredOnesAndStopPublishesTheProblem) {
  ASSERT_EQ(Engine(false)->Execute(ctx_, "apply", kApply).status().text(), "");
  hostNetworkRecovery loop = Loop();
  auto stop = loop.start(ctx_);
  ASSERT_TRUE(stop.ok()) << stop.status().text();
  // The forced pass at start did not wait for the expiry.
  EXPECT_EQ(Phase(), "rolledBack");
  EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe()));
  auto first = readWindowsHostRecovery(config_);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(first->processId, 4242u);
  EXPECT_TRUE(first->validate(config_, std::chrono::system_clock::now()).ok());

  // A new change through a guarded engine; the loop leaves it until it
  // expires by the loop's clock.
  const std::string kTx2 = "0b7c1c5e-3a52-4d7e-9d31-6f0c2f3e0a02";
  std::string apply2 = kApply;
  // Only the id differs: the second change asks for the same address and gateway as the first.
  apply2.replace(apply2.find(kTx1), std::string(kTx1).size(), kTx2);
  // A tick holds the lock for a moment: a "busy" answer is sent again, as
  // the backend does.
  Result<std::string> applied = Error("not sent");
  // The poll stops on success and on an error other than busy, so a refusal by the guard shows at
  // once in the assertion below instead of using up the deadline.
  ASSERT_TRUE(Eventually([&] {
    applied = Engine(true)->Execute(ctx_, "apply", apply2);
    const engine::NetworkErrorNode* coded = applied.ok() ? nullptr : engine::FindNetworkError(applied.status());
    return coded == nullptr || coded->code() != hostcontrol::kNetworkBusyCode;
  }));
  ASSERT_TRUE(applied.ok()) << applied.status().text();
  EXPECT_EQ(Phase(), "pending");
  // Puts the loop's clock 90 seconds ahead, past the expiry of the pending change, so the next
  // tick rolls it back without a real wait.
  offset_ = 90;
  EXPECT_TRUE(Eventually([&] { return Phase() == "rolledBack"; }));
  EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe()));

  ASSERT_EQ((*stop)().text(), "");
  auto last = readWindowsHostRecovery(config_);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->problem, kRecoveryStopping);
  // The final heartbeat belongs to the same session as the first: one publisher keeps its identity
  // and rewrites only the time and the problem.
  EXPECT_EQ(last->sessionId, first->sessionId);
  // This heartbeat is only moments old, so it is refused for the problem it carries and not for
  // its age.
  EXPECT_EQ(checkWindowsHostRecoveryHeartbeat(config_, kSha, std::chrono::system_clock::now()).status().text(),
            kHeartbeatStale);
}

// A roll-back that cannot be verified does not keep the service from
// starting: the change stays uncertain, the heartbeat says why (so no new
// change is accepted) and every tick tries again.
TEST_F(RecoveryLoopTest, AFailingRollbackIsPublishedAndRetriedOnEveryTick) {
  ASSERT_EQ(Engine(false)->Execute(ctx_, "apply", kApply).status().text(), "");
  // Set after the apply, so the change itself succeeds and only its roll-back meets the fault.
  SetFail("Reviewed physical adapter is absent or ambiguous");
  hostNetworkRecovery loop = Loop();
  auto stop = loop.start(ctx_);
  ASSERT_TRUE(stop.ok()) << stop.status().text();
  EXPECT_EQ(Phase(), "uncertain");
  auto heartbeat = readWindowsHostRecovery(config_);
  ASSERT_TRUE(heartbeat.ok());
  EXPECT_NE(heartbeat->problem.find("Ripristino IPv4 della scheda Windows non verificato"), std::string::npos);
  EXPECT_EQ(checkWindowsHostRecoveryHeartbeat(config_, kSha, std::chrono::system_clock::now()).status().text(),
            kHeartbeatStale);
  // The lock is taken inside each poll and not around the wait, because the log function needs it
  // to add the awaited line.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu_);
    return !lines_.empty();
  }));

  // With the fault gone, a later tick of the same loop finishes the roll-back and the heartbeat
  // becomes acceptable again, without a restart.
  SetFail("");
  EXPECT_TRUE(Eventually([&] { return Phase() == "rolledBack"; }));
  EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe()));
  EXPECT_TRUE(Eventually([&] {
    return checkWindowsHostRecoveryHeartbeat(config_, kSha, std::chrono::system_clock::now()).ok();
  }));
  ASSERT_EQ((*stop)().text(), "");
  // The same failure is written once, not on every tick.
  std::lock_guard<std::mutex> g(mu_);
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_[0].find("Ripristino IPv4 della scheda Windows non verificato"), std::string::npos) << lines_[0];
  // Compares neighbours only: a failure may be logged again after a different one, so A, B, A
  // passes while A, A fails.
  for (size_t i = 1; i < lines_.size(); ++i) EXPECT_NE(lines_[i], lines_[i - 1]) << i;
}

TEST_F(RecoveryLoopTest, AStaleHeartbeatRefusesTheChangeAndLeavesTheAdapter) {
  // The recovery service's last publication was five seconds ago.
  auto publish = windowsHostRecoveryPublisher(config_, 4242, kSha, [] { return std::chrono::system_clock::now() - 5s; });
  // The age limit is 4 seconds, so a stamp 5 seconds old is refused on age alone: no problem is
  // published and the digest matches.
  ASSERT_EQ(publish(Status()).text(), "");
  EXPECT_EQ(Engine(true)->Execute(ctx_, "apply", kApply).status().text(), kHeartbeatStale);
  // The refusal comes before any effect: the adapter is as it was and no transaction is stored.
  EXPECT_EQ(Observe(), before_);
  EXPECT_EQ(Phase(), "none");
}

TEST_F(RecoveryLoopTest, SoftwareUpdatesWaitForTheNetworkTransaction) {
  auto held = lockPlatformHostForSoftware(ctx_, config_);
  ASSERT_TRUE(held.ok()) << held.status().text();
  // Host control cannot open a transaction meanwhile.
  EXPECT_EQ(Engine(false)->Execute(ctx_, "status", "{}").status().text(), hostcontrol::kNetworkBusyMessage);
  // The second attempt is refused while the first holder still has the lock. Only the start of the
  // text is compared, because a cause may follow it.
  auto second = lockPlatformHostForSoftware(ctx_, config_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().text().rfind(std::string(kSoftwareNetworkBusy), 0), 0u) << second.status().text();
  (*held)();

  ASSERT_EQ(Engine(false)->Execute(ctx_, "apply", kApply).status().text(), "");
  // The lock is free here, so the refusal comes from the open transaction and has its own message.
  auto open = lockPlatformHostForSoftware(ctx_, config_);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.status().text(), kSoftwareNetworkOpen);
  // The refusal released the lock.
  EXPECT_TRUE(Engine(false)->Execute(ctx_, "rollback", std::string(R"({"transactionId":")") + kTx1 + "\"}").ok());
  auto after = lockPlatformHostForSoftware(ctx_, config_);
  ASSERT_TRUE(after.ok()) << after.status().text();
  (*after)();

  config::Config without = config_;
  without.hostControl = false;
  EXPECT_TRUE(lockPlatformHostForSoftware(ctx_, without).ok());
}

// Each case starts from a valid receipt and changes one thing, so a wrong result points to one
// rule.
TEST(RecoveryHeartbeatTest, FreshnessIdentityAndProblem) {
  const config::Config c = testing::HostControlEnrollment();
  // One time serves for both the stamp and the check, which makes the limits exact: 4 s old passes
  // and 4.001 s fails, 1 s ahead passes and 1.001 s fails.
  const auto now = std::chrono::system_clock::now();
  hostRecoveryReceipt ok;
  ok.projectId = c.projectId;
  ok.profileId = c.profileId;
  ok.sessionId = "6b29fc40-ca47-1067-b31d-00dd010662da";
  ok.processId = 7;
  ok.sha256 = std::string(64, 'b');
  struct Case {
    const char* name;
    std::function<void(hostRecoveryReceipt&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"4 s old", [&](hostRecoveryReceipt& r) { r.lastSeen = FormatUtcTime(now - 4s); }, true},
      {"1 s ahead", [&](hostRecoveryReceipt& r) { r.lastSeen = FormatUtcTime(now + 1s); }, true},
      {"older than 4 s", [&](hostRecoveryReceipt& r) { r.lastSeen = FormatUtcTime(now - 4s - 1ms); }, false},
      {"more than 1 s ahead", [&](hostRecoveryReceipt& r) { r.lastSeen = FormatUtcTime(now + 1s + 1ms); }, false},
      {"centuries ahead", [&](hostRecoveryReceipt& r) { r.lastSeen = "9999-12-31T23:59:59Z"; }, false},
      {"zero time", [&](hostRecoveryReceipt& r) { r.lastSeen = "0001-01-01T00:00:00Z"; }, false},
      {"problem", [&](hostRecoveryReceipt& r) { r.problem = std::string(kRecoveryStopping); }, false},
      {"other project", [&](hostRecoveryReceipt& r) { r.projectId = "other"; }, false},
      {"upper-case digest", [&](hostRecoveryReceipt& r) { r.sha256 = std::string(64, 'B'); }, false},
      {"no process", [&](hostRecoveryReceipt& r) { r.processId = 0; }, false},
  };
  for (const Case& k : cases) {
    // A fresh copy keeps one case's change out of the next. The valid time is set before the
    // change, so the time cases can overwrite it.
    hostRecoveryReceipt r = ok;
    r.lastSeen = FormatUtcTime(now);
    k.change(r);
    EXPECT_EQ(r.validate(c, now).ok(), k.valid) << k.name;
  }
}

}  // namespace
}  // namespace pexo::manager::host_control
