// The host network change of a managed installation with host control,
// carried by its real services on the emulated host: the stand-in backend
// asks the Manager service for an IPv4 change over its control listener, and
// the recovery service's own loop rolls back what is left unconfirmed, also
// after a power cut, while its heartbeat guards every change.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/service.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/token.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/software_recovery/boot_service_testing.h"
#include "rozoriz/manager/testing/host_control.h"
#include "tools/powershell/model.h"

namespace pexo::manager::software_recovery {
namespace {

using namespace std::chrono_literals;

constexpr char kTx[] = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// The answer of the stand-in's host route.
struct Dropped {
  std::string requestId;
  json::RawJson response;
  static constexpr auto kJsonFields = json::Fields(json::Field("requestId", &Dropped::requestId),
                                                   json::Field("response", &Dropped::response, json::kOmitEmpty));
};

std::string ApplyRequest() {
  return std::string(R"({"operation":"apply","payload":{"interfaceName":"Ethernet","transactionId":")") + kTx +
         R"(","configuration":{"method":"manual","address":"10.0.0.50"}}})";
}

// The installation enrolled with host control, its release active, and the
// wired adapter of the emulated host as the PowerShell stand-in shows it.
class HostNetworkServiceTest : public ActiveBootServiceTest {
 protected:
  provision::WindowsProvisionRequest Request() override {
    provision::WindowsProvisionRequest r = ActiveBootServiceTest::Request();
    r.hostControl = true;
    return r;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ActiveBootServiceTest::SetUp());
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    powershell::Model m;
    m.adapters = {manager::testing::WiredAdapter(false)};
    ASSERT_TRUE(powershell::SaveModel(m).ok());
    ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
    ASSERT_EQ(GuardPhase(), "complete") << Logs();
    Result<control::ControlResponse> active = managed::testing::ActivateStandIn(
        config_, *key_, "build-1", active_, {"managed-host-control-v1"});
    ASSERT_TRUE(active.ok()) << active.status().text() << Logs();
    ASSERT_EQ(active->boot.state, "active") << (active->error ? active->error->message : "") << Logs();
    before_ = Adapter();
  }

  void TearDown() override {
    if (frozen_ != 0) kill(frozen_, SIGCONT);
  }

  // The owner record of the running backend: its port and secret.
  process::ProcessRecord Owner() {
    process::ProcessRecord record;
    Result<std::string> bytes = config::readBoundedFile(process::ProcessRecordPath(config_), 65536);
    EXPECT_TRUE(bytes.ok()) << bytes.status().text();
    if (bytes.ok()) {
      EXPECT_TRUE(json::strictJSON(*bytes, record).ok()) << *bytes;
    }
    return record;
  }

  process::BackendExchange Post(const process::ProcessRecord& owner, const std::string& body) {
    return process::loopbackExchange(Context::Background(), Clock::now() + 150s, static_cast<int>(owner.port), "POST",
                                     "/internal/manager/host/network", "PexoManager " + owner.secret, body);
  }

  // A network request as the backend sends it: a "busy" answer (a pass of
  // the recovery loop holds the lock for a moment) is sent again.
  Dropped Network(const std::string& body) {
    const process::ProcessRecord owner = Owner();
    Dropped d;
    for (int attempt = 0; attempt < 100; ++attempt) {
      process::BackendExchange x = Post(owner, body);
      EXPECT_EQ(x.status, 200) << x.body << x.failure.text() << Logs();
      d = Dropped{};
      EXPECT_TRUE(json::strictJSON(x.body, d).ok()) << x.body;
      if (d.response.bytes.find(hostcontrol::kNetworkBusyCode) == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return d;
  }

  std::string Phase() {
    Result<hostcontrol::WindowsNetworkState> s = host_control::loadWindowsHostNetwork(config_);
    if (!s.ok()) return "error: " + s.status().text();
    return s->transaction ? s->transaction->phase : "none";
  }

  powershell::ModelAdapter Adapter() {
    Result<powershell::Model> m = powershell::LoadModel();
    EXPECT_TRUE(m.ok() && m->adapters.size() == 1);
    return m.ok() && m->adapters.size() == 1 ? m->adapters[0] : powershell::ModelAdapter{};
  }

  uint32_t RecoveryPid() {
    Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(recovery_);
    return st.ok() ? st->dwProcessId : 0;
  }

  // The heartbeat when it is fresh, clean, written by the recovery release
  // and by the SCM's running recovery process.
  Result<host_control::hostRecoveryReceipt> OwnHeartbeat() {
    PEXO_ASSIGN_OR_RETURN(host_control::hostRecoveryReceipt h,
                          host_control::checkWindowsHostRecoveryHeartbeat(config_, release_.sha256,
                                                                          std::chrono::system_clock::now()));
    if (h.processId == 0 || h.processId != RecoveryPid()) return Error("heartbeat of another process");
    return h;
  }

  // Whether the process holds a lock of the host's files.
  static bool HoldsLocks(pid_t pid) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
      if (manager::testing::Slurp(e.path().string()).find("\nlock:") != std::string::npos) return true;
    }
    return false;
  }

  // Stops the recovery service's process between its steps: never while it
  // holds a lock another process of the host would wait for.
  bool Freeze() {
    const uint32_t pid = RecoveryPid();
    if (pid == 0) return false;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return false;
      frozen_ = static_cast<pid_t>(pid);
      // Stopped once every thread is.
      if (!manager::testing::WaitFor([&] { return Stopped(frozen_); }, 30s)) return false;
      if (!HoldsLocks(frozen_)) return true;
      kill(frozen_, SIGCONT);
      frozen_ = 0;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static bool Stopped(pid_t pid) {
    std::error_code ec;
    bool any = false;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const std::string stat = manager::testing::Slurp(t.path().string() + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
      any = true;
    }
    return any;
  }

  powershell::ModelAdapter before_;
  pid_t frozen_ = 0;
};

