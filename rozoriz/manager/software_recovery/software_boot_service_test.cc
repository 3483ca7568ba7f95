// The recovery service's boot path with the real Manager service of a
// managed installation on the emulated host: the services as the signed
// bootstrap leaves them, then a power cut and a boot.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/base/sha256.h"
#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/authenticode.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_recovery/boot_path.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/startup.h"
#include "rozoriz/manager/software/update.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_host/task_queue.h"
#include "rozoriz/manager/software_recovery/service_policy.h"
#include "rozoriz/manager/software_recovery/boot_service_testing.h"
#include "rozoriz/manager/testing/managed.h"
#include "rozoriz/manager/testing/managed_release.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_recovery {
namespace {

using win::testing::TestSigning;

using namespace std::chrono_literals;
using software::SoftwareRelease;

// The baseline with no update involved: the Manager is started once, the power is cut and the host
// boots, and then each service must be running again without the test starting anything. The later
// tests add a pending update or an active release to these same steps.
TEST_F(BootServiceTest, APowerCutDuringNormalRunningNeverKeepsTheManagerFromStarting) {
  // Running normally when the power goes.
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  // Only the Manager was started by name. The recovery service is up because the Manager depends
  // on it, so this checks the dependency as well as the state.
  ASSERT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
  ASSERT_EQ(GuardPhase(), "complete") << Logs();
  // With false the cut keeps what was written to disk; the lossy tests pass true and switch the
  // write cache on first.
  ASSERT_TRUE(win::testing::PowerLoss(false).ok());

  ASSERT_TRUE(win::emulated::BootHost().ok()) << Logs();
  // The test's own process outlives the simulated cut, so it is recorded as LocalSystem after each
  // boot, before it asks the services and the Manager anything.
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  EXPECT_EQ(GuardPhase(), "complete") << Logs();
  EXPECT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  // The answer has two layers: ok() says whether the check could be made, the value whether an
  // update is pending. The first is an ASSERT because reading the value needs it.
  Result<bool> pending = software::windowsSoftwareBootPending(config_);
  ASSERT_TRUE(pending.ok()) << pending.status().text();
  EXPECT_FALSE(*pending);
  // The Manager answers its controls.
  Result<control::ControlResponse> answer = Ask("3b9f0c2e-6d1a-4f5b-8c7e-2a1d0e9f8b7c", "status");
  ASSERT_TRUE(answer.ok()) << answer.status().text();
  EXPECT_FALSE(answer->error.has_value());
  // No project release was activated in this test, so inactive is the expected state here and not
  // a sign of a failed boot.
  EXPECT_EQ(answer->boot.state, "inactive");
}

// Writes by hand what a worker would leave halfway: a software state in phase selecting, a backend
// already on B with the Manager still on A, and a task record that says running. The boot must
// settle all of these on A, since any one left behind would contradict the others.
TEST_F(BootServiceTest, ALossyPowerCutWhileSelectingTheCandidateBootsTheReleaseBefore) {
  const auto [b, bExe] = StageNext();
  const pkgbuild::SignedRelease& signed_ = next_;

  // The update had stopped both services and switched the backend when the
  // power went; its worker died with it.
  control::ControlRequest request;
  request.requestId = "5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c";
  request.command = "software-update";
  const std::string archive = Sha256Hex(signed_.archive);
  // The request names the archive by its hash twice, in the inbox file name and on its own, then
  // gives the hash of the release being replaced and the signed envelope.
  request.software = managerwire::ManagerSoftwareUpdate{"update-" + archive + ".zip", archive, release_.sha256,
                                                        managerwire::Bytes{signed_.envelope}};
  const software::SoftwareHealth health{config_.projectId, config_.profileId, release_.version, release_.sha256,
                                        "inactive", ""};
  software::SoftwareState state;
  state.formatVersion = 1;
  state.current = release_;
  // The operation carries the request's id and the digest of its input, the same request the task
  // record below holds, so that state and task describe one update. The current release stays A
  // while B is only the candidate.
  state.pending = software::SoftwareOperation{request.requestId, software::softwareInputDigest(*request.software),
                                              "selecting", release_, b, health};
  ASSERT_TRUE(manager::testing::WriteSoftwareState(config_, state).ok());
  win::ChangeServiceConfigArgs toB;
  // Only the backend's command line is changed. The Manager still names A, so the boot finds the
  // two services on different releases.
  toB.binary_path_name = Line(software_host::serviceArguments(true, bExe, h_.plan().configDirectory()));
  ASSERT_TRUE(win::ChangeServiceConfig(backend_, toB).ok());
  software::SoftwareTaskRecord task;
  task.formatVersion = 1;
  task.identity = {config_.projectId, config_.profileId};
  task.request = request;
  task.digest = control::controlRequestDigest(request);
  task.executor.bytes = json::EncodeCompact(release_).value();
  // The record keeps the phase and process id of its worker, because a power cut gives the worker
  // no chance to write an ending. Closing the task is left to the boot.
  task.phase = "running";
  task.processId = 999'999;
  task.createdAt = 1;
  // The order is directory, record, pointer: the pointer repeats the identity, request id and
  // digest of the record, and is written last so that it never names a record that is not there
  // yet.
  ASSERT_TRUE(access::windowsInstallerDirectory(software::SoftwareTasksDir(config_)).ok());
  ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(config_, request.requestId), task).ok());
  ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPointerPath(config_),
                                                   software::SoftwareTaskPointer{1, task.identity, request.requestId,
                                                                                 task.digest})
                  .ok());
  // The cache goes on only after all the files above are written, so the lossy cut cannot take the
  // prepared state itself. It goes off again before the boot, so the boot runs with ordinary
  // writes.
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  ASSERT_TRUE(win::testing::PowerLoss(true).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

  ASSERT_TRUE(win::emulated::BootHost().ok()) << Logs();
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  ASSERT_EQ(GuardPhase(), "complete") << Logs();
  EXPECT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  // A service's command line holds the executable and its arguments, so it is split and only the
  // first part compared, ignoring case as Windows paths do. For the backend this proves a change
  // back, since it was on B before the cut.
  for (const win::Service* s : {&manager_, &backend_}) {
    std::vector<std::string> args = win::CommandLineToArgv(win::QueryServiceConfig(*s).value().lpBinaryPathName);
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(winpath::EqualFold(args[0], exe_)) << args[0];
  }
  Result<software::SoftwareState> after = software::readSoftwareState(config_);
  ASSERT_TRUE(after.ok()) << after.status().text();
  EXPECT_FALSE(after->pending.has_value());
  EXPECT_EQ(after->current, release_);
  // The state was written without receipts, so exactly one means the boot recorded the rollback
  // once and did not repeat it.
  ASSERT_EQ(after->receipts.size(), 1u);
  EXPECT_EQ(after->receipts[0].failure, kRecoveredAtBoot);
  EXPECT_TRUE(after->receipts[0].result.rolledBack);
  Result<std::optional<software::SoftwareTaskRecord>> closed = software::currentWindowsSoftwareTask(config_);
  ASSERT_TRUE(closed.ok() && closed->has_value()) << closed.status().text();
  // Complete means only that the task has ended; whether it succeeded is told by its failure. Here
  // the failure carries the same text as the receipt, so both records give one reason.
  EXPECT_EQ((*closed)->phase, "complete");
  EXPECT_EQ((*closed)->failure,
            (control::ControlError{std::string(kBootRecoveredCode), std::string(kRecoveredAtBoot)}));
}

