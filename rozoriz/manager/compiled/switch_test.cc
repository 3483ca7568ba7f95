/*
 * Runs the presentation-only switch, its reconciliation and the activation of a transfer against a
 * scripted backend, so that each answer, refusal or silence can be chosen. A test fills in one
 * reply per action, runs the operation, and then compares the calls made with the pointer, the
 * journal and the transfer on disk. The old presentation starts at generation 4, so a confirmed
 * switch has to end at 5. Interrupted leaves the records a crash would leave, and the
 * reconciliation tests start from there. The activation tests add an installed release and call
 * through the lock.
 */
#include "rozoriz/manager/compiled/switch.h"

#include <gtest/gtest.h>

#include "rozoriz/manager/compiled/activate.h"
#include "rozoriz/manager/compiled/store.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::compiled {
namespace {

using testing::CodeOf;
using Answer = managerwire::PresentationBackendStatus;

constexpr char kBackend[] = "b1-0000000000000001";
constexpr char kCandidate[] = "c2-0000000000000002";
constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The two presentation ids differ in every character, so an answer cannot be taken for the other
// presentation by accident.
const std::string kOldPid(64, '5');
const std::string kNewPid(64, '6');

// The backend's presentation control as a script: one answer per action,
// each call recorded. Stands in for the backend's faults.
class ScriptedBackend final : public services::PresentationServices {
 public:
  using Reply = std::function<Status(const managerwire::PresentationChange&, Answer&)>;
  // An action without an entry fails with "connection refused", so a test scripts a silent backend
  // by leaving the action out.
  std::map<std::string, Reply> reply;
  // Filled before the reply is looked up, so calls that failed are listed too, in the order they
  // were made.
  std::vector<std::string> calls;
  // What the proof of absence answers. It is separate from the replies: a backend that does not
  // answer is not thereby proven gone.
  bool absent = false;

  Status PresentationControl(const Context&, const format::Release&, std::string_view action,
                             const managerwire::PresentationChange& change, Answer& answer) override {
    calls.emplace_back(action);
    auto it = reply.find(std::string(action));
    if (it == reply.end()) return Error("connection refused");
    return it->second(change, answer);
  }
  Result<bool> BackendAbsenceProven(const Context&, const format::Release&) override { return absent; }
};

// The usual fake services with a presentation control added. A plain FakeServices in its place
// makes reconciliation refuse, because the recovery channel is not available.
class ServicesWithPresentation final : public testing::FakeServices {
 public:
  using FakeServices::FakeServices;
  services::PresentationServices* presentationServices() override { return &backend; }
  ScriptedBackend backend;
};

// The digest letter ties a release to its base: 'a' for the backend goes with OldBase, 'b' for the
// candidate with NewBase and with the hash in the staged transfer. A letter changed here has to
// change there too.
format::Release Release(const std::string& name, char digest) {
  format::Release r = testing::FakeRelease(name, "plant-1", "line.a", digest);
  r.manifest.formatVersion = 5;
  r.manifest.hashes["compiled-presentation.json"] = std::string(64, 'f');
  return r;
}

// Answers that show `base`, fenced or not, for the change's operation.
ScriptedBackend::Reply Shows(Base base, bool fenced, bool sameOperation = true) {
  // Captures by copy, so the reply can outlive the arguments it was made from. The operation id is
  // echoed from the change because the switch chooses it and the test cannot know it beforehand;
  // "other" plays a backend that never took this operation.
  return [=](const managerwire::PresentationChange& c, Answer& a) {
    a.supported = true;
    a.fenced = fenced;
    a.operationId = sameOperation ? c.operationId : "other";
    a.base = base;
    return Status();
  };
}

// Wires a Manager over fake services and state, with the two releases in a map and one staged
// transfer on disk. The services are held by a shared pointer, so a test can script the backend
// after the Manager has been built.
class SwitchTest : public ::testing::Test {
 public:
  void SetUp() override {
    config_ = testing::FakeDeviceConfig();
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    ASSERT_TRUE(config::mkdirAllExact(config_.rozorizDataRoot, 0700).ok());
    services_ = std::make_shared<ServicesWithPresentation>(
        winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    auto state = std::make_shared<testing::FakeState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                                      config::StateBackupsDir(config_));
    releases_ = {{kBackend, Release(kBackend, 'a')}, {kCandidate, Release(kCandidate, 'b')}};
    Result<activation::Manager> m = runtime::New(services_, state, config_, testing::TrustingPathRules());
    ASSERT_TRUE(m.ok()) << m.status().text();
    m_ = testing::WithReleases(*m, [this](const Context&, std::string_view name,
                                          const config::Config&) -> Result<format::Release> {
      // Looked up with find, since operator[] would add an empty release for an unknown name and
      // hand it out as valid.
      auto it = releases_.find(std::string(name));
      if (it == releases_.end()) return Error("invalid immutable release name");
      return it->second;
    });
    graph_.presentationId = kNewPid;
    // The directory must exist before writeTransfer below.
    ASSERT_TRUE(config::mkdirAllExact(TransferDir(config_, kTransfer), 0700).ok());
    transfer_.formatVersion = 1;
    transfer_.identity = {"plant-1", "line.a"};
    transfer_.status.formatVersion = 1;
    transfer_.status.feature = "compiled-presentation-v1";
    transfer_.status.available = transfer_.status.supportsDelta = true;
    transfer_.status.transferId = kTransfer;
    transfer_.status.phase = "staged";
    transfer_.status.releaseName = kCandidate;
    transfer_.status.manifestSha256 = std::string(64, 'b');
    // Generation 4 is the mark the tests measure from: a commit must show 5, and a rollback that
    // shows 3 is below it and is not accepted.
    transfer_.status.base = OldBase(4);
    ASSERT_TRUE(writeTransfer(m_, transfer_).ok());
  }

