/*
 * Drives queueing, launching, claiming, running and recovering a Manager software task against an
 * emulated Windows host. SetUp builds a signed current release, installs its executable and writes
 * the software state, and the helpers then queue requests through the same updater and seams and
 * read back the task and launch records. Most expectations compare what is on disk after a call,
 * so the order of calls inside a test matters: a later step starts from the records the earlier
 * ones left. Where a test needs a worker in a given condition, it rewrites the task or launch
 * record itself instead of steering the child process.
 */
#include "rozoriz/manager/software_host/task_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/wait.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_host {
namespace {

using software::SoftwareHealth;
using software::SoftwareRelease;

// Root under which SetUp installs the current executable; the updater gets the same value as its
// CodeRoot, which the startup image check is given.
constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
// Three distinct request ids, since a task is found by its id and reusing one means replay or
// refusal. kThird also serves as the id of the control words sent by Ask.
constexpr char kFirst[] = "6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr char kSecond[] = "7b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";
constexpr char kThird[] = "8c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f";

// Binary mode keeps the bytes exact, because they are hashed and installed as the release
// executable. A path that cannot be opened yields an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers the running Manager's health.
class HealthHost final : public software::SoftwareHost {
 public:
  // Starts as a failure, so a recovery with nothing pending is refused until a test assigns a
  // healthy answer.
  Result<SoftwareHealth> health = Error("not running");
  Result<SoftwareHealth> Inspect(const Context&) override { return health; }
  // The paths tested here need no more than Inspect; a call to one of the other methods comes back
  // as an error instead of passing unnoticed.
  Status Select(const Context&, const SoftwareRelease&) override { return Error("not driven"); }
  Result<SoftwareHealth> Start(const Context&, const SoftwareRelease&, const SoftwareHealth&) override {
    return Error("not driven");
  }
  std::pair<software::SoftwareStopEvidence, Status> Stop(const Context&) override { return {{}, Error("not driven")}; }
};

// The fixed production layout, the test running as SYSTEM; the current
// release's executable is the process child, so that queueing starts a
// real worker process.
class SoftwareTaskQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    for (const char* dir : {"C:\\ProgramData\\Pexo Technology", "C:\\Program Files\\Pexo Technology"}) {
      // Owned by Administrators with a protected DACL, so nothing is inherited from the parent.
      // SYSTEM and Administrators get full access, Users a narrower mask, and OICI passes these
      // entries on to files and directories created below.
      Result<win::SecurityDescriptor> sd =
          win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
      ASSERT_TRUE(sd.ok());
      win::SecurityAttributes sa{&*sd};
      // A directory that already exists is accepted too; it then keeps the descriptor it has.
      ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok() || win::Lstat(dir).ok());
    }
    updater_.Config = manager::testing::SampleEnrollment("production");
    // The sample's roots are replaced before PrepareLayout runs, since the layout is created from
    // these paths.
    updater_.Config.stateRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state";
    updater_.Config.inbox = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\inbox";
    updater_.Config.releaseRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases";
    updater_.Config.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
    updater_.CodeRoot = kCodeRoot;
    ASSERT_TRUE(config::PrepareLayout(updater_.Config).ok());
    host_ = std::make_shared<HealthHost>();
    updater_.Host = host_;

    pkgbuild::ManagerReleaseSpec spec;
    spec.version = "0.47.30";
    // The child's bytes are both packed into the release and written to exe_ below, so the hash
    // taken from the installed file equals current_.sha256.
    spec.executable = Slurp(PEXO_PROCESS_CHILD);
    pkgbuild::SignedRelease r = pkgbuild::BuildManagerRelease(spec, updates::testing::ReleaseKey());
    // The release id joins the version and the first 16 hex digits of the archive's hash: a hash
    // starting 0123456789abcdef gives 0.47.30-0123456789abcdef. The third member hashes the
    // executable, not the archive.
    current_ = {"0.47.30-" + Sha256Hex(r.archive).substr(0, 16), "0.47.30", Sha256Hex(spec.executable), {r.envelope}};
    exe_ = software::softwareExecutableForPlatform(kCodeRoot, "windows-amd64", current_);
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(exe_), 0755).ok());
    ASSERT_TRUE(config::atomicWriteDurable(exe_, spec.executable, 0755).ok());
    // The policy holds the public half of the key that signed the release, which lets queueing
    // verify current_ as the executor.
    updater_.Policy = {1, updates::testing::ReleaseKey().PublicPem(), current_};

    software::SoftwareState state;
    // No pending operation is set, so queueing picks current_ as the executor.
    state.formatVersion = 1;
    state.current = current_;
    ASSERT_TRUE(manager::testing::WriteSoftwareState(updater_.Config, state).ok());
    // Stands in for asking which executable is running. The real test binary is not the installed
    // release, so its own path would not pass the executor check.
    seams_.self = [this]() -> Result<std::string> { return exe_; };
  }

  // Builds an update whose expected hash is current_.sha256 by default. A character such as 'b'
  // gives 64 times that character instead, which changes the request digest while the id stays the
  // same.
  control::ControlRequest Update(const char* id, char expected = 0) const {
    control::ControlRequest r;
    r.requestId = id;
    r.command = "software-update";
    const std::string sha(64, 'a');
    r.software = managerwire::ManagerSoftwareUpdate{"update-" + sha + ".zip", sha,
                                                    expected ? std::string(64, expected) : current_.sha256,
                                                    managerwire::Bytes{"{}"}};
    return r;
  }
  // A recovery carries no input beyond its id and command.
  control::ControlRequest Recover(const char* id) const {
    control::ControlRequest r;
    r.requestId = id;
    r.command = "software-recover";
    return r;
  }
  QueuedTask Queue(const control::ControlRequest& r) {
    return queueWindowsSoftwareTask(Context::Background(), updater_, r, seams_);
  }
  // Returns the raw bytes, so tests can compare two reads exactly; a missing launch record is an
  // error, which some tests expect.
  Result<std::string> Launch(const char* id) const {
    return config::readBoundedFile(software::SoftwareTaskLaunchPath(updater_.Config, id), 4096);
  }
  // The two value() calls require both a successful read and an existing record, so use it just
  // for tasks already queued.
  SoftwareTaskRecord Load(const char* id) const {
    return software::loadWindowsSoftwareTask(id, updater_.Config).value().value();
  }
  // The control word `command` about task `id`, as the daemon serves it.
  Status Ask(const char* command, const char* id, control::ControlResponse& answer) const {
    control::ControlRequest r;
    r.requestId = kThird;
    r.command = command;
    r.taskId = id;
    return windowsSoftwareTaskControl(Context::Background(), updater_.Config, r, answer, seams_);
  }
  // The member `name` of the task view an answer carries.
  static std::string Field(const control::ControlResponse& answer, const char* name) {
    Result<json::Value> v = json::Parse(answer.softwareTask.bytes);
    if (!v.ok() || v->Find(name) == nullptr) return "<missing>";
    const json::Value& f = *v->Find(name);
    return f.is_string() ? f.text() : std::string(f.raw());
  }

  win::testing::TempHost temp_;
  software::SoftwareUpdater updater_;
  // The same object the updater holds, so changing its health between calls changes what the next
  // queueing sees.
  std::shared_ptr<HealthHost> host_;
  SoftwareTaskSeams seams_;
  SoftwareRelease current_;
  std::string exe_;
};

