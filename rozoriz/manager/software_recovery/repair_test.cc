/*
 * Tests the offline repair from the inside out. The request decoder and the health proof are
 * called directly, the core runs against a scripted host that logs its calls, and the SCM-backed
 * host and the whole command run on an emulated installation. Each layer is held to the same rule:
 * a refusal leaves the recovery service's command line as it was, and a failure after a change
 * began is reported as uncertain. The emulated fixtures build on one another, the command tests
 * adding a request file and seams to the interrupted alignment of the host tests.
 */
#include "rozoriz/manager/software_recovery/repair.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/service.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/software_recovery/installation_testing.h"
#include "rozoriz/manager/software_recovery/passive_clients.h"
#include "rozoriz/manager/software_recovery/service_policy.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_run.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareHealth;
using software::SoftwareRelease;
using software::WindowsRecoveryRefresh;

// Written in the canonical lower-case form the decoder demands. The upper-case and the braced
// spelling of the same UUID appear below as refused requests.
constexpr char kAlignment[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kWorker[] = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// 64 lower-case hexadecimal digits, the shape of a SHA-256 digest. Two different digits keep a
// swap of the Manager's and the recovery digest visible.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Success gives an empty text, so comparing with an expected error also fails when the call
// unexpectedly succeeds.
std::string Text(const Status& st) { return st.ok() ? "" : st.text(); }
template <class T>
std::string Text(const Result<T>& r) {
  return r.ok() ? "" : r.status().text();
}

// Supplies the braces and format version 1. Cases with another version, or with none, have to be
// written out by hand.
std::string Request(const std::string& body) { return "{\"formatVersion\":1," + body + "}"; }
// Gives a member without enclosing braces, to be placed inside Request. The Manager's digest comes
// first and the recovery service's second.
std::string Recovery(const std::string& binary, const std::string& recovery) {
  return "\"recovery\":{\"expectedBinarySha256\":\"" + binary + "\",\"expectedRecoverySha256\":\"" + recovery + "\"}";
}

TEST(RepairRequestTest, OnlyAStrictScopedRequestWithBothDigestsDecodes) {
  // Ends in a comma so that the recovery member can follow directly. The last refused case cuts
  // that comma off and so makes well-formed JSON that lacks the recovery member.
  const std::string ids = std::string("\"projectId\":\"plant-1\",\"profileId\":\"line.a_2\",\"alignmentRequestId\":\"") +
                          kAlignment + "\",";
  const std::string good = Request(ids + Recovery(kA, kB));
  Result<WindowsRecoveryRepairRequest> decoded = DecodeWindowsRecoveryRepairRequest(good);
  ASSERT_TRUE(decoded.ok()) << Text(decoded);
  EXPECT_EQ(decoded->alignmentRequestId, kAlignment);
  EXPECT_EQ(decoded->recovery.expectedRecoverySha256, kB);

  // Each entry spoils one rule of the good request: size, a single document, the format, unknown
  // or repeated members, both digests, both identifiers, the UUID's spelling and a missing member.
  // The padded entry is 4,097 bytes long, one more than the limit.
  const std::string cases[] = {
      "",
      good + "x",
      good + std::string(4'097 - good.size(), ' '),
      "{\"formatVersion\":2," + ids + Recovery(kA, kB) + "}",
      "{" + ids + Recovery(kA, kB) + "}",
      Request(ids + Recovery(kA, kB) + ",\"extra\":1"),
      Request(ids + Recovery(kA, kB) + ",\"formatVersion\":1"),
      // An empty recovery digest is valid elsewhere, never here.
      Request(ids + Recovery(kA, "")),
      Request(ids + Recovery(kA, std::string(64, 'B'))),
      Request(ids + Recovery(std::string(63, 'a'), kB)),
      Request(std::string("\"projectId\":\"-plant\",\"profileId\":\"a\",\"alignmentRequestId\":\"") + kAlignment +
              "\"," + Recovery(kA, kB)),
      Request(std::string("\"projectId\":\"p\",\"profileId\":\"") + std::string(202, 'a') +
              "\",\"alignmentRequestId\":\"" + kAlignment + "\"," + Recovery(kA, kB)),
      Request("\"projectId\":\"p\",\"profileId\":\"a\",\"alignmentRequestId\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\"," +
              Recovery(kA, kB)),
      Request("\"projectId\":\"p\",\"profileId\":\"a\",\"alignmentRequestId\":\"{0f8fad5b-d9cb-469f-a165-70867728950e}\"," +
              Recovery(kA, kB)),
      Request(ids.substr(0, ids.size() - 1)),
  };
  for (const std::string& c : cases) {
    Result<WindowsRecoveryRepairRequest> r = DecodeWindowsRecoveryRepairRequest(c);
    // One message covers every refusal, so a caller cannot tell from it which rule failed. The
    // printed case is cut at 200 characters because the padded one is over 4,000.
    EXPECT_EQ(Text(r), kRepairRequestInvalid) << c.substr(0, 200);
  }
  // Padding up to the limit is still one document.
  const std::string padded = good + std::string(4'096 - good.size(), ' ');
  // Exactly 4,096 bytes with trailing blanks still decodes, which together with the 4,097-byte
  // case above fixes the limit to the byte.
  EXPECT_TRUE(DecodeWindowsRecoveryRepairRequest(padded).ok());
}

// ---------------------------------------------------------------------------
// The core against a scripted host.

struct ScriptedHost final : windowsRecoveryRepairHost {
  // The default inspection succeeds with nothing available, which sends Run on to the change. A
  // test that wants it to stop earlier replaces this value.
  Result<RepairInspection> inspected = RepairInspection{};
  Status selected;
  // An empty health proves nothing, so a test that expects success must put a restored Manager
  // here.
  Result<SoftwareHealth> started = SoftwareHealth{};
  // Mutable because the host interface is const throughout, yet the order of calls has to be
  // recorded.
  mutable std::vector<std::string> calls;

  Result<RepairInspection> Inspect(const Context&, const WindowsRecoveryRefresh&) const override {
    calls.push_back("inspect");
    return inspected;
  }
  Status SelectBefore(const Context&, const WindowsRecoveryRefresh&) const override {
    calls.push_back("select");
    return selected;
  }
  Result<SoftwareHealth> StartObserver(const Context&, const WindowsRecoveryRefresh&) const override {
    calls.push_back("start");
    return started;
  }
};

// Holds one repair wired to the scripted host, with a verifier that notes each release it is
// given. Tests change the checkpoint, the host's answers or the verifier and then call Run.
class RepairCoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    config_ = testing::FixedSoftwareEnrollment();
    // An unfinished phase, which Run requires. Moving it to complete is enough to have the repair
    // refused.
    checkpoint_ = testing::SampleRecoveryCheckpoint(config_, "stopped");
    repair_.projectId = config_.projectId;
    repair_.profileId = config_.profileId;
    // Points at the fixture's own member. Assigning a new value to host_ later keeps this pointer
    // valid, and the table test below relies on that.
    repair_.host = &host_;
    repair_.verify = [this](const Context&, const SoftwareRelease& r) {
      // The version is noted before the outcome is chosen, so a failing verification is recorded
      // as well.
      verified_.push_back(r.version);
      return verifyFails_ ? Error("release integrity failed") : Status();
    };
  }
  // The candidate's Manager with the recorded project stopped.
  SoftwareHealth Restored() const {
    // Names the candidate and not the before release: the repair puts the recovery service back on
    // before, while the Manager it brings up remains the candidate's. The build is copied from the
    // checkpoint because the proof wants it unchanged.
    return {config_.projectId, config_.profileId, checkpoint_.candidate.version, checkpoint_.candidate.sha256,
            "stopped", checkpoint_.health.buildId};
  }

  config::Config config_;
  WindowsRecoveryRefresh checkpoint_;
  ScriptedHost host_;
  windowsRecoveryRepair repair_;
  std::vector<std::string> verified_;
  bool verifyFails_ = false;
};

// The full path with a change: Inspect finds no controls, SelectBefore rewrites the service,
// StartObserver returns the Manager's health, and the result is built from the checkpoint's two
// releases.
TEST_F(RepairCoreTest, StoppedServicesAreSelectedAndStartedAndTheResultNamesBothReleases) {
  host_.started = Restored();
  Result<WindowsRecoveryRepairResult> r = repair_.Run(Context::Background(), checkpoint_);
  ASSERT_TRUE(r.ok()) << Text(r);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"inspect", "select", "start"}));
  // The before release, 1.2.0, is verified twice, once ahead of the change and once more after it.
  // The candidate, 1.3.0, is not passed to the verifier.
  EXPECT_EQ(verified_, (std::vector<std::string>{"1.2.0", "1.2.0"}));
  EXPECT_TRUE(r->controlsAvailable);
  EXPECT_FALSE(r->alreadyAvailable);
  // Restoring the controls does not finish the alignment, so a successful repair still reports it
  // as pending.
  EXPECT_TRUE(r->alignmentPending);
  EXPECT_FALSE(r->projectStarted);
  EXPECT_EQ(r->managerVersion, "1.3.0");
  EXPECT_EQ(r->recoveryVersion, "1.2.0");
  EXPECT_EQ(r->buildId, "b-7");
  // Fixes the exact output, member order included, since this JSON is what the command prints.
  EXPECT_EQ(json::EncodeCompact(*r).value(),
            "{\"controlsAvailable\":true,\"alreadyAvailable\":false,\"alignmentPending\":true,"
            "\"projectStarted\":false,\"managerVersion\":\"1.3.0\",\"recoveryVersion\":\"1.2.0\",\"buildId\":\"b-7\"}");
  // The empty strings are left out, so a failed repair prints the four flags and nothing else.
  EXPECT_EQ(json::EncodeCompact(WindowsRecoveryRepairResult{}).value(),
            "{\"controlsAvailable\":false,\"alreadyAvailable\":false,\"alignmentPending\":false,"
            "\"projectStarted\":false}");
}