  // The pointer is read-only; a test clears that first.
  void RemovePointer() {
    (void)win::SetFileAttributes(PointerPath(config_), win::kFileAttributeNormal);
    (void)win::DeleteFile(PointerPath(config_));
  }
  Base OldBase(uint64_t g) const { return Base{std::string(64, 'a'), kOldPid, g}; }
  Base NewBase(uint64_t g) const { return Base{std::string(64, 'b'), kNewPid, g}; }
  ScriptedBackend& backend() { return services_->backend; }

  // Works on the transfer in memory and does not write it afterwards. A test that looks at
  // transfer_ sees what the switch set there, while Transfer reads the file.
  Status Switch() {
    return activatePresentationOnly(Context::Background(), m_, transfer_, releases_[kBackend],
                                    releases_[kCandidate], graph_);
  }
  std::optional<PresentationPointer> Pointer() {
    Result<std::optional<PresentationPointer>> p = readPresentationPointer(config_, *testing::TrustingPathRules());
    EXPECT_TRUE(p.ok()) << p.status().text();
    return p.ok() ? *p : std::nullopt;
  }
  // For tests that expect a journal: a missing one fails the test, and the empty journal returned
  // keeps the following comparisons from reading nothing.
  PresentationJournal Journal() {
    Result<std::optional<PresentationJournal>> j = readPresentationJournal(config_, *testing::TrustingPathRules());
    EXPECT_TRUE(j.ok() && j->has_value());
    return j.ok() && j->has_value() ? **j : PresentationJournal{};
  }
  CompiledTransfer Transfer() {
    Result<CompiledTransfer> t = loadTransfer(config_, *testing::TrustingPathRules(), kTransfer, "plant-1", "line.a");
    EXPECT_TRUE(t.ok()) << t.status().text();
    return t.ok() ? *t : CompiledTransfer{};
  }
  // A switch left in `phaseWord` by a crash.
  void Interrupted(std::string_view phaseWord) {
    // Runs a real switch whose commit and rollback both fail, so the journal has genuine contents
    // and the pointer already names the candidate. Then only the phase is overwritten with the one
    // wanted. Replies and calls are cleared last, so a test sees nothing but its own exchange.
    RemovePointer();
    backend().reply["prepare"] = Shows(OldBase(4), true);
    backend().reply["commit"] = [](const managerwire::PresentationChange&, Answer&) {
      return Error("manager killed");
    };
    backend().reply["rollback"] = backend().reply["commit"];
    (void)Switch();
    PresentationJournal j = Journal();
    j.phase = std::string(phaseWord);
    ASSERT_TRUE(writeJournal(m_, j).ok());
    backend().reply.clear();
    backend().calls.clear();
  }

