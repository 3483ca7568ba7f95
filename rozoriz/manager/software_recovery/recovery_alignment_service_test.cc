// The recovery alignment with the real services of a managed installation on
// the emulated host: the Manager updated from A to B while the recovery
// service still runs A, then a refresh task through the device proxy
// moves the recovery service to B.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/service.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/token.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/task_queue.h"
#include "rozoriz/manager/software_recovery/alignment_start.h"
#include "rozoriz/manager/software_recovery/boot_service_testing.h"
#include "rozoriz/manager/software_recovery/refresh.h"
#include "rozoriz/manager/software_recovery/repair.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/held_processes.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"
#include "core/platform/wait.h"
#include "rozoriz/manager/software_recovery/passive_clients.h"
#include "tools/powershell/model.h"

namespace pexo::manager::software_recovery {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int code = -1;
  std::string out;
  std::optional<control::ControlResponse> response;
  software::SoftwareResult result;
};

class AlignmentServiceTest : public BootServiceTest {
 protected:
  provision::WindowsProvisionRequest Request() override {
    provision::WindowsProvisionRequest r = BootServiceTest::Request();
    r.hostControl = true;
    return r;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(BootServiceTest::SetUp());
    ASSERT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    powershell::Model m;
    m.adapters = {manager::testing::WiredAdapter(false)};
    ASSERT_TRUE(powershell::SaveModel(m).ok());

    InboxUpdate inbox;
    ASSERT_NO_FATAL_FAILURE(PlaceUpdateAndStart(inbox));
    const std::string id = "4d3c2b1a-9f8e-4d7c-8b6a-5f4e3d2c1b0a";
    managerwire::ManagerRequest update = Envelope(id, "software-update");
    update.software = managerwire::ManagerSoftwareUpdate{"update-" + inbox.archive + ".zip", inbox.archive,
                                                         release_.sha256, managerwire::Bytes{inbox.release.envelope}};
    // On a loaded machine the proxy may give up waiting at its own limit
    // while the worker goes on: the task record has the last word.
    Answer updated = Send(update);
    if (updated.code != 0) {
      ASSERT_NE(updated.out.find("context deadline exceeded"), std::string::npos) << updated.out << Logs();
    }
    ASSERT_TRUE(Completed(id).updated) << updated.out << Logs();
    Result<software::SoftwareState> state = software::readSoftwareState(config_);
    ASSERT_TRUE(state.ok()) << state.status().text();
    b_ = state->current;
    ASSERT_EQ(b_.version, "0.47.31");
    bExe_ = software::softwareExecutableForPlatform(winpath::Dir(winpath::Dir(exe_)), config_.platform, b_);
    ASSERT_TRUE(winpath::EqualFold(ServiceImage(recovery_), exe_));
    ASSERT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
  }