TEST_F(RepairCoreTest, ControlsAlreadyUpChangeNothing) {
  // Controls that are up, with a health that proves the project unchanged, end the run after the
  // inspection.
  host_.inspected = RepairInspection{Restored(), true};
  Result<WindowsRecoveryRepairResult> r = repair_.Run(Context::Background(), checkpoint_);
  ASSERT_TRUE(r.ok()) << Text(r);
  // No select and no start: a repair can be repeated on a restored installation without touching
  // its services.
  EXPECT_EQ(host_.calls, std::vector<std::string>{"inspect"});
  EXPECT_TRUE(r->alreadyAvailable);
  EXPECT_TRUE(r->controlsAvailable);
}

// Six runs that all fail ahead of SelectBefore. Their errors must arrive unwrapped, since the
// uncertain code would tell the administrator that something may have changed.
TEST_F(RepairCoreTest, FailuresBeforeAChangeAreReturnedAsTheyAre) {
  checkpoint_.phase = "complete";
  EXPECT_EQ(Text(repair_.Run(Context::Background(), checkpoint_)), kRepairPreconditions);
  checkpoint_.phase = "stopped";
  // An alignment of another enrollment is refused by the core as well, even though the command has
  // its own scope check.
  checkpoint_.projectId = "other";
  EXPECT_EQ(Text(repair_.Run(Context::Background(), checkpoint_)), kRepairPreconditions);
  checkpoint_.projectId = config_.projectId;
  // A copy, so that the fixture's repair keeps its host for the runs that follow.
  windowsRecoveryRepair hostless = repair_;
  hostless.host = nullptr;
  EXPECT_EQ(Text(hostless.Run(Context::Background(), checkpoint_)), kRepairPreconditions);
  // The release is verified before the host is asked anything; the list of calls at the end shows
  // no inspection for this run.
  verifyFails_ = true;
  EXPECT_EQ(Text(repair_.Run(Context::Background(), checkpoint_)), "release integrity failed");
  verifyFails_ = false;
  host_.inspected = Error(std::string(kRepairPartialServices));
  Result<WindowsRecoveryRepairResult> r = repair_.Run(Context::Background(), checkpoint_);
  EXPECT_EQ(Text(r), kRepairPartialServices);
  // No operation error in the chain means that the failure was not marked as uncertain.
  EXPECT_EQ(FindOperationError(r.status()), nullptr);
  // A timeout of zero gives a context that is already over. Run has to notice that by itself,
  // before it reaches the host.
  const Context done = Context::WithTimeout(Context::Background(), std::chrono::seconds(0));
  EXPECT_FALSE(repair_.Run(done, checkpoint_).ok());
  // One inspection for all six runs, the one whose scripted answer was an error. The other five
  // ended before the host was called.
  EXPECT_EQ(host_.calls, std::vector<std::string>{"inspect"});
}