TEST_F(SoftwareTaskQueueTest, QueuesOneTaskLaunchesItsWorkerAndReplaysIt) {
  QueuedTask q = Queue(Update(kFirst));
  ASSERT_TRUE(q.error.ok()) << q.error.text();
  ASSERT_TRUE(q.record);
  EXPECT_EQ(q.record->phase, "prepared") << (q.record->failure ? q.record->failure->message : "");
  // The pointer names it, the launch record names the started process.
  Result<std::optional<SoftwareTaskRecord>> current = software::currentWindowsSoftwareTask(updater_.Config);
  ASSERT_TRUE(current.ok() && current->has_value()) << current.status().text();
  EXPECT_EQ((*current)->request.requestId, kFirst);
  // Kept until the replay below, where identical bytes show that no second process was recorded.
  Result<std::string> bytes = Launch(kFirst);
  ASSERT_TRUE(bytes.ok()) << bytes.status().text();
  software::SoftwareTaskLaunch launch;
  ASSERT_TRUE(json::strictJSON(*bytes, launch).ok()) << *bytes;
  EXPECT_TRUE(launch.Matches(*q.record, updater_.Config));
  Result<win::ProcessHandle> worker = win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation,
                                                       launch.processId);
  ASSERT_TRUE(worker.ok()) << worker.status().text();
  // A process id can be reused after exit, so the launch record pairs it with the creation time
  // and both must fit.
  EXPECT_EQ(software::windowsSoftwareProcessCreation(*worker).value(), launch.createdAt);
  EXPECT_EQ(win::GetProcessCommandLine(*worker).value(),
            win::BuildCommandLine({exe_, "software-worker-windows", "--request-id", kFirst}).value());
  // The child never touches the task record, so the task is still "prepared" after it exits. The
  // open handle keeps the process queryable until here.
  ASSERT_EQ(win::WaitForSingleObject(*worker, win::wait::kInfinite).value(), win::wait::kObject0);
  EXPECT_TRUE(win::Lstat(software::SoftwareTaskLogPath(updater_.Config, kFirst)).ok());

  // The same request: the same record, nothing launched again.
  QueuedTask again = Queue(Update(kFirst));
  ASSERT_TRUE(again.error.ok()) << again.error.text();
  EXPECT_EQ(again.record->digest, q.record->digest);
  EXPECT_EQ(Launch(kFirst).value(), *bytes);
  // The same id with other input; another update while this one is unfinished.
  EXPECT_EQ(Queue(Update(kFirst, 'b')).error.text(), kTaskUuidReused);
  EXPECT_EQ(Queue(Update(kSecond)).error.text(), kWorkerRecorded);
}