  // The result of task `id` once its record is complete.
  software::SoftwareResult Completed(const std::string& id) {
    software::SoftwareResult result;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while (std::chrono::steady_clock::now() < limit) {
      Result<std::optional<software::SoftwareTaskRecord>> r = software::loadWindowsSoftwareTask(id, config_);
      if (r.ok() && r->has_value() && (*r)->phase == "complete") {
        EXPECT_TRUE(json::strictJSON((*r)->result.bytes, result).ok()) << (*r)->result.bytes;
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "task " << id << " never completed";
    return result;
  }

  managerwire::ManagerRequest Refresh(const std::string& id, const std::string& binary,
                                      const std::string& recovery) {
    managerwire::ManagerRequest r = Envelope(id, "software-refresh-recovery");
    r.recovery = managerwire::ManagerRecoveryRefresh{binary, recovery};
    return r;
  }

  Answer Send(const managerwire::ManagerRequest& request) {
    Answer a;
    std::tie(a.code, a.out) = DeviceRequest(request);
    Result<control::ControlResponse> decoded = control::DecodeControlResponse(a.out);
    if (decoded.ok()) {
      a.response = *decoded;
      if (!decoded->softwareResult.bytes.empty()) (void)json::strictJSON(decoded->softwareResult.bytes, a.result);
    }
    return a;
  }

  std::optional<software::WindowsRecoveryRefresh> Checkpoint() {
    Result<std::string> bytes =
        config::readBoundedFile(software::WindowsRecoveryRefreshPath(config_), software::kRecoveryRefreshLimit);
    if (!bytes.ok()) return std::nullopt;
    software::WindowsRecoveryRefresh c;
    EXPECT_TRUE(json::strictJSON(*bytes, c).ok()) << *bytes;
    return c;
  }


  uint32_t Pid(const win::Service& s) {
    Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(s);
    return st.ok() ? st->dwProcessId : 0;
  }

  // The recovery service's heartbeat, fresh and written by `sha256` in the
  // SCM's running recovery process.
  Status OwnHeartbeat(const std::string& sha256) {
    PEXO_ASSIGN_OR_RETURN(host_control::hostRecoveryReceipt h,
                          host_control::checkWindowsHostRecoveryHeartbeat(config_, sha256,
                                                                          std::chrono::system_clock::now()));
    if (h.processId == 0 || h.processId != Pid(recovery_)) return Error("heartbeat of another process");
    return Status();
  }

  // Starts `image` with the command line `args` as `token`; its standard
  // input stays open until the test ends or closes it.
  const win::ProcessHandle& Start(const std::string& image, const std::vector<std::string>& args,
                                  const win::Token& token) {
    return held_.Start(image, args, token).info.process;
  }

  void TearDown() override { held_.EndAll(); }

  manager::testing::HeldProcesses held_{0};
  software::SoftwareRelease b_;
  std::string bExe_;
};

// The reviewed refresh moves the recovery service from A to B without a
// roll-back, its new process acknowledges and beats; the same request again
// changes no service.
TEST_F(AlignmentServiceTest, ARefreshMovesTheRecoveryServiceToTheManagersRelease) {
  const uint32_t before = Pid(recovery_);
  const managerwire::ManagerRequest refresh = Refresh("6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d", b_.sha256, release_.sha256);
  Answer done = Send(refresh);
  ASSERT_EQ(done.code, 0) << done.out << Logs();
  ASSERT_TRUE(done.response.has_value()) << done.out;
  EXPECT_FALSE(done.response->error.has_value()) << done.out;
  EXPECT_FALSE(done.result.rolledBack) << done.out;
  EXPECT_FALSE(done.result.updated);
  EXPECT_EQ(done.result.health.version, b_.version);

  EXPECT_TRUE(winpath::EqualFold(ServiceImage(recovery_), bExe_)) << ServiceImage(recovery_);
  std::optional<software::WindowsRecoveryRefresh> checkpoint = Checkpoint();
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->phase, "complete");
  EXPECT_FALSE(checkpoint->rolledBack);
  EXPECT_EQ(checkpoint->requestId, refresh.requestId);
  EXPECT_EQ(checkpoint->before, release_);
  EXPECT_EQ(checkpoint->candidate, b_);
  std::optional<software::WindowsSoftwareBootGuard> guard = manager::testing::ReadBootGuard(config_);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(guard->phase, "complete");
  EXPECT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  const uint32_t after = Pid(recovery_);
  EXPECT_NE(after, before);
  Status beat;
  EXPECT_TRUE(manager::testing::WaitFor([&] { return (beat = OwnHeartbeat(b_.sha256)).ok(); }, 60s))
      << beat.text() << Logs();

  const uint32_t manager = Pid(manager_);
  Answer again = Send(refresh);
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_FALSE(again.result.rolledBack) << again.out;
  EXPECT_EQ(Pid(recovery_), after);
  EXPECT_EQ(Pid(manager_), manager);
}

// A stale or an empty recovery digest is refused before any service is
// touched.
TEST_F(AlignmentServiceTest, AStaleOrEmptyReviewIsRefusedBeforeAnyServiceIsTouched) {
  const uint32_t recovery = Pid(recovery_), manager = Pid(manager_);
  struct Case {
    const char* id;
    std::string recoveryDigest;
    std::string_view message;
  };
  const Case cases[] = {
      {"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", b_.sha256, kRecoveryChangedAfterSelection},
      {"2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e", "", kReviewedHashes},
  };
  for (const Case& c : cases) {
    Answer refused = Send(Refresh(c.id, b_.sha256, c.recoveryDigest));
    EXPECT_NE(refused.out.find(std::string(c.message)), std::string::npos) << refused.out;
    EXPECT_EQ(Pid(recovery_), recovery);
    EXPECT_EQ(Pid(manager_), manager);
    EXPECT_TRUE(winpath::EqualFold(ServiceImage(recovery_), exe_));
    EXPECT_FALSE(Checkpoint().has_value());
  }
}

// The installation with the operator's desktop enrolled: the viewer's
// protected enrollment and namespace are in place.
class AlignmentDesktopTest : public AlignmentServiceTest {
 protected:
  provision::WindowsProvisionRequest Request() override {
    provision::WindowsProvisionRequest r = AlignmentServiceTest::Request();
    // The desktop's logon task is registered through PowerShell during the
    // installation.
    EXPECT_TRUE(powershell::InstallStandIn(PEXO_POWERSHELL_STANDIN).ok());
    Result<win::AccountInfo> op = win::LookupAccountName(h_.host().operator_name());
    EXPECT_TRUE(op.ok());
    if (op.ok()) r.rendererSid = op->sid.ToString();
    r.nativeProtocols = {31};
    return r;
  }
};

// A running viewer of A is a passive client and never blocks the
// alignment; another live process of A's image ends it, after the proven
// stop, in recovery_required with nothing killed. Once that process has
// ended, the Manager started again serves observe-only and the same review
// restores the release before.
TEST_F(AlignmentDesktopTest, OnlyPassiveClientsOfTheOldCodeMayOutliveTheStop) {
  const win::Sid operatorSid = win::LookupAccountName(h_.host().operator_name()).value().sid;
  const win::Token renderer = win::UserToken(operatorSid, false, false, 1);
  const win::ProcessHandle& viewer = Start(exe_, {exe_, "view-enrolled-windows"}, renderer);
  const win::Token system = win::LocalSystemToken();
  // A device request started by a relative name has no passive shape.
  const win::ProcessHandle& other = Start(exe_, {"pexo-runtime-manager.exe", "device-request-windows"}, system);

  Answer stuck = Send(Refresh("8b9c0d1e-2f3a-4b4c-9d5e-6f7a8b9c0d1e", b_.sha256, release_.sha256));
  EXPECT_NE(stuck.out.find(std::string(kOtherOwnerRemains)), std::string::npos) << stuck.out << Logs();
  std::optional<software::WindowsRecoveryRefresh> checkpoint = Checkpoint();
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(checkpoint->phase, "recovery_required");
  EXPECT_TRUE(winpath::EqualFold(ServiceImage(recovery_), exe_));
  for (const win::ProcessHandle* p : {&viewer, &other}) {
    EXPECT_EQ(win::WaitForSingleObject(*p, 0).value(), win::wait::kTimeout);
  }

  // The stray process ends by itself; the Manager comes back observe-only.
  (void)held_.back().input.Close();
  ASSERT_EQ(win::WaitForSingleObject(other, 60'000).value(), win::wait::kObject0);
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  ASSERT_EQ(GuardPhase(), "failed") << Logs();
  ASSERT_TRUE(manager::testing::WaitFor([&] { return StateOf(manager_) == win::SERVICE_RUNNING; }, 120s)) << Logs();
  Answer restored = Send(Refresh("9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f", b_.sha256, release_.sha256));
  ASSERT_EQ(restored.code, 0) << restored.out << Logs();
  EXPECT_TRUE(restored.result.rolledBack) << restored.out;
  EXPECT_EQ(win::WaitForSingleObject(viewer, 0).value(), win::wait::kTimeout);

  // With only the viewer left, the same review aligns.
  Answer aligned = Send(Refresh("a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", b_.sha256, release_.sha256));
  ASSERT_EQ(aligned.code, 0) << aligned.out << Logs();
  EXPECT_FALSE(aligned.result.rolledBack) << aligned.out;
  EXPECT_TRUE(winpath::EqualFold(ServiceImage(recovery_), bExe_)) << ServiceImage(recovery_);
  EXPECT_EQ(win::WaitForSingleObject(viewer, 0).value(), win::wait::kTimeout);
}

// The worker killed right after its n-th checkpoint save (prepared,
// stopping, stopped, selecting, starting), then a reboot: the recovery
// service records the interruption and the Manager serves observe-only
// without starting the project; a new refresh with the same review restores
// the release before, and one more aligns.
class AlignmentCrashTest : public AlignmentServiceTest, public ::testing::WithParamInterface<int> {
 protected:
  // Starts the refresh `id` and kills its worker once held; the request's
  // own process is left to end.
  void KillWorkerAtSave(const std::string& id, int save) {
    ASSERT_TRUE(win::testing::HoldOnHost("software-worker-windows",
                                         {"MoveFileEx", std::string(software::kRecoveryRefreshFile), save})
                    .ok());
    control::ControlRequest refresh;
    refresh.requestId = id;
    refresh.command = "software-refresh-recovery";
    refresh.scope = control::Identity{config_.projectId, config_.profileId};
    refresh.recovery = managerwire::ManagerRecoveryRefresh{b_.sha256, release_.sha256};
    uint32_t held = 0;
    ASSERT_NO_FATAL_FAILURE(QueueUntilHeld(refresh, held));
    std::optional<software::WindowsRecoveryRefresh> saved = Checkpoint();
    ASSERT_TRUE(saved.has_value());
    static const char* const kPhases[] = {"prepared", "stopping", "stopped", "selecting", "starting"};
    ASSERT_EQ(saved->phase, kPhases[save - 1]);
    ASSERT_EQ(kill(static_cast<pid_t>(held), SIGKILL), 0);
    ASSERT_TRUE(win::testing::ClearHostHolds().ok());
    Result<std::optional<software::SoftwareTaskRecord>> task = software::currentWindowsSoftwareTask(config_);
    ASSERT_TRUE(task.ok() && task->has_value());
    ASSERT_TRUE(manager::testing::WaitFor(
        [&] {
          Result<bool> alive = software::windowsSoftwareTaskAlive(**task);
          return alive.ok() && !*alive;
        },
        60s));
  }
};

TEST_P(AlignmentCrashTest, AWorkerKilledAfterACheckpointSaveLeavesObserveOnlyControlsAfterAReboot) {
  ASSERT_NO_FATAL_FAILURE(KillWorkerAtSave("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", GetParam()));
  ASSERT_TRUE(win::testing::PowerLoss(false).ok());
  ASSERT_TRUE(win::emulated::BootHost().ok()) << Logs();
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());

  ASSERT_EQ(GuardPhase(), "failed") << Logs();
  std::optional<software::WindowsSoftwareBootGuard> guard = manager::testing::ReadBootGuard(config_);
  ASSERT_TRUE(guard.has_value() && guard->failure.has_value());
  EXPECT_EQ(guard->failure->code, kAlignmentInterruptedCode);
  ASSERT_TRUE(manager::testing::WaitFor([&] { return StateOf(manager_) == win::SERVICE_RUNNING; }, 120s)) << Logs();
  Result<control::ControlResponse> status = Ask("4d5e6f7a-8b9c-4d0e-9f1a-2b3c4d5e6f7a", "status");
  ASSERT_TRUE(status.ok()) << status.status().text();
  EXPECT_FALSE(status->error.has_value());
  Result<control::ControlResponse> start = Ask("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", "start");
  ASSERT_TRUE(start.ok()) << start.status().text();
  EXPECT_TRUE(start->error.has_value());
  EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);

  // Only the alignment's own review is queued.
  Answer other = Send(Refresh("0d1e2f3a-4b5c-4d6e-8f7a-8b9c0d1e2f3a", b_.sha256, b_.sha256));
  EXPECT_NE(other.out.find(std::string(software_host::kUnfinishedAlignment)), std::string::npos) << other.out;

  // The interrupted alignment is restored, never carried forward.
  Answer restored = Send(Refresh("6f7a8b9c-0d1e-4f2a-9b3c-4d5e6f7a8b9c", b_.sha256, release_.sha256));
  ASSERT_EQ(restored.code, 0) << restored.out << Logs();
  EXPECT_TRUE(restored.result.rolledBack) << restored.out;
  EXPECT_TRUE(winpath::EqualFold(ServiceImage(recovery_), exe_)) << ServiceImage(recovery_);
  ASSERT_EQ(GuardPhase(), "complete") << Logs();

  Answer aligned = Send(Refresh("7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d", b_.sha256, release_.sha256));
  ASSERT_EQ(aligned.code, 0) << aligned.out << Logs();
  EXPECT_FALSE(aligned.result.rolledBack) << aligned.out;
  EXPECT_TRUE(winpath::EqualFold(ServiceImage(recovery_), bExe_)) << ServiceImage(recovery_);
  EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);
}

