// A compiled activation (the first compiled release over a legacy one, a
// presentation change under another runtime contract, or a presentation-only
// switch) run by a real Manager child that is killed with SIGKILL right after
// one durable save; a new Manager then recovers and boots as the product
// does, and the test checks that journal, backend, pointer and receipt agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/host.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compiled/activate.h"
#include "rozoriz/manager/compiled/current.h"
#include "rozoriz/manager/compiled/presentation.h"
#include "rozoriz/manager/compiled/retention.h"
#include "rozoriz/manager/compiled/store.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/compiled/transfer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/daemon/release_control.h"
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

constexpr char kChildEnv[] = "PEXO_COMPILED_ACTIVATION_CRASH_CHILD";
constexpr char kLegacy[] = "b1-0000000000000001";
constexpr char kRunning[] = "3d1f2e4c-5b6a-4789-8abc-def012345678";
constexpr char kFirst[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr char kSecond[] = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
constexpr char kFixtureFile[] = "C:\\ProgramData\\Pexo\\compiled-crash-fixture.json";

bool SameBase(const Base& a, const Base& b) {
  return a.releaseId == b.releaseId && a.presentationId == b.presentationId && a.generation == b.generation;
}

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

// The releases every process of a test uses.
struct Fixture {
  format::Release legacy;
  format::Release candidate;
  // Differs from `candidate` only in its presentation.
  format::Release next;
  // Shows what `next` shows under another runtime contract.
  format::Release contract;
  // The signing key's public half: each process makes its own key pair.
  std::string publicKey;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("legacy", &Fixture::legacy), json::Field("candidate", &Fixture::candidate),
                   json::Field("next", &Fixture::next), json::Field("contract", &Fixture::contract),
                   json::Field("publicKey", &Fixture::publicKey));
};

config::Config DeviceConfig() {
  config::Config c = testing::StandInConfig();
  c.projectId = "demo-project";
  c.profileId = "panel-1";
  return c;
}

// One Manager over the real process services, as every process builds it.
struct Device {
  config::Config config = DeviceConfig();
  Fixture fixture;
  std::shared_ptr<process::ProcessServices> services;
  std::shared_ptr<testing::FakeState> state;
  activation::Manager m;

  Status Open() {
    PEXO_ASSIGN_OR_RETURN(std::string text, config::readBoundedFile(kFixtureFile, 1 << 20));
    PEXO_RETURN_IF_ERROR(json::strictJSON(text, fixture));
    config.trustedKeys = {{"company-key-1", fixture.publicKey}};
    PEXO_ASSIGN_OR_RETURN(std::string manifest,
                          config::readBoundedFile(
                              winpath::Join({config.releaseRoot, fixture.legacy.name, "manifest.json"}), 1 << 20));
    fixture.legacy.manifestSha256 = Sha256Hex(manifest);
    auto find = [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
      for (const format::Release* r : {&fixture.legacy, &fixture.candidate, &fixture.next, &fixture.contract}) {
        if (name == r->name) return *r;
      }
      return Error("invalid immutable release name");
    };
    PEXO_ASSIGN_OR_RETURN(testing::LiveManager live, testing::NewLiveManager(config, find));
    services = std::move(live.services);
    state = std::move(live.state);
    m = std::move(live.m);
    return Status();
  }