// From the call to SelectBefore on, a failure no longer shows whether the service was changed.
// Each case fails at a later point than the one before, and all must carry the same code and
// message with the real cause kept beneath.
TEST_F(RepairCoreTest, AnyFailureAfterTheChangeBeganIsUncertain) {
  struct Case {
    const char* name;
    std::function<void(RepairCoreTest&)> setup;
    std::string cause;
  };
  const Case cases[] = {
      {"select refused", [](RepairCoreTest& t) { t.host_.selected = Error("select refused"); }, "select refused"},
      {"observer never came up",
       [](RepairCoreTest& t) { t.host_.started = Error("context deadline exceeded"); }, "context deadline exceeded"},
      {"a started project",
       [](RepairCoreTest& t) {
         // Everything matches the checkpoint except that the project runs. The observer did come
         // up, so it is the final proof that has to refuse it.
         SoftwareHealth h = t.Restored();
         h.state = "active";
         t.host_.started = h;
       },
       std::string(kRepairFinalProof)},
      {"release fails after", [](RepairCoreTest& t) {
         // A health that passes the proof, so that the only thing left to fail is the second
         // verification.
         t.host_.started = t.Restored();
         // The counter lives inside the lambda. The first call makes n 1 and passes, letting the
         // change go ahead; the second makes it 2 and fails, after the observer was started.
         t.repair_.verify = [n = 0](const Context&, const SoftwareRelease&) mutable {
           return ++n == 2 ? Error("release integrity failed") : Status();
         };
       }, "release integrity failed"},
  };
  for (const Case& c : cases) {
    // Run again by hand for each case, because the last setup may have replaced the verifier. The
    // host is reset separately, since SetUp leaves its scripted answers and its calls alone.
    SetUp();
    host_ = ScriptedHost{};
    c.setup(*this);
    Result<WindowsRecoveryRepairResult> r = repair_.Run(Context::Background(), checkpoint_);
    ASSERT_FALSE(r.ok()) << c.name;
    const OperationErrorNode* op = FindOperationError(r.status());
    ASSERT_NE(op, nullptr) << c.name << ": " << r.status().text();
    EXPECT_EQ(op->code(), kRepairUncertainCode) << c.name;
    EXPECT_EQ(op->message(), kRepairUncertainMessage) << c.name;
    // The original error stays readable under the general message, so the reason for the uncertain
    // outcome is not lost.
    EXPECT_EQ(op->cause().ok() ? "" : op->cause().text(), c.cause) << c.name;
  }
}

