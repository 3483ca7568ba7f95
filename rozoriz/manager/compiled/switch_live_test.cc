// The presentation-only switch against the real stand-in backend, started by
// the process services as their development child; and a Manager killed in
// the middle of a switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/host.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compiled/activate.h"
#include "rozoriz/manager/compiled/current.h"
#include "rozoriz/manager/compiled/store.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/error_chain.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/live_manager.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/self_child.h"
#include "rozoriz/manager/testing/staging.h"
#include "rozoriz/manager/testing/standin.h"


namespace pexo::manager::compiled {
namespace {

using testing::CodeOf;

// The variable KillManagerWhileSwitching sets to "1" for its child. Without it
// PresentationSwitchChild.Run skips, so an ordinary run of the whole test program does not start a
// switch that hangs.
constexpr char kChildEnv[] = "PEXO_PRESENTATION_SWITCH_CHILD";
constexpr char kBackend[] = "b1-0000000000000001";
constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// SetUp writes this file and Open reads it back. A child Manager shares no memory with the test,
// so the releases it works with have to travel through a file at a path both processes know.
constexpr char kFixtureFile[] = "C:\\ProgramData\\Pexo\\switch-fixture.json";
// The commit the Manager waits for while it is killed.
constexpr char kCommitHangs[] = R"({"actions":{"presentation/commit":{"delayMs":120000}}})";

// A function-local static, built at the first call, so the reference handed out stays valid for
// the rest of the process.
const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The releases every process of a test uses.
struct Fixture {
  // The hash stored here is replaced in Open by the one computed from the installed manifest file.
  format::Release backend;
  format::Release candidate;
  // A second compiled release that differs from `candidate` only in its
  // presentation.
  format::Release next;
  // The field list serves both directions: EncodeFile in SetUp and strictJSON in Open. A release
  // added to the struct must be added here too, or a Manager that opens the fixture does not get
  // it.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("backend", &Fixture::backend), json::Field("candidate", &Fixture::candidate),
                   json::Field("next", &Fixture::next));
};

// The enrollment of every process of a test: the compiled releases' project
// and signing key.
config::Config DeviceConfig() {
  config::Config c = testing::StandInConfig();
  // The last live test loads its transfers with this same pair, "demo-project" and "panel-1". The
  // other transfers take their identity from a release manifest instead.
  c.projectId = "demo-project";
  c.profileId = "panel-1";
  c.trustedKeys = {{"company-key-1", testing::StagingKey().PublicPem()}};
  return c;
}

// One Manager over the real process services, as every process of a test
// builds it.
struct Device {
  // The Manager and the process services both validate their enrollment
  // against this executable's platform; the switch never reads it.
  config::Config config = DeviceConfig();
  // Empty until Open has read the fixture file. Transfer, LoadTransfer and Shown all read it, so
  // they make sense only after a successful Open.
  Fixture fixture;
  // The graph of `candidate` alone. A switch to `next` has to read its own graph from the release
  // root, as the last test does.
  presentation::Manifest graph;
  std::shared_ptr<process::ProcessServices> services;
  std::shared_ptr<testing::FakeState> state;
  activation::Manager m;

