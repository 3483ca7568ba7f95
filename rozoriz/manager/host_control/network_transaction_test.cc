#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/hostcontrol/network_transaction.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "tools/powershell/model.h"

namespace pexo::manager::host_control {
namespace {

using namespace std::chrono_literals;
using engine::WindowsSnapshot;
using hostcontrol::WindowsNetwork;
using hostcontrol::WindowsNetworkState;

// Two well-formed ids: kTx1 is the transaction under test, kTx2 stands for a different one that
// meets it.
constexpr char kTx1[] = "0b7c1c5e-3a52-4d7e-9d31-6f0c2f3e0a01";
constexpr char kTx2[] = "0b7c1c5e-3a52-4d7e-9d31-6f0c2f3e0a02";



std::string Apply(std::string_view id, std::string_view address = "10.0.0.50", bool autoconnect = true) {
  return std::string(R"({"interfaceName":"Ethernet","transactionId":")") + std::string(id) +
         R"(","configuration":{"method":"manual","address":")" + std::string(address) +
         R"(","gateway":"10.0.0.1","autoconnect":)" + (autoconnect ? "true" : "false") + "}}";
}
std::string Tx(std::string_view id) { return std::string(R"({"transactionId":")") + std::string(id) + "\"}"; }

// "code: message" of a failure, "ok" on success.
std::string Failure(const Status& s) {
  // An error without a code comes back as its plain text, so an expected string that starts with a
  // code also proves that the error was a coded one.
  if (s.ok()) return "ok";
  const engine::NetworkErrorNode* coded = engine::FindNetworkError(s);
  return coded ? coded->code() + ": " + coded->message() : s.text();
}
template <class T>
std::string Failure(const Result<T>& r) {
  return Failure(r.ok() ? Status() : r.status());
}

// Holds one engine over a temporary host. guard_ and offset_ are read by the engine's callbacks at
// each call, so a test can change them after the engine is built. host_ is declared first and is
// therefore destroyed last, after the driver and the engine.
class NetworkTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    ASSERT_TRUE(win::emulated::SetConsoleMode(win::emulated::ConsoleMode::kSystem).ok());
    ASSERT_EQ(testing::MakeInstallerDirs(true).text(), "");
    powershell::Model m;
    // The model must be saved before the Observe at the end of SetUp, which takes the baseline
    // from it.
    m.adapters = {testing::WiredAdapter(true)};
    ASSERT_TRUE(powershell::SaveModel(m).ok());
    driver_ = std::make_shared<hostcontrol::WindowsPowerShellDriver>(hostcontrol::NewWindowsNetworkDriver().value());
    network_ = Engine();
    before_ = Observe();
  }

  std::shared_ptr<WindowsNetwork> Engine() {
    // The default guard_ is success, so only a test that sets it sees a refusal.
    auto n = newWindowsHostNetwork(config_, driver_, [this](const Context&) { return guard_; });
    n->Now = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()); };
    return n;
  }

  WindowsSnapshot Observe() {
    // The first call, from SetUp, finds before_ still empty and names the adapter by fixed values;
    // later calls use the identity that the first one returned. A failed observation is recorded
    // and gives an empty snapshot, so the test goes on to its comparisons.
    auto s = driver_->Observe(ctx_, before_.adapter.guid.empty()
                                        ? engine::WindowsAdapter{testing::kAdapterGuid, "00:15:5d:01:02:03", "Ethernet", 7}
                                        : before_.adapter);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : WindowsSnapshot{};
  }

  // Reads the checkpoint from disk without the engine or the lock, so it shows what was really
  // saved. "none" covers both a missing file and one without a transaction.
  std::string State() {
    auto s = loadWindowsHostNetwork(config_);
    if (!s.ok()) return "error: " + s.status().text();
    return s->transaction ? s->transaction->phase : "none";
  }

  win::testing::TempHost host_;
  config::Config config_ = testing::HostControlEnrollment();
  Context ctx_ = Context::Background();
  Status guard_;
  std::atomic<int64_t> offset_{0};
  std::shared_ptr<hostcontrol::WindowsPowerShellDriver> driver_;
  std::shared_ptr<WindowsNetwork> network_;
  WindowsSnapshot before_;
};