  win::testing::TempHost host_;
  config::Config config_;
  std::shared_ptr<ServicesWithPresentation> services_;
  std::map<std::string, format::Release> releases_;
  activation::Manager m_;
  presentation::Manifest graph_;
  CompiledTransfer transfer_;
};

TEST_F(SwitchTest, AConfirmedSwitchMovesThePointerToTheNextGeneration) {
  backend().reply["prepare"] = Shows(OldBase(4), true);
  backend().reply["commit"] = Shows(NewBase(5), false);
  ASSERT_TRUE(Switch().ok());
  // The complete exchange of a good switch: no status is asked and nothing is rolled back.
  EXPECT_EQ(backend().calls, (std::vector<std::string>{"prepare", "commit"}));
  std::optional<PresentationPointer> p = Pointer();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->releaseName, kCandidate);
  EXPECT_EQ(p->backendReleaseName, kBackend);
  EXPECT_EQ(p->base.generation, 5u);
  PresentationJournal j = Journal();
  EXPECT_EQ(j.phase, "active");
  // Without a pointer on disk the previous one names the backend twice.
  EXPECT_EQ(j.previous->releaseName, kBackend);
  EXPECT_EQ(j.previous->backendReleaseName, kBackend);
  EXPECT_EQ(j.previous->base.generation, 4u);
  EXPECT_EQ(transfer_.status.phase, "active");
  ASSERT_TRUE(transfer_.status.receipt.has_value());
  EXPECT_EQ(transfer_.status.receipt->generation, 5u);
  EXPECT_EQ(transfer_.status.receipt->presentationId, kNewPid);
}

// Separates the three ways a switch can fail: refused before anything moved, undone with proof, or
// left unproven. The pointer shows the difference: it stays on the candidate only while the
// outcome is unproven.
TEST_F(SwitchTest, TheBackendsRefusalsAndFaults) {
  struct Case {
    std::string what;
    std::map<std::string, ScriptedBackend::Reply> replies;
    std::string code;
    std::string journal;
    bool pointerOnCandidate;
  };
  // A status answer that explains a refused prepare. The prepare itself fails with a bare HTTP
  // 409, and the flag set here decides between the code for a busy backend and the one for a full
  // activation.
  auto busy = [this](bool full, bool isBusy) -> ScriptedBackend::Reply {
    return [=, this](const managerwire::PresentationChange&, Answer& a) {
      a.supported = true;
      a.base = OldBase(4);
      a.fullActivationRequired = full;
      a.busy = isBusy;
      return Status();
    };
  };
  auto refusedPrepare = [](const managerwire::PresentationChange&, Answer&) { return Error("HTTP 409"); };
  const std::vector<Case> cases = {
      {"busy", {{"prepare", refusedPrepare}, {"status", busy(false, true)}}, "presentation_busy", "rejected", false},
      {"full activation required",
       {{"prepare", refusedPrepare}, {"status", busy(true, false)}},
       "presentation_full_activation_required",
       "rejected",
       false},
      {"silent after prepare", {{"prepare", Shows(OldBase(4), true)}}, "presentation_recovery_required",
       "recovery_required", true},
      {"rollback with generation 0",
       {{"prepare", Shows(OldBase(4), true)}, {"rollback", Shows(Base{std::string(64, 'a'), kOldPid, 0}, false)}},
       "presentation_recovery_required",
       "recovery_required",
       true},
      {"rollback lower than before",
       {{"prepare", Shows(OldBase(4), true)}, {"rollback", Shows(OldBase(3), false)}},
       "presentation_recovery_required",
       "recovery_required",
       true},
      {"commit shows another generation",
       {{"prepare", Shows(OldBase(4), true)}, {"commit", Shows(NewBase(9), false)}, {"rollback", Shows(OldBase(6), false)}},
       "presentation_activation_failed",
       "rolled_back",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a pointer, so one left by the case before cannot satisfy the check.
    // transfer_ is not reset in the same way.
    RemovePointer();
    backend().reply = c.replies;
    Status st = Switch();
    // In the last case the commit shows generation 9 where 5 was due, so it is not confirmed; the
    // rollback then shows 6, which is above 4 and is accepted. A rollback that shows 0 or 3 proves
    // nothing and ends in "recovery_required".
    EXPECT_EQ(CodeOf(st), c.code) << st.text();
    EXPECT_EQ(Journal().phase, c.journal);
    std::optional<PresentationPointer> p = Pointer();
    if (c.pointerOnCandidate) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->releaseName, kCandidate);
    } else if (p) {
      // A switch refused at the prepare may leave no pointer at all, so its name is checked only
      // if there is one.
      EXPECT_EQ(p->releaseName, kBackend);
    }
  }
  // A confirmed rollback leaves the pointer on the generation the backend shows.
  EXPECT_EQ(Pointer()->base.generation, 6u);
}