  // Builds everything from disk: the releases, the backend's identity, the candidate's graph, then
  // a Manager over them. A second call replaces services, state and Manager, which is how a test
  // plays a restarted Manager that knows only what the records say.
  Status Open() {
    // The limits are byte counts: 1 << 20 is 1,048,576 bytes for the fixture and the manifest,
    // while the graph below may take 1 << 24, or 16,777,216.
    PEXO_ASSIGN_OR_RETURN(std::string text, config::readBoundedFile(kFixtureFile, 1 << 20));
    PEXO_RETURN_IF_ERROR(json::strictJSON(text, fixture));
    // The backend's identity is the hash of its manifest, as the backend sees it.
    PEXO_ASSIGN_OR_RETURN(std::string manifest, config::readBoundedFile(winpath::Join({config.releaseRoot,
                                                                                         fixture.backend.name,
                                                                                         "manifest.json"}),
                                                                          1 << 20));
    fixture.backend.manifestSha256 = Sha256Hex(manifest);
    PEXO_ASSIGN_OR_RETURN(std::string graphBytes,
                          config::readBoundedFile(winpath::Join({config.releaseRoot, fixture.candidate.name,
                                                                 "compiled-presentation.json"}),
                                                  1 << 24));
    PEXO_RETURN_IF_ERROR(json::strictJSON(graphBytes, graph));
    // The lookup captures `this` and reads the fixture at each call, so the Device must stay where
    // it is for as long as its Manager uses it. A name outside the three releases is an error, not
    // an empty release.
    auto find = [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
      if (name == fixture.backend.name) return fixture.backend;
      if (name == fixture.candidate.name) return fixture.candidate;
      if (name == fixture.next.name) return fixture.next;
      return Error("invalid immutable release name");
    };
    PEXO_ASSIGN_OR_RETURN(testing::LiveManager live, testing::NewLiveManager(config, find));
    services = std::move(live.services);
    state = std::move(live.state);
    m = std::move(live.m);
    return Status();
  }

  // Starts and readies the backend, then records a staged transfer from
  // what the backend shows.
  Status StartAndStage() {
    // The order matters: the backend must be started and ready before it can be asked for its
    // status, and the base it shows goes into the transfer. A made-up base would not describe the
    // presentation the switch starts from.
    PEXO_RETURN_IF_ERROR(services->StartFenced(Bg(), fixture.backend));
    PEXO_RETURN_IF_ERROR(services->Ready(Bg(), fixture.backend));
    managerwire::PresentationBackendStatus shown;
    PEXO_RETURN_IF_ERROR(services->PresentationControl(Bg(), fixture.backend, "status", {}, shown));
    // writeTransfer needs the directory to exist already.
    PEXO_RETURN_IF_ERROR(config::mkdirAllExact(TransferDir(config, kTransfer), 0700));
    CompiledTransfer t = Transfer(shown.base);
    return writeTransfer(m, t);
  }

  // Builds the staged record in memory and writes nothing. The base is a parameter because it
  // changes during a test: after a rollback the backend shows a new generation, and the next
  // transfer has to name that one.
  CompiledTransfer Transfer(const Base& base) const {
    CompiledTransfer t;
    t.formatVersion = 1;
    t.identity = {fixture.backend.manifest.projectId, fixture.backend.manifest.profileId};
    t.status.formatVersion = 1;
    t.status.feature = "compiled-presentation-v1";
    t.status.available = t.status.supportsDelta = true;
    t.status.transferId = kTransfer;
    t.status.phase = "staged";
    t.status.releaseName = fixture.candidate.name;
    t.status.manifestSha256 = fixture.candidate.manifestSha256;
    t.status.base = base;
    return t;
  }

  // Reads the record back from disk. A failed load marks the test as failed but still returns an
  // empty transfer, so a caller's comparison fails as well instead of reading the value of an
  // error.
  CompiledTransfer LoadTransfer() const {
    Result<CompiledTransfer> t = loadTransfer(config, *testing::TrustingPathRules(), kTransfer,
                                              fixture.backend.manifest.projectId, fixture.backend.manifest.profileId);
    EXPECT_TRUE(t.ok()) << t.status().text();
    return t.ok() ? *t : CompiledTransfer{};
  }

  // Loads the transfer from disk, as a Manager would, and writes it back only after success,
  // because activatePresentationOnly leaves the "active" record to its caller. On an error the
  // early return skips that write and the file keeps what the switch itself left there.
  Status Switch() {
    CompiledTransfer t = LoadTransfer();
    PEXO_RETURN_IF_ERROR(
        activatePresentationOnly(Bg(), m, t, fixture.backend, fixture.candidate, graph));
    return writeTransfer(m, t);
  }