TEST_F(SoftwareTaskQueueTest, TheStatusWordAnswersOnlyARecordedTask) {
  ASSERT_TRUE(Queue(Update(kFirst)).error.ok());
  control::ControlResponse answer;
  Status asked = Ask("software-task-status", kFirst, answer);
  ASSERT_TRUE(asked.ok()) << asked.text();
  EXPECT_EQ(Field(answer, "requestId"), kFirst);
  EXPECT_EQ(Field(answer, "command"), "software-update");
  EXPECT_EQ(Field(answer, "phase"), Load(kFirst).phase);
  // The result member is filled in for complete tasks alone, and this one is still prepared.
  EXPECT_TRUE(answer.softwareResult.bytes.empty());

  control::ControlResponse none;
  // A refused status word leaves the answer untouched, which the empty task bytes confirm.
  EXPECT_EQ(Ask("software-task-status", kSecond, none).text(), kTaskNotRecorded);
  EXPECT_TRUE(none.softwareTask.bytes.empty());
  EXPECT_EQ(Ask("software-task-forget", kFirst, none).text(), kUnsupportedTaskCommand);
}

TEST_F(SoftwareTaskQueueTest, ARecoverClosesAVanishedWorkersTaskOnly) {
  ASSERT_TRUE(Queue(Update(kFirst)).error.ok());
  // The worker holds the owner lock.
  {
    // The test plays the worker by taking the lock itself. The inner scope releases it, since the
    // next recovery must get past this check to reach the liveness one.
    Result<win::File> owner = software::windowsSoftwareTaskLock(software::kTaskOwnerLock, updater_.Config);
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(Queue(Recover(kSecond)).error.text(), kWorkerOwns);
  }
  // A running task whose worker still runs: this very process.
  SoftwareTaskRecord running = Load(kFirst);
  // The record is edited and written back directly, giving the state a worker leaves after
  // claiming.
  running.phase = "running";
  running.processId = win::GetCurrentProcessId();
  running.createdAt = software::windowsSoftwareOwnCreation().value();
  ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(updater_.Config, kFirst), running).ok());
  EXPECT_EQ(Queue(Recover(kSecond)).error.text(), kWorkerExitUnconfirmed);
  // A refused recovery must not have closed the old task.
  EXPECT_EQ(Load(kFirst).phase, "running");

  // Gone (another creation time): interrupted, and the recovery with
  // nothing pending completes at once on a healthy Manager.
  running.createdAt += 1;
  ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(updater_.Config, kFirst), running).ok());
  // The ids, version and hash are those of this configuration and of current_, because a health
  // answer is checked against them before a recovery is confirmed.
  host_->health = SoftwareHealth{updater_.Config.projectId, updater_.Config.profileId, current_.version,
                                 current_.sha256, "active", "b-7"};
  QueuedTask r = Queue(Recover(kSecond));
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.record->phase, "complete");
  EXPECT_FALSE(r.record->failure);
  // A recovery completed while queueing returns before the launch step, so no launch record is
  // written for it.
  EXPECT_FALSE(Launch(kSecond).ok());
  const SoftwareTaskRecord old = Load(kFirst);
  EXPECT_EQ(old.phase, "complete");
  ASSERT_TRUE(old.failure);
  // The software state holds no receipt for kFirst, so its outcome is unknown and the task is
  // closed with the interruption code.
  EXPECT_EQ(old.failure->code, software::kWorkerInterruptedCode);
  // A complete current task blocks nothing; an unhealthy Manager leaves
  // nothing to confirm.
  host_->health = Error("not running");
  // The current task is now kSecond, already complete, so nothing is closed here and the refusal
  // comes from the failed inspection.
  EXPECT_EQ(Queue(Recover(kThird)).error.text(), kNothingToRecover);
}