// Outside the boot path (no dependency on the recovery service): a Manager
// on the candidate's code while the update is only stopped refuses to
// serve; on the code before it serves observe-only, answers its controls,
// refuses project changes and starts no backend.
TEST_F(BootServiceTest, TheStartupModeDecidesHowAManagerServesUnderAPendingUpdate) {
  const auto [b, bExe] = StageNext();
  win::ChangeServiceConfigArgs alone;
  // An empty list removes the dependencies, while a field left unset leaves that setting as it is.
  // Without this, starting the Manager would bring up the recovery service, which would settle the
  // pending update before the startup mode could be seen.
  alone.dependencies = std::vector<std::string>{};
  ASSERT_TRUE(win::ChangeServiceConfig(manager_, alone).ok());
  software::SoftwareState state;
  state.formatVersion = 1;
  state.current = release_;
  // This test writes no request and no task, so the digest has nothing to match; it only has the
  // length of a SHA-256 in hex, 64 characters.
  state.pending = software::SoftwareOperation{"5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c", std::string(64, 'd'), "stopped",
                                              release_, b,
                                              {config_.projectId, config_.profileId, release_.version, release_.sha256,
                                               "inactive", ""}};
  ASSERT_TRUE(manager::testing::WriteSoftwareState(config_, state).ok());

  // In phase stopped the services have not been switched yet, which first happens after selecting.
  // A Manager running from B therefore contradicts the state.
  PointBoth(bExe);
  (void)win::StartService(manager_);
  // The refusal reaches the service log as the start fails; the service may
  // still read stopped before its start is under way.
  EXPECT_TRUE(manager::testing::WaitFor(
      [&] {
        // Both conditions are needed: stopped alone can be true before the start begins, and the
        // log text alone can appear while the process is still ending, which would disturb the
        // next start.
        return StateOf(manager_) == win::SERVICE_STOPPED &&
               h_.ServiceLog().find(software::kStartupImageDiffers) != std::string::npos;
      },
      120s))
      << Logs();

  // The software state is left untouched, so the different outcome below comes from the executable
  // alone.
  PointBoth(exe_);
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  // At most 1200 rounds of 100 ms, which is 120 s, the same limit as the wait above. The loop ends
  // as soon as the service leaves the pending state, whichever way, so the ASSERT after it
  // decides.
  for (int i = 0; i < 1200 && StateOf(manager_) == win::SERVICE_START_PENDING; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  Result<control::ControlResponse> status = Ask("3b9f0c2e-6d1a-4f5b-8c7e-2a1d0e9f8b7c", "status");
  ASSERT_TRUE(status.ok()) << status.status().text();
  EXPECT_FALSE(status->error.has_value());
  Result<control::ControlResponse> start = Ask("4c0a1d3f-7e2b-4a6c-9d8f-3b2e1f0a9c8d", "start");
  // A refusal is still an answer: ok() says the Manager replied, and the refusal is in the reply's
  // error. A Manager that did not serve at all would fail here, not at the code below.
  ASSERT_TRUE(start.ok()) << start.status().text();
  ASSERT_TRUE(start->error.has_value());
  EXPECT_EQ(start->error->code, software::kSoftwarePendingCode);
  EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);
}

