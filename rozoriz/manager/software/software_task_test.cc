/*
 * Tests how a software task's worker is recorded and recognised: liveness by process id and
 * creation time, the queue and owner locks, the closing of an interrupted task, and the matching
 * of a launch record. The fixture gives each test a temporary host with the child program and the
 * state directory in place. Running builds a record in the "running" phase whose identity comes
 * from the same config that is passed to the calls under test, and each test then varies it.
 */
#include "rozoriz/manager/software/task.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/wait.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::software {
namespace {

constexpr char kChild[] = "C:\\Tools\\child.exe";
constexpr char kId[] = "2c4e6a80-1b3d-4f5a-9c7e-0d2f4a6b8c1e";

// A real process that runs until its standard input is closed.
struct Sleeper {
  win::ProcessInformation info;
  // The write end has to stay open for as long as the child should live; closing it is how a test
  // ends the process.
  win::AnonymousPipe input;
};

Sleeper StartSleeper() {
  Sleeper s;
  s.input = win::CreatePipe().value();
  win::ProcessStartup startup;
  startup.command_line = win::BuildCommandLine({kChild, "sleep"}).value();
  startup.std_input = win::StdHandle::Of(s.input.read);
  // After creation the parent closes its copy of the read end and keeps just the write end.
  s.info = win::CreateProcess(startup).value();
  (void)s.input.read.Close();
  return s;
}

class SoftwareTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(host_.HostPath("C:\\Tools"));
    // StartSleeper launches this path, so the copy must be in place before a test calls it.
    std::filesystem::copy_file(PEXO_PROCESS_CHILD, host_.HostPath(kChild));
    ASSERT_TRUE(config::mkdirAllExact(config::StateDataDir(config_), 0700).ok());
  }

  // Zero for the pid or the creation time stands for an identity that was never recorded. The
  // other fields are valid, so a refusal can be traced to these two numbers.
  SoftwareTaskRecord Running(uint32_t pid, uint64_t created) const {
    SoftwareTaskRecord r;
    r.formatVersion = 1;
    r.identity = {config_.projectId, config_.profileId};
    r.request.requestId = kId;
    r.request.command = "software-update";
    r.phase = "running";
    r.processId = pid;
    r.createdAt = created;
    return r;
  }

  win::testing::TempHost host_;
  config::Config config_ = testing::SampleEnrollment("production");
};

TEST_F(SoftwareTaskTest, AWorkerIsAliveOnlyAsTheProcessThatWasRecorded) {
  Sleeper s = StartSleeper();
  // The creation time is read through the handle of the child, whereas the liveness check has just
  // the id and the time in the record to go by.
  Result<uint64_t> created = windowsSoftwareProcessCreation(s.info.process);
  ASSERT_TRUE(created.ok()) << created.status().text();
  ASSERT_NE(*created, 0u);

  Result<bool> alive = windowsSoftwareTaskAlive(Running(s.info.process_id, *created));
  ASSERT_TRUE(alive.ok()) << alive.status().text();
  EXPECT_TRUE(*alive);
  // The same id with another creation time is another process.
  EXPECT_EQ(windowsSoftwareTaskAlive(Running(s.info.process_id, *created + 1)).value(), false);
  // No identity recorded: no answer.
  EXPECT_EQ(windowsSoftwareTaskAlive(Running(0, 0)).status().text(), kWorkerIdentityMissing);
  // An id alone is not enough, because Windows may give the id of an exited process to a new one.
  EXPECT_EQ(windowsSoftwareTaskAlive(Running(s.info.process_id, 0)).status().text(), kWorkerIdentityMissing);

  // Once it has exited it is gone.
  ASSERT_TRUE(s.input.write.Close().ok());
  // Closing the pipe merely asks the child to leave, so the test waits for the exit before it
  // checks again. The handle in s.info stays open, which keeps the id from being reused; the
  // answer must therefore come from the exit, not from the id having vanished.
  ASSERT_EQ(win::WaitForSingleObject(s.info.process, win::wait::kInfinite).value(), win::wait::kObject0);
  EXPECT_EQ(windowsSoftwareTaskAlive(Running(s.info.process_id, *created)).value(), false);

  // This process knows its own creation time.
  Result<uint64_t> own = windowsSoftwareOwnCreation();
  ASSERT_TRUE(own.ok()) << own.status().text();
  EXPECT_TRUE(windowsSoftwareTaskAlive(Running(win::GetCurrentProcessId(), *own)).value());
}

