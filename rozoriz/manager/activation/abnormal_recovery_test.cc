/*
 * Exercises planning and running an abnormal recovery, the restart of a retained release whose
 * owner process was lost, against fake services, state and release verification on a temporary
 * host. Tests usually activate kR1 first, so that a settled journal and launch pointer exist, then
 * alter the journal, the pointer or a failure switch of the fixture and check the answer or the
 * journal left on disk. The default fake supervisor lacks the recovery capabilities, so the
 * furthest a request gets with it is "unavailable". Tests that need a recovery to go through
 * install CapableServices with Use before activating, so that one fake both starts the release and
 * is asked to recover it.
 */
#include "rozoriz/manager/activation/abnormal_recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::activation {
namespace {

using testing::CodeOf;
using testing::FakeRelease;
using testing::FakeServices;
using testing::FakeState;
using testing::kR1;

// Fixed because tests rebuild the backup directory name from it ("abnormal-" plus this id). It has
// to be a UUID: a request id such as "req-1" is refused before anything else is looked at.
constexpr char kRequestId[] = "7d1c1f0e-6a4b-4c1e-9d43-2f7a0c9b5e11";
// Shared by the planner's selection and by Payload, so that a request built here agrees with the
// plan.
constexpr char kBootId[] = "0b7f6c2a-1d3e-4f50-8a9b-1c2d3e4f5a6b";

// A supervisor that offers both abnormal-recovery capabilities.
class CapableServices : public FakeServices,
                        public services::AbnormalRecoveryPlanner,
                        public services::AbnormalRecoveryServices {
 public:
  // The base and record_ get the same path, so retiring the owner deletes the very record file the
  // base was set up with.
  explicit CapableServices(std::string recordPath) : FakeServices(recordPath, false), record_(recordPath) {}
  // Returning this object from the two getters is what turns the plan from "unavailable" into
  // "available" or "not-required"; the plain FakeServices gets neither answer once a release is
  // active.
  services::AbnormalRecoveryPlanner* abnormalRecoveryPlanner() override { return this; }
  services::AbnormalRecoveryServices* abnormalRecoveryServices() override { return this; }
  Status retireError;
  bool required = true;
  int inspected = 0;
  std::string retiredDir;

  // Echoes the operation id and build it is asked about and adds a constant digest of 64 'c'
  // characters. Payload repeats the same four values, so changing one of them there makes a
  // request that no longer fits the plan.
  Result<services::AbnormalOwnerPlan> planAbnormalOwner(const Context&, const format::Release& retained,
                                                        std::string_view operationId,
                                                        const services::AbnormalRecoveryReceipt*) override {
    services::AbnormalOwnerPlan p;
    p.required = required;
    p.selection = {std::string(operationId), std::string(64, 'c'), retained.manifest.buildId, kBootId};
    return p;
  }
  Result<services::AbnormalOwner> inspectAbnormalOwner(const Context&, const format::Release&,
                                                       const managerwire::AbnormalRecovery&,
                                                       const services::AbnormalRecoveryReceipt*) override {
    ++inspected;
    // The process id comes back in the receipt, where the success test looks for 4242.
    return services::AbnormalOwner{4242, "record", false};
  }
  // The directory is noted before the forced error is checked, so it is known even when retirement
  // fails. The record file is deleted only on success; a failed retirement leaves it in place.
  Status retireAbnormalOwner(const Context&, const format::Release&, const managerwire::AbnormalRecovery&,
                             const services::AbnormalOwner&, std::string_view dir) override {
    retiredDir = std::string(dir);
    if (!retireError.ok()) return retireError;
    // The lost owner's record goes; the release may start again.
    return win::DeleteFile(record_);
  }

 private:
  std::string record_;
};

// Holds one simulated device per test. The journal, pointer, record and data are files on that
// device, so a manager rebuilt by Use continues from whatever is already there.
class AbnormalRecoveryTest : public ::testing::Test {
 public:
  void SetUp() override {
    config_ = testing::FakeDeviceConfig();
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    // The fake state's file lies in this directory, so it is created before SetData is first
    // called.
    ASSERT_TRUE(config::mkdirAllExact(config_.rozorizDataRoot, 0700).ok());
    state_ = std::make_shared<FakeState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                         config::StateBackupsDir(config_));
    ASSERT_TRUE(state_->SetData("v0").ok());
    Use(std::make_shared<FakeServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"), false));
  }