  // An absent pointer and an unreadable one both come back as nullopt, but only the unreadable one
  // also fails the test.
  std::optional<PresentationPointer> Pointer() const {
    Result<std::optional<PresentationPointer>> p = readPresentationPointer(config, *testing::TrustingPathRules());
    EXPECT_TRUE(p.ok()) << p.status().text();
    return p.ok() ? *p : std::nullopt;
  }
  // A read error is quietly nullopt here, unlike in Pointer. KillManagerWhileSwitching polls this
  // while another process works on the journal, so a failed read there means "not yet" and must
  // not fail the test.
  std::optional<PresentationJournal> Journal() const {
    Result<std::optional<PresentationJournal>> j = readPresentationJournal(config, *testing::TrustingPathRules());
    return j.ok() ? *j : std::nullopt;
  }
  // Asks the process of fixture.backend. Once a full activation has made another release the
  // running backend, the status has to be asked with that release instead, as the last test does.
  managerwire::PresentationBackendStatus Shown() const {
    managerwire::PresentationBackendStatus s;
    Status st = services->PresentationControl(Bg(), fixture.backend, "status", {}, s);
    EXPECT_TRUE(st.ok()) << st.text();
    return s;
  }
  // The file replaces the earlier faults as a whole, so "{}" clears them. ASSERT_TRUE returns from
  // this helper only, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
  // well.
  void Faults(const std::string& json) const {
    ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(testing::RozorizDataDir(config), "standin-faults.json"),
                                           json, 0644)
                    .ok());
  }
  // The backend's process id in the owner record.
  int64_t BackendPid() const {
    Result<std::string> bytes = config::readBoundedFile(process::ProcessRecordPath(config), 1 << 16);
    // Zero stands for no usable process: no record, one that does not decode, or one whose exit is
    // already verified. Callers must check for it before signalling, since kill with process id 0
    // reaches the caller's whole process group.
    if (!bytes.ok()) return 0;
    Result<process::ProcessRecord> r = process::decodeProcessRecord(*bytes);
    return r.ok() && !r->exitVerified ? r->processId : 0;
  }
};

// The killed Manager: starts the backend and switches; the commit never
// answers.
TEST(PresentationSwitchChild, Run) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "started by the crash tests only";
  // Installs no release and writes no fixture: this is a plain TEST without the SetUp below, and
  // it relies on what the parent's SetUp has already put on disk.
  Device d;
  ASSERT_TRUE(d.Open().ok());
  Status staged = d.StartAndStage();
  ASSERT_TRUE(staged.ok()) << staged.text();
  // Set after staging, so the start and the first status run without it. The delay of 120,000 ms
  // is twice the 60 seconds the parent waits to see "switching", so an answer to the commit does
  // not cut that wait short.
  ASSERT_NO_FATAL_FAILURE(d.Faults(kCommitHangs));
  Status ended = d.Switch();
  // Reaching this line is the failure, whether the switch succeeded or not: the parent should have
  // killed this process inside the call above.
  FAIL() << "the switch ended before the Manager was killed: " << ended.text();
}

