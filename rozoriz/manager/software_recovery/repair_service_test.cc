// The offline repair against the real services of a managed installation:
// the Manager moved to B while the recovery service still runs A, and an
// alignment from A to B whose worker died after the recovery service had
// brought up the observe-only Manager.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_recovery/admission_testing.h"
#include "rozoriz/manager/software_recovery/alignment_start.h"
#include "rozoriz/manager/software_recovery/boot_path.h"
#include "rozoriz/manager/software_recovery/boot_service_testing.h"
#include "rozoriz/manager/software_recovery/repair.h"

namespace pexo::manager::software_recovery {
namespace {

using namespace std::chrono_literals;
using software::SoftwareRelease;
using software::WindowsRecoveryRefresh;

// The checkpoint's request id and the id Repair writes into the request file are both this one,
// since the scope check refuses a request that names another alignment.
constexpr char kAlignment[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Ties four records together: the checkpoint's workerRequestId, the task's request id, the task's
// file name and the current-task pointer. The repair wants the recorded worker, so they have to
// agree.
constexpr char kWorker[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";


// Each test builds its starting point from the same pieces. StartAll brings the services up,
// Interrupt writes the records of a dead worker, and Repair runs the real command on what is then
// on the machine. Leaving StartAll out gives the cases in which every service is stopped.
class RepairServiceTest : public BootServiceTest {
 protected:
  void SetUp() override {
    BootServiceTest::SetUp();
    // A fatal assertion inside the base SetUp returns from that function alone, so without this
    // check the rest would run on a half-built installation.
    if (HasFatalFailure()) return;
    std::tie(b_, bExe_) = StageNext();
    software::SoftwareState state;
    state.formatVersion = 1;
    // B is current and A, the base fixture's release_, is previous. This is the state an alignment
    // from A to B starts from, and the checkpoint written by Interrupt has to describe the same
    // pair.
    state.current = b_;
    state.previous = release_;
    ASSERT_TRUE(manager::testing::WriteSoftwareState(config_, state).ok());
    ASSERT_NO_FATAL_FAILURE(PointBoth(bExe_));
  }

  // The recovery service on A starts the Manager on B.
  void StartAll() {
    // Only the Manager is asked to start. The recovery service's state is then asserted without a
    // wait, so it must already be up once the Manager reports running.
    ASSERT_TRUE(win::StartService(manager_).ok()) << Logs();
    ASSERT_TRUE(manager::testing::WaitFor([&] { return StateOf(manager_) == win::SERVICE_RUNNING; }, 120s)) << Logs();
    ASSERT_EQ(StateOf(recovery_), win::SERVICE_RUNNING) << Logs();
    // A normal boot ends with the guard complete. Interrupt later replaces it with a failed one,
    // so the order StartAll, then Interrupt, matters.
    ASSERT_EQ(GuardPhase(), "complete") << Logs();
  }

  // Replaces the boot guard on disk with a new one under a fresh id. Only the failed phase carries
  // an error, the one of an interrupted alignment; with any other phase the failure stays unset.
  void WriteGuard(const std::string& phase) {
    software::WindowsSoftwareBootGuard guard;
    guard.formatVersion = 1;
    guard.projectId = config_.projectId;
    guard.profileId = config_.profileId;
    guard.id = NewUuidString().value();
    guard.phase = phase;
    if (phase == "failed") {
      guard.failure =
          control::ControlError{std::string(kAlignmentInterruptedCode), std::string(kAlignmentInterruptedMessage)};
    }
    ASSERT_TRUE(writeWindowsSoftwareBootGuard(config_, guard).ok());
  }

  // The records a worker that died in the starting phase leaves, and the
  // guard the recovery service writes on finding it gone.
  void Interrupt(const std::string& phase = "starting") {
    checkpoint_.formatVersion = 1;
    checkpoint_.projectId = config_.projectId;
    checkpoint_.profileId = config_.profileId;
    checkpoint_.requestId = kAlignment;
    checkpoint_.workerRequestId = kWorker;
    // The digest expected of the Manager comes first, then that of the recovery service: B, then
    // A. Repair sends the same pair in its request and the task record repeats it.
    checkpoint_.input = {b_.sha256, release_.sha256};
    checkpoint_.before = release_;
    checkpoint_.candidate = b_;
    // The Manager on B with no project selected: inactive and an empty build. The health proof
    // compares the restored Manager with this record, so an inactive record must come without a
    // build.
    checkpoint_.health = {config_.projectId, config_.profileId, b_.version, b_.sha256, "inactive", ""};
    checkpoint_.phase = phase;
    checkpoint_.updatedAt = FormatUtcTime(std::chrono::system_clock::now());
    ASSERT_TRUE(
        provision::writeWindowsProvisionJSON(software::WindowsRecoveryRefreshPath(config_), checkpoint_).ok());

    // The worker: a process of the host that has already ended.
    const win::Token system = win::LocalSystemToken();
    // A real process is run so that the task can carry a process id and creation time that truly
    // existed. The repair looks for that very process and has to find it gone.
    win::ProcessStartup s;
    s.application_name = exe_;
    s.command_line = win::BuildCommandLine({exe_, "version"}).value();
    s.token = &system;
    Result<win::ProcessInformation> worker = win::CreateProcess(s);
    ASSERT_TRUE(worker.ok()) << worker.status().text();
    // The task must not be written while the process still runs, or the repair would refuse it as
    // a worker that has not verifiably exited.
    ASSERT_EQ(win::WaitForSingleObject(worker->process, 60'000).value(), win::wait::kObject0);
    software::SoftwareTaskRecord t;
    t.formatVersion = 1;
    t.identity = {config_.projectId, config_.profileId};
    // The id, command and input must match the checkpoint. A task with another id or another pair
    // of digests is not the recorded worker and the repair refuses it.
    t.request.requestId = kWorker;
    t.request.command = "software-refresh-recovery";
    t.request.scope = t.identity;
    t.request.recovery = checkpoint_.input;
    t.executor = json::RawJson{json::EncodeCompact(b_).value()};
    // A running task has a process to look for. One that is merely prepared names none and is
    // refused.
    t.phase = "running";
    t.processId = worker->process_id;
    // Process ids are reused, so the creation time is what tells the worker from a later process
    // with the same id. It can still be read after the exit because the handle is open.
    t.createdAt = win::GetProcessTimes(worker->process).value().creation_time;
    // Computed last, once the whole request is filled in; the pointer below carries the same
    // digest.
    t.digest = control::controlRequestDigest(t.request);
    const std::string data = config::StateDataDir(config_);
    (void)win::CreateDirectory(winpath::Join(data, "software-tasks"), nullptr);
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(
                    winpath::Join(data, std::string("software-tasks\\") + kWorker + ".json"), t)
                    .ok());
    // The pointer names the current task by id and digest. Without it the task file alone would
    // not count as the recorded worker.
    software::SoftwareTaskPointer pointer{1, t.identity, t.request.requestId, t.digest};
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(winpath::Join(data, "software-task-current.json"), pointer).ok());
    ASSERT_NO_FATAL_FAILURE(WriteGuard("failed"));
  }

  // Runs the whole command as B's executable with B's version, B being the current Manager. The
  // updater is the real one; only the enrollment, the executable's path and the admission readers
  // are supplied by the test.
  std::pair<WindowsRecoveryRepairResult, Status> Repair() {
    const std::string path = "C:\\ProgramData\\repair.json";
    const std::string body =
        std::string("{\"formatVersion\":1,\"projectId\":\"") + config_.projectId + "\",\"profileId\":\"" +
        config_.profileId + "\",\"alignmentRequestId\":\"" + kAlignment +
        "\",\"recovery\":{\"expectedBinarySha256\":\"" + b_.sha256 + "\",\"expectedRecoverySha256\":\"" +
        release_.sha256 + "\"}}";
    (void)win::DeleteFile(path);
    // Owned by SYSTEM, with full access for SYSTEM and the administrators and nobody else. The
    // command checks the file's owner and access list before it uses the content.
    EXPECT_TRUE(manager::testing::PlaceObject(h_.host(), path, "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, body).ok());
    RepairSeams seams;
    seams.enrollment = [this]() -> Result<config::Config> { return config_; };
    seams.updater = offlineRepairUpdater;
    seams.self = [this]() -> Result<std::string> { return bExe_; };
    seams.admission = NoRecords();
    return RepairWindowsRecovery(Context::WithTimeout(Context::Background(), 90s), path, b_.version, true, seams);
  }

  // The configured command line, which is what the next start would run. It says nothing about the
  // process running now.
  std::string RecoveryLine() const { return win::QueryServiceConfig(recovery_).value().lpBinaryPathName; }

  SoftwareRelease b_;
  std::string bExe_;
  WindowsRecoveryRefresh checkpoint_;

  // The repair from every service stopped: the recovery service started
  // on A fails its guard and starts the observe-only Manager on B, which
  // refuses to start the project; a second run changes nothing.
  void ExpectObserveOnlyRestored() {
    // Expects every service stopped on entry. The second Repair below depends on what the first
    // one left running.
    auto [result, st] = Repair();
    ASSERT_TRUE(st.ok()) << st.text() << Logs();
    EXPECT_TRUE(result.controlsAvailable);
    EXPECT_FALSE(result.alreadyAvailable);
    EXPECT_TRUE(result.alignmentPending);
    EXPECT_FALSE(result.projectStarted);
    EXPECT_EQ(result.managerVersion, b_.version);
    EXPECT_EQ(result.recoveryVersion, release_.version);
    // A's executable, whatever the recovery service was configured for before the repair.
    EXPECT_EQ(RecoveryLine(), Line(recoveryServiceArguments(exe_)));
    EXPECT_EQ(StateOf(manager_), win::SERVICE_RUNNING);
    EXPECT_EQ(StateOf(recovery_), win::SERVICE_RUNNING);
    // Both callers set the guard to complete beforehand, so a failed one here was written during
    // the repair and not left over from Interrupt.
    EXPECT_EQ(GuardPhase(), "failed");
    Result<control::ControlResponse> start = Ask("4c0a1d3f-7e2b-4a6c-9d8f-3b2e1f0a9c8d", "start");
    ASSERT_TRUE(start.ok()) << start.status().text();
    // Project changes stay suspended while the alignment awaits recovery.
    ASSERT_TRUE(start->error.has_value());
    EXPECT_EQ(start->error->code, software::kSoftwarePendingCode);
    EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);

    // The same process id after the second run shows that the Manager was neither stopped nor
    // started again.
    const uint32_t managerPid = win::QueryServiceStatusEx(manager_).value().dwProcessId;
    auto [again, st2] = Repair();
    ASSERT_TRUE(st2.ok()) << st2.text();
    EXPECT_TRUE(again.alreadyAvailable);
    EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwProcessId, managerPid);
  }
};

TEST_F(RepairServiceTest, ObserveOnlyControlsAlreadyUpAreProvedAndNothingChanges) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_NO_FATAL_FAILURE(Interrupt());
  // The process ids and the command line are taken before the repair, so that a restart or a
  // rewritten configuration would show in the comparisons below.
  const uint32_t managerPid = win::QueryServiceStatusEx(manager_).value().dwProcessId;
  const uint32_t recoveryPid = win::QueryServiceStatusEx(recovery_).value().dwProcessId;
  const std::string line = RecoveryLine();

  auto [result, st] = Repair();
  ASSERT_TRUE(st.ok()) << st.text() << Logs();
  EXPECT_TRUE(result.controlsAvailable);
  EXPECT_TRUE(result.alreadyAvailable);
  EXPECT_TRUE(result.alignmentPending);
  EXPECT_FALSE(result.projectStarted);
  EXPECT_EQ(result.managerVersion, b_.version);
  EXPECT_EQ(result.recoveryVersion, release_.version);
  // The recorded project is inactive and has no build, so there is none to report.
  EXPECT_EQ(result.buildId, "");
  EXPECT_EQ(win::QueryServiceStatusEx(manager_).value().dwProcessId, managerPid);
  EXPECT_EQ(win::QueryServiceStatusEx(recovery_).value().dwProcessId, recoveryPid);
  EXPECT_EQ(RecoveryLine(), line);
  EXPECT_EQ(StateOf(backend_), win::SERVICE_STOPPED);
  // The alignment still awaits its recovery.
  Result<std::optional<WindowsRecoveryRefresh>> kept = software::loadWindowsRecoveryRefresh(config_);
  ASSERT_TRUE(kept.ok() && kept->has_value()) << kept.status().text();
  // Compared as encoded JSON, so a change in any encoded field of the checkpoint, its time
  // included, would be noticed.
  EXPECT_EQ(json::EncodeCompact(**kept).value(), json::EncodeCompact(checkpoint_).value());
}

// Takes away one condition at a time: first the failed guard, then the Manager. In neither case
// may the repair stop, start or reconfigure a service to make up for it.
TEST_F(RepairServiceTest, RunningServicesWithoutTheFailedGuardOrWithoutTheManagerAreLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_NO_FATAL_FAILURE(Interrupt());
  const std::string line = RecoveryLine();
  // Inspect is called directly here, so its own answer is seen without the command around it.
  const windowsOfflineRecoveryHost host{offlineRepairUpdater(config_).value()};

  // All services run, but a complete guard does not say that the Manager is held to observing, so
  // Inspect must not report the controls as available.
  ASSERT_NO_FATAL_FAILURE(WriteGuard("complete"));
  Result<RepairInspection> seen = host.Inspect(Context::Background(), checkpoint_);
  EXPECT_EQ(seen.ok() ? "" : seen.status().text(), kRepairGuardUnconfirmed);
  ASSERT_NO_FATAL_FAILURE(WriteGuard("failed"));
  seen = host.Inspect(Context::Background(), checkpoint_);
  ASSERT_TRUE(seen.ok()) << seen.status().text() << Logs();
  EXPECT_TRUE(seen->available);
  EXPECT_EQ(seen->health.state, "inactive");

  // Only the recovery service runs.
  ASSERT_TRUE(win::ControlService(manager_, win::SERVICE_CONTROL_STOP).ok());
  ASSERT_TRUE(manager::testing::WaitFor([&] { return StateOf(manager_) == win::SERVICE_STOPPED; }, 120s)) << Logs();
  auto [result, st] = Repair();
  EXPECT_EQ(st.ok() ? "" : st.text(), kRepairPartialServices);
  EXPECT_FALSE(result.controlsAvailable);
  EXPECT_EQ(StateOf(manager_), win::SERVICE_STOPPED);
  EXPECT_EQ(StateOf(recovery_), win::SERVICE_RUNNING);
  EXPECT_EQ(RecoveryLine(), line);
}


// The worker died after its stopped save: every service stopped, the
// recovery service still configured for A.
TEST_F(RepairServiceTest, AfterTheStoppedSaveTheRepairStartsTheRecoveryServiceItLeftOnA) {
  ASSERT_NO_FATAL_FAILURE(Interrupt("stopped"));
  // Interrupt has just written a failed guard. Setting it back to complete makes the failed guard
  // expected at the end the work of the recovery service started by the repair.
  ASSERT_NO_FATAL_FAILURE(WriteGuard("complete"));
  ASSERT_NO_FATAL_FAILURE(ExpectObserveOnlyRestored());
}

// The worker died after selecting B: the repair points the recovery
// service back at A first.
TEST_F(RepairServiceTest, AfterTheSelectionTheRepairPointsTheRecoveryServiceBackAtA) {
  ASSERT_NO_FATAL_FAILURE(Interrupt("starting"));
  ASSERT_NO_FATAL_FAILURE(WriteGuard("complete"));
  win::ChangeServiceConfigArgs onB;
  // The recovery service now names B, so the check that its command line is A's can pass only if
  // the repair rewrote it.
  onB.binary_path_name = Line(recoveryServiceArguments(bExe_));
  ASSERT_TRUE(win::ChangeServiceConfig(recovery_, onB).ok());
  ASSERT_NO_FATAL_FAILURE(ExpectObserveOnlyRestored());
}

}  // namespace
}  // namespace pexo::manager::software_recovery
