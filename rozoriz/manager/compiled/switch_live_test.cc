// The presentation-only switch against the real stand-in backend, started by
// the process services as their development child; and a Manager killed in
// the middle of a switch.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/standin.h"

extern char** environ;

namespace pexo::manager::compiled {
namespace {

using testing::CodeOf;

constexpr char kChildEnv[] = "PEXO_PRESENTATION_SWITCH_CHILD";
constexpr char kBackend[] = "b1-0000000000000001";
constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kFixtureFile[] = "C:\\ProgramData\\Pexo\\switch-fixture.json";
// The commit the Manager waits for while it is killed.
constexpr char kCommitHangs[] = R"({"actions":{"presentation/commit":{"delayMs":120000}}})";

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The releases every process of a test uses.
struct Fixture {
  format::Release backend;
  format::Release candidate;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("backend", &Fixture::backend), json::Field("candidate", &Fixture::candidate));
};

// One Manager over the real process services, as every process of a test
// builds it.
struct Device {
  // The Manager and the process services both validate their enrollment
  // against this executable's platform; the switch never reads it.
  config::Config config = testing::StandInConfig();
  Fixture fixture;
  presentation::Manifest graph;
  std::shared_ptr<process::ProcessServices> services;
  std::shared_ptr<testing::FakeState> state;
  activation::Manager m;

  Status Open() {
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
    auto find = [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
      if (name == fixture.backend.name) return fixture.backend;
      if (name == fixture.candidate.name) return fixture.candidate;
      return Error("invalid immutable release name");
    };
    auto gates = std::make_shared<process::DefaultStartGates>(testing::ReleasesFrom(find));
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<process::ProcessServices> made,
                          process::NewProcessServices(config, {}, gates));
    services = std::move(made);
    state = std::make_shared<testing::FakeState>(winpath::Join(config.rozorizDataRoot, "state.txt"),
                                                 config::StateBackupsDir(config));
    PEXO_ASSIGN_OR_RETURN(m, runtime::New(services, state, config, testing::TrustingPathRules()));
    m = testing::WithReleases(m, find);
    return Status();
  }

  // Starts and readies the backend, then records a staged transfer from
  // what the backend shows.
  Status StartAndStage() {
    PEXO_RETURN_IF_ERROR(services->StartFenced(Bg(), fixture.backend));
    PEXO_RETURN_IF_ERROR(services->Ready(Bg(), fixture.backend));
    managerwire::PresentationBackendStatus shown;
    PEXO_RETURN_IF_ERROR(services->PresentationControl(Bg(), fixture.backend, "status", {}, shown));
    PEXO_RETURN_IF_ERROR(config::mkdirAllExact(TransferDir(config, kTransfer), 0700));
    CompiledTransfer t = Transfer(shown.base);
    return writeTransfer(m, t);
  }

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

  CompiledTransfer LoadTransfer() const {
    Result<CompiledTransfer> t = loadTransfer(config, *testing::TrustingPathRules(), kTransfer,
                                              fixture.backend.manifest.projectId, fixture.backend.manifest.profileId);
    EXPECT_TRUE(t.ok()) << t.status().text();
    return t.ok() ? *t : CompiledTransfer{};
  }

  Status Switch() {
    CompiledTransfer t = LoadTransfer();
    PEXO_RETURN_IF_ERROR(
        activatePresentationOnly(Bg(), m, t, fixture.backend, fixture.candidate, graph));
    return writeTransfer(m, t);
  }

  std::optional<PresentationPointer> Pointer() const {
    Result<std::optional<PresentationPointer>> p = readPresentationPointer(config, *testing::TrustingPathRules());
    EXPECT_TRUE(p.ok()) << p.status().text();
    return p.ok() ? *p : std::nullopt;
  }
  std::optional<PresentationJournal> Journal() const {
    Result<std::optional<PresentationJournal>> j = readPresentationJournal(config, *testing::TrustingPathRules());
    return j.ok() ? *j : std::nullopt;
  }
  managerwire::PresentationBackendStatus Shown() const {
    managerwire::PresentationBackendStatus s;
    Status st = services->PresentationControl(Bg(), fixture.backend, "status", {}, s);
    EXPECT_TRUE(st.ok()) << st.text();
    return s;
  }
  void Faults(const std::string& json) const {
    ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(testing::RozorizDataDir(config), "standin-faults.json"),
                                           json, 0644)
                    .ok());
  }
  // The backend's process id in the owner record.
  int64_t BackendPid() const {
    Result<std::string> bytes = config::readBoundedFile(process::ProcessRecordPath(config), 1 << 16);
    if (!bytes.ok()) return 0;
    Result<process::ProcessRecord> r = process::decodeProcessRecord(*bytes);
    return r.ok() && !r->exitVerified ? r->processId : 0;
  }
};