// Gives each test a temporary host with three installed releases and an opened Device. The crash
// tests add a child process that runs the same switch and is killed, after which the test's own
// Device takes over from the records on disk.
class SwitchLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Backends of a killed child become ours, so they can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fixture f;
    // The releases are installed before Open because Open reads the backend's manifest and the
    // candidate's graph from the release root.
    f.backend = testing::InstallStandInRelease(d_.config, kBackend, "b1");
    testing::CompiledRelease c = testing::CompiledRelease::Make();
    ASSERT_TRUE(c.Install(d_.config.releaseRoot).ok());
    // A compiled release is identified by the hash of its manifest bytes. The switch tests later
    // expect this value as the releaseId the backend shows.
    f.candidate = format::Release{c.name, c.manifest, Sha256Hex(c.manifestBytes)};
    // Changes one page and brings its artifact entry back in line with it. For web/page.html the
    // new text is 15 characters long, so `bytes` becomes 15 and `sha256` is taken over the same
    // text; the other artifacts keep their entries.
    testing::CompiledRelease n = testing::CompiledRelease::Make([](presentation::testing::Sample& s) {
      s.contents["web/page.html"] = "<p>page two</p>";
      for (presentation::Artifact& a : s.manifest.artifacts) {
        if (a.path != "web/page.html") continue;
        a.bytes = static_cast<int64_t>(s.contents[a.path].size());
        a.sha256 = Sha256Hex(s.contents[a.path]);
      }
    });
    ASSERT_TRUE(n.Install(d_.config.releaseRoot).ok());
    f.next = format::Release{n.name, n.manifest, Sha256Hex(n.manifestBytes)};
    // Together the two checks guard the premise of the last test: another presentation on the same
    // engine. If the sample stopped differing, or the engine id changed with the page, the switch
    // to `next` would no longer exercise a presentation-only change.
    ASSERT_NE(n.graph.presentationId, c.graph.presentationId);
    ASSERT_EQ(n.graph.engineId, c.graph.engineId);
    // Has to be on disk before Open, which reads it at once, and before a child is started, which
    // reads it in its own Open.
    ASSERT_TRUE(config::atomicWriteDurable(kFixtureFile, json::EncodeFile(f).value(), 0644).ok());
    Status opened = d_.Open();
    ASSERT_TRUE(opened.ok()) << opened.text();
  }
  void TearDown() override {
    // The child goes first, so that it can no longer act on the backend that is stopped next.
    if (child_ > 0) testing::KillAndReap(child_);
    // Only a stand-in that still runs under the recorded id.
    if (int64_t pid = d_.BackendPid(); pid > 0) {
      // The kernel separates the arguments in cmdline with zero bytes, so the file is read whole
      // as bytes and searched as a std::string, which does not stop at them. The name check keeps
      // a reused process id from costing an unrelated process its life.
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("pexo-rozoriz") != std::string::npos) testing::KillAndReap(static_cast<pid_t>(pid));
    }
  }

  // Waits, bounded, until the backend's absence is proven.
  void AwaitAbsenceProven() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      Result<bool> absent = d_.services->BackendAbsenceProven(Bg(), d_.fixture.backend);
      ASSERT_TRUE(absent.ok()) << absent.status().text();
      // Checked before the time limit, so a proof found by the last poll still counts. An error
      // from the query ends the wait at once; only "not yet" is retried.
      if (*absent) return;
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the backend's absence was never proven";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A child Manager killed once its journal says "switching".
  void KillManagerWhileSwitching() {
    // The child runs the one test named here, with the variable that keeps it from skipping.
    child_ = testing::StartSelfChild("PresentationSwitchChild.Run", kChildEnv, "1");
    ASSERT_GT(child_, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      // The journal on disk is the signal between the two processes. A missing or unreadable one
      // counts as not there yet, and the loop asks again 20 ms later.
      std::optional<PresentationJournal> j = d_.Journal();
      if (j && j->phase == phase::kSwitching) break;
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs. Any other result means it
      // ended before the kill, so there would be no interrupted switch to settle.
      ASSERT_EQ(waitpid(child_, &status, WNOHANG), 0) << "the child Manager ended early";
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no switch within the bound";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testing::KillAndReap(child_);
    // Once reaped, the id may be given to another process; -1 keeps TearDown from signalling it.
    child_ = -1;
    // Takes the delay off the commit before the new Manager talks to the backend, which is still
    // running.
    ASSERT_NO_FATAL_FAILURE(d_.Faults("{}"));
    // A new Manager process: the owner record is all it knows.
    Status opened = d_.Open();
    ASSERT_TRUE(opened.ok()) << opened.text();
  }

  // Declared before the Device on purpose: members are built in this order and destroyed in
  // reverse, so the host is there before the Device is made and is still there when the Device
  // goes.
  win::testing::TempHost host_;
  Device d_;
  pid_t child_ = -1;
};