TEST_F(NetworkTransactionTest, ApplyIsPendingAndConfirmMakesItPersistent) {
  auto applied = network_->Execute(ctx_, "apply", Apply(kTx1));
  ASSERT_TRUE(applied.ok()) << Failure(applied);
  EXPECT_NE(applied->find(R"("state":"pending")"), std::string::npos) << *applied;
  EXPECT_NE(applied->find(R"("candidateConnection":"Pexo Rozoriz")"), std::string::npos) << *applied;
  // The new address is already live while the transaction is pending; confirming adds the
  // persistence checked further down.
  WindowsSnapshot now = Observe();
  ASSERT_EQ(now.manualAddresses.size(), 1u);
  EXPECT_EQ(now.manualAddresses[0].address, "10.0.0.50");

  // The same request again changes nothing.
  const size_t starts = powershell::Invocations().value().size();
  auto again = network_->Execute(ctx_, "apply", Apply(kTx1));
  ASSERT_TRUE(again.ok()) << Failure(again);
  EXPECT_EQ(*again, *applied);
  // An unchanged count of PowerShell starts shows that the repeat was answered from the
  // checkpoint, without even observing the adapter.
  EXPECT_EQ(powershell::Invocations().value().size(), starts);

  auto confirmed = network_->Execute(ctx_, "confirm", Tx(kTx1));
  ASSERT_TRUE(confirmed.ok()) << Failure(confirmed);
  EXPECT_NE(confirmed->find(R"("state":"confirmed")"), std::string::npos) << *confirmed;
  now = Observe();
  ASSERT_EQ(now.manualAddresses.size(), 1u);
  EXPECT_TRUE(now.manualAddresses[0].persistent);
  // The id stays known after the confirm, so repeating it succeeds, although status reports no
  // transaction and there is nothing left to roll back.
  EXPECT_EQ(Failure(network_->Execute(ctx_, "confirm", Tx(kTx1))), "ok");
  EXPECT_EQ(*network_->Execute(ctx_, "status", "{}"), R"({"transaction":null})");
  EXPECT_EQ(Failure(network_->Execute(ctx_, "rollback", Tx(kTx1))),
            "network_transaction_not_found: Nessuna transazione Windows da ripristinare");
  // A confirmed transaction gives way to a new one.
  EXPECT_EQ(Failure(network_->Execute(ctx_, "apply", Apply(kTx2, "10.0.0.51"))), "ok");
}

TEST_F(NetworkTransactionTest, ExpiryRollsBackToTheExactPreviousSettings) {
  ASSERT_EQ(Failure(network_->Execute(ctx_, "apply", Apply(kTx1))), "ok");
  // A transaction lives for 90 seconds. At offset 89 an unforced pass leaves it pending; at offset
  // 90 the same call rolls it back.
  offset_ = 89;
  ASSERT_EQ(Failure(network_->Recover(ctx_, false)), "ok");
  EXPECT_EQ(State(), "pending");
  offset_ = 90;
  ASSERT_EQ(Failure(network_->Recover(ctx_, false)), "ok");
  EXPECT_EQ(State(), "rolledBack");
  EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe()));
  EXPECT_EQ(Failure(network_->Execute(ctx_, "confirm", Tx(kTx1))),
            "network_outcome_uncertain: Transazione Windows non confermabile");
  // Repeating the id after a rollback reports the old outcome and does not apply the address a
  // second time, which the snapshot check below confirms.
  auto repeated = network_->Execute(ctx_, "apply", Apply(kTx1));
  ASSERT_TRUE(repeated.ok()) << Failure(repeated);
  EXPECT_NE(repeated->find(R"("state":"rolledBack")"), std::string::npos);
  EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe()));
}