pid_t StartChild() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=PresentationSwitchChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The killed Manager: starts the backend and switches; the commit never
// answers.
TEST(PresentationSwitchChild, Run) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "started by the crash tests only";
  Device d;
  ASSERT_TRUE(d.Open().ok());
  Status staged = d.StartAndStage();
  ASSERT_TRUE(staged.ok()) << staged.text();
  ASSERT_NO_FATAL_FAILURE(d.Faults(kCommitHangs));
  Status ended = d.Switch();
  FAIL() << "the switch ended before the Manager was killed: " << ended.text();
}

class SwitchLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Backends of a killed child become ours, so they can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fixture f;
    f.backend = testing::InstallStandInRelease(d_.config, kBackend, "b1");
    testing::CompiledRelease c = testing::CompiledRelease::Make();
    ASSERT_TRUE(c.Install(d_.config.releaseRoot).ok());
    f.candidate = format::Release{c.name, c.manifest, Sha256Hex(c.manifestBytes)};
    ASSERT_TRUE(config::atomicWriteDurable(kFixtureFile, json::EncodeFile(f).value(), 0644).ok());
    Status opened = d_.Open();
    ASSERT_TRUE(opened.ok()) << opened.text();
  }
  void TearDown() override {
    if (child_ > 0) Kill(child_);
    // Only a stand-in that still runs under the recorded id.
    if (int64_t pid = d_.BackendPid(); pid > 0) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("pexo-rozoriz") != std::string::npos) Kill(static_cast<pid_t>(pid));
    }
  }

  // Waits, bounded, until the backend's absence is proven.
  void AwaitAbsenceProven() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
      Result<bool> absent = d_.services->BackendAbsenceProven(Bg(), d_.fixture.backend);
      ASSERT_TRUE(absent.ok()) << absent.status().text();
      if (*absent) return;
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the backend's absence was never proven";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // A child Manager killed once its journal says "switching".
  void KillManagerWhileSwitching() {
    child_ = StartChild();
    ASSERT_GT(child_, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      std::optional<PresentationJournal> j = d_.Journal();
      if (j && j->phase == phase::kSwitching) break;
      int status = 0;
      ASSERT_EQ(waitpid(child_, &status, WNOHANG), 0) << "the child Manager ended early";
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "no switch within the bound";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Kill(child_);
    child_ = -1;
    ASSERT_NO_FATAL_FAILURE(d_.Faults("{}"));
    // A new Manager process: the owner record is all it knows.
    Status opened = d_.Open();
    ASSERT_TRUE(opened.ok()) << opened.text();
  }

  win::testing::TempHost host_;
  Device d_;
  pid_t child_ = -1;
};

TEST_F(SwitchLiveTest, APresentationOnlySwitchMovesThePointerToTheNextGeneration) {
  ASSERT_TRUE(d_.StartAndStage().ok());
  const Base before = d_.Shown().base;
  Status switched = d_.Switch();
  ASSERT_TRUE(switched.ok()) << switched.text();
  std::optional<PresentationPointer> p = d_.Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, d_.fixture.candidate.name);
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
    ASSERT_NO_FATAL_FAILURE(d_.Faults("{}"));
    const managerwire::PresentationBackendStatus shown = d_.Shown();
    EXPECT_FALSE(shown.fenced);
    EXPECT_EQ(shown.base.releaseId, before.releaseId);
    EXPECT_EQ(shown.base.presentationId, before.presentationId);
    // Each rollback shows the base under a new generation: the next switch
    // starts from what is shown.
    CompiledTransfer t = d_.Transfer(shown.base);
    ASSERT_TRUE(writeTransfer(d_.m, t).ok());
  }
}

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
}

TEST_F(SwitchLiveTest, AManagerKilledWhileSwitchingIsSettledFromTheBackendsAnswer) {
  ASSERT_NO_FATAL_FAILURE(KillManagerWhileSwitching());
  std::optional<PresentationJournal> j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  // The backend is still fenced for the switch: reconciliation undoes it.
  EXPECT_TRUE(d_.Shown().fenced);
  Status settled = reconcilePresentation(Bg(), d_.m);
  EXPECT_TRUE(settled.ok()) << settled.text();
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

TEST_F(SwitchLiveTest, AManagerKilledAfterTheBackendCommittedIsSettledActive) {
  ASSERT_NO_FATAL_FAILURE(KillManagerWhileSwitching());
  std::optional<PresentationJournal> j = d_.Journal();
  ASSERT_TRUE(j.has_value());
  // The commit reached the backend; only its answer was lost.
  managerwire::PresentationBackendStatus committed;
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
}

}  // namespace
}  // namespace pexo::manager::compiled