// Checks one successful switch in every place that records it: the pointer, the journal, the
// backend's own status and the transfer. All of them must agree on the candidate and on the
// generation one above the base seen before.
TEST_F(SwitchLiveTest, APresentationOnlySwitchMovesThePointerToTheNextGeneration) {
  ASSERT_TRUE(d_.StartAndStage().ok());
  const Base before = d_.Shown().base;
  Status switched = d_.Switch();
  ASSERT_TRUE(switched.ok()) << switched.text();
  std::optional<PresentationPointer> p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, d_.fixture.candidate.name);
  // The program keeps running from its own release; only the presentation comes from the
  // candidate, so the pointer carries two different names.
  EXPECT_EQ(p->backendReleaseName, kBackend);
  EXPECT_EQ(p->base.generation, before.generation + 1);
  EXPECT_EQ(p->base.presentationId, d_.graph.presentationId);
  std::optional<PresentationJournal> j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->phase, phase::kActive);
  const managerwire::PresentationBackendStatus shown = d_.Shown();
  EXPECT_FALSE(shown.fenced);
  EXPECT_EQ(shown.base.releaseId, d_.fixture.candidate.manifestSha256);
  EXPECT_EQ(shown.base.generation, p->base.generation);
  EXPECT_EQ(d_.LoadTransfer().status.phase, "active");
}

// Runs the refusals and failures one after another against the same backend. None of them may
// leave it fenced or on another presentation, and each must end the journal in a settled phase,
// "rejected" or "rolled_back".
TEST_F(SwitchLiveTest, TheBackendsRefusalsLeaveThePresentationShown) {
  ASSERT_TRUE(d_.StartAndStage().ok());
  const Base before = d_.Shown().base;
  struct Case {
    std::string faults;
    std::string_view code;
    std::string_view journal;
  };
  const std::vector<Case> cases = {
      {R"({"presentation":{"busy":true}})", code::kBusy, phase::kRejected},
      {R"({"presentation":{"fullActivationRequired":true}})", code::kFullActivationRequired, phase::kRejected},
      // A failed commit undone by the backend: the previous presentation again.
      {R"({"actions":{"presentation/commit":{"httpStatus":500}}})", code::kActivationFailed, phase::kRolledBack},
      // A prepare that fenced but never answered (after the 15-second bound).
      {R"({"presentation":{"silentAfterPrepare":true}})", code::kActivationFailed, phase::kRolledBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ASSERT_NO_FATAL_FAILURE(d_.Faults(c.faults));
    Status st = d_.Switch();
    EXPECT_EQ(CodeOf(st), c.code) << st.text();
    std::optional<PresentationJournal> j = d_.Journal();
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(j->phase, c.journal);
    // Cleared before the status is asked, so the check sees the backend without the case's fault.
    ASSERT_NO_FATAL_FAILURE(d_.Faults("{}"));
    const managerwire::PresentationBackendStatus shown = d_.Shown();
    EXPECT_FALSE(shown.fenced);
    // Release and presentation are compared, but not the generation, which a rollback moves on.
    EXPECT_EQ(shown.base.releaseId, before.releaseId);
    EXPECT_EQ(shown.base.presentationId, before.presentationId);
    // Each rollback shows the base under a new generation: the next switch
    // starts from what is shown.
    CompiledTransfer t = d_.Transfer(shown.base);
    // Besides the new base, this puts the phase back to "staged" for the next Switch, which loads
    // the record from disk.
    ASSERT_TRUE(writeTransfer(d_.m, t).ok());
  }
}

// The failing commit forces a rollback, and the rollback's answer carries generation 0. That
// answer cannot prove the previous presentation is back, so the journal must end in
// "recovery_required" and not in "rolled_back".
TEST_F(SwitchLiveTest, ARollbackAnswerWithGenerationZeroRequiresRecovery) {
  ASSERT_TRUE(d_.StartAndStage().ok());
  ASSERT_NO_FATAL_FAILURE(
      d_.Faults(R"({"presentation":{"wrongGeneration":true},"actions":{"presentation/commit":{"httpStatus":500}}})"));
  Status st = d_.Switch();
  EXPECT_EQ(CodeOf(st), code::kRecoveryRequired) << st.text();
  std::optional<PresentationJournal> j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->phase, phase::kRecoveryRequired);
}