// Nothing proves the backend's exit after the power went: the recovery
// service still boots the Manager, which reports recovery_required, and the
// operator's abnormal recovery brings the release back.
TEST_F(ActiveBootServiceTest, APowerCutWhileTheReleaseRunsEndsInARecoveryTheOperatorCanConfirm) {
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  ASSERT_EQ(GuardPhase(), "complete") << Logs();
  const control::ControlResponse active = Activate();
  ASSERT_EQ(active.boot.state, "active");
  ASSERT_TRUE(win::testing::PowerLoss(false).ok());

  ASSERT_TRUE(win::emulated::BootHost().ok()) << Logs();
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  // A failed ASSERT inside a helper returns only from the helper. The wrapper ends the test as
  // well, so the checks below do not run on a Manager in the wrong state.
  ASSERT_NO_FATAL_FAILURE(ExpectRecoveryRequired());
  EXPECT_EQ(GuardPhase(), "complete") << Logs();
  EXPECT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();

  const control::ControlResponse recovered = RecoverAbnormally();
  EXPECT_EQ(recovered.boot.state, "active");
  EXPECT_EQ(recovered.boot.releaseName, active_.name);
  // A different process id shows that the release was really started again, and that the answer
  // does not just repeat what was recorded before the cut.
  EXPECT_NE(recovered.boot.processId, active.boot.processId);
}

