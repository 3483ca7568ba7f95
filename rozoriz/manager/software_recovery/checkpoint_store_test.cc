/*
 * Exercises the checkpoint store on an emulated host where the test process plays the claimed
 * worker itself. The fixture builds a checkpoint and a task record that agree with each other, and
 * each test then varies one or both and compares the returned error and the bytes on file. A save
 * needs a matching task recorded beforehand, so RecordTask runs before the saves. The last test
 * drops the single-threaded setting and lets saves, guard writes and polls of both files overlap.
 */
#include "rozoriz/manager/software_recovery/checkpoint_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_recovery/boot_path.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareRelease;
using software::SoftwareTaskRecord;
using software::WindowsRecoveryRefresh;

// The alignment and its worker carry different ids, so code that confused requestId with
// workerRequestId would fail here.
constexpr char kAlignment[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kWorker[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// The version goes into the executable's bytes too, so releases of two versions differ in content
// as well as in name.
SoftwareRelease SignedRelease(std::string version) {
  return updates::testing::SignedManagerRelease(version, "MZ manager " + version);
}

// Built and signed on first use, then shared, so repeated calls within one test return the same
// release.
const SoftwareRelease& ReleaseA() {
  static const SoftwareRelease r = SignedRelease("1.2.0");
  return r;
}
const SoftwareRelease& ReleaseB() {
  static const SoftwareRelease r = SignedRelease("1.3.0");
  return r;
}

// The creation time has to be the real one of this process, because the save compares the task's
// createdAt with the time it reads for itself.
uint64_t OwnCreationTime() {
  win::ProcessHandle self = win::OpenProcess(win::kProcessQueryLimitedInformation, getpid()).value();
  return win::GetProcessTimes(self).value().creation_time;
}

// The fixed production installation, the test running as SYSTEM and as the
// worker the current software task claims.
class CheckpointStoreTest : public ::testing::Test {
 protected:
  // The SYSTEM token is recorded first, so the layout and the task record are written under it.
  // The policy's public key is the one both test releases verify against.
  void SetUp() override {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Result<config::Config> layout = testing::PrepareFixedSoftwareLayout();
    ASSERT_TRUE(layout.ok()) << layout.status().text();
    updater_.Config = *layout;
    updater_.CodeRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
    updater_.Policy.formatVersion = 1;
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    updater_.Policy.bootstrap = ReleaseA();
    RecordTask(Task());
  }

  // A checkpoint that a save accepts as far as identity and input go: `input` holds B's hash, then
  // A's, exactly as Task() puts them into the request. Changing one side without the other gives
  // kCheckpointInputDiffers.
  WindowsRecoveryRefresh Checkpoint(std::string phase) const {
    WindowsRecoveryRefresh c;
    c.formatVersion = 1;
    c.projectId = updater_.Config.projectId;
    c.profileId = updater_.Config.profileId;
    c.requestId = kAlignment;
    c.workerRequestId = kWorker;
    c.before = ReleaseA();
    c.candidate = ReleaseB();
    c.input = {c.candidate.sha256, c.before.sha256};
    c.health = {c.projectId, c.profileId, c.candidate.version, c.candidate.sha256, "active", "b-7"};
    c.phase = std::move(phase);
    c.updatedAt = "2026-12-17T06:00:00Z";
    return c;
  }

  // The record of a running alignment claimed by this very process. The command, phase, request
  // id, process id, input and creation time are all compared by the save, so the refusal cases can
  // break them one at a time.
  SoftwareTaskRecord Task() const {
    SoftwareTaskRecord t;
    t.formatVersion = 1;
    t.identity = {updater_.Config.projectId, updater_.Config.profileId};
    t.request.requestId = kWorker;
    t.request.command = "software-refresh-recovery";
    t.request.scope = t.identity;
    t.request.recovery = managerwire::ManagerRecoveryRefresh{ReleaseB().sha256, ReleaseA().sha256};
    t.executor = json::RawJson{json::EncodeCompact(ReleaseB()).value()};
    t.phase = "running";
    t.processId = static_cast<uint32_t>(getpid());
    t.createdAt = OwnCreationTime();
    return t;
  }

  std::string Data(std::string_view name) const {
    return winpath::Join(config::StateDataDir(updater_.Config), std::string(name));
  }

  // The task recorded under its own id, the pointer naming it.
  void RecordTask(SoftwareTaskRecord t) {
    // Computed here rather than in Task(), so a request edited by a test still gets a digest of
    // its own, and the record and the pointer carry the same one.
    t.digest = control::controlRequestDigest(t.request);
    // Later calls find the folder already there and creation fails, so an existing folder counts
    // as success.
    ASSERT_TRUE(win::CreateDirectory(Data("software-tasks"), nullptr).ok() || win::Lstat(Data("software-tasks")).ok());
    Status st = provision::writeWindowsProvisionJSON(Data("software-tasks\\" + t.request.requestId + ".json"), t);
    ASSERT_TRUE(st.ok()) << st.text();
    // Written after the record, so the pointer does not name a task that is not on disk yet.
    software::SoftwareTaskPointer p{1, t.identity, t.request.requestId, t.digest};
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(Data("software-task-current.json"), p).ok());
  }

  // A failed read gives an empty string, so a caller comparing contents must first make sure that
  // its reference is not empty.
  std::string FileBytes() const {
    Result<std::string> b = config::readBoundedFile(software::WindowsRecoveryRefreshPath(updater_.Config), 1 << 20);
    return b.ok() ? *b : "";
  }

  // An empty string stands for success, which lets one comparison cover both outcomes.
  std::string SaveError(const WindowsRecoveryRefresh& c) const {
    Status st = saveWindowsRecoveryRefresh(updater_, c);
    return st.ok() ? "" : st.text();
  }

  win::testing::TempHost host_;
  software::SoftwareUpdater updater_;
};

// The first save meets no file, and each later one moves a single phase on from what the previous
// pass stored.
TEST_F(CheckpointStoreTest, TheClaimedWorkerSavesEachStepAndReadsItBackVerified) {
  for (const char* phase : {"prepared", "stopping", "stopped", "selecting", "starting", "complete"}) {
    ASSERT_EQ(SaveError(Checkpoint(phase)), "") << phase;
    Result<std::optional<WindowsRecoveryRefresh>> read = readWindowsRecoveryRefresh(updater_);
    ASSERT_TRUE(read.ok()) << read.status().text();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->phase, phase);
  }
  // A resumed alignment's new worker may not take over a complete one.
  SoftwareTaskRecord resumed = Task();
  // The current task now names the new worker, and its input and lifetime still match, so the
  // worker checks pass. The refusal comes from the transition rule, since the stored checkpoint is
  // complete under kWorker.
  resumed.request.requestId = "2c1b4f6e-8d7a-4b3c-9e2f-1a0b9c8d7e6f";
  RecordTask(resumed);
  WindowsRecoveryRefresh again = Checkpoint("complete");
  again.workerRequestId = resumed.request.requestId;
  EXPECT_EQ(SaveError(again), software::kRecoveryCompletedWorker);
}

