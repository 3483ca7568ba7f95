// The daemon's software neighbour: the software status answer's members.
#include "rozoriz/manager/runtime/software.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::runtime {
namespace {

// Serves as the request id, as the name of the task file and as the id in the pointer file, which
// have to agree.
constexpr char kTaskId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A production state root; the task records are written as SYSTEM and the
// answer is asked for by an elevated administrator, not SYSTEM.
TEST(WindowsSoftwareUpdaterTest, TheStatusShowsTheCurrentTaskBesideTheUpdatersRefusal) {
  win::testing::TempHost host;
  // The emulated token table decides who this process appears to be. The directories are made as
  // SYSTEM, and the token is replaced by the administrator's before the status is asked for.
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
  // The owner is the Administrators group. The protected list takes no entries from the parent and
  // grants full access to SYSTEM and Administrators, inherited by the files and directories
  // created below.
  Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd.ok());
  win::SecurityAttributes sa{&*sd};
  ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", &sa).ok());
  config::Config config = testing::SampleEnrollment("production");
  ASSERT_TRUE(config::PrepareLayout(config).ok());
  const activation::Manager m = activation::Manager::Reader(config, config::DefaultPathRules());
  const WindowsSoftwareUpdater updater;
  Result<win::AccountInfo> user = win::LookupAccountName(host.operator_name());
  ASSERT_TRUE(user.ok());
  const win::Token admin = win::UserToken(user->sid, true, true);

  // No task: only the refusal.
  ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), admin).ok());
  // With no task file the lookup succeeds with nothing, and the call then fails when it goes on to
  // the updater. Both members must therefore be empty.
  control::ControlResponse answer;
  EXPECT_EQ(updater.status(m, Context::Background(), answer).text(), software_host::kSystemWorkerRequired);
  EXPECT_TRUE(answer.softwareTask.empty());
  EXPECT_TRUE(answer.software.empty());

  software::SoftwareTaskRecord task;
  task.formatVersion = 1;
  task.identity = {config.projectId, config.profileId};
  task.request.requestId = kTaskId;
  task.request.command = "software-recover";
  task.request.scope = control::Identity{config.projectId, config.profileId};
  // Computed once, after the request's fields are set. The last case depends on this digest not
  // being renewed when the request changes.
  task.digest = control::controlRequestDigest(task.request);
  task.executor = json::RawJson{R"({"name":"1.2.0-aaaaaaaaaaaaaaaa","version":"1.2.0","sha256":")" +
                                std::string(64, 'a') + "\"}"};
  task.phase = "running";
  task.processId = 4242;
  task.createdAt = 133'000'000'000'000'000ULL;
  // Writes the current task as SYSTEM and returns to the administrator's token, so every status
  // call runs as the administrator. It returns nothing because gtest's fatal assertions need a
  // void function.
  auto record = [&] {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    // The directory exists from the second of the three calls on, and creating it again then
    // fails; Lstat accepts that case.
    const std::string data = config::StateDataDir(config);
    ASSERT_TRUE(win::CreateDirectory(winpath::Join(data, "software-tasks"), nullptr).ok() ||
                win::Lstat(winpath::Join(data, "software-tasks")).ok());
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(
                    winpath::Join(data, "software-tasks\\" + std::string(kTaskId) + ".json"), task)
                    .ok());
    // The pointer repeats the task's identity, request id and digest. It is written after the task
    // file, so it names a record that is already there.
    software::SoftwareTaskPointer p{1, task.identity, task.request.requestId, task.digest};
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(winpath::Join(data, "software-task-current.json"), p).ok());
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), admin).ok());
  };

  // Running: its view, no result yet.
  record();
  // The answer is reset before each call because status leaves members it does not reach as they
  // were; an old value could otherwise satisfy a check.
  answer = {};
  EXPECT_EQ(updater.status(m, Context::Background(), answer).text(), software_host::kSystemWorkerRequired);
  // The comparison is exact: the view holds these three members only, so the process id, executor
  // and digest of the record must not appear in it.
  EXPECT_EQ(answer.softwareTask.bytes,
            std::string(R"({"requestId":")") + kTaskId + R"(","command":"software-recover","phase":"running"})");
  EXPECT_TRUE(answer.softwareResult.empty());

  // Complete: its result too.
  task.phase = "complete";
  task.result = json::RawJson{R"({"updated":false,"rolledBack":true,"health":{}})"};
  record();
  answer = {};
  EXPECT_EQ(updater.status(m, Context::Background(), answer).text(), software_host::kSystemWorkerRequired);
  EXPECT_NE(answer.softwareTask.bytes.find("\"phase\":\"complete\""), std::string::npos) << answer.softwareTask.bytes;
  std::string result = answer.softwareResult.bytes;  // as the record holds it, indented
  // Dropping every space and newline undoes the indentation. This works because the expected text
  // contains neither, not even inside its strings.
  std::erase_if(result, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(result, task.result.bytes);

  // A pointer to a changed task is the answer's error.
  task.request.command = "software-update";
  // The digest still belongs to "software-recover", so the pointer and the record carry the same
  // digest while the request no longer matches it. The different error text also shows that the
  // task is checked before the updater is reached, and that no task member is filled.
  record();
  answer = {};
  EXPECT_EQ(updater.status(m, Context::Background(), answer).text(), "active Manager software task is missing or changed");
  EXPECT_TRUE(answer.softwareTask.empty());
}

}  // namespace
}  // namespace pexo::manager::runtime