  // A Manager over `services`, with kR1 verifiable.
  void Use(std::shared_ptr<FakeServices> services) {
    // Builds a fresh manager and swaps in a fixed clock, a release verifier and a recovery gate.
    // The lambdas capture the fixture and read digest_, verifyError_ and gateError_ at each call,
    // so a test can flip these after activation and the next check sees the change without another
    // Use.
    services_ = std::move(services);
    Result<Manager> m = runtime::New(services_, state_, config_, testing::TrustingPathRules());
    ASSERT_TRUE(m.ok()) << m.status().text();
    m_ = testing::Changed(*m, [this](ManagerParts& p) {
      p.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1765710000)); };
      p.releases = testing::ReleasesFrom(
          [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
            if (verifyError_) return Error("release tree changed");
            if (name != kR1) return Error("invalid immutable release name");
            return FakeRelease(kR1, "plant-1", "line.a", digest_);
          });
      p.recovery =
          testing::RecoveryFrom([this](const Context&, const config::Config&, const format::Release&) -> Status {
            return gateError_ ? Error("checkpoint not verified") : Status();
          });
    });
  }

  // Uses EXPECT because gtest's ASSERT macros need a void function. A failed activation is
  // therefore reported here, but the test goes on with the returned journal.
  Journal Active() {
    JournalOutcome out = m_.Activate(Context::Background(), kR1);
    EXPECT_TRUE(out.status.ok()) << out.status.text();
    return out.journal;
  }
  // Reads the journal back from the file, so tests check what a restarted manager would find and
  // not just what a call returned.
  Journal OnDisk() {
    Journal j;
    Status st = m_.readJournal(j);
    EXPECT_TRUE(st.ok()) << st.text();
    return j;
  }
  // Saves with the phase taken after the callback ran, so a callback may change the phase itself.
  // Going through the manager's own save keeps the file in the format that readJournal accepts.
  void Rewrite(const std::function<void(Journal&)>& change) {
    Journal j = OnDisk();
    change(j);
    ASSERT_TRUE(m_.save(j, j.phase).ok());
  }
  // The journal as a power cut leaves it while the retained release starts
  // again: by an abnormal recovery whose receipt is in `receiptPhase`, or
  // (none) by an ordinary activation.
  static void CutShort(Journal& j, std::optional<std::string> receiptPhase) {
    j.phase = "starting";
    // The release being started is the retained one, so candidate and current are the same, unlike
    // in an activation that changes release.
    j.candidate = j.current;
    j.startAttempted = true;
    if (!receiptPhase) return;
    services::AbnormalRecoveryReceipt r;
    r.requestId = kRequestId;
    // The receipt is tied to the journal's own operation. A recovery does not give the journal a
    // new operation id, so the two match until a test breaks the link on purpose.
    r.priorOperationId = j.operationId;
    r.releaseName = j.current->name;
    r.phase = *receiptPhase;
    j.abnormalRecovery = r;
  }
  // Builds a request that fits both the journal and CapableServices' plan. "b1" only fills the
  // build id when the journal has no current release. Tests start from this valid request and
  // spoil one field at a time.
  managerwire::AbnormalRecovery Payload(const Journal& j) {
    return {j.operationId, std::string(64, 'c'), j.current ? j.current->manifest.buildId : "b1", kBootId, true, true};
  }

  // Declared first, so the temporary host exists before the other members are built and outlives
  // them, as members are destroyed in reverse order.
  win::testing::TempHost host_;
  config::Config config_;
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<FakeState> state_;
  Manager m_;
  // Goes into the digest of each verified release. Changing it after activation makes the release
  // on disk differ from the one the journal recorded.
  char digest_ = 'a';
  bool verifyError_ = false;
  bool gateError_ = false;
};

