/*
 * Checks when softwarePending reports unfinished Manager software work, when it reports none, and
 * when it returns an error because a record cannot be accepted. The fixture prepares a production
 * layout; its builders make well-formed records that a test writes into the state data directory,
 * sometimes after spoiling one detail. softwarePending then reads those files back through
 * config_. The tests cover the software state, bootstrap receipt, boot guard, current task and
 * journals in turn, and a bad record must give an error rather than a plain "not pending".
 */
#include "rozoriz/manager/software/fences.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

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
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"

namespace pexo::manager::software {
namespace {

constexpr char kTaskId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Success becomes the empty string, so one EXPECT_EQ can cover both an expected refusal and an
// expected success. The value inside the result still needs its own check.
std::string Err(const Result<bool>& r) { return r.ok() ? "" : r.status().text(); }

// A production installation on a fresh host, the test running as SYSTEM.
class SoftwareFenceTest : public ::testing::Test {
 protected:
  // The SYSTEM token is recorded first, so the layout is already prepared under that identity. The
  // builders below copy their project and profile ids from config_, so they are usable once this
  // has run.
  void SetUp() override {
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Result<config::Config> layout = testing::PrepareFixedSoftwareLayout();
    ASSERT_TRUE(layout.ok()) << layout.status().text();
    config_ = *layout;
  }

  std::string Data(std::string_view name) const {
    return winpath::Join(config::StateDataDir(config_), std::string(name));
  }

  // Gives a receipt that softwarePending accepts when the phase is "complete". Tests change one
  // thing at a time from there, so a refusal can be put down to that change.
  SoftwareBootstrapReceipt Bootstrap(std::string phase) const {
    SoftwareBootstrapReceipt r;
    r.formatVersion = 1;
    r.projectId = config_.projectId;
    r.profileId = config_.profileId;
    r.digest = std::string(64, 'c');
    r.phase = std::move(phase);
    // The name is the version, a hyphen and sixteen digits that match the start of the digest:
    // "1.1.0-aaaaaaaaaaaaaaaa" beside sixty-four times 'a'. Keep the three values in step when
    // changing one.
    r.before = {"1.1.0-" + std::string(16, 'a'), "1.1.0", std::string(64, 'a')};
    r.candidate = testing::SampleSoftwareRelease("1.2.0", 'b');
    r.candidate.envelope.data = "signed";
    for (const char* file : {"updates.json", "software-state.json"}) {
      SoftwareBootstrapFile f;
      f.path = std::string("C:\\ProgramData\\Pexo\\") + file;
      f.after.data = "{}\n";
      f.mode = 0600;
      r.files.push_back(f);
    }
    return r;
  }

  // A failure is attached for the "failed" phase and for no other, which is the pairing the fence
  // accepts. A mismatched guard is made by editing the result afterwards, since changing g.phase
  // later does not add or remove the failure.
  WindowsSoftwareBootGuard Guard(std::string phase) const {
    WindowsSoftwareBootGuard g;
    g.formatVersion = 1;
    g.projectId = config_.projectId;
    g.profileId = config_.profileId;
    g.id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
    g.phase = std::move(phase);
    if (g.phase == "failed") g.failure = control::ControlError{"manager_software_boot_failed", "x"};
    return g;
  }

  SoftwareTaskRecord Task(std::string phase) const {
    SoftwareTaskRecord t;
    t.formatVersion = 1;
    t.identity = {config_.projectId, config_.profileId};
    t.request.requestId = kTaskId;
    t.request.command = "software-recover";
    t.request.scope = control::Identity{config_.projectId, config_.profileId};
    // The digest covers the request, so it is computed after the id, command and scope are set. A
    // request field changed below this line would leave the digest stale.
    t.digest = control::controlRequestDigest(t.request);
    t.executor = json::RawJson{R"({"name":"1.2.0-aaaaaaaaaaaaaaaa","version":"1.2.0","sha256":")" +
                               std::string(64, 'a') + "\"}"};
    t.phase = std::move(phase);
    // A prepared task has no worker process yet; the other phases carry a process id and its
    // creation time.
    if (t.phase != "prepared") {
      t.processId = 4242;
      t.createdAt = 133'000'000'000'000'000ULL;
    }
    // The completed task used here is one that ended in failure. It still lifts the fence in the
    // task test, so what counts there is that the task is over, not that it succeeded.
    if (t.phase == "complete") t.failure = control::ControlError{"manager_software_worker_interrupted", "x"};
    return t;
  }

  // The task recorded with its pointer (whose digest may be changed).
  void RecordTask(const SoftwareTaskRecord& t, std::string pointerDigest = "") {
    // A test may record several tasks in a row. CreateDirectory fails once the directory is there,
    // and the Lstat alternative accepts that case. An ASSERT that fails in this helper returns
    // from the helper, not from the calling test.
    ASSERT_TRUE(win::CreateDirectory(Data("software-tasks"), nullptr).ok() || win::Lstat(Data("software-tasks")).ok());
    ASSERT_TRUE(
        provision::writeWindowsProvisionJSON(Data("software-tasks\\" + std::string(kTaskId) + ".json"), t).ok());
    // An empty pointerDigest means the task's own digest. Passing another one leaves both files
    // well formed but in disagreement, which is how the changed-task case is made.
    SoftwareTaskPointer p{1, t.identity, t.request.requestId, pointerDigest.empty() ? t.digest : pointerDigest};
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(Data("software-task-current.json"), p).ok());
  }