// Killed after the stopped save, without a reboot: both services stay
// stopped until the administrator's offline repair restores the
// observe-only controls; the guard records the interruption.
TEST_F(AlignmentCrashTest, TheOfflineRepairRestoresObserveOnlyControlsAfterTheStoppedSave) {
  const std::string alignment = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
  ASSERT_NO_FATAL_FAILURE(KillWorkerAtSave(alignment, 3));
  EXPECT_EQ(StateOf(manager_), win::SERVICE_STOPPED);
  EXPECT_EQ(StateOf(recovery_), win::SERVICE_STOPPED);

  const std::string request = "C:\\ProgramData\\repair.json";
  ASSERT_TRUE(manager::testing::PlaceObject(
                  h_.host(), request, "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false,
                  std::string(R"({"formatVersion":1,"projectId":")") + config_.projectId + R"(","profileId":")" +
                      config_.profileId + R"(","alignmentRequestId":")" + alignment +
                      R"(","recovery":{"expectedBinarySha256":")" + b_.sha256 + R"(","expectedRecoverySha256":")" +
                      release_.sha256 + R"("}})")
                  .ok());
  const win::Token system = win::LocalSystemToken();
  manager::testing::HostRun r = manager::testing::StartOnHost(
      h_.host().HostPath(bExe_), {"repair-recovery-windows", "--request", request, "--confirm"},
      h_.host().root() + "/repair", &system);
  ASSERT_EQ(r.Wait(), 0) << r.Out() << r.Err() << Logs();
  WindowsRecoveryRepairResult repaired;
  ASSERT_TRUE(json::strictJSON(r.Out(), repaired).ok()) << r.Out();
  EXPECT_TRUE(repaired.controlsAvailable);
  EXPECT_TRUE(repaired.alignmentPending);
  EXPECT_FALSE(repaired.projectStarted);
  EXPECT_EQ(repaired.managerVersion, b_.version);
  EXPECT_EQ(repaired.recoveryVersion, release_.version);

  std::optional<software::WindowsSoftwareBootGuard> guard = manager::testing::ReadBootGuard(config_);
  ASSERT_TRUE(guard.has_value() && guard->failure.has_value());
  EXPECT_EQ(guard->phase, "failed");
  EXPECT_EQ(guard->failure->code, kAlignmentInterruptedCode);
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING);
  Result<control::ControlResponse> start = Ask("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", "start");
  ASSERT_TRUE(start.ok()) << start.status().text();
  EXPECT_TRUE(start->error.has_value());
  EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);
  std::optional<software::WindowsRecoveryRefresh> pending = Checkpoint();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->phase, "stopped");
}

INSTANTIATE_TEST_SUITE_P(EverySave, AlignmentCrashTest, ::testing::Values(1, 2, 3, 4, 5));

}  // namespace
}  // namespace pexo::manager::software_recovery