// Settles three interrupted switches in a row, each from what the backend shows: the candidate
// makes the switch active, the old base without this operation makes it rolled back, and a fence
// still held is first lifted by a rollback.
TEST_F(SwitchTest, ReconciliationSettlesFromTheBackendsAnswer) {
  // Nothing unfinished: nothing asked.
  ASSERT_TRUE(reconcilePresentation(Context::Background(), m_).ok());
  EXPECT_TRUE(backend().calls.empty());

  // Killed after "switching"; the backend was restarted on the candidate.
  Interrupted("switching");
  backend().reply["status"] = Shows(NewBase(7), false);
  ASSERT_TRUE(reconcilePresentation(Context::Background(), m_).ok());
  EXPECT_EQ(Journal().phase, "active");
  // The backend shows 7 where the commit would have given 5. Pointer and receipt take the
  // generation shown, so the records agree with the running process.
  EXPECT_EQ(Pointer()->base.generation, 7u);
  EXPECT_EQ(Pointer()->releaseName, kCandidate);
  EXPECT_EQ(Transfer().status.phase, "active");
  EXPECT_EQ(Transfer().status.receipt->generation, 7u);
  // Settled: a second run asks nothing.
  backend().calls.clear();
  ASSERT_TRUE(reconcilePresentation(Context::Background(), m_).ok());
  EXPECT_TRUE(backend().calls.empty());

  // Killed in "preparing"; the backend never received the prepare.
  Interrupted("preparing");
  backend().reply["status"] = Shows(OldBase(4), false, false);
  ASSERT_TRUE(reconcilePresentation(Context::Background(), m_).ok());
  EXPECT_EQ(Journal().phase, "rolled_back");
  // The operation id in the answer is "other" and there is no fence, so nothing has to be undone
  // in the backend; only the records go back.
  EXPECT_EQ(Pointer()->releaseName, kBackend);
  EXPECT_EQ(Transfer().status.phase, "rolled_back");
  EXPECT_FALSE(Transfer().status.receipt.has_value());

  // Still fenced for the operation: rolled back, then settled.
  Interrupted("switching");
  backend().reply["status"] = Shows(OldBase(4), true);
  backend().reply["rollback"] = Shows(OldBase(5), false);
  ASSERT_TRUE(reconcilePresentation(Context::Background(), m_).ok());
  // The status comes first, and the rollback is sent only because that answer showed the fence.
  EXPECT_EQ(backend().calls, (std::vector<std::string>{"status", "rollback"}));
  EXPECT_EQ(Journal().phase, "rolled_back");
  EXPECT_EQ(Pointer()->base.generation, 5u);
  EXPECT_EQ(Transfer().status.phase, "rolled_back");
}