  Result<presentation::Manifest> Graph(const format::Release& r) const {
    PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(winpath::Join({config.releaseRoot, r.name,
                                                                                    "compiled-presentation.json"}),
                                                                     1 << 24));
    presentation::Manifest g;
    PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, g));
    return g;
  }

  // A staged transfer of `r` prepared against `base`, with its envelope.
  Status Stage(std::string_view id, const format::Release& r, const Base& base, std::string_view change) const {
    PEXO_ASSIGN_OR_RETURN(presentation::Manifest graph, Graph(r));
    const std::string dir = TransferDir(config, id);
    PEXO_RETURN_IF_ERROR(config::mkdirAllExact(dir, 0700));
    for (const char* file :
         {"manifest.json", "manifest.sig", "compiled-presentation.json", "compiled-presentation.sig"}) {
      PEXO_ASSIGN_OR_RETURN(std::string bytes,
                            config::readBoundedFile(winpath::Join({config.releaseRoot, r.name, file}), 1 << 24));
      PEXO_RETURN_IF_ERROR(config::atomicWriteDurable(winpath::Join(dir, file), bytes, 0600));
    }
    RecordedPlan plan;
    plan.base = base;
    plan.change = std::string(change);
    plan.engineId = graph.engineId;
    plan.controlContractId = graph.controlContractId;
    plan.presentationId = graph.presentationId;
    PEXO_ASSIGN_OR_RETURN(std::string planText, json::EncodeCompact(plan));
    json::Value planValue;
    PEXO_RETURN_IF_ERROR(json::strictJSON(planText, planValue));
    CompiledTransfer t;
    t.formatVersion = 1;
    t.identity = {r.manifest.projectId, r.manifest.profileId};
    t.status = PreparedStatus();
    t.status.transferId = std::string(id);
    t.status.phase = "staged";
    t.status.releaseName = r.name;
    t.status.manifestSha256 = r.manifestSha256;
    t.status.base = base;
    t.status.plan = RawJson{planValue};
    return writeTransfer(m, t);
  }

  // The staged transfer `id` activated as the request handler does.
  Status Activate(std::string_view id) const {
    PEXO_ASSIGN_OR_RETURN(CompiledTransfer t, loadTransfer(config, m.pathRules(), id, "demo-project", "panel-1"));
    PEXO_ASSIGN_OR_RETURN(TransferEnvelope env, transferEnvelope(config, t, [](const format::Manifest&) {
                            return Status();
                          }));
    PEXO_ASSIGN_OR_RETURN(activation::ActivationLock lock, m.locked());
    managerwire::PresentationRequest request;
    request.action = "activate";
    request.transferId = std::string(id);
    request.base = t.status.base;
    return activateCompiledTransfer(Bg(), m, lock, t, env.manifest, env.graph, request);
  }

  // A "receipt" request through the handler, on the compiled path's platform.
  PresentationAnswer Receipt(std::string_view id, const Base& base) const {
    activation::Manager linux = testing::Changed(m, [](activation::ManagerParts& p) {
      p.config.platform = std::string(kCompiledPlatform);
    });
    managerwire::PresentationRequest r;
    r.action = "receipt";
    r.transferId = std::string(id);
    r.base = base;
    return Presentation(Bg(), linux, [](const format::Manifest&) { return Status(); },
                        "2c9f1e0a-7d3b-4a5e-9f21-8b6c4d3e2f10", "demo-project", "panel-1", r);
  }

  std::optional<PresentationPointer> Pointer() const {
    Result<std::optional<PresentationPointer>> p = readPresentationPointer(config, m.pathRules());
    EXPECT_TRUE(p.ok()) << p.status().text();
    return p.ok() ? *p : std::nullopt;
  }
  activation::Journal Journal() const {
    activation::Journal j;
    Status st = m.readJournal(j);
    EXPECT_TRUE(st.ok()) << st.text();
    return j;
  }
  // The live owner record of the backend.
  std::optional<process::ProcessRecord> Owner() const {
    Result<std::string> bytes = config::readBoundedFile(process::ProcessRecordPath(config), 1 << 16);
    if (!bytes.ok()) return std::nullopt;
    Result<process::ProcessRecord> r = process::decodeProcessRecord(*bytes);
    if (!r.ok() || r->exitVerified) return std::nullopt;
    return *r;
  }
};

void Say(const char* line) { (void)!write(STDOUT_FILENO, line, std::strlen(line)); }