TEST_F(SoftwareTaskTest, TheQueueLockIsWaitedForAndTheOwnerLockIsNot) {
  Result<win::File> queue = windowsSoftwareTaskLock(kTaskQueueLock, config_);
  ASSERT_TRUE(queue.ok()) << queue.status().text();
  // Held: one attempt fails at once with the sharing answer, the other lock
  // is independent.
  Result<win::File> again = windowsSoftwareTaskLock(kTaskQueueLock, config_);
  ASSERT_FALSE(again.ok());
  // Either code counts as "held": Windows reports one when the open is refused and the other when
  // a locked range is.
  EXPECT_TRUE(IsWin32(again.status(), win32::kSharingViolation) || IsWin32(again.status(), win32::kLockViolation))
      << again.status().text();
  Result<win::File> owner = windowsSoftwareTaskLock(kTaskOwnerLock, config_);
  ASSERT_TRUE(owner.ok()) << owner.status().text();
  // The wait ends with its context while the lock stays held.
  const Context bounded = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  Result<win::File> waited = waitWindowsSoftwareTaskQueue(bounded, config_);
  ASSERT_FALSE(waited.ok());
  // The caller gets the context's own error back, not the sharing violation of the last attempt,
  // and can so tell a timeout from a lock failure.
  EXPECT_TRUE(waited.status().same(bounded.Err())) << waited.status().text();
  // Released, the wait takes it.
  ASSERT_TRUE(queue->Close().ok());
  waited = waitWindowsSoftwareTaskQueue(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), config_);
  EXPECT_TRUE(waited.ok()) << waited.status().text();
}

