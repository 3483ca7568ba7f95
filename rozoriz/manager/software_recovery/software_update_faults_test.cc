// The two fault roads of a real Manager update from A to B with every
// service real: a next build whose Manager service never becomes ready, and
// a lossy power cut at each durable step the software worker makes, then a
// boot of the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/service.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software/update.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/software_recovery/boot_path.h"
#include "rozoriz/manager/software_recovery/boot_service_testing.h"
#include "rozoriz/manager/testing/managed.h"
#include "rozoriz/manager/testing/run_executable.h"

namespace pexo::manager::software_recovery {
namespace {

using namespace std::chrono_literals;

// The next version whose Manager service never becomes ready; it answers
// every other command word as the real program does.
const std::string& NeverReadyBuild() {
  static const std::string bytes =
      manager::testing::Slurp(std::string(PEXO_BUILD_DIR) + "/bin/pexo-runtime-manager-never-ready.exe");
  return bytes;
}

class UpdateFaultsTest : public BootServiceTest {
 protected:
  // The update of `inbox` asked for through the device proxy; its output.
  std::string DeviceUpdate(const std::string& id, const InboxUpdate& inbox) {
    managerwire::ManagerRequest request = Envelope(id, "software-update");
    request.software = managerwire::ManagerSoftwareUpdate{"update-" + inbox.archive + ".zip", inbox.archive,
                                                          release_.sha256, managerwire::Bytes{inbox.release.envelope}};
    return DeviceRequest(request).second;
  }

  // The executable both services must name for `release`.
  std::string ExecutableOf(const software::SoftwareRelease& release) const {
    return software::softwareExecutableForPlatform(winpath::Dir(winpath::Dir(exe_)), config_.platform, release);
  }

  void ExpectBothServicesOn(const std::string& exe, const std::string& what) {
    for (const win::Service* s : {&manager_, &backend_}) {
      auto cfg = win::QueryServiceConfig(*s);
      ASSERT_TRUE(cfg.ok()) << what;
      std::vector<std::string> args = win::CommandLineToArgv(cfg->lpBinaryPathName);
      ASSERT_FALSE(args.empty()) << what;
      EXPECT_TRUE(winpath::EqualFold(args[0], exe)) << what << ": " << args[0] << " instead of " << exe;
    }
  }

  // The task's result as recorded.
  static software::SoftwareResult ResultOf(const software::SoftwareTaskRecord& task) {
    software::SoftwareResult r;
    EXPECT_TRUE(json::strictJSON(task.result.bytes, r).ok()) << task.result.bytes;
    return r;
  }
};

// B passes staging, its self-test and the feature probes, but its Manager
// service never signals readiness: after the start limit the worker rolls
// the update back, both services run A again and the task ends rolled back
// with the rollback's message.
TEST_F(UpdateFaultsTest, AFaultyNextBuildIsRolledBackAfterTheStartLimit) {
  ASSERT_FALSE(NeverReadyBuild().empty());
  InboxUpdate inbox;
  ASSERT_NO_FATAL_FAILURE(PlaceUpdateAndStart(inbox, NeverReadyBuild()));
  const std::string id = "0e1d2c3b-4a59-4687-9786-a5b4c3d2e1f0";
  const std::string out = DeviceUpdate(id, inbox);
  EXPECT_NE(out.find("Manager update failed; verified previous version restored"), std::string::npos)
      << out << Logs();

  Result<std::optional<software::SoftwareTaskRecord>> task = software::loadWindowsSoftwareTask(id, config_);
  ASSERT_TRUE(task.ok() && task->has_value()) << task.status().text() << Logs();
  EXPECT_EQ((*task)->phase, "complete");
  const software::SoftwareResult result = ResultOf(**task);
  EXPECT_TRUE(result.rolledBack);
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.health.version, release_.version);
  EXPECT_EQ(result.health.sha256, release_.sha256);
  ASSERT_TRUE((*task)->failure.has_value());
  EXPECT_NE((*task)->failure->message.find(software_host::kReadinessUnconfirmed), std::string::npos)
      << (*task)->failure->message;