// With the incapable default supervisor, "unavailable" means that the journal, pointer, release
// and gate checks all passed and only the capability was missing. The table uses this to tell
// states inside the scope of a recovery from those outside it, which answer "scope_invalid".
TEST_F(AbnormalRecoveryTest, PlanAnswersEachJournalState) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string state, reason;
  } cases[] = {
      {"fresh device", [] {}, "not-required", "rozoriz_abnormal_recovery_not_required"},
      {"active, retained release verified", [&] { Active(); }, "blocked", "rozoriz_abnormal_recovery_unavailable"},
      {"stop_failed passes the scope",
       [&] {
         Active();
         // An activation records this phase before it moves the pointer or starts anything, so the
         // retained release is still the one to bring back.
         Rewrite([](Journal& j) { j.phase = "stop_failed"; });
       },
       "blocked", "rozoriz_abnormal_recovery_unavailable"},
      {"tampered release",
       [&] {
         Active();
         // The journal recorded the release with 'a'. Verification itself still succeeds, so the
         // refusal comes from comparing the fresh release with the recorded one.
         digest_ = 'b';
       },
       "blocked", "rozoriz_abnormal_release_unverified"},
      {"release no longer verifies",
       [&] {
         Active();
         verifyError_ = true;
       },
       "blocked", "rozoriz_abnormal_release_unverified"},
      {"stopping", [&] {
         Active();
         Rewrite([](Journal& j) { j.phase = "stopping"; });
       }, "blocked",
       "rozoriz_abnormal_recovery_scope_invalid"},
      {"start attempted", [&] {
         Active();
         Rewrite([](Journal& j) { j.startAttempted = true; });
       }, "blocked",
       "rozoriz_abnormal_recovery_scope_invalid"},
      {"an activation's start cut short", [&] {
         Active();
         // Without a receipt, the attempted start belongs to an ordinary activation, which this
         // path does not take over. The next case differs only in having a matching receipt, and
         // it passes the scope.
         Rewrite([](Journal& j) { CutShort(j, std::nullopt); });
       }, "blocked",
       "rozoriz_abnormal_recovery_scope_invalid"},
      {"a recovery's start cut short", [&] {
         Active();
         Rewrite([](Journal& j) { CutShort(j, "record_retired"); });
       }, "blocked",
       "rozoriz_abnormal_recovery_unavailable"},
      {"a recovery's start cut short with data changed", [&] {
         Active();
         Rewrite([](Journal& j) {
           CutShort(j, "record_retired");
           // Even a matching receipt is not enough once the data may have been changed.
           j.stateMayHaveChanged = true;
         });
       }, "blocked",
       "rozoriz_abnormal_recovery_scope_invalid"},
      {"a recovery of another operation cut short", [&] {
         Active();
         Rewrite([](Journal& j) {
           CutShort(j, "record_retired");
           // The receipt now names an operation other than the journal's, so it no longer vouches
           // for the start attempt.
           j.abnormalRecovery->priorOperationId = *NewUuidString();
         });
       }, "blocked",
       "rozoriz_abnormal_recovery_scope_invalid"},
      {"active with services stopped", [&] {
         Active();
         Rewrite([](Journal& j) { j.servicesStopped = true; });
       },
       "blocked", "rozoriz_abnormal_recovery_scope_invalid"},
      {"pointer of another operation",
       [&] {
         Journal j = Active();
         // The pointer still names the right release, but under another operation id. Agreement on
         // the release alone does not pass.
         ASSERT_TRUE(m_.point(&*j.current, *NewUuidString()).ok());
       },
       "blocked", "rozoriz_abnormal_recovery_scope_invalid"},
      {"pointer missing",
       [&] {
         Active();
         ASSERT_TRUE(m_.point(nullptr, "").ok());
       },
       "blocked", "rozoriz_abnormal_recovery_scope_invalid"},
      {"recovery gate pending",
       [&] {
         Active();
         gateError_ = true;
       },
       "blocked", "rozoriz_recovery_checkpoint_pending"},
      {"journal unreadable",
       [&] { ASSERT_TRUE(m_.write(JournalPath(config_), "{not json", 0600).ok()); }, "blocked",
       "rozoriz_abnormal_recovery_observation_failed"},
  };
  for (const Case& c : cases) {
    // The cases share one device, so each starts by removing the journal, the process record and
    // the pointer and by resetting the switches. The reset has to come before arrange, because a
    // leftover 'b' digest or error would affect the activation done there.
    SCOPED_TRACE(c.name);
    (void)win::DeleteFile(JournalPath(config_));
    (void)win::DeleteFile(winpath::Join(config::StateDataDir(config_), "backend-process.json"));
    (void)m_.point(nullptr, "");
    digest_ = 'a';
    verifyError_ = gateError_ = false;
    c.arrange();
    // On the fresh device there is no journal and this read fails. The later check therefore first
    // compares whether both reads succeeded, which also catches a plan that creates a journal, and
    // compares the text only if there is any.
    Result<std::string> before = config::readBoundedFile(JournalPath(config_), 1 << 20);
    managerwire::AbnormalRecoveryPlan p = AbnormalRecoveryPlan(m_, Context::Background());
    EXPECT_EQ(p.state, c.state);
    EXPECT_EQ(p.reasonCode, c.reason);
    EXPECT_TRUE(p.Validate().ok()) << p.Validate().text();
    // Comparing with an engaged optional demands an explicit false; a plan that leaves the field
    // out fails here.
    EXPECT_EQ(p.servicesStarted, std::optional<bool>(false));
    EXPECT_EQ(p.plcContacted, std::optional<bool>(false));
    EXPECT_FALSE(p.selection.has_value());
    Result<std::string> after = config::readBoundedFile(JournalPath(config_), 1 << 20);
    ASSERT_EQ(after.ok(), before.ok());
    if (before.ok()) {
      EXPECT_EQ(*after, *before) << "the plan changed the journal";
    }
  }
}