// An update had just been recorded, the release still running, when the
// power went: the boot rolls the update back, and the Manager of the code
// before stays up with its project waiting for the operator, instead of
// failing this boot and every later one.
TEST_F(ActiveBootServiceTest, APowerCutAsAnUpdateBeginsRollsItBackAndLeavesTheProjectToTheOperator) {
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  ASSERT_EQ(GuardPhase(), "complete") << Logs();
  const control::ControlResponse active = Activate();
  ASSERT_EQ(active.boot.state, "active");
  const auto [b, bExe] = StageNext();
  const std::string archive = Sha256Hex(next_.archive);
  const managerwire::ManagerSoftwareUpdate update{"update-" + archive + ".zip", archive, release_.sha256,
                                                  managerwire::Bytes{next_.envelope}};
  // Prepared is the first phase an update records: nothing is stopped and both services still name
  // A. The health says active, unlike the selecting case above, because the project release was
  // running when the update began.
  software::SoftwareState state;
  state.formatVersion = 1;
  state.current = release_;
  state.pending = software::SoftwareOperation{
      "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", software::softwareInputDigest(update), "prepared", release_, b,
      {config_.projectId, config_.profileId, release_.version, release_.sha256, "active", "build-1"}};
  ASSERT_TRUE(manager::testing::WriteSoftwareState(config_, state).ok());
  ASSERT_TRUE(win::testing::PowerLoss(false).ok());

  ASSERT_TRUE(win::emulated::BootHost().ok()) << Logs();
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectRecoveryRequired());
  EXPECT_EQ(GuardPhase(), "complete") << Logs();
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  Result<software::SoftwareState> after = software::readSoftwareState(config_);
  ASSERT_TRUE(after.ok()) << after.status().text();
  // Two recoveries are kept apart here: the boot closes the software update by itself, while the
  // project release waits for the operator.
  EXPECT_FALSE(after->pending.has_value());
  EXPECT_EQ(after->current, release_);
  ASSERT_EQ(after->receipts.size(), 1u);
  EXPECT_EQ(after->receipts[0].failure, kRecoveredAtBoot);
  EXPECT_TRUE(after->receipts[0].result.rolledBack);

  // A pending update makes the Manager refuse project changes, so this recovery also shows that
  // the rollback left nothing in its way.
  EXPECT_EQ(RecoverAbnormally().boot.state, "active");
}

// A signed update from A to the next build B, asked for through the device
// proxy, with every service real: the worker stops both services through
// the Manager's own drain, moves them to B and starts the Manager on B,
// whose health the recovery service's owner proof confirms.
TEST_F(BootServiceTest, AnUpdateThroughTheDeviceProxyMovesBothServicesToTheNextBuild) {
  InboxUpdate inbox;
  ASSERT_NO_FATAL_FAILURE(PlaceUpdateAndStart(inbox));
  // The helper fills inbox, so its parts are bound only after the call. They are references and
  // stay valid as long as inbox does.
  const pkgbuild::SignedRelease& b = inbox.release;
  const std::string& archive = inbox.archive;

  managerwire::ManagerRequest request = Envelope("4d3c2b1a-9f8e-4d7c-8b6a-5f4e3d2c1b0a", "software-update");
  request.software = managerwire::ManagerSoftwareUpdate{"update-" + archive + ".zip", archive, release_.sha256,
                                                        managerwire::Bytes{b.envelope}};
  auto [code, out] = DeviceRequest(request);
  ASSERT_EQ(code, 0) << out << Logs();
  // The reply already carries the finished task's result, so the checks below read a settled state
  // and need no waiting.
  Result<control::ControlResponse> answer = control::DecodeControlResponse(out);
  ASSERT_TRUE(answer.ok()) << out;
  software::SoftwareResult result;
  ASSERT_TRUE(json::strictJSON(answer->softwareResult.bytes, result).ok()) << out;
  EXPECT_TRUE(result.updated) << out;
  EXPECT_FALSE(result.rolledBack);
  EXPECT_EQ(result.health.version, "0.47.31");
  // A release is identified by the hash of its executable, not by that of the archive, which the
  // request and the inbox file name use.
  EXPECT_EQ(result.health.sha256, Sha256Hex(inbox.executable));

  // Both services run B's executable; the state names B, then A.
  Result<software::SoftwareState> state = software::readSoftwareState(config_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  EXPECT_FALSE(state->pending.has_value());
  EXPECT_EQ(state->current.version, "0.47.31");
  ASSERT_TRUE(state->previous.has_value());
  EXPECT_EQ(*state->previous, release_);
  // Two Dir calls strip the file name and then the release's own directory: C:\root\A\manager.exe
  // gives C:\root\A, then C:\root. B's path is built under that common root from the release the
  // state now names.
  const std::string bExe = software::softwareExecutableForPlatform(
      winpath::Dir(winpath::Dir(exe_)), config_.platform, state->current);
  for (const win::Service* s : {&manager_, &backend_}) {
    std::vector<std::string> args = win::CommandLineToArgv(win::QueryServiceConfig(*s).value().lpBinaryPathName);
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(winpath::EqualFold(args[0], bExe)) << args[0];
  }
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  Result<control::ControlResponse> status = Ask("8e7d6c5b-4a39-4817-9605-f4e3d2c1b0a9", "status");
  ASSERT_TRUE(status.ok()) << status.status().text();
  EXPECT_EQ(status->managerVersion, "0.47.31");

  // The same request again is the same task: answered at once, nothing
  // stopped or started.
  const uint32_t managerPid = win::QueryServiceStatusEx(manager_).value().dwProcessId;
  auto [again, replay] = DeviceRequest(request);
  EXPECT_EQ(again, 0) << replay;
  Result<control::ControlResponse> replayed = control::DecodeControlResponse(replay);
  ASSERT_TRUE(replayed.ok()) << replay;
  EXPECT_EQ(replayed->softwareResult.bytes, answer->softwareResult.bytes);
  EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwProcessId, managerPid);

  // The same id with other input is refused; its task stays as it ended.
  managerwire::ManagerRequest other = request;
  // Only the hash of the release to replace differs. That is enough to change the input's digest,
  // so the same id no longer stands for the same task.
  other.software = managerwire::ManagerSoftwareUpdate{"update-" + archive + ".zip", archive, std::string(64, 'c'),
                                                      managerwire::Bytes{b.envelope}};
  const std::string refused = DeviceRequest(other).second;
  EXPECT_NE(refused.find(std::string(software_host::kTaskUuidReused)), std::string::npos) << refused;
  // Loaded by its id to show that the refused request did not overwrite the record: it must still
  // hold the first run's successful result.
  Result<std::optional<software::SoftwareTaskRecord>> task = software::loadWindowsSoftwareTask(request.requestId, config_);
  ASSERT_TRUE(task.ok() && task->has_value()) << task.status().text();
  EXPECT_EQ((*task)->phase, "complete");
  software::SoftwareResult kept;
  ASSERT_TRUE(json::strictJSON((*task)->result.bytes, kept).ok());
  EXPECT_TRUE(kept.updated);
  EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwProcessId, managerPid);
}