TEST_F(SwitchTest, AnUnreadableBackendBlocksUnlessItsAbsenceIsProven) {
  Interrupted("switching");
  // Kept for the generation check at the end: with the backend gone, the journal's previous base
  // is the only source for it.
  const PresentationJournal before = Journal();
  // Something else shown: nothing changes.
  backend().reply["status"] = Shows(Base{std::string(64, 'c'), kOldPid, 9}, false);
  // The release shown is made of 'c', neither the old 'a' nor the new 'b', so no rule fits and the
  // records must stay as they are.
  Status other = reconcilePresentation(Context::Background(), m_);
  EXPECT_EQ(CodeOf(other), "presentation_recovery_required");
  EXPECT_EQ(FindOperationError(other)->message(),
            "Stato presentazione diverso dalla transazione registrata; nessuna modifica automatica");
  // Not answering, exit not proven: refused, nothing changes.
  backend().reply.clear();
  Status silent = reconcilePresentation(Context::Background(), m_);
  EXPECT_EQ(CodeOf(silent), "presentation_recovery_required");
  EXPECT_EQ(FindOperationError(silent)->message(),
            "Esito presentazione non leggibile; nessun nuovo avvio o comando eseguito");
  // Both refusals above must have left the interrupted state untouched, or a later attempt would
  // settle from altered records.
  EXPECT_EQ(Journal().phase, "switching");
  EXPECT_EQ(Pointer()->releaseName, kCandidate);
  // The backend's exit is proven (a power cut): back on the previous
  // presentation, so the next start can go ahead.
  backend().absent = true;
  ASSERT_TRUE(reconcilePresentation(Context::Background(), m_).ok());
  EXPECT_EQ(Journal().phase, "rolled_back");
  EXPECT_EQ(Pointer()->releaseName, kBackend);
  EXPECT_EQ(Pointer()->base.generation, before.previous->base.generation);
  EXPECT_EQ(Transfer().status.phase, "rolled_back");

  // Without presentation control at all.
  Interrupted("recovery_required");
  // Works on a changed copy, so m_ keeps the scripted backend.
  activation::Manager plain = testing::Changed(m_, [this](activation::ManagerParts& p) {
    p.services = std::make_shared<testing::FakeServices>(
        winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
  });
  EXPECT_EQ(FindOperationError(reconcilePresentation(Context::Background(), plain))->message(),
            "Canale di recupero presentazione non disponibile");
}

// The store the composition root wires settles a cut switch in recovery;
// without a journal there is nothing to settle.
TEST_F(SwitchTest, RecoveryReconcilesThroughTheWiredStore) {
  activation::JournalOutcome idle = m_.Recover(Context::Background());
  EXPECT_EQ(idle.status.text(), "no interrupted Rozoriz operation to recover");
  EXPECT_TRUE(backend().calls.empty());

  ASSERT_NO_FATAL_FAILURE(Interrupted("switching"));
  // The old base at generation 6, unfenced and under another operation: the switch did not take
  // hold, and the pointer must end on 6 rather than on the 4 of the staged transfer.
  backend().reply["status"] = Shows(OldBase(6), false, false);
  // The wired store verifies the journal's releases in the release root,
  // where this test has none: not the refusal of a store that cannot settle.
  activation::JournalOutcome wired = m_.Recover(Context::Background());
  // Three checks tell this failure from a refusal to settle: the recovery failed, it carries no
  // operation code, and the journal is still "switching" for the next attempt.
  EXPECT_FALSE(wired.status.ok());
  EXPECT_EQ(CodeOf(wired.status), "") << wired.status.text();
  EXPECT_EQ(Journal().phase, "switching");
  // The same store over this test's releases settles it.
  m_ = testing::Changed(m_, [](activation::ManagerParts& p) { p.presentation = NewPresentationStore(p); });
  activation::JournalOutcome recovered = m_.Recover(Context::Background());
  EXPECT_TRUE(recovered.status.ok()) << recovered.status.text();
  // One status and nothing more. The earlier failed recovery sent no request, or it would be
  // listed here as well.
  EXPECT_EQ(backend().calls, (std::vector<std::string>{"status"}));
  EXPECT_EQ(Journal().phase, "rolled_back");
  EXPECT_EQ(Pointer()->base.generation, 6u);
  EXPECT_EQ(Transfer().status.phase, "rolled_back");
}

// Adds an installed release to the base fixture, so that the activation of a transfer has
// something to replace, and goes through the lock as the production path does.
class CompiledActivationTest : public SwitchTest {
 protected:
  void SetUp() override {
    // First, because the Manager and the releases used below are made there.
    SwitchTest::SetUp();
    // The backend release is in force.
    activation::Journal j;
    j.operationId = "6fa459ea-ee8a-4ca4-894e-db77e160355e";
    j.operation = "install";
    j.current = releases_[kBackend];
    ASSERT_TRUE(m_.save(j, activation::phase::kActive).ok());
    request_.action = "activate";
  }
  // Changes the plan in memory only; Activate passes transfer_ on directly.
  void Plan(std::string_view change) {
    json::Value plan;
    ASSERT_TRUE(json::strictJSON(R"({"change":")" + std::string(change) + R"("})", plan).ok());
    transfer_.status.plan = RawJson{plan};
  }
  // Takes the lock for one call and releases it on return, so a test can activate several times. A
  // lock that cannot be taken is returned as the error, and the activation is not tried.
  Status Activate() {
    Result<activation::ActivationLock> lock = m_.locked();
    if (!lock.ok()) return lock.status();
    return activateCompiledTransfer(Context::Background(), m_, *lock, transfer_, releases_[kCandidate].manifest,
                                    graph_, request_);
  }
  managerwire::PresentationRequest request_;
};

// Covers the activations that must end without a word to the backend: an unchanged presentation,
// which succeeds at once, and three requests that are refused before any change.
TEST_F(CompiledActivationTest, NothingToDoAndRefusalsBeforeAnyChange) {
  // The same presentation: active at once, its base's generation, no call.
  Plan("unchanged");
  ASSERT_TRUE(Activate().ok());
  EXPECT_TRUE(backend().calls.empty());
  EXPECT_EQ(Transfer().status.phase, "active");
  ASSERT_TRUE(Transfer().status.receipt.has_value());
  // Generation 4 is the base's own: nothing was switched, so nothing is counted up.
  EXPECT_EQ(Transfer().status.receipt->generation, 4u);
  EXPECT_FALSE(Pointer().has_value());

  struct Case {
    std::string what;
    std::function<void(CompiledTransfer&, managerwire::PresentationRequest&)> shape;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"frame policy differs",
       [](CompiledTransfer&, managerwire::PresentationRequest& r) {
         r.framePolicy = managerwire::FramePolicy{1, std::vector<std::string>{}};
       },
       "frame policy differs from prepared publication"},
      {"stale replacement",
       [](CompiledTransfer&, managerwire::PresentationRequest& r) { r.replacement = managerwire::ProjectReplacement{}; },
       "project replacement confirmation is stale"},
      {"another project without replacement",
       [](CompiledTransfer& t, managerwire::PresentationRequest&) { t.identity = {"plant-2", "line.a"}; },
       "Confermare la sostituzione del progetto attualmente installato"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The unchanged activation above left the transfer active with a receipt, so each case first
    // brings it back to a staged one without a receipt.
    transfer_.status.phase = "staged";
    transfer_.status.receipt.reset();
    Plan("presentation");
    request_ = managerwire::PresentationRequest{};
    request_.action = "activate";
    // Copied before the case alters it and restored at the end of the round, so the foreign
    // project id of one case does not reach the next.
    CompiledTransfer kept = transfer_;
    c.shape(transfer_, request_);
    Status st = Activate();
    EXPECT_EQ(st.text(), c.text);
    // The list is not cleared between cases, so this also covers the ones that ran before.
    EXPECT_TRUE(backend().calls.empty());
    transfer_ = kept;
  }
}

// Activates the same transfer twice. The first attempt is refused as busy and must put the record
// back to "staged", or the second one would have nothing it could start from.
TEST_F(CompiledActivationTest, ASwitchRefusedOrUnconfirmedSendsTheTransferBackToStaged) {
  Plan("presentation");
  backend().reply["prepare"] = [this](const managerwire::PresentationChange&, Answer& a) {
    a.supported = true;
    a.base = OldBase(4);
    a.busy = true;
    return Status();
  };
  // The status gives the same busy answer as the prepare, so the two agree on why the switch was
  // refused.
  backend().reply["status"] = backend().reply["prepare"];
  EXPECT_EQ(CodeOf(Activate()), code::kBusy);
  EXPECT_EQ(Transfer().status.phase, "staged");
  EXPECT_FALSE(Pointer().has_value());

  // Confirmed: the transfer is written active, the pointer one generation on.
  backend().reply["prepare"] = Shows(OldBase(4), true);
  backend().reply["commit"] = Shows(NewBase(5), false);
  ASSERT_TRUE(Activate().ok());
  EXPECT_EQ(Transfer().status.phase, "active");
  EXPECT_EQ(Pointer()->base.generation, 5u);
}

// The backend has already switched when the last journal write fails. Sending the transfer back to
// "staged" would deny a commit that happened, so it stays "activating" and the journal
// "switching", the state reconciliation settles from.
TEST_F(CompiledActivationTest, ACommittedSwitchWhoseLastWriteFailsStaysActivating) {
  Plan("presentation");
  backend().reply["prepare"] = Shows(OldBase(4), true);
  backend().reply["commit"] = Shows(NewBase(5), false);
  // The journal's "active" write fails after the backend committed.
  m_ = testing::Changed(m_, [](activation::ManagerParts& p) {
    // Keeps the original writer, so that every other write still reaches the disk.
    activation::ManagerParts::WriteFn inner = p.write;
    p.write = [inner](std::string_view path, std::string_view text, uint32_t mode) -> Status {
      // Both conditions are needed: the path limits the failure to the journal, and the text to
      // its last phase. The quotes belong to the match, so "preparing" and "switching" are still
      // written.
      if (path.find("presentation-journal.json") != std::string_view::npos &&
          text.find("\"active\"") != std::string_view::npos) {
        return Error("disk write refused");
      }
      return inner(path, text, mode);
    };
  });
  EXPECT_FALSE(Activate().ok());
  EXPECT_EQ(Transfer().status.phase, "activating");
  EXPECT_EQ(Journal().phase, "switching");
}

}  // namespace
}  // namespace pexo::manager::compiled