// The stored checkpoint remains at "prepared" through all the refusals, so "stopping" is the
// permitted next step throughout and a case fails because of its own edit.
TEST_F(CheckpointStoreTest, EveryOtherWriterIsRefusedAndTheFileStaysAsItWas) {
  ASSERT_EQ(SaveError(Checkpoint("prepared")), "");
  const std::string before = FileBytes();
  // Without this, two failed reads would compare equal below and hide a lost file.
  ASSERT_FALSE(before.empty());

  // `edit` receives both sides, because some refusals come from the checkpoint and others from the
  // task on record.
  struct Case {
    std::string name;
    std::function<void(WindowsRecoveryRefresh& next, SoftwareTaskRecord& task)> edit;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"no worker scope", [](auto& c, auto&) { c.workerRequestId.clear(); }, kCheckpointScopeRequired},
      {"another project", [](auto& c, auto&) { c.projectId = "plant-2"; }, kCheckpointScopeRequired},
      {"a task of another command",
       [](auto&, auto& t) {
         // The command is compared before the input, so the missing recovery input is not what
         // gets reported.
         t.request.command = "software-recover";
         t.request.recovery.reset();
       },
       kCheckpointWorkerOnly},
      {"a finished task",
       [](auto&, auto& t) {
         t.phase = "complete";
         t.result = json::RawJson{"{}"};
       },
       kCheckpointWorkerOnly},
      {"a task of another worker request",
       [](auto& c, auto&) { c.workerRequestId = "2c1b4f6e-8d7a-4b3c-9e2f-1a0b9c8d7e6f"; }, kCheckpointWorkerOnly},
      {"a task claimed by another process", [](auto&, auto& t) { t.processId += 1; }, kCheckpointWorkerOnly},
      {"other reviewed input",
       [](auto&, auto& t) { t.request.recovery->expectedRecoverySha256 = std::string(64, 'c'); },
       kCheckpointInputDiffers},
      // The same process id, reused by another process.
      {"another lifetime", [](auto&, auto& t) { t.createdAt += 1; }, kCheckpointWriterLifetime},
      {"a step the phases forbid", [](auto& c, auto&) { c.phase = "selecting"; }, software::kRecoveryTransition},
  };
  // Both sides are built afresh for each case, so no edit carries over to the next one.
  for (const Case& c : cases) {
    WindowsRecoveryRefresh next = Checkpoint("stopping");
    SoftwareTaskRecord task = Task();
    c.edit(next, task);
    RecordTask(task);
    EXPECT_EQ(SaveError(next), c.error) << c.name;
    EXPECT_EQ(FileBytes(), before) << c.name;
  }
  // Puts the valid task back, so the next refusal can come from the account alone.
  RecordTask(Task());

  // Not SYSTEM.
  Result<win::AccountInfo> user = win::LookupAccountName(host_.operator_name());
  ASSERT_TRUE(user.ok());
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::UserToken(user->sid, true, true)).ok());
  EXPECT_EQ(SaveError(Checkpoint("stopping")), software::kTaskActorRequired);
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());

  // Releases signed by another key: the checkpoint on file no longer verifies,
  // so nothing may be read from it or saved over it.
  software::SoftwareUpdater other = updater_;
  // A freshly generated key stands in the policy of a copy, leaving `updater_` able to verify the
  // file afterwards.
  other.Policy.publicKey = pkgbuild::RsaKey::Generate(3072).value().PublicPem();
  EXPECT_FALSE(readWindowsRecoveryRefresh(other).ok());
  EXPECT_FALSE(saveWindowsRecoveryRefresh(other, Checkpoint("stopping")).ok());
  EXPECT_EQ(FileBytes(), before);
  // The same save succeeds once account, task and key are right again, which shows that the
  // refusals left a usable checkpoint behind.
  EXPECT_EQ(SaveError(Checkpoint("stopping")), "");
}