// No recovery pass runs between the apply and the late confirm, so the rollback seen here is done
// by the confirm itself.
TEST_F(NetworkTransactionTest, ExpiredConfirmRollsBackFirst) {
  ASSERT_EQ(Failure(network_->Execute(ctx_, "apply", Apply(kTx1))), "ok");
  offset_ = 91;
  EXPECT_EQ(Failure(network_->Execute(ctx_, "confirm", Tx(kTx1))),
            "network_outcome_uncertain: Transazione Windows non confermabile");
  EXPECT_EQ(State(), "rolledBack");
  EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe()));
}

TEST_F(NetworkTransactionTest, RefusalsLeaveTheAdapterAlone) {
  ASSERT_EQ(Failure(network_->Execute(ctx_, "apply", Apply(kTx1))), "ok");
  // Taken while kTx1 is pending: a refusal must keep the candidate settings in place, neither
  // changing them nor rolling them back.
  const WindowsSnapshot pending = Observe();
  struct Case {
    const char* operation;
    std::string payload;
    std::string want;
  };
  // The cases also fix the order of the checks. kTx2 with a valid request is refused because kTx1
  // is open, but with autoconnect off it gets the unsupported setting error instead, so the
  // configuration is judged before the open transaction.
  const Case cases[] = {
      {"apply", Apply(kTx1, "10.0.0.60"), "invalid_network_transaction: Identita rete riutilizzata con altri valori"},
      {"apply", Apply(kTx2, "10.0.0.60"), "network_transaction_in_progress: Una modifica Windows attende conferma"},
      {"apply", Apply(kTx2, "10.0.0.60", false),
       "network_setting_unsupported: Windows Ethernet non usa profili di connessione automatica"},
      {"apply", R"({"interfaceName":"Ethernet","transactionId":"x","configuration":{"method":"auto"}})",
       "invalid_network_configuration: Scheda o transazione Windows non valida"},
      {"apply", "null", "invalid_network_configuration: Scheda o transazione Windows non valida"},
      {"confirm", Tx(kTx2), "network_transaction_not_found: Transazione Windows non trovata"},
      {"reboot", "{}", "invalid_network_operation: Operazione rete Windows non valida"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Failure(network_->Execute(ctx_, c.operation, c.payload)), c.want) << c.operation << " " << c.payload;
  }
  EXPECT_EQ(Observe(), pending);
  EXPECT_EQ(State(), "pending");
  // The pending transaction is still usable after all the refusals and can restore the baseline.
  ASSERT_EQ(Failure(network_->Execute(ctx_, "rollback", Tx(kTx1))), "ok");
  EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe()));
}

// The guard's error reaches the caller without a code or added text. The guard is asked before
// anything is saved, so no transaction is left on disk.
TEST_F(NetworkTransactionTest, GuardRefusalChangesNothing) {
  guard_ = Error("independent Windows network recovery heartbeat is absent, stale or unhealthy");
  EXPECT_EQ(Failure(network_->Execute(ctx_, "apply", Apply(kTx1))), guard_.text());
  EXPECT_EQ(Observe(), before_);
  EXPECT_EQ(State(), "none");
}

TEST_F(NetworkTransactionTest, OnlyAnotherHolderOfTheLockIsBusy) {
  {
    // The lock is the share mode of an open file, so a second open conflicts even within this one
    // process.
    auto held = lockWindowsHostNetwork(ctx_, config_);
    ASSERT_TRUE(held.ok()) << held.status().text();
    EXPECT_EQ(Failure(network_->Execute(ctx_, "status", "{}")),
              "network_transaction_busy: Un altro controllo rete e in corso");
    // A forced pass does not override the lock either; hostNetworkRecovery::recover does the
    // retrying.
    EXPECT_EQ(Failure(network_->Recover(ctx_, true)), "network_transaction_busy: Un altro controllo rete e in corso");
    (*held)();
  }
  EXPECT_EQ(Failure(network_->Execute(ctx_, "status", "{}")), "ok");
  // A lock path that cannot be a lock file is a fault, not a busy lock.
  ASSERT_TRUE(win::DeleteFile(windowsHostNetworkLockPath(config_)).ok());
  // A directory now sits at the lock's path. Whether the open or the check of the handle refuses
  // it, the error must carry no code, or the recovery loop would take it for a busy lock and keep
  // retrying.
  ASSERT_TRUE(win::CreateDirectory(windowsHostNetworkLockPath(config_), nullptr).ok());
  auto failed = network_->Execute(ctx_, "status", "{}");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(engine::FindNetworkError(failed.status()), nullptr) << failed.status().text();
}