// Checks the proof by itself, one changed field at a time, against a checkpoint with a selected
// build and against one without.
TEST(RepairProofTest, TheRestoredManagerMustShowTheRecordedProjectNotRunning) {
  const config::Config config = testing::FixedSoftwareEnrollment();
  WindowsRecoveryRefresh active = testing::SampleRecoveryCheckpoint(config, "stopped");
  WindowsRecoveryRefresh inactive = active;
  // The record of a machine with no project: inactive and no build. The proof then asks for
  // exactly that, and a merely stopped project does not satisfy it.
  inactive.health.state = "inactive";
  inactive.health.buildId = "";
  // Agrees with the sample checkpoint's candidate and recorded build, so the unedited value is the
  // one that must pass.
  const SoftwareHealth base{config.projectId, config.profileId, "1.3.0", std::string(64, 'b'), "stopped", "b-7"};
  struct Case {
    const char* name;
    const WindowsRecoveryRefresh* checkpoint;
    std::function<void(SoftwareHealth&)> edit;
    bool proves;
  };
  // With a recorded build, stopped and recovery_required both count as not running, while inactive
  // does not, because it would mean that the selected project is gone. A differing build, version,
  // digest or profile fails whatever the state is.
  const Case cases[] = {
      {"stopped with the recorded build", &active, [](SoftwareHealth&) {}, true},
      {"recovery required", &active, [](SoftwareHealth& h) { h.state = "recovery_required"; }, true},
      {"running project", &active, [](SoftwareHealth& h) { h.state = "active"; }, false},
      {"inactive instead", &active, [](SoftwareHealth& h) { h.state = "inactive"; }, false},
      {"other build", &active, [](SoftwareHealth& h) { h.buildId = "b-8"; }, false},
      {"before's Manager", &active, [](SoftwareHealth& h) { h.version = "1.2.0"; }, false},
      {"other digest", &active, [](SoftwareHealth& h) { h.sha256 = std::string(64, 'c'); }, false},
      {"other profile", &active, [](SoftwareHealth& h) { h.profileId = "x"; }, false},
      {"inactive, no build", &inactive,
       [](SoftwareHealth& h) {
         h.state = "inactive";
         h.buildId = "";
       },
       true},
      {"inactive with a build", &inactive, [](SoftwareHealth& h) { h.state = "inactive"; }, false},
      {"stopped for an inactive record", &inactive, [](SoftwareHealth& h) { h.buildId = ""; }, false},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the edits do not add up.
    SoftwareHealth h = base;
    c.edit(h);
    EXPECT_EQ(repairHealthProvesUnchanged(*c.checkpoint, h), c.proves) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The offline host and the command on the emulated host.

// The fixed installation as SYSTEM: Manager and backend services on the
// candidate M, the recovery service left on M too, a third release P; an
// alignment from B to M interrupted in its starting phase, its worker gone,
// no project selected.
class OfflineRepairTest : public RecoveryInstallationTest {
 public:
  // M's executable is a small service program, so that its backend service
  // can run.
  std::string ExecutableBytes(const std::string& version) override {
    return version == "1.3.0" ? testing::Slurp(PEXO_SCM_PROBE) + version
                              : RecoveryInstallationTest::ExecutableBytes(version);
  }

  // The services are created and left stopped, the situation in which the repair is allowed to
  // make its change. The records follow, the checkpoint first and then the worker's task.
  void SetUp() override {
    RecoveryInstallationTest::SetUp();
    if (HasFatalFailure()) return;
    win::ServiceManager scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS).value();
    ASSERT_NO_FATAL_FAILURE(Create(scm, std::string(software_host::kBackendService),
                                   software_host::serviceArguments(true, Exe(m_), kConfigDir),
                                   std::string(config::kBackendServiceAccount), {}, win::SERVICE_DEMAND_START));
    // The Manager depends on the recovery service, so the SCM brings that one up first. Creating
    // it before the service it names is no obstacle, as dependencies are resolved at the start.
    ASSERT_NO_FATAL_FAILURE(Create(scm, std::string(software_host::kManagerService),
                                   software_host::serviceArguments(false, Exe(m_), kConfigDir), "LocalSystem",
                                   {std::string(kRecoveryServiceName)}, win::SERVICE_AUTO_START));
    // Configured for M although the alignment's before release is B, as after a worker that died
    // past its selection. SelectBefore therefore has something to change.
    ASSERT_NO_FATAL_FAILURE(Create(scm, std::string(kRecoveryServiceName), recoveryServiceArguments(Exe(m_)),
                                   "LocalSystem", {}, win::SERVICE_AUTO_START));
    // One handle kept for the whole test; Config reads the current configuration through it each
    // time.
    recovery_ = win::OpenService(scm, kRecoveryServiceName, win::SERVICE_ALL_ACCESS).value();

    checkpoint_ = testing::SampleRecoveryCheckpoint(updater_.Config, "starting");
    checkpoint_.requestId = kAlignment;
    checkpoint_.workerRequestId = kWorker;
    checkpoint_.before = b_;
    checkpoint_.candidate = m_;
    // M's digest for the Manager, then B's for the recovery service. The request body and the
    // worker's task must repeat this pair.
    checkpoint_.input = {m_.sha256, b_.sha256};
    // No project is selected on this machine, hence inactive without a build. A later test records
    // a build instead and is refused for the difference.
    checkpoint_.health = {updater_.Config.projectId, updater_.Config.profileId, m_.version, m_.sha256, "inactive", ""};
    ASSERT_NO_FATAL_FAILURE(Save(checkpoint_));
    ASSERT_NO_FATAL_FAILURE(RecordWorker(checkpoint_.input, "running", false));
  }
  // Replaces the checkpoint on disk but not checkpoint_, so a test can give the host one record
  // while the disk holds another.
  void Save(const WindowsRecoveryRefresh& c) {
    ASSERT_TRUE(provision::writeWindowsProvisionJSON(software::WindowsRecoveryRefreshPath(updater_.Config), c).ok());
  }

  // Starts `image` with `args` as SYSTEM.
  Running& Start(const std::string& image, const std::vector<std::string>& args) {
    // Hides the base method of the same name and fixes the token, so every child in these tests
    // runs as SYSTEM.
    return RecoveryInstallationTest::Start(image, args, win::LocalSystemToken());
  }

  // The worker's task under its id, the pointer naming it. Its process is
  // a child that already exited, or one still running.
  void RecordWorker(const managerwire::ManagerRecoveryRefresh& input, std::string phase, bool alive,
                    std::string id = kWorker) {
    // A real child in every case, even for a task that will not name it, so that the process id
    // and creation time come from the system.
    Running& worker = Start(Exe(p_), {"software-refresh-recovery"});
    software::SoftwareTaskRecord t = RefreshTask(id, input);
    t.phase = std::move(phase);
    // A prepared task has not been given a process yet, so both fields stay at their defaults. The
    // repair must not take that absence for a worker that has exited.
    if (t.phase != "prepared") {
      t.processId = worker.info.process_id;
      t.createdAt = win::GetProcessTimes(worker.info.process).value().creation_time;
    }
    // Closing the child's input lets it end, and the wait makes sure of it before the task is
    // recorded. With alive set, the child goes on waiting for input and counts as a running
    // worker.
    if (!alive) {
      ASSERT_TRUE(worker.input.Close().ok());
      ASSERT_EQ(win::WaitForSingleObject(worker.info.process, 30'000).value(), win::wait::kObject0);
    }
    ASSERT_NO_FATAL_FAILURE(RecordTask(t));
  }

  win::QUERY_SERVICE_CONFIG Config() const { return win::QueryServiceConfig(recovery_).value(); }

  win::Service recovery_;
  WindowsRecoveryRefresh checkpoint_;
};

// The change has to be as narrow as possible: account, start type, service type and dependencies
// must survive it, and repeating it must do no harm.
TEST_F(OfflineRepairTest, SelectBeforeRewritesOnlyTheRecoveryCommandLine) {
  const windowsOfflineRecoveryHost host{updater_};
  const win::QUERY_SERVICE_CONFIG before = Config();
  Status st = host.SelectBefore(Context::Background(), checkpoint_);
  ASSERT_TRUE(st.ok()) << st.text();
  win::QUERY_SERVICE_CONFIG after = Config();
  EXPECT_EQ(after.lpBinaryPathName, Line(recoveryServiceArguments(Exe(b_))));
  EXPECT_NE(before.lpBinaryPathName, after.lpBinaryPathName);
  // The command line is the one permitted difference, already checked above. The remaining fields
  // are compared with the snapshot one by one.
  after.lpBinaryPathName = before.lpBinaryPathName;
  EXPECT_EQ(after.lpServiceStartName, before.lpServiceStartName);
  EXPECT_EQ(after.dwStartType, before.dwStartType);
  EXPECT_EQ(after.dwServiceType, before.dwServiceType);
  EXPECT_EQ(after.lpDependencies, before.lpDependencies);
  // Again on before: nothing else moves.
  ASSERT_TRUE(host.SelectBefore(Context::Background(), checkpoint_).ok());
  EXPECT_EQ(Config().lpBinaryPathName, Line(recoveryServiceArguments(Exe(b_))));
}

// The test holds the Manager's control lock itself, as a live owner would, and SelectBefore must
// give up without writing anything.
TEST_F(OfflineRepairTest, SelectBeforeNeedsTheManagerOwnerLock) {
  const windowsOfflineRecoveryHost host{updater_};
  const std::string line = Config().lpBinaryPathName;
  Result<services::HeldPtr> held = control::DirectControlLock(updater_.Config);
  ASSERT_TRUE(held.ok()) << Text(held);
  Status st = host.SelectBefore(Context::Background(), checkpoint_);
  // This refusal carries a code of its own, unlike most others here, which are compared by their
  // text.
  const OperationErrorNode* op = FindOperationError(st);
  ASSERT_NE(op, nullptr) << Text(st);
  EXPECT_EQ(op->code(), "rozoriz_manager_control_unavailable");
  EXPECT_EQ(Config().lpBinaryPathName, line);
  // Releasing the lock is the only thing that changes before the same call succeeds, so the lock
  // was the reason for the refusal.
  held->reset();
  EXPECT_TRUE(host.SelectBefore(Context::Background(), checkpoint_).ok());
}

// All services stopped is an answer and not an error. The core reads it as leave to go on to
// SelectBefore, so an error here would block the very case the repair is meant for.
TEST_F(OfflineRepairTest, InspectWithEverythingStoppedOffersNoControlsAndNoHealth) {
  const windowsOfflineRecoveryHost host{updater_};
  Result<RepairInspection> seen = host.Inspect(Context::Background(), checkpoint_);
  ASSERT_TRUE(seen.ok()) << Text(seen);
  EXPECT_FALSE(seen->available);
  EXPECT_EQ(seen->health, SoftwareHealth{});
}

// The three operations share the same first check, and each is called on its own here. A caller
// that skips Inspect is therefore refused just the same.
TEST_F(OfflineRepairTest, EveryOperationFirstProvesTheReviewedAlignmentAndItsWorkerGone) {
  const windowsOfflineRecoveryHost host{updater_};
  const std::string line = Config().lpBinaryPathName;
  struct Case {
    const char* name;
    std::function<void(OfflineRepairTest&)> setup;
    std::string_view error;
  };
  const Case cases[] = {
      {"checkpoint saved again",
       [](OfflineRepairTest& t) {
         // Only the time differs, which is enough: a checkpoint that was saved again is no longer
         // the reviewed one.
         WindowsRecoveryRefresh c = t.checkpoint_;
         c.updatedAt = "2026-12-17T07:00:00Z";
         t.Save(c);
       },
       kRepairAlignmentChanged},
      {"checkpoint gone",
       [](OfflineRepairTest& t) {
         // A checkpoint that has disappeared counts as changed, with the same error.
         ASSERT_TRUE(win::DeleteFile(software::WindowsRecoveryRefreshPath(t.updater_.Config)).ok());
       },
       kRepairAlignmentChanged},
      {"task only prepared",
       [](OfflineRepairTest& t) { t.RecordWorker(t.checkpoint_.input, "prepared", false); }, kRepairWorkerRequired},
      {"another task",
       [](OfflineRepairTest& t) {
         // The current-task pointer now names a different id, though the digests agree. The
         // checkpoint's workerRequestId decides which task is the worker.
         t.RecordWorker(t.checkpoint_.input, "running", false, "5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c");
       },
       kRepairWorkerRequired},
      {"another review",
       [](OfflineRepairTest& t) { t.RecordWorker({t.m_.sha256, t.p_.sha256}, "running", false); },
       kRepairWorkerRequired},
      {"no task", [](OfflineRepairTest& t) { ASSERT_TRUE(win::DeleteFile(t.Data("software-task-current.json")).ok()); },
       kRepairWorkerRequired},
      {"worker still running", [](OfflineRepairTest& t) { t.RecordWorker(t.checkpoint_.input, "running", true); },
       kRepairWorkerAlive},
  };
  // Records are restored before each case, because the setups delete or overwrite them. A new
  // worker is run and ended each time.
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Save(checkpoint_));
    ASSERT_NO_FATAL_FAILURE(RecordWorker(checkpoint_.input, "running", false));
    ASSERT_NO_FATAL_FAILURE(c.setup(*this));
    // The host is always given the original checkpoint_, whatever the setup put on disk.
    EXPECT_EQ(Text(host.Inspect(Context::Background(), checkpoint_)), c.error) << c.name;
    EXPECT_EQ(Text(host.SelectBefore(Context::Background(), checkpoint_)), c.error) << c.name;
    EXPECT_EQ(Text(host.StartObserver(Context::Background(), checkpoint_)), c.error) << c.name;
    EXPECT_EQ(Config().lpBinaryPathName, line) << c.name;
  }
}

// Three independent obstacles, each of which must leave the command line alone: a foreign Manager
// process, a recovery service still on the candidate, and a project that differs from the recorded
// one.
TEST_F(OfflineRepairTest, NeitherAnotherOwnerNorAProjectChangeLetsTheRepairTouchTheService) {
  const windowsOfflineRecoveryHost host{updater_};
  const std::string line = Config().lpBinaryPathName;
  // A Manager of the code root that is no passive client.
  Running& serve = Start(Exe(b_), {"serve"});
  EXPECT_EQ(Text(host.SelectBefore(Context::Background(), checkpoint_)), kOtherOwnerRemains);
  EXPECT_EQ(Text(host.StartObserver(Context::Background(), checkpoint_)), kOtherOwnerRemains);
  EXPECT_EQ(Config().lpBinaryPathName, line);
  // The child ends when its input closes. It has to be gone here, or the next refusal could come
  // from it and not from the command line.
  ASSERT_TRUE(serve.input.Close().ok());
  ASSERT_EQ(win::WaitForSingleObject(serve.info.process, 30'000).value(), win::wait::kObject0);

  // The recovery service is still on the candidate: the observer would run
  // other code than before, so it is not started.
  Status started = host.StartObserver(Context::Background(), checkpoint_).status();
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(win::QueryServiceStatusEx(recovery_).value().dwCurrentState, win::SERVICE_STOPPED);

  // The alignment recorded a project build the machine no longer selects.
  WindowsRecoveryRefresh active = checkpoint_;
  // The changed record is saved and also passed to Inspect, so it counts as the reviewed one. What
  // is left to refuse is the project: build b-7 is recorded and the machine selects none.
  active.health.state = "active";
  active.health.buildId = "b-7";
  ASSERT_NO_FATAL_FAILURE(Save(active));
  EXPECT_EQ(Text(host.Inspect(Context::Background(), active)), kRepairProjectChanged);
  EXPECT_EQ(Config().lpBinaryPathName, line);
}

// The backend is the one service that runs project code, so finding it alive rules the repair out
// even with the Manager and the recovery service stopped.
TEST_F(OfflineRepairTest, ARunningBackendRefusesTheRepairThoughTheOtherServicesAreStopped) {
  const windowsOfflineRecoveryHost host{updater_};
  const std::string line = Config().lpBinaryPathName;
  win::ServiceManager scm = win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS).value();
  win::Service backend = win::OpenService(scm, software_host::kBackendService, win::SERVICE_ALL_ACCESS).value();
  // Asks the SCM on every call, as the wait below polls it until the state changes.
  auto state = [&] { return win::QueryServiceStatusEx(backend).value().dwCurrentState; };
  ASSERT_TRUE(win::StartService(backend).ok());
  ASSERT_TRUE(testing::WaitFor([&] { return state() == win::SERVICE_RUNNING; }, std::chrono::seconds(60)));

  // Inspect reports a live backend in the repair's own words. The two other operations stop
  // earlier, at their check that the services are stopped, which has its own text.
  EXPECT_EQ(Text(host.Inspect(Context::Background(), checkpoint_)), kRepairBackendLive);
  EXPECT_EQ(Text(host.SelectBefore(Context::Background(), checkpoint_)), software_host::kNotStopped);
  EXPECT_EQ(Text(host.StartObserver(Context::Background(), checkpoint_)), software_host::kNotStopped);
  EXPECT_EQ(Config().lpBinaryPathName, line);
  EXPECT_EQ(win::QueryServiceStatusEx(recovery_).value().dwCurrentState, win::SERVICE_STOPPED);
  EXPECT_EQ(state(), win::SERVICE_RUNNING) << "the repair never stops a service";

  // The stop comes from the test, after the checks above have shown that the repair left the
  // backend running.
  ASSERT_TRUE(win::ControlService(backend, win::SERVICE_CONTROL_STOP).ok());
  EXPECT_TRUE(testing::WaitFor([&] { return state() == win::SERVICE_STOPPED; }, std::chrono::seconds(60)));
}

// The command: each refusal before any change.
class RepairCommandTest : public OfflineRepairTest {
 public:
  // The seams replace what would depend on the real machine and keep the emulated records. The
  // admission readers stay unset in this class.
  void SetUp() override {
    OfflineRepairTest::SetUp();
    if (HasFatalFailure()) return;
    seams_.enrollment = [this]() -> Result<config::Config> {
      // Counts the reads of the enrollment, so a test can show that a refusal came before the
      // first one.
      ++enrolled_;
      return updater_.Config;
    };
    seams_.updater = [this](const config::Config&) -> Result<software::SoftwareUpdater> { return updater_; };
    // Reads self_ when it is called, so a test can change the path after the seams are set up.
    seams_.self = [this]() -> Result<std::string> { return self_; };
    // M is the current Manager's code, one of the two releases the repair may run from. The third
    // release P is refused below.
    self_ = Exe(m_);
    ASSERT_NO_FATAL_FAILURE(WriteRequest(Body(kAlignment, m_.sha256, b_.sha256), testing::kInstallerDirSddl));
  }
  // Static because the setups in the case table are lambdas without a capture and call it with no
  // object. The identifiers come from the same fixed enrollment as the installation's.
  static std::string Body(const std::string& alignment, const std::string& binary, const std::string& recovery) {
    const config::Config c = testing::FixedSoftwareEnrollment();
    return Request("\"projectId\":\"" + c.projectId + "\",\"profileId\":\"" + c.profileId +
                   "\",\"alignmentRequestId\":\"" + alignment + "\"," + Recovery(binary, recovery));
  }
  void WriteRequest(const std::string& body, const std::string& sddl) {
    (void)win::DeleteFile(kRequestPath);
    // Made anew after the deletion, so the descriptor passed in is the one the file has and
    // nothing carries over from the last case.
    ASSERT_TRUE(testing::MakeObject(kRequestPath, sddl, false, body).ok());
  }
  std::pair<WindowsRecoveryRepairResult, Status> Repair(bool confirm = true) {
    return RepairWindowsRecovery(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), kRequestPath,
                                 version_, confirm, seams_);
  }

  static constexpr char kRequestPath[] = "C:\\ProgramData\\repair.json";
  RepairSeams seams_;
  std::string self_;
  std::string version_ = "1.3.0";
  int enrolled_ = 0;
};

// Walks through the command's checks from the confirmation to the running code. Each case must
// return its own error, an all-false result and an untouched recovery service.
TEST_F(RepairCommandTest, EveryRefusalComesBeforeAnyServiceChangeAndPrintsNothingTrue) {
  const win::QUERY_SERVICE_CONFIG before = Config();
  // Everything else is in order for this call, so the missing confirmation is the sole reason for
  // the refusal.
  auto [unconfirmed, st] = Repair(false);
  EXPECT_EQ(Text(st), kRepairConfirmation);
  EXPECT_EQ(enrolled_, 0) << "nothing is read without the confirmation";

  struct Case {
    const char* name;
    std::function<void(RepairCommandTest&)> setup;
    std::string_view error;
  };
  // The first three cases concern the request file itself, the next ones its agreement with the
  // recorded alignment, and the last ones the executable that runs the repair.
  const Case cases[] = {
      {"malformed request", [](RepairCommandTest& t) { t.WriteRequest("{\"formatVersion\":1}", testing::kInstallerDirSddl); },
       kRepairRequestInvalid},
      {"group-owned request",
       [](RepairCommandTest& t) {
         // The content and the access list are acceptable, but the owner is the Users group.
         t.WriteRequest(Body(kAlignment, t.m_.sha256, t.b_.sha256), "O:BUD:P(A;;FA;;;SY)(A;;FA;;;BA)");
       },
       access::kInstallerUserOwner},
      {"request readable by others",
       [](RepairCommandTest& t) {
         // Owned by SYSTEM as required, with one more entry that lets Users read the file. Read
         // access alone is enough to have it refused.
         t.WriteRequest(Body(kAlignment, t.m_.sha256, t.b_.sha256), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)");
       },
       access::kInstallerForeign},
      {"other alignment",
       [](RepairCommandTest& t) {
         // A well-formed request for an alignment that is not the recorded one. It decodes, and
         // the comparison with the checkpoint refuses it.
         t.WriteRequest(Body("5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c", t.m_.sha256, t.b_.sha256),
                        testing::kInstallerDirSddl);
       },
       kRepairScopeDiffers},
      {"other review",
       [](RepairCommandTest& t) {
         // Names P where the alignment reviewed B as the recovery release; the right alignment id
         // does not make up for it.
         t.WriteRequest(Body(kAlignment, t.m_.sha256, t.p_.sha256), testing::kInstallerDirSddl);
       },
       kRepairScopeDiffers},
      {"completed alignment",
       [](RepairCommandTest& t) {
         // A finished alignment, here one that was rolled back, leaves nothing to repair. The
         // digests and the id still match, so only the phase can refuse it.
         WindowsRecoveryRefresh c = t.checkpoint_;
         c.phase = "complete";
         c.rolledBack = true;
         c.failure = control::ControlError{"x_failed", "x"};
         t.Save(c);
       },
       kRepairScopeDiffers},
      {"no alignment",
       [](RepairCommandTest& t) {
         // With no checkpoint at all the error is a different one, so the administrator can tell a
         // missing alignment from one that differs.
         ASSERT_TRUE(win::DeleteFile(software::WindowsRecoveryRefreshPath(t.updater_.Config)).ok());
       },
       kRepairNoAlignment},
      {"a third release's code", [](RepairCommandTest& t) { t.self_ = Exe(t.p_); }, kRepairCodeDiffers},
      {"its version misreported", [](RepairCommandTest& t) { t.version_ = "1.2.0"; }, kRepairCodeDiffers},
      {"a copy outside the code root",
       [](RepairCommandTest& t) {
         // The bytes are exactly M's, so the digest would match. The place counts too: the repair
         // must run from the retained copy under the code root.
         t.self_ = "C:\\ProgramData\\pexo-runtime-manager.exe";
         ASSERT_TRUE(config::atomicWriteDurable(t.self_, config::readBoundedFile(Exe(t.m_), 1 << 26).value(), 0755).ok());
       },
       kRepairCodeDiffers},
  };
  // Request, checkpoint, executable and version are set back before each case, so that its setup
  // is the only deviation.
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(WriteRequest(Body(kAlignment, m_.sha256, b_.sha256), testing::kInstallerDirSddl));
    ASSERT_NO_FATAL_FAILURE(Save(checkpoint_));
    self_ = Exe(m_);
    version_ = "1.3.0";
    ASSERT_NO_FATAL_FAILURE(c.setup(*this));
    auto [result, failed] = Repair();
    EXPECT_EQ(Text(failed), c.error) << c.name;
    EXPECT_EQ(json::EncodeCompact(result).value(), json::EncodeCompact(WindowsRecoveryRepairResult{}).value())
        << c.name;
    // Without an operation error the failure is a plain refusal and says that no change was begun.
    EXPECT_EQ(FindOperationError(failed), nullptr) << c.name;
    EXPECT_EQ(Config().lpBinaryPathName, before.lpBinaryPathName) << c.name;
  }
}