// Alignment after alignment, the worker's saves and the recovery service's
// guard writes meet the two services' polls of both files: none of them
// ever fails, least of all on a sharing violation.
TEST_F(CheckpointStoreTest, SavesAndPollsOfTheCheckpointAndTheGuardNeverCollide) {
  // Ends both polling loops; it is atomic because the main thread sets it while they read it.
  std::atomic<bool> done{false};
  std::mutex m;
  std::vector<std::string> failures;
  // Called from three threads, hence the lock. Five messages are enough to diagnose a failure, and
  // the cap keeps a persistent one from filling the list in these tight loops.
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> hold(m);
    if (failures.size() < 5) failures.push_back(std::move(what));
  };
  const config::Config config = updater_.Config;
  std::thread service([&] {
    int n = 0;
    while (!done) {
      Result<std::optional<WindowsRecoveryRefresh>> read = readWindowsRecoveryRefresh(updater_);
      if (!read.ok()) note("checkpoint read: " + read.status().text());
      // Alternates the phase, "complete" at n = 1 and "prepared" at n = 2, so the guard's content
      // keeps changing under the other thread's reads.
      Status wrote = writeWindowsSoftwareBootGuard(
          config, windowsSoftwareBootGuard(config, kAlignment, ++n % 2 == 0 ? "prepared" : "complete"));
      if (!wrote.ok()) note("guard write: " + wrote.text());
    }
  });
  std::thread worker([&] {
    while (!done) {
      Result<bool> pending = software::windowsSoftwareBootPending(config);
      if (!pending.ok()) note("guard read: " + pending.status().text());
    }
  });

  // Each alignment moves the recovery service to the other release under a
  // task of its own.
  const std::vector<std::string> ids = {kWorker, "2c1b4f6e-8d7a-4b3c-9e2f-1a0b9c8d7e6f",
                                        "5a6b7c8d-9e0f-4a1b-8c2d-3e4f5a6b7c8d", "6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e"};
  // Sixteen rounds of six phases give 96 saves against the polling threads. Round 0 goes from A to
  // B and round 1 from B back to A, so each round starts from the release the last one selected.
  // With four ids, round 4 reuses the first id, again from A to B.
  for (int round = 0; round < 16; ++round) {
    const std::string& id = ids[static_cast<size_t>(round) % ids.size()];
    const bool back = round % 2 == 1;
    SoftwareTaskRecord task = Task();
    task.request.requestId = id;
    task.request.recovery =
        managerwire::ManagerRecoveryRefresh{(back ? ReleaseA() : ReleaseB()).sha256,
                                            (back ? ReleaseB() : ReleaseA()).sha256};
    ASSERT_NO_FATAL_FAILURE(RecordTask(task));
    WindowsRecoveryRefresh c = Checkpoint("prepared");
    c.requestId = c.workerRequestId = id;
    c.before = back ? ReleaseB() : ReleaseA();
    c.candidate = back ? ReleaseA() : ReleaseB();
    // Copied from the task so that the two agree in either direction; the health fields follow the
    // candidate for the same reason.
    c.input = *task.request.recovery;
    c.health.version = c.candidate.version;
    c.health.sha256 = c.candidate.sha256;
    for (const char* phase : {"prepared", "stopping", "stopped", "selecting", "starting", "complete"}) {
      c.phase = phase;
      Status saved = saveWindowsRecoveryRefresh(updater_, c);
      // Failures are noted rather than asserted, so the loop runs on and both threads are still
      // joined.
      if (!saved.ok()) note(std::string("save ") + phase + ": " + saved.text());
    }
  }
  done = true;
  service.join();
  worker.join();
  // The threads have been joined, so the list is read without the lock. The message is evaluated
  // just on failure, when front() has an element to return.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace pexo::manager::software_recovery