// The worker killed once the update has recorded both services stopped:
// its task stays running and the services stopped; the Manager service
// started again runs A observe-only; an explicit recovery closes the old
// task as interrupted and rolls the update back in a task of its own.
TEST_F(BootServiceTest, AWorkerKilledWithBothServicesStoppedIsRolledBackByAnExplicitRecovery) {
  InboxUpdate inbox;
  ASSERT_NO_FATAL_FAILURE(PlaceUpdateAndStart(inbox));
  const pkgbuild::SignedRelease& b = inbox.release;
  const std::string& archive = inbox.archive;

  // The worker stops right after its fourth save of the software state:
  // prepared, the handover's health, stopping, stopped.
  ASSERT_TRUE(win::testing::HoldOnHost("software-worker-windows",
                                       {"MoveFileEx", std::string(software::kSoftwareStateFile), 4})
                  .ok());
  // Queued as a control request with its scope filled in here, not sent through the device proxy,
  // whose reply comes with the task's end. QueueUntilHeld instead returns while the worker is held
  // and hands back its process id.
  control::ControlRequest update;
  update.requestId = "7c6b5a49-3827-4165-9f4e-3d2c1b0a9f8e";
  update.command = "software-update";
  update.scope = control::Identity{config_.projectId, config_.profileId};
  update.software = managerwire::ManagerSoftwareUpdate{"update-" + archive + ".zip", archive, release_.sha256,
                                                       managerwire::Bytes{b.envelope}};
  uint32_t held = 0;
  ASSERT_NO_FATAL_FAILURE(QueueUntilHeld(update, held));
  Result<software::SoftwareState> stopped = software::readSoftwareState(config_);
  ASSERT_TRUE(stopped.ok()) << stopped.status().text();
  ASSERT_TRUE(stopped->pending.has_value());
  // Confirms that the hold caught the intended save. If the worker's sequence of saves changes,
  // the count of 4 no longer lands on stopped and the test ends here.
  ASSERT_EQ(stopped->pending->phase, "stopped");
  Result<std::optional<software::SoftwareTaskRecord>> running = software::currentWindowsSoftwareTask(config_);
  ASSERT_TRUE(running.ok() && running->has_value()) << running.status().text();
  ASSERT_EQ((*running)->phase, "running");
  // Ties the held process to the task, so the kill below ends this task's worker and no other
  // process.
  ASSERT_EQ((*running)->processId, held);
  // Killed before the hold is cleared: released first, the worker could run on into selecting and
  // change the services. SIGKILL cannot be caught, so it writes no ending either. Clearing the
  // hold afterwards keeps it from catching the recovery's worker.
  ASSERT_EQ(kill(static_cast<pid_t>(held), SIGKILL), 0);
  ASSERT_TRUE(win::testing::ClearHostHolds().ok());
  ASSERT_TRUE(manager::testing::WaitFor(
      [&] {
        // A check that fails does not count as a dead worker; the wait goes on. The recovery below
        // relies on the worker being gone, so this must be settled first.
        Result<bool> alive = software::windowsSoftwareTaskAlive(**running);
        return alive.ok() && !*alive;
      },
      60s));

  // The task stays running, both services stopped.
  Result<std::optional<software::SoftwareTaskRecord>> left = software::currentWindowsSoftwareTask(config_);
  ASSERT_TRUE(left.ok() && left->has_value());
  EXPECT_EQ((*left)->phase, "running");
  EXPECT_EQ(StateOf(manager_), win::SERVICE_STOPPED);
  EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);

  // The Manager service comes up on A and refuses project changes.
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  // StartService returning means only that the start was accepted. This waits for it to end either
  // way, and the ASSERT below tells running from failed.
  ASSERT_TRUE(manager::testing::WaitFor([&] { return StateOf(manager_) != win::SERVICE_START_PENDING; }, 120s));
  ASSERT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
  Result<control::ControlResponse> status = Ask("1f2e3d4c-5b6a-4798-8a9b-0c1d2e3f4a5b", "status");
  ASSERT_TRUE(status.ok()) << status.status().text();
  EXPECT_EQ(status->managerVersion, release_.version);
  Result<control::ControlResponse> start = Ask("2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6e", "start");
  ASSERT_TRUE(start.ok()) << start.status().text();
  ASSERT_TRUE(start->error.has_value());
  EXPECT_EQ(start->error->code, software::kSoftwarePendingCode);
  EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);

  // The explicit recovery through the device proxy.
  managerwire::ManagerRequest recover = Envelope("3b4c5d6e-7f8a-4b9c-8d0e-2f3a4b5c6d7f", "software-recover");
  const std::string out = DeviceRequest(recover).second;
  Result<control::ControlResponse> recovered = control::DecodeControlResponse(out);
  ASSERT_TRUE(recovered.ok()) << out << Logs();
  EXPECT_FALSE(recovered->error.has_value()) << out;
  software::SoftwareResult result;
  ASSERT_TRUE(json::strictJSON(recovered->softwareResult.bytes, result).ok()) << out;
  EXPECT_TRUE(result.rolledBack) << out;
  EXPECT_FALSE(result.updated);

  // Two tasks are read in two ways: the old one by its id, because the pointer has moved on, and
  // the recovery's own through the pointer. Both are complete, but only the old one carries a
  // failure.
  Result<std::optional<software::SoftwareTaskRecord>> interrupted =
      software::loadWindowsSoftwareTask(update.requestId, config_);
  ASSERT_TRUE(interrupted.ok() && interrupted->has_value());
  EXPECT_EQ((*interrupted)->phase, "complete");
  ASSERT_TRUE((*interrupted)->failure.has_value());
  EXPECT_EQ((*interrupted)->failure->code, software::kWorkerInterruptedCode);
  Result<std::optional<software::SoftwareTaskRecord>> own = software::currentWindowsSoftwareTask(config_);
  ASSERT_TRUE(own.ok() && own->has_value());
  EXPECT_EQ((*own)->request.requestId, recover.requestId);
  EXPECT_EQ((*own)->phase, "complete");
  EXPECT_FALSE((*own)->failure.has_value());

  Result<software::SoftwareState> after = software::readSoftwareState(config_);
  ASSERT_TRUE(after.ok()) << after.status().text();
  EXPECT_FALSE(after->pending.has_value());
  EXPECT_EQ(after->current, release_);
  ASSERT_FALSE(after->receipts.empty());
  // The receipt tells how the update ended, so it holds a failure although the recovery task
  // itself succeeded.
  EXPECT_EQ(after->receipts.back().failure, software::kInterruptedRecovered);
  for (const win::Service* s : {&manager_, &backend_}) {
    std::vector<std::string> args = win::CommandLineToArgv(win::QueryServiceConfig(*s).value().lpBinaryPathName);
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(winpath::EqualFold(args[0], exe_)) << args[0];
  }
  EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING) << Logs();
}