// With the process gone, neither the commit nor its rollback can be confirmed, so the switch ends
// in "recovery_required". Only the proven exit lets reconciliation go back to the previous
// presentation without asking the backend.
TEST_F(SwitchLiveTest, ABackendThatExitsDuringTheCommitIsSettledRolledBack) {
  ASSERT_TRUE(d_.StartAndStage().ok());
  ASSERT_NO_FATAL_FAILURE(d_.Faults(R"({"presentation":{"exitDuring":"commit"}})"));
  Status st = d_.Switch();
  EXPECT_EQ(CodeOf(st), code::kRecoveryRequired) << st.text();
  ASSERT_EQ(d_.Journal()->phase, phase::kRecoveryRequired);
  // The Manager's own child: its exit, once reaped, proves no process shows
  // the candidate.
  ASSERT_NO_FATAL_FAILURE(AwaitAbsenceProven());
  Status settled = reconcilePresentation(Bg(), d_.m);
  ASSERT_TRUE(settled.ok()) << settled.text();
  EXPECT_EQ(d_.Journal()->phase, phase::kRolledBack);
  std::optional<PresentationPointer> p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, kBackend);
  EXPECT_EQ(d_.LoadTransfer().status.phase, "rolled_back");
  // And the same Manager starts its backend again.
  Status started = d_.services->StartFenced(Bg(), d_.fixture.backend);
  ASSERT_TRUE(started.ok()) << started.text();
  ASSERT_TRUE(d_.services->Ready(Bg(), d_.fixture.backend).ok());
  EXPECT_FALSE(d_.Shown().fenced);
}

// The child was killed while its commit was unanswered, so the backend still holds the fence.
// Reconciliation must undo the switch, lift the fence, and record the generation the backend shows
// afterwards, not one it worked out itself.
TEST_F(SwitchLiveTest, AManagerKilledWhileSwitchingIsSettledFromTheBackendsAnswer) {
  ASSERT_NO_FATAL_FAILURE(KillManagerWhileSwitching());
  std::optional<PresentationJournal> j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  // The backend is still fenced for the switch: reconciliation undoes it.
  EXPECT_TRUE(d_.Shown().fenced);
  Status settled = reconcilePresentation(Bg(), d_.m);
  EXPECT_TRUE(settled.ok()) << settled.text();
  // Read again, because the copy taken earlier is the journal as it stood before the settlement.
  j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->phase, phase::kRolledBack);
  const managerwire::PresentationBackendStatus shown = d_.Shown();
  EXPECT_FALSE(shown.fenced);
  std::optional<PresentationPointer> p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, kBackend);
  EXPECT_EQ(p->base.generation, shown.base.generation);
  EXPECT_EQ(d_.LoadTransfer().status.phase, "rolled_back");
}

// Here the backend has committed but the records still say "switching". Reconciliation must follow
// the backend forward to the candidate instead of rolling back.
TEST_F(SwitchLiveTest, AManagerKilledAfterTheBackendCommittedIsSettledActive) {
  ASSERT_NO_FATAL_FAILURE(KillManagerWhileSwitching());
  std::optional<PresentationJournal> j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  // The commit reached the backend; only its answer was lost.
  managerwire::PresentationBackendStatus committed;
  // Sent with the change stored in the journal, so it is the very operation the backend is fenced
  // for.
  ASSERT_TRUE(d_.services->PresentationControl(Bg(), d_.fixture.backend, "commit", j->change, committed).ok());
  Status settled = reconcilePresentation(Bg(), d_.m);
  ASSERT_TRUE(settled.ok()) << settled.text();
  EXPECT_EQ(d_.Journal()->phase, phase::kActive);
  std::optional<PresentationPointer> p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, d_.fixture.candidate.name);
  EXPECT_EQ(p->base.generation, committed.base.generation);
  EXPECT_EQ(d_.LoadTransfer().status.phase, "active");
}