// Whether `save` names the record just written at `path` as `text`: the
// transfer, the activation journal or the presentation journal in a phase,
// or the pointer.
bool IsTarget(const Device& d, std::string_view save, std::string_view path, std::string_view text) {
  const std::string transfer = winpath::Join(TransferDir(d.config, kFirst), std::string(kTransferFile));
  if (save == "transfer:activating") return path == transfer && text.find("\"phase\": \"activating\"") != text.npos;
  if (save == "transfer:active") return path == transfer && text.find("\"phase\": \"active\"") != text.npos;
  if (save == "pointer") return path == PointerPath(d.config);
  // A journal's own phase, not one of a nested record.
  auto inPhase = [&](std::string_view prefix, const std::string& journal) {
    if (!save.starts_with(prefix) || path != journal) return false;
    return text.find("\n  \"phase\": \"" + std::string(save.substr(prefix.size())) + "\"") != text.npos;
  };
  return inPhase("journal:", activation::JournalPath(d.config)) || inPhase("presentation:", JournalPath(d.config));
}

// The killed Manager: activates the staged transfer and stops right after
// the save its environment names.
TEST(CompiledActivationCrashChild, Run) {
  const char* save = std::getenv(kChildEnv);
  if (save == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  auto d = std::make_shared<Device>();
  if (!d->Open().ok()) _exit(3);
  const std::string target = save;
  activation::ManagerParts::WriteFn real = d->m.parts().write;
  d->m = testing::Changed(d->m, [&](activation::ManagerParts& p) {
    p.write = [real, target, d](std::string_view path, std::string_view text, uint32_t mode) {
      Status st = real(path, text, mode);
      if (st.ok() && IsTarget(*d, target, path, text)) {
        Say("ready\n");
        for (;;) pause();
      }
      return st;
    };
  });
  Status done = d->Activate(kFirst);
  Say(("ended: " + testing::ErrorChain(done) + "\n").c_str());
  _exit(5);  // the save was never made
}

struct Save {
  std::string name;
  // The activation took effect: the next Manager keeps the compiled release.
  bool committed;
  // Commands may have been admitted on the prepared state: recovery stops
  // the backend and asks for explicit data recovery.
  bool stateRecovery = false;
};

// The activation cut short: the first compiled release over the legacy one,
// a presentation change whose runtime contract differs from the running
// compiled release's, or a presentation-only switch of the running backend.
enum class Road { kOverLegacy, kContractChange, kPresentationOnly };

const char* NameOf(Road r) {
  switch (r) {
    case Road::kOverLegacy: return "OverLegacy";
    case Road::kContractChange: return "ContractChange";
    case Road::kPresentationOnly: return "PresentationOnly";
  }
  return "";
}

void PrintTo(const Save& s, std::ostream* os) { *os << s.name; }
void PrintTo(Road r, std::ostream* os) { *os << NameOf(r); }

using Crash = std::tuple<Road, Save>;

class CompiledActivationCrashTest : public ::testing::TestWithParam<Crash> {
 protected:
  void SetUp() override {
    // Backends of a killed child become ours, so they can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    Fixture f;
    f.publicKey = testing::StagingKey().PublicPem();
    f.legacy = testing::InstallStandInRelease(d_.config, kLegacy, "b1");
    testing::CompiledRelease c = testing::CompiledRelease::Make();
    ASSERT_TRUE(c.Install(d_.config.releaseRoot).ok());
    f.candidate = format::Release{c.name, c.manifest, Sha256Hex(c.manifestBytes)};
    auto pageTwo = [](presentation::testing::Sample& s) {
      s.contents["web/page.html"] = "<p>page two</p>";
      for (presentation::Artifact& a : s.manifest.artifacts) {
        if (a.path != "web/page.html") continue;
        a.bytes = static_cast<int64_t>(s.contents[a.path].size());
        a.sha256 = Sha256Hex(s.contents[a.path]);
      }
    };
    testing::CompiledRelease n = testing::CompiledRelease::Make(pageTwo);
    ASSERT_TRUE(n.Install(d_.config.releaseRoot).ok());
    f.next = format::Release{n.name, n.manifest, Sha256Hex(n.manifestBytes)};
    testing::CompiledRelease k = testing::CompiledRelease::Make(pageTwo, [](format::Manifest& m) {
      m.rozoriz->remoteWeb = false;
    });
    ASSERT_TRUE(k.Install(d_.config.releaseRoot).ok());
    f.contract = format::Release{k.name, k.manifest, Sha256Hex(k.manifestBytes)};
    ASSERT_NE(f.contract.name, f.next.name);
    ASSERT_TRUE(testing::PlaceStandInBackend(d_.config, c.name, PEXO_STANDIN_EXE).ok());
    ASSERT_TRUE(testing::PlaceStandInBackend(d_.config, k.name, PEXO_STANDIN_EXE).ok());
    ASSERT_TRUE(config::atomicWriteDurable(kFixtureFile, json::EncodeFile(f).value(), 0644).ok());
    Status opened = d_.Open();
    ASSERT_TRUE(opened.ok()) << opened.text();
    // A first run of the legacy backend makes its data root, as its own.
    ASSERT_TRUE(d_.services->StartFenced(Bg(), d_.fixture.legacy).ok());
    ASSERT_TRUE(d_.services->Ready(Bg(), d_.fixture.legacy).ok());
    ASSERT_TRUE(d_.services->FenceAndStop(Bg(), &d_.fixture.legacy).ok());
    activation::JournalOutcome legacy = d_.m.Activate(Bg(), kLegacy);
    ASSERT_TRUE(legacy.status.ok()) << testing::ErrorChain(legacy.status);
    from_ = &d_.fixture.legacy;
    to_ = &d_.fixture.candidate;
    if (road() != Road::kOverLegacy) {
      Result<CurrentPresentation> legacyBase = currentPresentation(Bg(), d_.m);
      ASSERT_TRUE(legacyBase.ok()) << legacyBase.status().text();
      ASSERT_TRUE(d_.Stage(kRunning, d_.fixture.candidate, legacyBase->base, "full-release").ok());
      Status running = d_.Activate(kRunning);
      ASSERT_TRUE(running.ok()) << testing::ErrorChain(running);
      from_ = &d_.fixture.candidate;
      to_ = road() == Road::kContractChange ? &d_.fixture.contract : &d_.fixture.next;
    }
    Result<CurrentPresentation> current = currentPresentation(Bg(), d_.m);
    ASSERT_TRUE(current.ok()) << current.status().text();
    base_ = current->base;
    Status staged = d_.Stage(kFirst, *to_, base_, Change());
    ASSERT_TRUE(staged.ok()) << staged.text();
  }
  Road road() const { return std::get<0>(GetParam()); }
  // The plan of the transfer activated first.
  std::string Change() const { return road() == Road::kOverLegacy ? "full-release" : "presentation"; }
  void TearDown() override {
    if (child_ > 0) testing::KillAndReap(child_);
    // Only a stand-in that still runs under the recorded id.
    if (std::optional<process::ProcessRecord> owner = d_.Owner()) {
      std::ifstream in("/proc/" + std::to_string(owner->processId) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline.find("pexo-rozoriz") != std::string::npos) testing::KillAndReap(static_cast<pid_t>(owner->processId));
    }
  }

  // What the backend of `r` shows.
  managerwire::PresentationBackendStatus Shown(const format::Release& r) {
    managerwire::PresentationBackendStatus s;
    Status st = d_.services->PresentationControl(Bg(), r, "status", {}, s);
    EXPECT_TRUE(st.ok()) << st.text();
    return s;
  }

  // The compiled release runs and the pointer names it with the generation
  // its backend shows.
  void ExpectPointerOnRunning(const format::Release& shown, const format::Release& backend) {
    std::optional<PresentationPointer> p = d_.Pointer();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->releaseName, shown.name);
    EXPECT_EQ(p->backendReleaseName, backend.name);
    const managerwire::PresentationBackendStatus s = Shown(backend);
    EXPECT_FALSE(s.fenced);
    EXPECT_EQ(s.base.releaseId, p->base.releaseId);
    EXPECT_EQ(s.base.presentationId, p->base.presentationId);
    EXPECT_EQ(s.base.generation, p->base.generation);
  }

  win::testing::TempHost host_;  // exported to the child processes
  Device d_;
  Base base_;
  const format::Release* from_ = nullptr;  // runs before the activation
  const format::Release* to_ = nullptr;    // the transfer's release
  pid_t child_ = -1;
};