// Bad updates end their tasks before anything is stopped: an envelope
// signed by another key, and an archive one byte longer than it declares.
TEST_F(BootServiceTest, ABadUpdateEndsItsTaskAndLeavesBothServicesOnTheirRelease) {
  // The executable is properly signed and its signer trusted in both cases, so each case has a
  // single fault and the refusal can come only from that.
  TestSigning signing = TestSigning::Make().value();
  ASSERT_TRUE(signing.Trust().ok());
  ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
  ASSERT_EQ(GuardPhase(), "complete") << Logs();
  const uint32_t managerPid = win::QueryServiceStatusEx(manager_).value().dwProcessId;
  pkgbuild::ManagerReleaseSpec spec;
  spec.version = "0.47.31";
  spec.executable = signing.Sign(updates::testing::NextBuild()).value();
  const pkgbuild::RsaKey other = pkgbuild::RsaKey::Generate(3072).value();
  // The extra text is appended to the archive when it is placed, and the failure is looked for in
  // the proxy's output.
  struct Case {
    const char* name;
    pkgbuild::SignedRelease release;
    std::string extra;
    const char* id;
    std::string_view failure;
  } cases[] = {
      {"another key", pkgbuild::BuildManagerRelease(spec, other), "", "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d",
       "release metadata signature invalid"},
      {"one byte longer", pkgbuild::BuildManagerRelease(spec, updates::testing::ReleaseKey()), "x",
       "2b3c4d5e-6f7a-4b9c-8d1e-2f3a4b5c6d7e", software::kExactSizeUpload},
  };
  for (const Case& c : cases) {
    // Hashed without the extra text, so in the second case the file name and the request match the
    // declared archive while the file is one byte longer.
    const std::string archive = Sha256Hex(c.release.archive);
    {
      // The same archive may be there from the case before.
      win::ScopedImpersonation as(win::LocalSystemToken());
      (void)win::DeleteFile(winpath::Join(config_.inbox, "update-" + archive + ".zip"));
    }
    // The descriptor makes Administrators the owner and, with inheritance blocked, gives full
    // access to SYSTEM and Administrators alone.
    ASSERT_TRUE(manager::testing::PlaceObject(h_.host(), winpath::Join(config_.inbox, "update-" + archive + ".zip"),
                                              "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, c.release.archive + c.extra)
                    .ok());
    managerwire::ManagerRequest request = Envelope(c.id, "software-update");
    request.software = managerwire::ManagerSoftwareUpdate{"update-" + archive + ".zip", archive, release_.sha256,
                                                          managerwire::Bytes{c.release.envelope}};
    const std::string out = DeviceRequest(request).second;
    EXPECT_NE(out.find(std::string(c.failure)), std::string::npos) << c.name << ": " << out;
    Result<std::optional<software::SoftwareTaskRecord>> task = software::currentWindowsSoftwareTask(config_);
    ASSERT_TRUE(task.ok() && task->has_value()) << c.name;
    EXPECT_EQ((*task)->phase, "complete") << c.name;
    // The same process id after each case shows that the Manager was not even stopped and started
    // again, which the release checks below could not tell.
    EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwProcessId, managerPid) << c.name << Logs();
    for (const win::Service* s : {&manager_, &backend_}) {
      std::vector<std::string> args = win::CommandLineToArgv(win::QueryServiceConfig(*s).value().lpBinaryPathName);
      ASSERT_FALSE(args.empty());
      EXPECT_TRUE(winpath::EqualFold(args[0], exe_)) << c.name << ": " << args[0];
    }
    Result<software::SoftwareState> state = software::readSoftwareState(config_);
    ASSERT_TRUE(state.ok()) << state.status().text();
    EXPECT_EQ(state->current, release_) << c.name;
    EXPECT_FALSE(state->pending.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace pexo::manager::software_recovery