TEST_F(SoftwareTaskQueueTest, AnInterruptedUpdateThatFinishedKeepsItsOutcome) {
  ASSERT_TRUE(Queue(Update(kFirst)).error.ok());
  SoftwareTaskRecord running = Load(kFirst);
  running.phase = "running";
  // An identity that fits no running process, so the worker counts as gone.
  running.processId = 4242;
  running.createdAt = 1;
  ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(updater_.Config, kFirst), running).ok());
  // The operation itself finished: its receipt is in the software state.
  software::SoftwareState state = software::readSoftwareState(updater_.Config).value();
  const SoftwareHealth health{updater_.Config.projectId, updater_.Config.profileId, current_.version,
                              current_.sha256, "active", "b-7"};
  // The receipt is tied to the task by its request id and by the digest of the update input. Its
  // result starts with true, which is read back as updated at the end.
  state.receipts.push_back({kFirst, software::softwareInputDigest(*running.request.software), {true, false, health}, ""});
  ASSERT_TRUE(manager::testing::WriteSoftwareState(updater_.Config, state).ok());
  // The recovery itself still needs a healthy Manager, as no operation is pending.
  host_->health = health;
  ASSERT_TRUE(Queue(Recover(kSecond)).error.ok());
  const SoftwareTaskRecord old = Load(kFirst);
  EXPECT_EQ(old.phase, "complete");
  // With a receipt present, the recorded outcome takes the place of the interruption failure.
  EXPECT_FALSE(old.failure);
  software::SoftwareResult result;
  ASSERT_TRUE(json::strictJSON(old.result.bytes, result).ok());
  EXPECT_TRUE(result.updated);
}

TEST_F(SoftwareTaskQueueTest, AWorkerWithoutItsLaunchRecordClaimsNothing) {
  ASSERT_TRUE(Queue(Update(kFirst)).error.ok());
  // The launch record names the started child, not this process.
  Result<SoftwareTaskRecord> claimed =
      claimWindowsSoftwareTask(Context::Background(), kFirst, "0.47.30", updater_.Config, seams_);
  EXPECT_EQ(claimed.status().text(), kWorkerLifetime);
  // A second launch for a task that has its launch record starts nothing.
  SoftwareTaskRecord prepared = Load(kFirst);
  EXPECT_EQ(launchWindowsSoftwareTask(exe_, updater_.Config, prepared).text(), kLaunchExists);
  // No launch record at all: the claim gives up after its limit.
  ASSERT_TRUE(win::DeleteFile(software::SoftwareTaskLaunchPath(updater_.Config, kFirst)).ok());
  // With the record deleted, the claim keeps polling, so this call lasts for the whole claim
  // limit.
  claimed = claimWindowsSoftwareTask(Context::Background(), kFirst, "0.47.30", updater_.Config, seams_);
  EXPECT_EQ(claimed.status().text(), kLaunchUnacknowledged);
  // The phase is written as the last step of a claim, so a failed claim leaves the task as it was.
  EXPECT_EQ(Load(kFirst).phase, "prepared");
  // The output file is created new: the one left behind refuses a launch.
  EXPECT_FALSE(launchWindowsSoftwareTask(exe_, updater_.Config, prepared).ok());
  // The log file is created before the process is started, so the refusal comes early enough that
  // no new launch record appears.
  EXPECT_FALSE(Launch(kFirst).ok());
}