// Everything else about the request is in order here, so it is the held lock or the installation
// record that stops the command.
TEST_F(RepairCommandTest, AHeldSoftwareLockOrAnUnfinishedInstallationRefusesTheRepair) {
  const std::string line = Config().lpBinaryPathName;
  // The queue and the owner lock are tried one at a time, since either of them alone means that a
  // software worker may still be active.
  for (std::string_view name : {software::kTaskQueueLock, software::kTaskOwnerLock}) {
    Result<win::File> held = software::windowsSoftwareTaskLock(name, updater_.Config);
    ASSERT_TRUE(held.ok()) << Text(held);
    EXPECT_EQ(Text(Repair().second), kRepairWorkerOwned) << name;
    (void)held->Close();
  }
  {
    // The general software lock is a separate one. Here the test asks only that the repair fails,
    // not with which text.
    Result<win::File> held = software::lockSoftware(updater_.Config);
    ASSERT_TRUE(held.ok()) << Text(held);
    EXPECT_FALSE(Repair().second.ok());
    (void)held->Close();
  }
  // The content is not even complete JSON. A bootstrap record that cannot be read as finished must
  // hold the repair back just like a pending one.
  ASSERT_TRUE(config::atomicWriteDurable(Data("software-bootstrap.json"), "{", 0600).ok());
  EXPECT_EQ(Text(Repair().second), kRepairBootstrapPending);
  EXPECT_EQ(Config().lpBinaryPathName, line);
}

}  // namespace
}  // namespace pexo::manager::software_recovery