// The Rozoriz asks for a manual address and never confirms it: the change
// is in place at once, and the recovery service, not the Manager, takes it back
// once it has expired, while its heartbeat stays fresh with its own process.
TEST_F(HostNetworkServiceTest, AnUnconfirmedApplyIsRolledBackByTheRecoveryServiceOnceExpired) {
  Dropped applied = Network(ApplyRequest());
  EXPECT_NE(applied.response.bytes.find(R"("success":true)"), std::string::npos) << applied.response.bytes << Logs();
  EXPECT_NE(applied.response.bytes.find(R"("state":"pending")"), std::string::npos) << applied.response.bytes;
  powershell::ModelAdapter changed = Adapter();
  ASSERT_EQ(changed.active.addresses.size(), 1u);
  EXPECT_EQ(changed.active.addresses[0].address, "10.0.0.50");
  Result<hostcontrol::WindowsNetworkState> pending = host_control::loadWindowsHostNetwork(config_);
  ASSERT_TRUE(pending.ok() && pending->transaction) << pending.status().text();
  const std::string expiresAt = pending->transaction->expiresAt;

  // Nothing confirms it within its 90 seconds.
  std::string phase;
  EXPECT_TRUE(manager::testing::WaitFor(
      [&] {
        phase = Phase();
        return phase == "rolledBack";
      },
      240s))
      << phase << Logs();
  // Not before its expiry.
  EXPECT_TRUE(hostcontrol::windowsTimeReached(expiresAt, std::chrono::system_clock::now())) << expiresAt;
  const powershell::ModelAdapter after = Adapter();
  EXPECT_EQ(after.active, before_.active);
  EXPECT_EQ(after.persistent, before_.persistent);
  Result<host_control::hostRecoveryReceipt> heartbeat = OwnHeartbeat();
  EXPECT_TRUE(heartbeat.ok()) << heartbeat.status().text() << Logs();

  // The network is free again: the next change is accepted.
  Dropped status = Network(R"({"operation":"status","payload":{}})");
  EXPECT_NE(status.response.bytes.find(R"("success":true)"), std::string::npos) << status.response.bytes;
}