// The worker's side in this process: the launch record names it, so it
// claims the task, runs the update (whose inspection fails: no Manager
// service here) and completes the record with that failure.
TEST_F(SoftwareTaskQueueTest, AWorkerClaimsItsTaskRunsItAndCompletesIt) {
  const std::string configDir = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";
  ASSERT_TRUE(access::windowsInstallerDirectory(configDir).ok());
  // The policy file is open to SYSTEM and Administrators, the private file below to SYSTEM alone.
  // Both are in place before an updater is built from the configuration.
  ASSERT_TRUE(manager::testing::PlaceObject(temp_, configDir + "\\updates.json", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false,
                                            json::EncodeFile(updater_.Policy).value())
                  .ok());
  ASSERT_TRUE(manager::testing::PlaceObject(temp_, configDir + "\\private.json", "O:SYG:SYD:P(A;;FA;;;SY)", false,
                                            R"({"port":18090,"environment":{},"backupPassphrase":"correct horse"})")
                  .ok());
  ASSERT_TRUE(Queue(Update(kFirst)).error.ok());
  const SoftwareTaskRecord prepared = Load(kFirst);
  // Replaces the launch record of the started child. The digest must be the queued task's, and the
  // process id and creation time must be this process's, or the claim refuses.
  const software::SoftwareTaskLaunch self{1,
                                          {updater_.Config.projectId, updater_.Config.profileId},
                                          kFirst,
                                          prepared.digest,
                                          win::GetCurrentProcessId(),
                                          software::windowsSoftwareOwnCreation().value()};
  ASSERT_TRUE(
      provision::writeWindowsProvisionJSON(software::SoftwareTaskLaunchPath(updater_.Config, kFirst), self).ok());
  // Neighbours that let the update through: the guard returns a release function that does
  // nothing, no alignment is pending, and each candidate is compatible.
  seams_.neighbours = [](const software::SoftwareUpdater&) {
    software::SoftwareNeighbours n;
    n.networkGuard = [](const Context&, const config::Config&) -> Result<std::function<void()>> {
      return std::function<void()>([] {});
    };
    n.alignmentPending = [](const config::Config&) -> Result<bool> { return false; };
    n.compatibility = [](const Context&, const SoftwareRelease&) { return Status(); };
    return n;
  };

  // Bounds the claim, the operation and the final wait for the queue lock together.
  const Context run = Context::WithTimeout(Context::Background(), std::chrono::seconds(120));
  Status worked = runWindowsSoftwareWorkerFor(run, updater_.Config, kFirst, "0.47.30", seams_);
  ASSERT_FALSE(worked.ok());
  const SoftwareTaskRecord done = Load(kFirst);
  EXPECT_EQ(done.phase, "complete");
  // The identity written at the claim stays in the record after completion.
  EXPECT_EQ(done.processId, win::GetCurrentProcessId());
  EXPECT_EQ(done.createdAt, self.createdAt);
  ASSERT_TRUE(done.failure);
  EXPECT_EQ(done.failure->message, worked.text());
  software::SoftwareResult result;
  ASSERT_TRUE(json::strictJSON(done.result.bytes, result).ok()) << done.result.bytes;
  // A failed update still stores a result, here the default one, so the bytes must be valid JSON
  // and not empty.
  EXPECT_EQ(result, software::SoftwareResult{});
  // The task ran once: a second start claims nothing.
  EXPECT_EQ(runWindowsSoftwareWorkerFor(run, updater_.Config, kFirst, "0.47.30", seams_).text(), kTaskChanged);
  // The status word shows the completed task with its result and failure.
  control::ControlResponse answer;
  ASSERT_TRUE(Ask("software-task-status", kFirst, answer).ok());
  EXPECT_EQ(Field(answer, "phase"), "complete");
  EXPECT_EQ(answer.softwareResult.bytes, done.result.bytes);
  EXPECT_NE(Field(answer, "error"), "<missing>");
  // Another version of the executable refuses to claim a prepared task.
  ASSERT_TRUE(Queue(Update(kSecond)).error.ok());
  // Process and identity are right for kSecond, leaving the version 0.47.29 against the executor's
  // 0.47.30 as the difference the claim refuses.
  const software::SoftwareTaskLaunch second{1, self.identity, kSecond, Load(kSecond).digest, self.processId,
                                            self.createdAt};
  ASSERT_TRUE(
      provision::writeWindowsProvisionJSON(software::SoftwareTaskLaunchPath(updater_.Config, kSecond), second).ok());
  EXPECT_EQ(runWindowsSoftwareWorkerFor(run, updater_.Config, kSecond, "0.47.29", seams_).text(),
            software::kStartupImageDiffers);
  EXPECT_EQ(Load(kSecond).phase, "prepared");
}

}  // namespace
}  // namespace pexo::manager::software_host