  Result<software::SoftwareState> state = software::readSoftwareState(config_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  EXPECT_FALSE(state->pending.has_value());
  EXPECT_EQ(state->current, release_);
  ASSERT_FALSE(state->receipts.empty());
  EXPECT_EQ(state->receipts.back().requestId, id);
  EXPECT_EQ(state->receipts.back().failure, software::kUpdateRestored);
  EXPECT_TRUE(state->receipts.back().result.rolledBack);

  ExpectBothServicesOn(exe_, "after the rollback");
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  Result<control::ControlResponse> status = Ask("5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f", "status");
  ASSERT_TRUE(status.ok()) << status.status().text();
  EXPECT_EQ(status->managerVersion, release_.version);
  EXPECT_EQ(status->boot.state, "inactive");
}

// The rollback's stop meets a Manager still starting: the next build as
// the current release, started once the recovery service has booted. A
// start in progress is never touched; given the time, the stop waits until
// the build gives up on its own and then proves the stop as usual.
TEST_F(UpdateFaultsTest, TheStopWaitsOutAManagerStillStartingAndNeverTouchesIt) {
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  ASSERT_EQ(GuardPhase(), "complete") << Logs();
  ASSERT_TRUE(win::ControlService(manager_, win::SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(manager::testing::WaitFor([&] { return StateOf(manager_) == win::SERVICE_STOPPED; }, 120s)) << Logs();

  const auto [faulty, faultyExe] = StageNext(NeverReadyBuild());
  ASSERT_FALSE(faultyExe.empty());
  software::SoftwareState state;
  state.formatVersion = 1;
  state.current = faulty;
  state.previous = release_;
  ASSERT_TRUE(manager::testing::WriteSoftwareState(config_, state).ok());
  PointBoth(faultyExe);
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  ASSERT_EQ(StateOf(manager_), win::SERVICE_START_PENDING) << Logs();
  const uint32_t pid = win::QueryServiceStatusEx(manager_).value().dwProcessId;
  Result<software::SoftwareUpdater> updater = software_host::NewWindowsSoftwareUpdater(config_, nullptr);
  ASSERT_TRUE(updater.ok()) << updater.status().text();

  // Within a short time: refused, the start left as it was.
  auto [none, busy] = updater->Host->Stop(Context::WithTimeout(Context::Background(), 1s));
  EXPECT_EQ(busy.text(), software_host::kManagerBusy);
  EXPECT_FALSE(none.confirmed());
  EXPECT_EQ(StateOf(manager_), win::SERVICE_START_PENDING);
  EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwProcessId, pid);

  // Within the time the build takes to give up.
  auto [evidence, stopped] = updater->Host->Stop(Context::WithTimeout(Context::Background(), 200s));
  EXPECT_TRUE(stopped.ok()) << stopped.text() << Logs();
  EXPECT_TRUE(evidence.confirmed());
  EXPECT_EQ(StateOf(manager_), win::SERVICE_STOPPED);
}

// A durable step of the worker: the call that makes it durable, counted in
// the worker's process, and the release the boot after a cut there runs.
enum class On { kTask, kStagedRelease, kState, kService };
struct Cut {
  const char* name;
  On on;
  const char* part;  // the service's name for kService
  int nth;
  bool next;  // the boot runs B
};

void PrintTo(const Cut& cut, std::ostream* os) { *os << cut.name; }

constexpr Cut kCuts[] = {
    {"TaskClaimed", On::kTask, "", 1, false},
    {"CandidateStaged", On::kStagedRelease, "", 1, false},
    {"Prepared", On::kState, "", 1, false},
    {"HandoverHealth", On::kState, "", 2, false},
    {"Stopping", On::kState, "", 3, false},
    {"Stopped", On::kState, "", 4, false},
    {"Selecting", On::kState, "", 5, false},
    {"BackendSwitched", On::kService, "PexoRozorizBackend", 1, false},
    {"ManagerSwitched", On::kService, "PexoRozorizManager", 1, false},
    {"Starting", On::kState, "", 6, false},
    {"Updated", On::kState, "", 7, true},
    {"TaskComplete", On::kTask, "", 2, true},
};

class UpdatePowerCutTest : public UpdateFaultsTest, public ::testing::WithParamInterface<Cut> {};

// The worker stops right after its durable step, the power goes with the
// disk's volatile cache lost, the host boots: the recovery service leaves
// both services on one release, A or, once the update had finished, B; the
// software state names that release with nothing pending, the Manager runs
// it, and the task is closed with the result the state recorded.
TEST_P(UpdatePowerCutTest, TheBootRunsOneConsistentRelease) {
  const Cut& cut = GetParam();
  InboxUpdate inbox;
  ASSERT_NO_FATAL_FAILURE(PlaceUpdateAndStart(inbox));
  const std::string id = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  const std::string bName = "0.47.31-" + inbox.archive.substr(0, 16);

  win::testing::CallPoint point;
  switch (cut.on) {
    case On::kTask:
      point = {"MoveFileEx", id + ".json", cut.nth};
      break;
    case On::kStagedRelease:
      point = {"MoveFileEx", bName, cut.nth};
      break;
    case On::kState:
      point = {"MoveFileEx", std::string(software::kSoftwareStateFile), cut.nth};
      break;
    case On::kService:
      point = {"ChangeServiceConfig", cut.part, cut.nth};
      break;
  }
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  ASSERT_TRUE(win::testing::HoldOnHost("software-worker-windows", point).ok());
  control::ControlRequest update;
  update.requestId = id;
  update.command = "software-update";
  update.scope = control::Identity{config_.projectId, config_.profileId};
  update.software = managerwire::ManagerSoftwareUpdate{"update-" + inbox.archive + ".zip", inbox.archive,
                                                       release_.sha256, managerwire::Bytes{inbox.release.envelope}};
  uint32_t held = 0;
  ASSERT_NO_FATAL_FAILURE(QueueUntilHeld(update, held));

  ASSERT_TRUE(win::testing::PowerLoss(true).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
  ASSERT_TRUE(win::testing::ClearHostHolds().ok());
  ASSERT_TRUE(win::emulated::BootHost().ok()) << Logs();
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  ASSERT_EQ(GuardPhase(), "complete") << Logs();
  EXPECT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
  ASSERT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();

  Result<software::SoftwareState> state = software::readSoftwareState(config_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  EXPECT_FALSE(state->pending.has_value());
  if (cut.next) {
    EXPECT_EQ(state->current.version, "0.47.31");
    EXPECT_EQ(state->current.sha256, Sha256Hex(inbox.executable));
    ASSERT_TRUE(state->previous.has_value());
    EXPECT_EQ(*state->previous, release_);
  } else {
    EXPECT_EQ(state->current, release_);
  }
  ExpectBothServicesOn(ExecutableOf(state->current), cut.name);
  Result<control::ControlResponse> status = Ask("6e7f8091-a2b3-4c4d-9e5f-6a7b8c9d0e1f", "status");
  ASSERT_TRUE(status.ok()) << status.status().text();
  EXPECT_FALSE(status->error.has_value());
  EXPECT_EQ(status->managerVersion, state->current.version);

  Result<std::optional<software::SoftwareTaskRecord>> task = software::loadWindowsSoftwareTask(id, config_);
  ASSERT_TRUE(task.ok() && task->has_value()) << task.status().text();
  EXPECT_EQ((*task)->phase, "complete");
  const software::SoftwareResult result = ResultOf(**task);
  EXPECT_EQ(result.updated, cut.next);
  EXPECT_EQ(result.health.version, state->current.version);
  EXPECT_EQ(result.health.sha256, state->current.sha256);
  for (const software::SoftwareReceipt& r : state->receipts) {
    if (r.requestId == id) {
      EXPECT_EQ(result, r.result);
    }
  }
  if (cut.next) {
    EXPECT_FALSE((*task)->failure.has_value());
  } else {
    ASSERT_TRUE((*task)->failure.has_value());
    EXPECT_EQ((*task)->failure->code, kBootRecoveredCode);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDurableStep, UpdatePowerCutTest, ::testing::ValuesIn(kCuts),
                         [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexo::manager::software_recovery