TEST_F(SwitchLiveTest, WithTheBackendKilledTooTheSwitchSettlesRolledBack) {
  ASSERT_NO_FATAL_FAILURE(KillManagerWhileSwitching());
  // Read while the backend still runs: once its exit is verified, BackendPid returns 0.
  const int64_t backend = d_.BackendPid();
  ASSERT_GT(backend, 0);
  kill(static_cast<pid_t>(backend), SIGKILL);
  // The host's own launcher reaps it.
  ASSERT_NO_FATAL_FAILURE(AwaitAbsenceProven());
  Status settled = reconcilePresentation(Bg(), d_.m);
  ASSERT_TRUE(settled.ok()) << settled.text();
  std::optional<PresentationJournal> j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->phase, phase::kRolledBack);
  std::optional<PresentationPointer> p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, kBackend);
  EXPECT_EQ(d_.LoadTransfer().status.phase, "rolled_back");
  // The proven absence is the verified exit: Boot finds the backend stopped
  // and starts it again, on the previous presentation.
  Result<services::BackendState> state = d_.services->Inspect(Bg(), d_.fixture.backend);
  ASSERT_TRUE(state.ok()) << state.status().text();
  EXPECT_TRUE(state->stopped);
  Status started = d_.services->StartFenced(Bg(), d_.fixture.backend);
  ASSERT_TRUE(started.ok()) << started.text();
  ASSERT_TRUE(d_.services->Ready(Bg(), d_.fixture.backend).ok());
  const managerwire::PresentationBackendStatus shown = d_.Shown();
  EXPECT_FALSE(shown.fenced);
  // The previous base comes from the journal, which was written before the switch. The generation
  // is left out of the comparison.
  EXPECT_EQ(shown.base.releaseId, j->previous->base.releaseId);
  EXPECT_EQ(shown.base.presentationId, j->previous->base.presentationId);
}

// The staged transfer of `release` prepared against the current base.
CompiledTransfer StagedOver(const Device& d, const format::Release& release, const Base& base, std::string_view change,
                            std::string_view transferId) {
  // Starts from the Device's usual record and overwrites what belongs to the release and the
  // transfer. The base stays as given, so the caller must pass the one currently in force.
  CompiledTransfer t = d.Transfer(base);
  t.identity = {release.manifest.projectId, release.manifest.profileId};
  t.status.transferId = std::string(transferId);
  t.status.releaseName = release.name;
  t.status.manifestSha256 = release.manifestSha256;
  json::Value plan;
  // The word is put into the JSON as it stands, without escaping, so it must hold no quote or
  // backslash. "presentation" gives {"change":"presentation"}.
  EXPECT_TRUE(json::strictJSON(R"({"change":")" + std::string(change) + R"("})", plan).ok());
  t.status.plan = RawJson{plan};
  return t;
}