// Needs no fixture, because decoding touches neither the host nor the adapter.
TEST(NetworkCheckpointTest, DecoderRefusesInconsistentOrFarTimes) {
  const std::string snapshot =
      R"({"adapter":{"guid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301","macAddress":"00:15:5d:01:02:03","name":"Ethernet","index":7},)"
      R"("physicalEthernet":true,"carrier":true,"dhcp":true,"ignoreDefaultRoutes":false,"dnsAutomatic":true,"dns":[],)"
      R"("manualAddresses":[],"manualDefaultRoutes":[],"addresses":[],"activeDns":[],"activeGateway":""})";
  // Builds a complete checkpoint in which only the times and the phase vary, so a refusal can come
  // only from those.
  auto state = [&](std::string_view started, std::string_view expires, std::string_view phase) {
    return std::string(R"({"formatVersion":1,"transaction":{"id":"0b7c1c5e-3a52-4d7e-9d31-6f0c2f3e0a01","startedAt":")") +
           std::string(started) + R"(","expiresAt":")" + std::string(expires) + R"(","phase":")" + std::string(phase) +
           R"(","configuration":{"method":"auto"},"before":)" + snapshot + "}}";
  };
  struct Case {
    std::string bytes;
    std::string want;
  };
  // An empty want means that decoding succeeds. A gap of 90 seconds passes and 91 fails. The cases
  // in the years 9999 and 1 keep the right gap of 90 seconds, so they are refused for the dates
  // alone. A pending phase fails here because the text holds no observed candidate.
  const Case cases[] = {
      {state("2026-12-17T02:00:00Z", "2026-12-17T02:01:30Z", "applying"), ""},
      {state("2026-12-17T02:00:00Z", "2026-12-17T02:01:31Z", "applying"), "invalid Windows network checkpoint"},
      {state("9999-12-17T02:00:00Z", "9999-12-17T02:01:30Z", "applying"), "invalid Windows network checkpoint"},
      {state("0001-01-01T00:00:00Z", "0001-01-01T00:01:30Z", "applying"), "invalid Windows network checkpoint"},
      {state("2026-12-17T02:00:00Z", "2026-12-17T02:01:30Z", "waiting"), "invalid Windows network transaction phase"},
      {state("2026-12-17T02:00:00Z", "2026-12-17T02:01:30Z", "pending"),
       "observed candidate required before Windows confirmation"},
      {R"({"formatVersion":2})", "unknown Windows network state schema"},
      {"", "bounded Windows network state required"},
  };
  for (const Case& c : cases) {
    auto decoded = hostcontrol::DecodeWindowsNetworkState(c.bytes);
    EXPECT_EQ(decoded.ok() ? "" : decoded.status().text(), c.want) << c.bytes;
  }
}

TEST_F(NetworkTransactionTest, AnInvalidCheckpointStopsEveryOperation) {
  ASSERT_EQ(Failure(network_->Execute(ctx_, "apply", Apply(kTx1))), "ok");
  // The file is edited through its path on the real host, past the engine and its writer, which
  // would refuse such a state.
  const std::string path = host_.HostPath(windowsHostNetworkPath(config_));
  bool missing = false;
  std::string bytes = powershell::ReadText(path, &missing).value();
  const size_t at = bytes.find("\"expiresAt\"");
  ASSERT_NE(at, std::string::npos) << path << ": " << bytes;
  // In "T02:01:30" the search starts four characters after the T, beyond the first colon, and
  // finds the colon before 30. second is then the tens digit and second + 1 the units digit. The
  // key itself has no capital T that could match first.
  const size_t second = bytes.find(':', bytes.find('T', at) + 4) + 1;  // seconds of expiresAt
  // Moves the expiry by one second without changing the length: 30 becomes 31, and 39 becomes 38.
  // The lifetime is then 91 or 89 seconds, and both are invalid.
  bytes[second + 1] = bytes[second + 1] == '9' ? '8' : static_cast<char>(bytes[second + 1] + 1);
  ASSERT_TRUE(powershell::ReplaceText(path, bytes).ok());
  EXPECT_EQ(Failure(network_->Execute(ctx_, "status", "{}")), "invalid Windows network checkpoint");
  // Even a forced pass refuses to act on a checkpoint it cannot accept.
  EXPECT_EQ(Failure(network_->Recover(ctx_, true)), "invalid Windows network checkpoint");
}