TEST_F(SoftwareTaskTest, AnInterruptedUpdateTakesTheReceiptOfItsOwnRequest) {
  SoftwareTaskRecord base = Running(4242, 133'000'000'000'000'000ull);
  base.request.software = managerwire::ManagerSoftwareUpdate{"update-" + std::string(64, 'a') + ".zip",
                                                             std::string(64, 'a'), std::string(64, 'b'),
                                                             managerwire::Bytes{"{}"}};
  // A receipt belongs to the task when both its request id and this digest of the input agree.
  const std::string digest = softwareInputDigest(*base.request.software);
  const SoftwareResult updated{true, false, {"plant-1", "line-a", "0.47.31", std::string(64, 'c'), "active", "b-7"}};
  auto state = [&](std::string id, std::string d, std::string failure) {
    SoftwareState s;
    s.formatVersion = 1;
    // The first receipt has the same digest under another id and an empty result, so a search by
    // digest alone would adopt the wrong one. The braces evaluate left to right, so d is copied
    // there before it is moved into the second receipt.
    s.receipts = {{"11111111-2222-4333-8444-555555555555", d, {}, ""}, {std::move(id), std::move(d), updated, failure}};
    return std::optional<SoftwareState>(s);
  };
  struct Case {
    std::string name;
    std::string command;
    std::optional<SoftwareState> state;
    bool adopted;
    std::string failure;  // the adopted receipt's
  };
  // The first two rows agree in command, id and digest and are adopted. Each later row breaks one
  // condition, which is enough to close the task as interrupted.
  const std::vector<Case> cases = {
      {"the update finished", "software-update", state(kId, digest, ""), true, ""},
      {"the update rolled back", "software-update", state(kId, digest, "Manager update failed and previous code was restored"),
       true, "Manager update failed and previous code was restored"},
      {"the same id with other input", "software-update", state(kId, std::string(64, 'f'), ""), false, ""},
      {"another request", "software-update", state("99999999-2222-4333-8444-555555555555", digest, ""), false, ""},
      {"no software state", "software-update", std::nullopt, false, ""},
      {"a recovery task", "software-recover", state(kId, digest, ""), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftwareTaskRecord r = base;
    r.request.command = c.command;
    if (c.command != "software-update") r.request.software.reset();
    closeInterruptedTask(r, c.state);
    EXPECT_EQ(r.phase, "complete");
    EXPECT_EQ(r.processId, 4242u);
    if (c.adopted) {
      SoftwareResult got;
      ASSERT_TRUE(json::strictJSON(r.result.bytes, got).ok()) << r.result.bytes;
      EXPECT_EQ(got, updated);
      // A rolled-back update still hands over its result; the receipt's failure text becomes the
      // failure of the task beside it.
      if (c.failure.empty()) {
        EXPECT_FALSE(r.failure);
      } else {
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->message, c.failure);
      }
    } else {
      EXPECT_TRUE(r.result.empty());
      ASSERT_TRUE(r.failure);
      EXPECT_EQ(r.failure->code, kWorkerInterruptedCode);
      EXPECT_EQ(r.failure->message, kWorkerInterruptedMessage);
    }
  }
}

TEST_F(SoftwareTaskTest, ALaunchRecordMatchesItsTaskOnly) {
  SoftwareTaskRecord task = Running(0, 0);
  task.phase = "prepared";
  task.digest = std::string(64, 'd');
  // The task itself has pid 0 and creation time 0 and still matches, so the 77 and 9 are required
  // to be non-zero, not to equal the task's.
  const SoftwareTaskLaunch good{1, {config_.projectId, config_.profileId}, kId, task.digest, 77, 9};
  EXPECT_TRUE(good.Matches(task, config_));
  std::vector<SoftwareTaskLaunch> bad(6, good);
  bad[0].formatVersion = 2;
  bad[1].identity.profileId = "line-b";
  // This is kId in upper case: ids are compared exactly, not as equivalent UUIDs.
  bad[2].requestId = "2C4E6A80-1B3D-4F5A-9C7E-0D2F4A6B8C1E";
  bad[3].digest = std::string(64, 'e');
  bad[4].processId = 0;
  bad[5].createdAt = 0;
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(bad[i].Matches(task, config_)) << i;

  // A creation time above 2^53 survives the record unchanged.
  SoftwareTaskLaunch wide = good;
  // 2^53 + 1 is 9007199254740993, which a double cannot hold; a codec that went through one would
  // return 9007199254740992.
  wide.createdAt = (1ull << 53) + 1;
  SoftwareTaskLaunch back;
  ASSERT_TRUE(json::strictJSON(json::EncodeFile(wide).value(), back).ok());
  EXPECT_EQ(back.createdAt, wide.createdAt);
}

TEST_F(SoftwareTaskTest, MissingMeansNotFoundOnly) {
  // A missing file and a missing directory both mean "not there". Denied access or a damaged
  // record must not, or a caller would treat an existing task as absent.
  EXPECT_TRUE(IsNotFound(Win32Error(win32::kFileNotFound, "x")));
  EXPECT_TRUE(IsNotFound(Win32Error(win32::kPathNotFound, "x")));
  EXPECT_FALSE(IsNotFound(Win32Error(win32::kAccessDenied, "x")));
  EXPECT_FALSE(IsNotFound(Error("invalid protected Manager software task")));
  // The actor check wants SYSTEM.
  EXPECT_EQ(windowsSoftwareTaskActor(config_).text(), kTaskActorRequired);
}

}  // namespace
}  // namespace pexo::manager::software