  // GoogleTest builds a new fixture for each test, so records written by one test are not there
  // for the next. The host is constructed before SetUp runs, which prepares the layout on it.
  win::testing::TempHost host_;
  config::Config config_;
};

TEST_F(SoftwareFenceTest, NothingRecordedIsNotPending) {
  Result<bool> r = softwarePending(config_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_FALSE(*r);
  // Without even a data directory.
  ASSERT_TRUE(config::removeAll(config::StateDataDir(config_)).ok());
  // A data directory that is gone counts as nothing recorded, not as a read error.
  r = softwarePending(config_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_FALSE(*r);
}

TEST_F(SoftwareFenceTest, TheSoftwareStateFencesWhileAnOperationIsPending) {
  // Each pass overwrites the state file of the pass before, so the phase in the file is the one
  // named in the failure message.
  for (const char* phase : {"prepared", "stopping", "stopped", "selecting", "starting", "recovering",
                            "recovery_starting", "boot_recovery"}) {
    ASSERT_TRUE(testing::WriteSoftwareState(config_, testing::SampleSoftwareState(config_, phase)).ok());
    Result<bool> r = softwarePending(config_);
    ASSERT_TRUE(r.ok()) << phase << ": " << r.status().text();
    EXPECT_TRUE(*r) << phase;
  }
  // Without a phase argument the sample state has no operation under way, and the fence comes down
  // although the file still exists.
  ASSERT_TRUE(testing::WriteSoftwareState(config_, testing::SampleSoftwareState(config_)).ok());
  Result<bool> settled = softwarePending(config_);
  ASSERT_TRUE(settled.ok()) << settled.status().text();
  EXPECT_FALSE(*settled);

  // From here the file is present but unusable: first a format version other than 1, then JSON cut
  // off after its first member. Both must be errors, because answering false would let work go
  // ahead on a state nobody could read.
  SoftwareState v2 = testing::SampleSoftwareState(config_);
  v2.formatVersion = 2;
  ASSERT_TRUE(testing::WriteSoftwareState(config_, v2).ok());
  EXPECT_EQ(Err(softwarePending(config_)), kInvalidSoftwareFence);
  ASSERT_TRUE(config::atomicWriteDurable(Data("software-state.json"), "{\"formatVersion\":1,", 0600).ok());
  EXPECT_EQ(Err(softwarePending(config_)), kInvalidSoftwareFence);
}

TEST_F(SoftwareFenceTest, TheBootstrapReceiptIsReadWhole) {
  struct Case {
    std::string name;
    // Returns the file's text rather than an edited struct, so that a case can also write
    // something the struct has no field for, such as an extra member.
    std::function<std::string(SoftwareBootstrapReceipt&)> bytes;
    std::string error;  // "" with `pending`
    bool pending;
  };
  auto encode = [](SoftwareBootstrapReceipt& r) { return json::EncodeFile(r).value(); };
  const std::vector<Case> cases = {
      {"complete", encode, "", false},
      {"recovered",
       [&](SoftwareBootstrapReceipt& r) {
         r.phase = "recovered";
         return encode(r);
       },
       "", false},
      {"applying",
       [&](SoftwareBootstrapReceipt& r) {
         r.phase = "applying";
         return encode(r);
       },
       "", true},
      {"recovery_required",
       [&](SoftwareBootstrapReceipt& r) {
         r.phase = "recovery_required";
         return encode(r);
       },
       "", true},
      {"finished",
       [&](SoftwareBootstrapReceipt& r) {
         // An unknown phase in an otherwise good receipt has its own message, apart from the one
         // for a malformed or foreign receipt.
         r.phase = "finished";
         return encode(r);
       },
       std::string(kUnknownBootstrapPhase), false},
      {"another project",
       [&](SoftwareBootstrapReceipt& r) {
         r.projectId = "plant-2";
         return encode(r);
       },
       std::string(kInvalidBootstrapFence), false},
      {"upper-case digest",
       [&](SoftwareBootstrapReceipt& r) {
         r.digest = std::string(64, 'C');
         return encode(r);
       },
       std::string(kInvalidBootstrapFence), false},
      {"an unknown member",
       [&](SoftwareBootstrapReceipt& r) {
         std::string text = encode(r);
         // Position 1 is just after the opening brace, so the text begins {"extra":1, and stays
         // valid JSON. The refusal is therefore about the unknown member, not about syntax.
         return text.insert(1, "\"extra\":1,");
       },
       std::string(kInvalidBootstrapFence), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SoftwareBootstrapReceipt r = Bootstrap("complete");
    ASSERT_TRUE(config::atomicWriteDurable(Data("software-bootstrap.json"), k.bytes(r), 0600).ok());
    Result<bool> got = softwarePending(config_);
    EXPECT_EQ(Err(got), k.error);
    // An error result holds no value to dereference, so in the error cases the pending column is
    // not compared.
    if (got.ok()) {
      EXPECT_EQ(*got, k.pending);
    }
  }
}

TEST_F(SoftwareFenceTest, TheBootGuardFencesUntilComplete) {
  struct Case {
    std::string name;
    std::function<void(WindowsSoftwareBootGuard&)> edit;
    std::string error;
    bool pending;
    // Whether the guard can admit a recovery is a separate question from whether it is pending:
    // "prepared" is pending and admits, "failed" is pending and does not.
    bool admits;
  };
  const std::string invalid(kInvalidBootGuard);
  const std::vector<Case> cases = {
      {"prepared", [](WindowsSoftwareBootGuard&) {}, "", true, true},
      {"complete", [](WindowsSoftwareBootGuard& g) { g.phase = "complete"; }, "", false, true},
      {"failed",
       [](WindowsSoftwareBootGuard& g) {
         g.phase = "failed";
         g.failure = control::ControlError{"c", "m"};
       },
       "", true, false},
      {"failed without failure", [](WindowsSoftwareBootGuard& g) { g.phase = "failed"; }, invalid, false, false},
      {"failure while prepared",
       [](WindowsSoftwareBootGuard& g) { g.failure = control::ControlError{"c", "m"}; }, invalid, false, false},
      {"upper-case id", [](WindowsSoftwareBootGuard& g) { g.id = "7D444840-9DC0-11D1-B245-5FFDCE74FAD2"; }, invalid,
       false, false},
      {"braced id", [](WindowsSoftwareBootGuard& g) { g.id = "{7d444840-9dc0-11d1-b245-5ffdce74fad2}"; }, invalid,
       false, false},
      {"another project", [](WindowsSoftwareBootGuard& g) { g.projectId = "plant-2"; }, invalid, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Starts from a valid prepared guard each time. Setting just the phase to "failed", or just a
    // failure, therefore gives the inconsistent pairs that must be refused.
    WindowsSoftwareBootGuard g = Guard("prepared");
    k.edit(g);
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(WindowsSoftwareBootGuardPath(config_), g).ok());
    Result<bool> got = softwarePending(config_);
    EXPECT_EQ(Err(got), k.error);
    if (got.ok()) {
      EXPECT_EQ(*got, k.pending);
    }
    // Judges the guard in memory, while softwarePending above read the copy on disk. It also runs
    // for the invalid guards, which must not admit either.
    EXPECT_EQ(windowsRecoveryGuardCanAdmit(g, config_).ok(), k.admits);
  }
  // A missing guard does not admit, although a missing guard file alone does not make
  // softwarePending report work.
  EXPECT_EQ(windowsRecoveryGuardCanAdmit(std::nullopt, config_).text(), kGuardCannotAdmit);

}

TEST_F(SoftwareFenceTest, TheCurrentTaskFencesUntilComplete) {
  RecordTask(Task("running"));
  Result<bool> r = softwarePending(config_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_TRUE(*r);

  RecordTask(Task("complete"));
  r = softwarePending(config_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_FALSE(*r);

  // A task that cannot be read keeps the fence up with its reason.
  RecordTask(Task("complete"), std::string(64, 'f'));
  EXPECT_EQ(Err(softwarePending(config_)), "active Manager software task is missing or changed");
  ASSERT_TRUE(win::DeleteFile(Data("software-tasks\\" + std::string(kTaskId) + ".json")).ok());
  RecordTask(Task("complete"));
  // Valid JSON with none of the pointer's members. The task file beside it is good again, so the
  // pointer is the sole cause of the error.
  ASSERT_TRUE(provision::writeWindowsProvisionBytes(Data("software-task-current.json"), "{}").ok());
  EXPECT_EQ(Err(softwarePending(config_)), "invalid protected Manager software task pointer");

  // Outside production the task fence stays out of it.
  config::Config development = config_;
  // The broken pointer from the step above is still on disk. The same files that gave an error in
  // production give a plain false once the mode is "development".
  development.mode = "development";
  r = softwarePending(development);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_FALSE(*r);
}

TEST_F(SoftwareFenceTest, AnExistingServiceOrNativeJournalIsRefusedOnWindows) {
  for (const char* name : {"service-refresh.json", "native-compatibility.json"}) {
    SCOPED_TRACE(name);
    // The phase says "complete", yet the journal is refused: its presence is enough, and what it
    // says does not help.
    ASSERT_TRUE(config::atomicWriteDurable(Data(name), R"({"phase":"complete"})", 0600).ok());
    EXPECT_EQ(Err(serviceRefreshPending(config_)), kPrivateServiceJournal);
    EXPECT_EQ(Err(softwarePending(config_)), kPrivateServiceJournal);
    // Removed before the next name is tried, so the second refusal comes from the second file
    // alone.
    ASSERT_TRUE(win::DeleteFile(Data(name)).ok());
  }
  EXPECT_EQ(Err(nativeCompatibilityPending(config_)), "");
}

}  // namespace
}  // namespace pexo::manager::software