TEST_F(AbnormalRecoveryTest, PlanIsBlockedWhileAnotherOperationHoldsTheLock) {
  Active();
  // Stands in for another operation. The plan needs the same lock, and it reports failure to get
  // it as a blocked observation, not as an error.
  Result<ActivationLock> held = m_.locked();
  ASSERT_TRUE(held.ok());
  managerwire::AbnormalRecoveryPlan p = AbnormalRecoveryPlan(m_, Context::Background());
  EXPECT_EQ(p.state, "blocked");
  EXPECT_EQ(p.reasonCode, "rozoriz_abnormal_recovery_observation_failed");
  // Released by hand because held is still in scope. The same call then gets as far as the
  // capability check, which shows that the lock was the only obstacle.
  held->release();
  EXPECT_EQ(AbnormalRecoveryPlan(m_, Context::Background()).reasonCode, "rozoriz_abnormal_recovery_unavailable");
}

TEST_F(AbnormalRecoveryTest, RecoverRefusesInOrderAndChangesNothing) {
  const Journal j = Active();
  // The activation above made calls of its own. Clearing both logs lets the empty checks at the
  // end cover the refused requests alone.
  services_->calls.clear();
  state_->calls.clear();
  const std::string before = *config::readBoundedFile(JournalPath(config_), 1 << 20);
  // An empty code marks refusals of the request itself, which carry only a text. The coded ones
  // come later, after the journal was read, so for them the loop also checks that the journal is
  // returned.
  struct Case {
    std::string name, requestId;
    std::function<void(managerwire::AbnormalRecovery&)> change;
    std::string code, text;
  } cases[] = {
      {"request id not a UUID", "req-1", [](auto&) {}, "", "scoped abnormal recovery acknowledgement required"},
      {"closure not acknowledged", kRequestId, [](auto& p) { p.acknowledgeUnconfirmedClosure = false; }, "",
       "scoped abnormal recovery acknowledgement required"},
      {"upper-case record digest", kRequestId, [](auto& p) { p.processRecordSha256 = std::string(64, 'C'); }, "",
       "scoped abnormal recovery acknowledgement required"},
      {"another operation", kRequestId, [](auto& p) { p.journalOperationId = *NewUuidString(); },
       "rozoriz_abnormal_recovery_scope_invalid",
       "Recupero anomalo non ammesso: operazione, dati o tentativi di avvio richiedono una verifica esplicita."},
      {"another build", kRequestId, [](auto& p) { p.buildId = "b9"; }, "rozoriz_abnormal_recovery_scope_invalid",
       "Recupero anomalo non ammesso: operazione, dati o tentativi di avvio richiedono una verifica esplicita."},
      {"matching request", kRequestId, [](auto&) {}, "rozoriz_abnormal_recovery_unavailable",
       "Recupero anomalo non disponibile su questo sistema."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    managerwire::AbnormalRecovery p = Payload(j);
    c.change(p);
    JournalOutcome out = recoverAbnormal(m_, Context::Background(), c.requestId, true, p);
    EXPECT_EQ(CodeOf(out.status), c.code);
    EXPECT_NE(out.status.text().find(c.text), std::string::npos) << out.status.text();
    if (!c.code.empty()) {
      EXPECT_EQ(out.journal.operationId, j.operationId) << "the journal as read";
    }
  }
  EXPECT_EQ(*config::readBoundedFile(JournalPath(config_), 1 << 20), before);
  EXPECT_TRUE(services_->calls.empty());
  EXPECT_TRUE(state_->calls.empty());
  // No directory for this request id means that the refusals came before any safety backup was
  // begun.
  EXPECT_FALSE(win::Lstat(winpath::Join(config::StateBackupsDir(config_), std::string("abnormal-") + kRequestId)).ok());
  // Nothing retained at all: refused on the scope.
  (void)win::DeleteFile(JournalPath(config_));
  // The request still describes the deleted journal and is well formed, so the acknowledgement
  // check passes and the missing journal is what gets it refused.
  EXPECT_EQ(CodeOf(recoverAbnormal(m_, Context::Background(), kRequestId, true, Payload(j)).status),
            "rozoriz_abnormal_recovery_scope_invalid");
}

TEST_F(AbnormalRecoveryTest, CapableSupervisorRestartsTheRetainedReleaseWithAReceipt) {
  auto capable =
      std::make_shared<CapableServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"));
  Use(capable);
  const Journal j = Active();
  managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(m_, Context::Background());
  ASSERT_EQ(plan.state, "available");
  EXPECT_TRUE(plan.Validate().ok()) << plan.Validate().text();
  EXPECT_EQ(plan.releaseName, kR1);
  ASSERT_TRUE(plan.selection.has_value());
  EXPECT_EQ(plan.selection->journalOperationId, j.operationId);
  // This is not set back, so the recovery below succeeds although the planner would now answer
  // "not required".
  capable->required = false;
  EXPECT_EQ(AbnormalRecoveryPlan(m_, Context::Background()).state, "not-required");

  capable->calls.clear();
  JournalOutcome out = recoverAbnormal(m_, Context::Background(), kRequestId, true, Payload(j));
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  Journal now = OnDisk();
  EXPECT_EQ(now.phase, "active");
  EXPECT_FALSE(now.candidate || now.startAttempted || now.enableAttempted);
  ASSERT_TRUE(now.abnormalRecovery.has_value());
  EXPECT_EQ(now.abnormalRecovery->phase, "active");
  EXPECT_EQ(now.abnormalRecovery->processId, 4242);
  EXPECT_EQ(now.abnormalRecovery->priorOperationId, j.operationId);
  EXPECT_TRUE(ValidSnapshot(now.abnormalRecovery->backup));
  // The exact list shows the order start, ready, enable, and that no stop was asked of the
  // supervisor.
  EXPECT_EQ(capable->calls, (std::vector<std::string>{std::string("StartFenced:") + kR1, std::string("Ready:") + kR1,
                                                       std::string("Enable:") + kR1}));
  const std::string dir = winpath::Join(config::StateBackupsDir(config_), std::string("abnormal-") + kRequestId);
  // The owner is retired into the directory that also holds the earlier journal and the receipt,
  // so the evidence for one request stays together.
  EXPECT_EQ(capable->retiredDir, dir);
  Journal saved;
  ASSERT_TRUE(decodeJournal(*config::readBoundedFile(winpath::Join(dir, "journal-before.json"), 1 << 20), saved).ok());
  EXPECT_EQ(saved.operationId, j.operationId);
  // Plain text search: it depends on the writer putting one space after the colon.
  EXPECT_NE(config::readBoundedFile(winpath::Join(dir, "receipt.json"), 1 << 20)->find("\"phase\": \"active\""),
            std::string::npos);
  // A request id is used once.
  EXPECT_FALSE(recoverAbnormal(m_, Context::Background(), kRequestId, true, Payload(OnDisk())).status.ok());
}

TEST_F(AbnormalRecoveryTest, FailedRetirementStartsNothingAndIsLeftToRecovery) {
  auto capable =
      std::make_shared<CapableServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"));
  Use(capable);
  const Journal j = Active();
  // A failed retirement: nothing started, the failure recorded.
  capable->retireError = Error("record still held");
  capable->calls.clear();
  JournalOutcome out = recoverAbnormal(m_, Context::Background(), kRequestId, false, Payload(j));
  EXPECT_EQ(out.status.text(), "record still held");
  Journal failed = OnDisk();
  EXPECT_EQ(failed.phase, "recovery_failed");
  EXPECT_EQ(failed.failureCode, "rozoriz_abnormal_recovery_failed");
  ASSERT_TRUE(failed.abnormalRecovery.has_value());
  EXPECT_EQ(failed.abnormalRecovery->phase, "failed");
  EXPECT_TRUE(capable->calls.empty());

  // retireError is still set, so this success shows that the ordinary Recover does not depend on
  // retiring the owner.
  ASSERT_TRUE(m_.Recover(Context::Background()).status.ok());
  EXPECT_EQ(OnDisk().phase, "active");
}

TEST_F(AbnormalRecoveryTest, FailedStartAfterTheSafetyBackupIsRecoveredFromThatBackup) {
  auto capable =
      std::make_shared<CapableServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"));
  Use(capable);
  const Journal j = Active();
  // Differs from the "v0" set up before activation, so the final check can tell the recovery's own
  // safety backup from any earlier data.
  ASSERT_TRUE(state_->SetData("at-backup").ok());
  capable->fail["StartFenced"] = Error("backend did not start");
  // Only the first start fails; the one made by Recover must work.
  capable->failTimes["StartFenced"] = 1;
  JournalOutcome out = recoverAbnormal(m_, Context::Background(), kRequestId, false, Payload(j));
  EXPECT_EQ(out.status.text(), "backend did not start");
  Journal failed = OnDisk();
  EXPECT_EQ(failed.phase, "recovery_failed");
  EXPECT_TRUE(failed.startAttempted);
  // Plays the part of a release that wrote data before its start failed. Recover has to discard
  // this and return to "at-backup".
  ASSERT_TRUE(state_->SetData("written-by-the-failed-start").ok());
  JournalOutcome recovered = m_.Recover(Context::Background());
  ASSERT_TRUE(recovered.status.ok()) << recovered.status.text();
  EXPECT_EQ(state_->Data(), "at-backup");
  Journal settled = OnDisk();
  EXPECT_EQ(settled.phase, "active");
  ASSERT_TRUE(settled.abnormalRecovery.has_value());
  // The receipt outlives the ordinary recovery, so the journal still tells which request led to
  // it.
  EXPECT_EQ(settled.abnormalRecovery->requestId, kRequestId);
  EXPECT_EQ(capable->Running(), std::optional<std::string>(kR1));
}

TEST_F(AbnormalRecoveryTest, RecoveryCutShortWhileTheReleaseStartsIsConfirmedAgain) {
  auto capable =
      std::make_shared<CapableServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"));
  Use(capable);
  const Journal j = Active();
  // A complete recovery comes first, so the backend is already running when the journal is turned
  // back to an unfinished phase.
  ASSERT_TRUE(recoverAbnormal(m_, Context::Background(), kRequestId, true, Payload(j)).status.ok());
  // Power lost after the new backend started: "starting" or "enabling".
  for (const char* cut : {"starting", "enabling"}) {
    SCOPED_TRACE(cut);
    Rewrite([&](Journal& k) {
      // Puts the receipt of kRequestId back on each pass, replacing the one left by the pass
      // before. That is why previousRecoveryId is kRequestId both times.
      CutShort(k, "record_retired");
      k.phase = cut;
      k.enableAttempted = std::string(cut) == "enabling";
    });
    ASSERT_EQ(AbnormalRecoveryPlan(m_, Context::Background()).state, "available");
    // A used request id is refused, so each pass needs a new one.
    const std::string again = *NewUuidString();
    JournalOutcome out = recoverAbnormal(m_, Context::Background(), again, true, Payload(OnDisk()));
    ASSERT_TRUE(out.status.ok()) << out.status.text();
    Journal now = OnDisk();
    EXPECT_EQ(now.phase, "active");
    EXPECT_FALSE(now.candidate || now.startAttempted || now.enableAttempted);
    ASSERT_TRUE(now.abnormalRecovery.has_value());
    EXPECT_EQ(now.abnormalRecovery->requestId, again);
    EXPECT_EQ(now.abnormalRecovery->previousRecoveryId, kRequestId);
    // Repeated recoveries keep the operation id of the original activation; only the request ids
    // change.
    EXPECT_EQ(now.operationId, j.operationId);
  }
}

}  // namespace
}  // namespace pexo::manager::activation