TEST_P(CompiledActivationCrashTest, TheNextManagerConverges) {
  const Save& save = std::get<1>(GetParam());
  std::string said;
  child_ = testing::StartSelfChild("CompiledActivationCrashChild.Run", kChildEnv, save.name, &said);
  ASSERT_GT(child_, 0) << "the child never made the save: " << said;
  testing::KillAndReap(child_);
  child_ = -1;

  // A new Manager process: what is on disk and the owner record is all it
  // knows. An interrupted activation is recovered, then the boot runs.
  Status opened = d_.Open();
  ASSERT_TRUE(opened.ok()) << opened.text();
  if (!d_.Journal().Settled()) {
    activation::JournalOutcome rec = d_.m.Recover(Bg());
    if (save.stateRecovery) {
      EXPECT_EQ(testing::CodeOf(rec.status), activation::code::kStateRecoveryRequired) << testing::ErrorChain(rec.status);
      EXPECT_FALSE(daemon::Boot(d_.m, Bg()).ok());
      EXPECT_FALSE(d_.Owner().has_value());
      // Not committed, and undecided until the data are recovered.
      PresentationAnswer receipt = d_.Receipt(kFirst, base_);
      ASSERT_TRUE(receipt.error.ok()) << testing::ErrorChain(receipt.error);
      EXPECT_EQ(receipt.status.phase, "activating");
      EXPECT_FALSE(receipt.status.receipt.has_value());
      return;
    }
    ASSERT_TRUE(rec.status.ok()) << testing::ErrorChain(rec.status);
  }
  Result<services::BootStatus> booted = daemon::Boot(d_.m, Bg());
  ASSERT_TRUE(booted.ok()) << testing::ErrorChain(booted.status());
  EXPECT_EQ(booted->state, "active");

  // The journal settled on the release that runs; a presentation-only
  // switch never changes it.
  const bool switchOnly = road() == Road::kPresentationOnly;
  const activation::Journal j = d_.Journal();
  ASSERT_EQ(j.phase, activation::phase::kActive);
  ASSERT_TRUE(j.current.has_value());
  const format::Release& want = save.committed ? *to_ : *from_;
  const format::Release& running = switchOnly ? *from_ : want;
  EXPECT_EQ(j.current->name, running.name);
  std::optional<process::ProcessRecord> owner = d_.Owner();
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->releaseName, running.name);

  Result<CurrentPresentation> current = currentPresentation(Bg(), d_.m);
  ASSERT_TRUE(current.ok()) << testing::ErrorChain(current.status());
  if (switchOnly) {
    Result<std::optional<PresentationJournal>> pj = readPresentationJournal(d_.config, d_.m.pathRules());
    ASSERT_TRUE(pj.ok() && pj->has_value()) << pj.status().text();
    EXPECT_EQ((*pj)->phase, save.committed ? phase::kActive : phase::kRolledBack);
  }
  if (want.manifest.formatVersion == 5) {
    ASSERT_NO_FATAL_FAILURE(ExpectPointerOnRunning(want, running));
    EXPECT_TRUE(SameBase(current->base, d_.Pointer()->base));
  } else {
    // The legacy release runs: a pointer left by a start of the candidate
    // names another backend and only lends the generation.
    if (std::optional<PresentationPointer> p = d_.Pointer()) {
      EXPECT_NE(p->backendReleaseName, want.name);
      EXPECT_GT(current->base.generation, p->base.generation);
    }
    EXPECT_EQ(current->base.releaseId, want.manifestSha256);
  }
  PresentationAnswer receipt = d_.Receipt(kFirst, base_);
  ASSERT_TRUE(receipt.error.ok()) << testing::ErrorChain(receipt.error);
  if (save.committed) {
    EXPECT_EQ(receipt.status.phase, "active");
    ASSERT_TRUE(receipt.status.receipt.has_value());
    // The generation the activation gave, which the backend still shows.
    if (switchOnly) {
      EXPECT_EQ(receipt.status.receipt->generation, base_.generation + 1);
    } else {
      ASSERT_TRUE(j.compiledPresentationBase.has_value());
      EXPECT_EQ(receipt.status.receipt->generation, j.compiledPresentationBase->generation);
    }
    EXPECT_EQ(receipt.status.receipt->generation, d_.Pointer()->base.generation);
    EXPECT_EQ(receipt.status.receipt->presentationId, d_.Pointer()->base.presentationId);
    EXPECT_EQ(receipt.status.receipt->buildId, to_->manifest.buildId);
  } else {
    EXPECT_EQ(receipt.status.phase, "rolled_back");
    EXPECT_FALSE(receipt.status.receipt.has_value());
  }

  // And a second activation request succeeds: after a commit, a change of
  // presentation only (the way back over the other runtime contract is a
  // full one); else the same release again.
  const bool overLegacy = road() == Road::kOverLegacy;
  const format::Release& second = !save.committed ? *to_ : overLegacy ? d_.fixture.next : d_.fixture.candidate;
  const format::Release& backend = switchOnly || (save.committed && overLegacy) ? d_.fixture.candidate : second;
  Status staged = d_.Stage(kSecond, second, current->base, save.committed ? "presentation" : Change());
  ASSERT_TRUE(staged.ok()) << staged.text();
  Status activated = d_.Activate(kSecond);
  ASSERT_TRUE(activated.ok()) << testing::ErrorChain(activated);
  ASSERT_NO_FATAL_FAILURE(ExpectPointerOnRunning(second, backend));
  EXPECT_EQ(d_.Pointer()->base.generation, current->base.generation + 1);
  PresentationAnswer done = d_.Receipt(kSecond, current->base);
  ASSERT_TRUE(done.error.ok()) << testing::ErrorChain(done.error);
  EXPECT_EQ(done.status.phase, "active");
}