// The power goes, with the write cache on, right after the Manager saved the
// change as "applying", while the adapter's commands ran: at the next boot
// the recovery service's forced pass restores the saved adapter settings,
// and its heartbeat is a new session of its new process.
TEST_F(HostNetworkServiceTest, ALossyPowerCutRightAfterApplyingIsSavedIsUndoneAtBoot) {
  Result<host_control::hostRecoveryReceipt> first = OwnHeartbeat();
  ASSERT_TRUE(first.ok()) << first.status().text() << Logs();
  // Every PowerShell call waits before it acts: the apply's own call keeps
  // the transaction "applying" for twenty seconds.
  powershell::Model slow = powershell::LoadModel().value();
  slow.faults.delayMs = 20000;
  ASSERT_TRUE(powershell::SaveModel(slow).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  const process::ProcessRecord owner = Owner();
  std::thread backend([&] { (void)Post(owner, ApplyRequest()); });
  std::string phase;
  const bool applying = manager::testing::WaitFor(
      [&] {
        phase = Phase();
        return phase == "applying" || phase == "pending";
      },
      120s);
  ASSERT_TRUE(win::testing::PowerLoss(true).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
  backend.join();
  ASSERT_TRUE(applying) << phase << Logs();
  ASSERT_EQ(phase, "applying");

  // What the power left: the saved step, and the address the apply's
  // commands had set.
  bool missing = false;
  Result<std::string> saved =
      powershell::ReadText(h_.host().HostPath(host_control::windowsHostNetworkPath(config_)), &missing);
  ASSERT_TRUE(saved.ok() && !missing);
  Result<hostcontrol::WindowsNetworkState> cut = hostcontrol::DecodeWindowsNetworkState(*saved);
  ASSERT_TRUE(cut.ok() && cut->transaction) << cut.status().text() << *saved;
  EXPECT_EQ(cut->transaction->phase, "applying");
  powershell::Model half = powershell::LoadModel().value();
  half.faults = {};
  half.adapters[0].active.addresses = {{"10.0.0.50", 24, "Manual", false, "Preferred"}};
  ASSERT_TRUE(powershell::SaveModel(half).ok());

  ASSERT_TRUE(win::emulated::BootHost().ok()) << Logs();
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  // The new session's first heartbeat follows the forced pass, long before
  // the change would have expired.
  Result<host_control::hostRecoveryReceipt> next = Error("none yet");
  ASSERT_TRUE(manager::testing::WaitFor(
      [&] {
        next = host_control::readWindowsHostRecovery(config_);
        return next.ok() && next->sessionId != first->sessionId;
      },
      120s))
      << next.status().text() << Logs();
  EXPECT_EQ(Phase(), "rolledBack");
  const powershell::ModelAdapter after = Adapter();
  EXPECT_EQ(after.active, before_.active);
  EXPECT_EQ(after.persistent, before_.persistent);
  EXPECT_TRUE(manager::testing::WaitFor(
      [&] {
        next = OwnHeartbeat();
        return next.ok();
      },
      120s))
      << next.status().text() << Logs();
  if (next.ok()) {
    EXPECT_NE(next->sessionId, first->sessionId);
  }
}

// The recovery service stops answering (its process frozen) and its
// heartbeat turns stale: the Manager refuses the change before the adapter
// is touched; once the service runs again the same change is accepted.
TEST_F(HostNetworkServiceTest, AFrozenRecoveryServiceMakesAnApplyFailAndLeavesTheAdapter) {
  Result<host_control::hostRecoveryReceipt> fresh = OwnHeartbeat();
  ASSERT_TRUE(fresh.ok()) << fresh.status().text() << Logs();
  ASSERT_TRUE(Freeze()) << "the recovery service could not be frozen between its steps";
  Status stale;
  ASSERT_TRUE(manager::testing::WaitFor(
      [&] {
        stale = host_control::checkWindowsHostRecoveryHeartbeat(config_, release_.sha256,
                                                                std::chrono::system_clock::now())
                    .status();
        return !stale.ok();
      },
      60s));
  EXPECT_EQ(stale.text(), host_control::kHeartbeatStale);

  Dropped refused = Network(ApplyRequest());
  EXPECT_NE(refused.response.bytes.find(R"("success":false)"), std::string::npos) << refused.response.bytes;
  EXPECT_NE(refused.response.bytes.find("network_control_failed"), std::string::npos) << refused.response.bytes;
  const powershell::ModelAdapter untouched = Adapter();
  EXPECT_EQ(untouched.active, before_.active);
  EXPECT_EQ(untouched.persistent, before_.persistent);
  EXPECT_EQ(Phase(), "none");

  ASSERT_EQ(kill(frozen_, SIGCONT), 0);
  frozen_ = 0;
  Result<host_control::hostRecoveryReceipt> again = Error("none yet");
  ASSERT_TRUE(manager::testing::WaitFor(
      [&] {
        again = OwnHeartbeat();
        return again.ok();
      },
      60s))
      << again.status().text() << Logs();
  EXPECT_EQ(again->sessionId, fresh->sessionId);
  Dropped applied = Network(ApplyRequest());
  EXPECT_NE(applied.response.bytes.find(R"("state":"pending")"), std::string::npos) << applied.response.bytes;
}

}  // namespace
}  // namespace pexo::manager::software_recovery