// The power fails after each durable step of an apply; the recovery
// service's forced pass at the next boot brings the adapter back to its
// previous settings.
TEST_F(NetworkTransactionTest, PowerLossDuringApplyIsUndoneByTheNextForcedPass) {
  // With the write cache on, data that was not flushed can be lost in the power cut, so a missing
  // flush would show up here.
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  bool finished = false;
  bool saw_open = false;
  std::string session;
  // n is the durable step at which the run is cut. The loop ends once an apply gets through to its
  // end; the limit of 39 rounds only stops a test that never gets there.
  for (uint32_t n = 1; !finished && n < 40; ++n) {
    powershell::Model m;
    m.adapters = {testing::WiredAdapter(true)};
    // Each round starts from the original adapter, so that before_ stays the right baseline.
    ASSERT_TRUE(powershell::SaveModel(m).ok());
    auto run = win::testing::RunUntilDurableStep(n, [this] {
      auto engine = Engine();
      (void)engine->Execute(Context::Background(), "apply", Apply(kTx1));
    });
    ASSERT_TRUE(run.ok()) << run.status().text();
    finished = *run;
    ASSERT_TRUE(win::emulated::ShutdownHost({.power_loss = true, .lossy = true}).ok());
    ASSERT_TRUE(win::emulated::BootHost().ok());
    // Recorded again after each boot, for the recovery that this process is about to run.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    auto loaded = loadWindowsHostNetwork(config_);
    // Whatever the step of the cut, the checkpoint must still decode: it may be absent, old or
    // new, but not half written.
    ASSERT_TRUE(loaded.ok()) << n << ": " << loaded.status().text();
    // At least one cut has to leave an open transaction, otherwise the rounds would never have
    // given the recovery anything to undo.
    saw_open = saw_open || loaded->open();
    // The recovery service's start: a forced pass, then a heartbeat of a
    // new session.
    hostNetworkRecovery recovery;
    recovery.network = Engine();
    // A new publisher for each round gives a new session id, which the comparison with the
    // previous round's session relies on.
    recovery.publish = windowsHostRecoveryPublisher(config_, 4242, std::string(64, 'a'));
    recovery.log = [](const std::string&) {};
    auto stop = recovery.start(ctx_);
    ASSERT_TRUE(stop.ok()) << n << ": " << stop.status().text();
    auto heartbeat = readWindowsHostRecovery(config_);
    ASSERT_TRUE(heartbeat.ok()) << n;
    // start also succeeds when the rollback could not be confirmed and then reports it only in the
    // heartbeat, so its success alone proves too little.
    EXPECT_TRUE(heartbeat->problem.empty()) << n << ": " << heartbeat->problem;
    EXPECT_NE(heartbeat->sessionId, session) << n;
    session = heartbeat->sessionId;
    // Stopping runs one more forced pass and joins the thread, so nothing changes the adapter
    // during the checks that follow.
    ASSERT_EQ(Failure((*stop)()), "ok") << n;
    EXPECT_TRUE(engine::windowsSnapshotRestored(before_, Observe())) << n;
    auto after = loadWindowsHostNetwork(config_);
    ASSERT_TRUE(after.ok()) << n;
    EXPECT_FALSE(after->open()) << n;
    // The next boot starts clean.
    (void)win::DeleteFile(windowsHostNetworkPath(config_));
  }
  // Fails if 39 rounds were not enough to reach an uncut apply, in which case the later steps went
  // untested.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(saw_open);
}

}  // namespace
}  // namespace pexo::manager::host_control