// Follows the generation through two activations: 1 for the legacy release, 2 after the full one,
// 3 after the presentation-only one. The full activation changes the backend release as well; the
// second must leave the backend on `candidate`.
TEST_F(SwitchLiveTest, TheFirstCompiledReleaseOverALegacyOneThenAPresentationOnlySwitch) {
  // The compiled release's backend program is the stand-in too.
  ASSERT_TRUE(testing::PlaceStandInBackend(d_.config, d_.fixture.candidate.name, PEXO_STANDIN_EXE).ok());
  // A first run of the backend makes its data root, as its own.
  ASSERT_TRUE(d_.services->StartFenced(Bg(), d_.fixture.backend).ok());
  ASSERT_TRUE(d_.services->Ready(Bg(), d_.fixture.backend).ok());
  // Stopped again, so that Activate below does its own start of the release.
  ASSERT_TRUE(d_.services->FenceAndStop(Bg(), &d_.fixture.backend).ok());
  activation::JournalOutcome legacy = d_.m.Activate(Bg(), kBackend);
  ASSERT_TRUE(legacy.status.ok()) << testing::ErrorChain(legacy.status);
  managerwire::PresentationRequest request;
  request.action = "activate";

  // The full activation: the backend of the compiled release starts with the
  // generation the pointer gets, one over the legacy base.
  Result<CurrentPresentation> current = currentPresentation(Bg(), d_.m);
  ASSERT_TRUE(current.ok()) << current.status().text();
  EXPECT_EQ(current->base.generation, 1u);
  constexpr char kFirst[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  ASSERT_TRUE(config::mkdirAllExact(TransferDir(d_.config, kFirst), 0700).ok());
  CompiledTransfer first = StagedOver(d_, d_.fixture.candidate, current->base, "full-release", kFirst);
  {
    // The lock lives only in this block. It has to be released at its end, because the second
    // activation takes it again.
    Result<activation::ActivationLock> lock = d_.m.locked();
    ASSERT_TRUE(lock.ok());
    Status activated = activateCompiledTransfer(Bg(), d_.m, *lock, first, d_.fixture.candidate.manifest, d_.graph,
                                                request);
    ASSERT_TRUE(activated.ok()) << testing::ErrorChain(activated);
  }
  std::optional<PresentationPointer> p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, d_.fixture.candidate.name);
  EXPECT_EQ(p->backendReleaseName, d_.fixture.candidate.name);
  EXPECT_EQ(p->base.generation, 2u);
  managerwire::PresentationBackendStatus shown;
  // Asked with the candidate, which is now the running backend; Shown would ask for the legacy
  // release.
  Status asked = d_.services->PresentationControl(Bg(), d_.fixture.candidate, "status", {}, shown);
  ASSERT_TRUE(asked.ok()) << asked.text();
  EXPECT_EQ(shown.base.releaseId, d_.fixture.candidate.manifestSha256);
  EXPECT_EQ(shown.base.presentationId, d_.graph.presentationId);
  EXPECT_EQ(shown.base.generation, p->base.generation);
  Result<CompiledTransfer> recorded = loadTransfer(d_.config, *testing::TrustingPathRules(), kFirst, "demo-project",
                                                   "panel-1");
  ASSERT_TRUE(recorded.ok()) << recorded.status().text();
  EXPECT_EQ(recorded->status.phase, "active");
  ASSERT_TRUE(recorded->status.receipt.has_value());
  EXPECT_EQ(recorded->status.receipt->generation, 2u);

  // Then a presentation-only switch to the next presentation.
  current = currentPresentation(Bg(), d_.m);
  // Taken anew after the full activation: the second transfer must be staged over generation 2,
  // not over the base of the first.
  ASSERT_TRUE(current.ok()) << current.status().text();
  EXPECT_EQ(current->base.generation, 2u);
  constexpr char kSecond[] = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
  ASSERT_TRUE(config::mkdirAllExact(TransferDir(d_.config, kSecond), 0700).ok());
  CompiledTransfer second = StagedOver(d_, d_.fixture.next, current->base, "presentation", kSecond);
  Result<std::string> nextGraph = config::readBoundedFile(
      winpath::Join({d_.config.releaseRoot, d_.fixture.next.name, "compiled-presentation.json"}), 1 << 24);
  ASSERT_TRUE(nextGraph.ok());
  presentation::Manifest graph;
  ASSERT_TRUE(json::strictJSON(*nextGraph, graph).ok());
  {
    Result<activation::ActivationLock> lock = d_.m.locked();
    ASSERT_TRUE(lock.ok());
    Status switched = activateCompiledTransfer(Bg(), d_.m, *lock, second, d_.fixture.next.manifest, graph, request);
    ASSERT_TRUE(switched.ok()) << testing::ErrorChain(switched);
  }
  p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, d_.fixture.next.name);
  // The two names part here: the presentation comes from `next` while the program still comes from
  // `candidate`.
  EXPECT_EQ(p->backendReleaseName, d_.fixture.candidate.name);
  EXPECT_EQ(p->base.generation, 3u);
  EXPECT_EQ(d_.Journal()->phase, phase::kActive);
  ASSERT_TRUE(d_.services->PresentationControl(Bg(), d_.fixture.candidate, "status", {}, shown).ok());
  EXPECT_EQ(shown.base.presentationId, graph.presentationId);
  EXPECT_EQ(shown.base.generation, 3u);
}

}  // namespace
}  // namespace pexo::manager::compiled