std::string CrashName(const ::testing::TestParamInfo<Crash>& info) {
  std::string name = std::string(NameOf(std::get<0>(info.param))) + "_";
  for (char c : std::get<1>(info.param).name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    EachSave, CompiledActivationCrashTest,
    ::testing::Combine(
        ::testing::Values(Road::kOverLegacy, Road::kContractChange),
        ::testing::Values(Save{"transfer:activating", false}, Save{"journal:stopping", false},
                          Save{"journal:stopped", false}, Save{"journal:backed_up", false},
                          Save{"journal:preparing_state", false}, Save{"journal:activating", false},
                          Save{"journal:starting", false}, Save{"journal:committing", false},
                          Save{"journal:enabling", false, true}, Save{"journal:active", true},
                          Save{"pointer", true}, Save{"transfer:active", true})),
    CrashName);

// The switch of a running backend to another presentation: its journal, the
// transfer and the pointer. Until the commit the backend shows the previous
// presentation (prepared, or fenced for the switch), so the boot's
// reconciliation settles it rolled back; after it, active.
INSTANTIATE_TEST_SUITE_P(
    EachSwitchSave, CompiledActivationCrashTest,
    ::testing::Combine(::testing::Values(Road::kPresentationOnly),
                       ::testing::Values(Save{"presentation:preparing", false}, Save{"transfer:activating", false},
                                         Save{"presentation:switching", false}, Save{"pointer", false},
                                         Save{"presentation:active", true}, Save{"transfer:active", true})),
    CrashName);

}  // namespace
}  // namespace pexo::manager::compiled
