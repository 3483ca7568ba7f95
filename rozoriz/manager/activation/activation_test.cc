/*
 * Drives the release activation manager against fake services, fake state data and a real journal
 * file, and checks what is left behind after success, refusal, failure and recovery. An activation
 * passes its guards, stops the running release, snapshots and prepares the data, switches the
 * launch pointer, then starts, probes and enables the candidate, saving its phase to the journal
 * along the way. The tests break this chain at chosen points and compare journal, pointer, fake
 * call logs and data text. The fixture's manager, fakes and fault hooks are shared state, so a
 * test running several cases must reset them between rounds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/activation/manager.h"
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
using testing::kOther;
using testing::kR1;
using testing::kR2;

// Members are public on purpose of access: fault injectors take an ActivationTest pointer, and a
// test class derived from the fixture could not reach protected members through a pointer to its
// base.
class ActivationTest : public ::testing::Test {
 public:
  void SetUp() override {
    config_ = testing::FakeDeviceConfig();
    // The directory layout has to exist before the fakes and the manager are given paths inside
    // it.
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    ASSERT_TRUE(config::mkdirAllExact(config_.rozorizDataRoot, 0700).ok());
    services_ =
        std::make_shared<FakeServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    state_ = std::make_shared<FakeState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                         config::StateBackupsDir(config_));
    // The data is plain text that grows with each successful Prepare, so v0 becomes v0+kR1 and
    // then v0+kR1+kR2. Later checks read the migration history straight from that text.
    ASSERT_TRUE(state_->SetData("v0").ok());
    releases_ = {{kR1, FakeRelease(kR1)}, {kR2, FakeRelease(kR2)}, {kOther, FakeRelease(kOther, "plant-2")}};
    Result<Manager> m = runtime::New(services_, state_, config_, testing::TrustingPathRules());
    ASSERT_TRUE(m.ok()) << m.status().text();
    // The lambdas below capture the fixture, so changing releases_ or failWrite_ in a test affects
    // the manager at once, without building a new one.
    m_ = testing::Changed(*m, [this](ManagerParts& p) {
      // The activation's own guard reads only the journal's phase.
      p.presentation = services::UnavailablePresentationStore(p.rules);
      // A fixed clock makes updatedAt predictable: 1765710000 seconds after the epoch is
      // 2025-12-14T11:00:00Z, which the journal checks compare literally.
      p.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1765710000)); };
      p.releases = testing::ReleasesFrom(
          [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
            auto it = releases_.find(std::string(name));
            // A name missing from the table fails with this text, which the guard cases expect to
            // see passed through for some names.
            if (it == releases_.end()) return Error("invalid immutable release name");
            return it->second;
          });
      // The real writer must be saved before p.write is replaced; a wrapper that looked up p.write
      // later would end up calling itself.
      writer_ = p.write;
      p.write = [this](std::string_view path, std::string_view text, uint32_t mode) -> Status {
        // A refused write never reaches the real writer, so the file keeps its earlier content,
        // just as if the save had not been tried.
        if (failWrite_ && failWrite_(std::string(path), std::string(text))) return Error("disk write refused");
        return writer_(path, text, mode);
      };
    });
  }

  // Fails the next journal save of one phase, once.
  void FailSave(std::string phaseWord) {
    // std::function copies its callable, so the flag lives behind a shared pointer: all copies see
    // the same one-shot state, and the lambda can clear it without being mutable.
    auto armed = std::make_shared<bool>(true);
    failWrite_ = [phaseWord, armed](const std::string& path, const std::string& text) {
      if (!*armed || path.find("journal.json") == std::string::npos) return false;
      // Matches the indented encoding, with a space after the colon. The closing quote makes the
      // match exact, so "active" does not also catch "activating". Writes for other phases pass
      // and leave the trap armed.
      if (text.find("\"phase\": \"" + phaseWord + "\"") == std::string::npos) return false;
      *armed = false;
      return true;
    };
  }

  // Reads through the manager, so a missing journal comes back as inactive instead of an error.
  // EXPECT is used because ASSERT needs a function returning void.
  Journal OnDisk() {
    Journal j;
    Status st = m_.readJournal(j);
    EXPECT_TRUE(st.ok()) << st.text();
    return j;
  }
  // Every read error becomes nullopt, so an empty result means no readable pointer and does not
  // tell a missing file from a malformed one.
  std::optional<LaunchPointer> Pointer() {
    Result<LaunchPointer> p = ReadLaunchPointer(config_);
    if (!p.ok()) return std::nullopt;
    return *p;
  }
  // Back to a fresh device between the cases of one table.
  void TearDownCase() {
    (void)win::DeleteFile(JournalPath(config_));
    (void)win::DeleteFile(winpath::Join(config::StateDataDir(config_), "backend-process.json"));
    (void)m_.point(nullptr, "");
    // Leftover faults would break the next TwoActive, whose two activations must both succeed
    // before a case injects its own failure.
    services_->fail.clear();
    services_->failAfter.clear();
    services_->failTimes.clear();
    services_->evidence.reset();
    services_->calls.clear();
    services_->onCall = nullptr;
    state_->fail.clear();
    state_->snapshotOverride.reset();
    state_->prepareChanges = true;
    state_->calls.clear();
    // Without this the text of the earlier rounds would stay in front and the data comparisons
    // would depend on the order of the cases.
    ASSERT_TRUE(state_->SetData("v0").ok());
    failWrite_ = nullptr;
  }
  // Activates kR1 and then kR2 so that kR1 is the previous release.
  void TwoActive() {
    ASSERT_TRUE(m_.Activate(Context::Background(), kR1).status.ok());
    JournalOutcome out = m_.Activate(Context::Background(), kR2);
    ASSERT_TRUE(out.status.ok()) << out.status.text();
    // The logs are emptied so that a test sees just the calls of the operation it runs next.
    services_->calls.clear();
    state_->calls.clear();
  }

  // Declared first, so it is constructed before and destroyed after the fakes and the manager that
  // work with paths on this host.
  win::testing::TempHost host_;
  config::Config config_;
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<FakeState> state_;
  std::map<std::string, format::Release> releases_;
  Manager m_;
  ManagerParts::WriteFn writer_;
  // Gets path and text of each write made through the manager; returning true refuses it. While
  // empty, all writes go through.
  std::function<bool(const std::string&, const std::string&)> failWrite_;
};

// Each call leaves out one controller and supplies the other, which shows that either null alone
// is enough for the refusal.
TEST_F(ActivationTest, NewRequiresBothControllers) {
  EXPECT_EQ(runtime::New(nullptr, state_, config_, testing::TrustingPathRules()).status().text(),
            "trusted service/state controllers required");
  EXPECT_EQ(runtime::New(services_, nullptr, config_, testing::TrustingPathRules()).status().text(),
            "trusted service/state controllers required");
}

// A device with no journal file is a normal starting point: the read succeeds and yields format 1,
// phase inactive and no operation id.
TEST_F(ActivationTest, MissingJournalReadsInactive) {
  Journal j;
  ASSERT_TRUE(m_.readJournal(j).ok());
  EXPECT_EQ(j.formatVersion, 1);
  EXPECT_EQ(j.phase, "inactive");
  EXPECT_FALSE(j.current.has_value());
  EXPECT_TRUE(j.operationId.empty());
}

// A reader shares the journal parsing but has its verification, replacement and write parts
// swapped for refusing ones. The first activation gives it a real journal to read.
TEST_F(ActivationTest, ReaderReadsButRefusesEveryChange) {
  ASSERT_TRUE(m_.Activate(Context::Background(), kR1).status.ok());
  Manager reader = Manager::Reader(config_, testing::TrustingPathRules());
  Journal j;
  ASSERT_TRUE(reader.readJournal(j).ok());
  EXPECT_EQ(j.phase, "active");
  ASSERT_TRUE(j.current.has_value());

  EXPECT_EQ(CodeOf(reader.validateRelease(Context::Background(), kR1).status()), code::kReadOnlyManager);
  ASSERT_NE(reader.parts().replacement, nullptr);
  EXPECT_EQ(CodeOf(reader.parts().replacement->controller(reader, manager::services::Snapshot{}, *j.current).status()),
            code::kReadOnlyManager);
  // Even a direct write is refused. Had the two bytes landed, the next OnDisk would fail, because
  // an empty phase is not a valid journal.
  EXPECT_FALSE(reader.write(JournalPath(config_), "{}", 0600).ok());
  EXPECT_EQ(OnDisk().phase, "active");
}

TEST_F(ActivationTest, InvalidJournalsAreRefused) {
  // The closing brace is left off so that a case can either end the object or add another member
  // first.
  const std::string good =
      R"({"formatVersion":1,"operationId":"","operation":"install","phase":"inactive","updatedAt":"",)"
      R"("stateMayHaveChanged":false,"servicesStopped":false,"startAttempted":false,"enableAttempted":false)";
  // The oversized case pads a valid object with as many spaces as the limit allows in total.
  // Trailing blanks are legal JSON, so nothing but the size can cause that refusal.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"valid", good + "}", ""},
      {"format 2", R"({"formatVersion":2,"phase":"active"})", "activation journal invalid"},
      {"empty phase", R"({"formatVersion":1,"phase":""})", "activation journal invalid"},
      {"transfer not uuid", R"({"formatVersion":1,"phase":"active","compiledTransferId":"x"})",
       "activation journal invalid"},
      {"unknown key", good + R"(,"extra":1})", "json: unknown member"},
      {"oversized", good + "}" + std::string(kJournalReadLimit, ' '), "regular bounded file required"},
  };
  for (const Case& c : cases) {
    // Writes around the manager, since the bytes must reach the disk exactly as given.
    ASSERT_TRUE(config::atomicWriteDurable(JournalPath(config_), c.bytes, 0600).ok());
    Journal j;
    Status st = m_.readJournal(j);
    // An empty want marks the case that must be accepted; a search for an empty text would succeed
    // on any status.
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.text();
    } else {
      EXPECT_NE(st.text().find(c.want), std::string::npos) << c.name << ": " << st.text();
    }
  }
}

// save changes phase and updatedAt in the caller's journal before it writes, and does not take
// them back on failure. After an error the object says stopping while the disk, where nothing was
// ever written, still reads as inactive. Callers must not treat the object as proof of what is
// stored.
TEST_F(ActivationTest, SaveFailureKeepsThePhaseInMemory) {
  FailSave("stopping");
  Journal j;
  j.phase = "inactive";
  EXPECT_FALSE(m_.save(j, phase::kStopping).ok());
  EXPECT_EQ(j.phase, "stopping");
  EXPECT_EQ(j.updatedAt, "2025-12-14T11:00:00Z");
  EXPECT_EQ(OnDisk().phase, "inactive");
}

TEST(JournalTimeTest, FractionWithoutTrailingZeros) {
  using std::chrono::system_clock;
  using namespace std::chrono_literals;
  const system_clock::time_point base(std::chrono::seconds(1765710000));
  EXPECT_EQ(FormatJournalTime(base), "2025-12-14T11:00:00Z");
  EXPECT_EQ(FormatJournalTime(base + 500ms), "2025-12-14T11:00:00.5Z");
  // 120 nanoseconds are 000000120 in nine digits; dropping the trailing zero leaves 00000012. A
  // whole second drops the point as well.
  EXPECT_EQ(FormatJournalTime(base + std::chrono::nanoseconds(120)), "2025-12-14T11:00:00.00000012Z");
}

// A reference needs a non-empty id that does not begin with a dash, exactly 64 lowercase hex
// digits and a schema version above zero. Each refused line breaks one of these rules and keeps
// the others.
TEST(SnapshotCheckTest, AcceptsOnlyWellFormedReferences) {
  const std::string hex(64, 'a');
  EXPECT_TRUE(ValidSnapshot({"snap-1", hex, 1}));
  EXPECT_FALSE(ValidSnapshot({"snap-1", hex, 0}));
  EXPECT_FALSE(ValidSnapshot({"snap-1", std::string(64, 'A'), 1}));
  EXPECT_FALSE(ValidSnapshot({"snap-1", std::string(63, 'a'), 1}));
  EXPECT_FALSE(ValidSnapshot({"-snap", hex, 1}));
  EXPECT_FALSE(ValidSnapshot({"", hex, 1}));
}

// Pointing at no release is idempotent: it succeeds with no pointer file present and removes one
// that is there. Compensation of a first activation relies on ending without a pointer.
TEST_F(ActivationTest, PointWithoutReleaseRemovesOrIgnoresMissing) {
  EXPECT_TRUE(m_.point(nullptr, "x").ok());
  format::Release r = FakeRelease(kR1);
  ASSERT_TRUE(m_.point(&r, "op").ok());
  ASSERT_TRUE(Pointer().has_value());
  EXPECT_TRUE(m_.point(nullptr, "x").ok());
  EXPECT_FALSE(Pointer().has_value());
}

// The three public operations take the lock themselves, so they refuse while another holder has
// it, and they do so before any service call.
TEST_F(ActivationTest, ActivationLockIsRefusedWhileHeld) {
  Result<ActivationLock> first = m_.locked();
  ASSERT_TRUE(first.ok()) << first.status().text();
  JournalOutcome out = m_.Activate(Context::Background(), kR1);
  EXPECT_EQ(CodeOf(out.status), "rozoriz_operation_active");
  EXPECT_EQ(out.status.text(), "Un'altra operazione Rozoriz e in corso");
  EXPECT_EQ(CodeOf(m_.Rollback(Context::Background()).status), "rozoriz_operation_active");
  EXPECT_EQ(CodeOf(m_.Recover(Context::Background()).status), "rozoriz_operation_active");
  EXPECT_TRUE(services_->calls.empty());
  // The lock file stays after release and can be locked again, so its presence alone does not mean
  // that an operation is running.
  first->release();
  EXPECT_TRUE(win::Stat(winpath::Join(config::StateDataDir(config_), "activation.lock")).ok());
  EXPECT_TRUE(m_.locked().ok());
}

TEST_F(ActivationTest, FirstActivationRecordsJournalAndPointer) {
  JournalOutcome out = m_.Activate(Context::Background(), kR1, {.projectName = "Linea A"});
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  // Stop is called even with nothing active; the dash stands for no release. Enable comes last,
  // after readiness has been confirmed.
  EXPECT_EQ(services_->calls, (std::vector<std::string>{"FenceAndStop:-", "StartFenced:" + std::string(kR1),
                                                        "Ready:" + std::string(kR1), "Enable:" + std::string(kR1)}));
  // Validation comes before the snapshot and the snapshot before Prepare, so the data has a copy
  // to go back to before it is changed.
  EXPECT_EQ(state_->calls[0], "ValidateChange:->" + std::string(kR1));
  EXPECT_EQ(state_->calls[1], "Snapshot:-");
  EXPECT_EQ(state_->calls[2], "Prepare:->" + std::string(kR1));

  Result<std::string> bytes = config::readBoundedFile(JournalPath(config_), kJournalReadLimit);
  ASSERT_TRUE(bytes.ok());
  const Journal& j = out.journal;
  ASSERT_TRUE(j.snapshot.has_value());
  // The release record is encoded on its own, so the layout check below does not have to spell out
  // the whole manifest.
  Result<std::string> release = json::EncodeIndented(*j.current);
  ASSERT_TRUE(release.ok());
  std::string indented;  // the release record one level in
  for (char c : *release) {
    indented += c;
    // A nested value sits two spaces deeper, and its first line follows the key, so just the lines
    // after a newline need the extra indent.
    if (c == '\n') indented += "  ";
  }
  // Pins the exact bytes: absent optional records such as previous and candidate leave no key,
  // while false flags are written out. The progress flags are false again once the activation is
  // complete.
  const std::string want = "{\n"
                           "  \"formatVersion\": 1,\n"
                           "  \"operationId\": \"" + j.operationId + "\",\n"
                           "  \"operation\": \"install\",\n"
                           "  \"phase\": \"active\",\n"
                           "  \"updatedAt\": \"2025-12-14T11:00:00Z\",\n"
                           "  \"current\": " + indented + ",\n"
                           "  \"snapshot\": {\n"
                           "    \"id\": \"" + j.snapshot->id + "\",\n"
                           "    \"sha256\": \"" + j.snapshot->sha256 + "\",\n"
                           "    \"schemaVersion\": 1\n"
                           "  },\n"
                           "  \"stateMayHaveChanged\": false,\n"
                           "  \"servicesStopped\": false,\n"
                           "  \"startAttempted\": false,\n"
                           "  \"enableAttempted\": false,\n"
                           "  \"projectName\": \"Linea A\"\n"
                           "}\n";
  EXPECT_EQ(*bytes, want);
  EXPECT_TRUE(IsUuid(j.operationId));
  // The pointer carries the journal's operation id, which ties the two files to the same
  // operation.
  EXPECT_EQ(Pointer(), (LaunchPointer{1, kR1, "b1", std::string(64, 'a'), j.operationId}));
  EXPECT_EQ(services_->Running(), kR1);
  EXPECT_TRUE(services_->Enabled());
  EXPECT_EQ(state_->Data(), std::string("v0+") + kR1);
}

// Rollback swaps current and previous together with their project names, under a new operation id.
// Running kR2 with kR1 behind it therefore becomes kR1 with kR2 behind it, and a further rollback
// would have a target.
TEST_F(ActivationTest, SecondActivationAndRollbackSwapReleases) {
  ASSERT_TRUE(m_.Activate(Context::Background(), kR1, {.projectName = "Linea A"}).status.ok());
  JournalOutcome second = m_.Activate(Context::Background(), kR2, {.projectName = "Linea B"});
  ASSERT_TRUE(second.status.ok()) << second.status.text();
  EXPECT_EQ(second.journal.current->name, kR2);
  EXPECT_EQ(second.journal.previous->name, kR1);
  EXPECT_EQ(second.journal.projectName, "Linea B");
  EXPECT_EQ(second.journal.previousProjectName, "Linea A");

  services_->calls.clear();
  JournalOutcome back = m_.Rollback(Context::Background());
  ASSERT_TRUE(back.status.ok()) << back.status.text();
  const Journal disk = OnDisk();
  EXPECT_EQ(disk.operation, "rollback");
  EXPECT_EQ(disk.phase, "active");
  EXPECT_EQ(disk.current->name, kR1);
  EXPECT_EQ(disk.previous->name, kR2);
  EXPECT_FALSE(disk.candidate.has_value());
  EXPECT_EQ(disk.projectName, "Linea A");
  EXPECT_EQ(disk.previousProjectName, "Linea B");
  EXPECT_NE(disk.operationId, second.journal.operationId);
  EXPECT_EQ(Pointer(), (LaunchPointer{1, kR1, "b1", std::string(64, 'a'), disk.operationId}));
  // The stop names the release that is running, not the one being returned to.
  EXPECT_EQ(services_->calls.front(), "FenceAndStop:" + std::string(kR2));
  EXPECT_EQ(services_->Running(), kR1);
}

// Activating the current release probes it and stops there. The unchanged journal bytes show that
// nothing was saved, not even a new operation id.
TEST_F(ActivationTest, SameReleaseOnlyChecksReadinessUnlessForced) {
  ASSERT_TRUE(m_.Activate(Context::Background(), kR1).status.ok());
  ASSERT_TRUE(m_.Activate(Context::Background(), kR2).status.ok());
  Result<std::string> before = config::readBoundedFile(JournalPath(config_), kJournalReadLimit);
  services_->calls.clear();
  JournalOutcome again = m_.Activate(Context::Background(), kR2);
  ASSERT_TRUE(again.status.ok());
  EXPECT_EQ(services_->calls, std::vector<std::string>{"Ready:" + std::string(kR2)});
  EXPECT_EQ(*config::readBoundedFile(JournalPath(config_), kJournalReadLimit), *before);

  Result<ActivationLock> lock = m_.locked();
  ASSERT_TRUE(lock.ok());
  // The lowercase method works under a lock the caller already holds; the public Activate would be
  // refused here because it takes the lock itself. The last argument forces a full pass for the
  // same release.
  JournalOutcome forced = m_.activate(*lock, Context::Background(), kR2, "install", true);
  ASSERT_TRUE(forced.status.ok()) << forced.status.text();
  EXPECT_EQ(forced.journal.previous->name, kR1);  // kept, not the release itself
  EXPECT_NE(forced.journal.operationId, again.journal.operationId);
}

TEST_F(ActivationTest, GuardsRefuseBeforeAnythingIsStopped) {
  ASSERT_TRUE(m_.Activate(Context::Background(), kR1).status.ok());
  services_->calls.clear();
  const Journal settled = OnDisk();

  // Both "nope" and "broken" are missing from releases_, so verification fails for both. The
  // folder created for "broken" changes the answer: without one the release counts as not
  // installed, with one the verification error is passed on.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string release;
    std::string wantCode;
    std::string wantText;
  } cases[] = {
      {"another project", [] {}, kOther, "rozoriz_project_replacement_required", ""},
      {"release not installed", [] {}, "nope", "rozoriz_release_not_installed",
       "Release \"nope\" non installata; nessuna modifica applicata"},
      {"installed release refused by verification",
       [this] { ASSERT_TRUE(win::CreateDirectory(winpath::Join(config_.releaseRoot, "broken"), nullptr).ok()); },
       "broken", "", "invalid immutable release name"},
      {"name that is no release name", [] {}, "..", "", "invalid immutable release name"},
      {"state refuses", [this] { state_->fail["ValidateChange"] = Error("schema transition refused"); }, kR2, "",
       "schema transition refused"},
      {"current digest changed", [this] { releases_[kR1].manifestSha256 = std::string(64, 'b'); }, kR2, "",
       "active release journal signature identity mismatch"},
      {"presentation switching",
       [this] {
         ASSERT_TRUE(
             config::atomicWriteDurable(winpath::Join(config::StateDataDir(config_), "presentation-journal.json"),
                                        R"({"formatVersion":1,"phase":"switching"})", 0600)
                 .ok());
       },
       kR2, "presentation_recovery_required", ""},
      {"unsettled journal",
       [this] {
         // Rewrites the finished journal with a mid-operation phase, as an interrupted run would
         // leave it.
         Journal j = OnDisk();
         ASSERT_TRUE(m_.save(j, phase::kStarting).ok());
       },
       kR2, "rozoriz_recovery_required", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    JournalOutcome out = m_.Activate(Context::Background(), c.release);
    EXPECT_FALSE(out.status.ok());
    if (!c.wantCode.empty()) {
      // An empty wantCode or wantText means the case makes no claim about that part.
      EXPECT_EQ(CodeOf(out.status), c.wantCode);
    }
    if (!c.wantText.empty()) {
      EXPECT_EQ(out.status.text(), c.wantText);
    }
    EXPECT_TRUE(services_->calls.empty());
    // The id still belongs to the first activation, so the pointer was not rewritten on the way to
    // the refusal.
    EXPECT_EQ(Pointer()->operationId, settled.operationId);
    // Reset the arrangement.
    state_->fail.clear();
    releases_[kR1] = FakeRelease(kR1);
    (void)win::DeleteFile(winpath::Join(config::StateDataDir(config_), "presentation-journal.json"));
    // save stamps its argument, so a copy is used and settled stays as it was for the next case.
    // Without this write the unsettled phase would block whatever follows.
    Journal j = settled;
    ASSERT_TRUE(m_.save(j, phase::kActive).ok());
  }
}

TEST_F(ActivationTest, ProjectReplacementControllerAllowsAnotherProject) {
  struct ReplacingState : FakeState {
    using FakeState::FakeState;
    // With this answer the project check that stopped kOther in the guard cases lets it through.
    bool ReplacesProject() const override { return true; }
  };
  ASSERT_TRUE(m_.Activate(Context::Background(), kR1).status.ok());
  // The new state object gets the same data file and backup directory as the old one, so only the
  // answer about replacing projects differs.
  m_ = m_.withState(std::make_shared<ReplacingState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                                     config::StateBackupsDir(config_)));
  JournalOutcome out = m_.Activate(Context::Background(), kOther);
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  EXPECT_EQ(out.journal.current->manifest.projectId, "plant-2");
  EXPECT_TRUE(out.journal.projectName.empty());  // another project keeps no name
}

// An activation may go on only if the stop is proven for the release that was running. kR2 runs
// here, so evidence naming kR1 is refused, as is evidence for kR2 with one of its flags false.
TEST_F(ActivationTest, UnconfirmedStopLeavesReleaseUntouched) {
  TwoActive();
  const LaunchPointer before = *Pointer();
  struct Case {
    std::string name;
    std::optional<services::StopEvidence> evidence;
    Status failure;
    bool wantCause;
  } cases[] = {
      {"other release", services::StopEvidence{kR1, true, true, true, true}, Status(), false},
      {"sessions open", services::StopEvidence{kR2, true, false, true, true}, Status(), false},
      {"stop error", std::nullopt, Error("drain timed out"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services_->evidence = c.evidence;
    services_->fail.clear();
    if (!c.failure.ok()) services_->fail["FenceAndStop"] = c.failure;
    // The previous round left the journal in stop_failed; each case has to start from an active
    // one.
    Journal j = OnDisk();
    ASSERT_TRUE(m_.save(j, phase::kActive).ok());
    services_->calls.clear();
    JournalOutcome out = m_.Activate(Context::Background(), kR1);
    EXPECT_EQ(CodeOf(out.status), "rozoriz_stop_unconfirmed");
    const OperationErrorNode* op = FindOperationError(out.status);
    // A cause is attached only when the stop call itself failed. Insufficient evidence is a
    // conclusion of the manager and has no underlying error.
    EXPECT_EQ(!op->cause().ok(), c.wantCause);
    // The stop is the last service call: the old release is not restarted, because its real
    // condition is unknown.
    EXPECT_EQ(services_->calls, std::vector<std::string>{"FenceAndStop:" + std::string(kR2)});
    const Journal disk = OnDisk();
    EXPECT_EQ(disk.phase, "stop_failed");
    EXPECT_EQ(disk.failureCode, "rozoriz_stop_unconfirmed");
    EXPECT_EQ(disk.current->name, kR2);
    EXPECT_EQ(*Pointer(), before);
  }
}

// Each failing step on a device running kR2 with kR1 before it.
TEST_F(ActivationTest, FailedStepsAreCompensated) {
  // The expected result depends on how far the candidate got. Before Prepare there is nothing to
  // restore; from Prepare until enabling, the snapshot is restored and kR2 restarted. From the
  // enabling save on, changed data is no longer rolled back automatically and the operation ends
  // in recovery_failed. If Prepare changed nothing, kR2 can resume on the data as it is, even that
  // late.
  struct Case {
    std::string name;
    std::function<void(ActivationTest*)> inject;
    bool prepareChanges;
    std::string wantCode;
    std::string wantPhase;
    bool wantRestore;
  } cases[] = {
      {"snapshot error", [](ActivationTest* t) { t->state_->fail["Snapshot"] = Error("disk full"); }, true,
       "rozoriz_backup_failed", "active", false},
      {"snapshot schema 0",
       [](ActivationTest* t) {
         t->state_->snapshotOverride = services::Snapshot{"s1", std::string(64, 'c'), 0};
       },
       true, "rozoriz_backup_failed", "active", false},
      {"snapshot upper hex",
       [](ActivationTest* t) {
         t->state_->snapshotOverride = services::Snapshot{"s1", std::string(64, 'C'), 1};
       },
       true, "rozoriz_backup_failed", "active", false},
      {"prepare", [](ActivationTest* t) { t->state_->fail["Prepare"] = Error("migration failed"); }, true,
       "rozoriz_state_preparation_failed", "active", true},
      {"pointer",
       [](ActivationTest* t) {
         // Compensation writes the same pointer file to lead back to kR2, so the refusal must hit
         // once only; a lasting one would break the recovery too.
         auto once = std::make_shared<bool>(true);
         t->failWrite_ = [once](const std::string& path, const std::string&) {
           if (path.find("current.json") == std::string::npos || !*once) return false;
           *once = false;
           return true;
         };
       },
       true, "rozoriz_pointer_failed", "active", true},
      {"starting save", [](ActivationTest* t) { t->FailSave("starting"); }, true, "rozoriz_journal_failed", "active",
       true},
      {"start",
       [](ActivationTest* t) {
         t->services_->fail["StartFenced"] = Error("spawn failed");
         // One failure hits the candidate; the later start of kR2 during compensation then
         // succeeds.
         t->services_->failTimes["StartFenced"] = 1;
       },
       true, "rozoriz_start_failed", "active", true},
      {"readiness",
       [](ActivationTest* t) {
         t->services_->fail["Ready"] = Error("not ready");
         t->services_->failTimes["Ready"] = 1;
       },
       true, "rozoriz_readiness_failed", "active", true},
      {"committing save", [](ActivationTest* t) { t->FailSave("committing"); }, true, "rozoriz_journal_failed",
       "active", true},
      {"enabling save", [](ActivationTest* t) { t->FailSave("enabling"); }, true, "rozoriz_journal_failed",
       "recovery_failed", false},
      {"enable",
       [](ActivationTest* t) {
         t->services_->fail["Enable"] = Error("ack mismatch");
         t->services_->failTimes["Enable"] = 1;
       },
       true, "rozoriz_admission_failed", "recovery_failed", false},
      {"enable without migration",
       [](ActivationTest* t) {
         t->services_->fail["Enable"] = Error("ack mismatch");
         t->services_->failTimes["Enable"] = 1;
       },
       false, "rozoriz_admission_failed", "active", false},
      {"active save", [](ActivationTest* t) { t->FailSave("active"); }, true, "rozoriz_commit_failed",
       "recovery_failed", false},
      {"active save without migration", [](ActivationTest* t) { t->FailSave("active"); }, false,
       "rozoriz_commit_failed", "active", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownCase();
    TwoActive();
    // Taken after both activations, so it already holds the migrations of kR1 and kR2 and is what
    // a restore must bring back.
    const std::string before = state_->Data();
    state_->prepareChanges = c.prepareChanges;
    c.inject(this);
    JournalOutcome out = m_.Activate(Context::Background(), kR1);
    failWrite_ = nullptr;
    EXPECT_EQ(CodeOf(out.status), c.wantCode) << out.status.text();
    const Journal disk = OnDisk();
    EXPECT_EQ(disk.phase, c.wantPhase);
    EXPECT_EQ(disk.current->name, kR2);
    EXPECT_EQ(disk.operationId, out.journal.operationId);
    // Looks for a restore of precisely the snapshot recorded in the journal. TwoActive emptied the
    // log, so the count covers this activation alone.
    EXPECT_EQ(std::count(state_->calls.begin(), state_->calls.end(), "Restore:" + (disk.snapshot ? disk.snapshot->id : "")),
              c.wantRestore ? 1 : 0);
    if (c.wantPhase == "active") {
      EXPECT_EQ(disk.failureCode, c.wantCode);
      EXPECT_EQ(out.status.text(), "Aggiornamento rifiutato; release precedente recuperata");
      EXPECT_FALSE(disk.candidate.has_value());
      // The pointer names kR2 again but carries the failed operation's id: compensation rewrites
      // it to match the journal instead of leaving the old file.
      EXPECT_EQ(Pointer(), (LaunchPointer{1, kR2, "b2", std::string(64, 'a'), disk.operationId}));
      EXPECT_EQ(services_->Running(), kR2);
      EXPECT_TRUE(services_->Enabled());
      if (c.wantRestore) {
        EXPECT_EQ(state_->Data(), before);
      }
    } else {
      // The journal records that recovery failed, while the returned status keeps the code of the
      // step that first went wrong.
      EXPECT_EQ(disk.failureCode, "rozoriz_recovery_failed");
      EXPECT_EQ(CodeOf(out.status), c.wantCode);
      EXPECT_NE(out.status.text().find("Aggiornamento Rozoriz non riuscito"), std::string::npos);
      EXPECT_NE(out.status.text().find("richiede recupero dati esplicito"), std::string::npos);
      // Also holds when the enabling save was refused and Enable was never called: the attempt
      // counts from the moment it is announced.
      EXPECT_TRUE(disk.enableAttempted);
      EXPECT_FALSE(services_->Running().has_value());  // stopped, data kept
      // The extra kR1 at the end shows that the migrated data was kept and no snapshot was put
      // over it.
      EXPECT_EQ(state_->Data(), before + "+" + kR1);
      EXPECT_EQ(CodeOf(m_.Activate(Context::Background(), kR1).status), "rozoriz_recovery_required");
    }
  }
}

// When one of these saves is refused, the raw write error is returned and no compensation runs;
// the journal on disk is what Recover later works from.
TEST_F(ActivationTest, UncompensatedSaveFailuresDemandRecovery) {
  for (std::string p : {"stopping", "stopped", "backed_up", "preparing_state", "activating"}) {
    SCOPED_TRACE(p);
    TearDownCase();
    TwoActive();
    FailSave(p);
    JournalOutcome out = m_.Activate(Context::Background(), kR1);
    failWrite_ = nullptr;
    EXPECT_EQ(out.status.text(), "disk write refused");
    EXPECT_TRUE(state_->calls.end() == std::find_if(state_->calls.begin(), state_->calls.end(),
                                                    [](const std::string& s) { return s.rfind("Restore", 0) == 0; }));
    // This is the first save of the operation. If it is refused the disk still says active and
    // nothing was stopped, so there is nothing to recover.
    if (p == "stopping") {
      EXPECT_EQ(OnDisk().phase, "active");
      continue;
    }
    // Here an earlier phase of the same operation is on disk, for example stopping when the
    // stopped save was refused. It blocks new activations until Recover has led back to kR2.
    EXPECT_FALSE(OnDisk().Settled());
    EXPECT_EQ(CodeOf(m_.Activate(Context::Background(), kR1).status), "rozoriz_recovery_required");
    JournalOutcome rec = m_.Recover(Context::Background());
    ASSERT_TRUE(rec.status.ok()) << rec.status.text();
    EXPECT_EQ(OnDisk().phase, "active");
    EXPECT_EQ(OnDisk().current->name, kR2);
    EXPECT_EQ(Pointer()->releaseName, kR2);
    EXPECT_EQ(services_->Running(), kR2);
  }
}

// With no previous release to return to, compensation stops the candidate, restores the data to
// v0, removes the pointer and ends inactive. The failure code stays in the journal to explain why.
TEST_F(ActivationTest, FailedFirstActivationEndsInactive) {
  services_->fail["Ready"] = Error("not ready");
  JournalOutcome out = m_.Activate(Context::Background(), kR1);
  EXPECT_EQ(CodeOf(out.status), "rozoriz_readiness_failed");
  EXPECT_EQ(out.status.text(), "Aggiornamento rifiutato; backend fermo, dati conservati");
  const Journal disk = OnDisk();
  EXPECT_EQ(disk.phase, "inactive");
  EXPECT_EQ(disk.failureCode, "rozoriz_readiness_failed");
  EXPECT_FALSE(disk.current.has_value());
  EXPECT_FALSE(Pointer().has_value());
  EXPECT_FALSE(services_->Running().has_value());
  EXPECT_EQ(state_->Data(), "v0");
  EXPECT_EQ(services_->calls.back(), "FenceAndStop:" + std::string(kR1));
}

TEST_F(ActivationTest, FailedRestartIsStoppedAgainAndRecorded) {
  TwoActive();
  // Has no limit on the number of failures, unlike the table above, and so hits the candidate; the
  // start failure set next then hits kR2 on the way back.
  services_->fail["Ready"] = Error("not ready");
  services_->fail["StartFenced"] = Error("previous will not start");
  services_->failAfter["StartFenced"] = 1;  // the candidate starts, the previous does not
  JournalOutcome out = m_.Activate(Context::Background(), kR1);
  EXPECT_EQ(CodeOf(out.status), "rozoriz_readiness_failed");
  // The text also carries the second failure, though the code still names the first.
  EXPECT_NE(out.status.text().find("previous will not start"), std::string::npos);
  const Journal disk = OnDisk();
  EXPECT_EQ(disk.phase, "recovery_failed");
  EXPECT_EQ(disk.failureCode, "rozoriz_recovery_failed");
  EXPECT_TRUE(disk.servicesStopped);
  // A failed start may have left something running, so kR2 is stopped once more before the failure
  // is recorded.
  EXPECT_EQ(services_->calls.back(), "FenceAndStop:" + std::string(kR2));

  // Recovery can be repeated once the cause is gone.
  services_->fail.clear();
  JournalOutcome rec = m_.Recover(Context::Background());
  ASSERT_TRUE(rec.status.ok()) << rec.status.text();
  EXPECT_EQ(OnDisk().phase, "active");
  EXPECT_EQ(services_->Running(), kR2);
}

TEST_F(ActivationTest, CancellationIsCompensatedOnADetachedContext) {
  TwoActive();
  services_->onCall = nullptr;
  Context ctx = Context::WithCancel(Context::Background());
  // The captured context is a copy that shares its cancellation with ctx, so cancelling it in the
  // middle of the readiness probe reaches the running activation. kR2 can still be started and
  // enabled afterwards, so compensation cannot be using the cancelled context.
  services_->onCall = [ctx](const std::string& op) {
    if (op == "Ready") ctx.Cancel();
  };
  JournalOutcome out = m_.Activate(ctx, kR1);
  EXPECT_EQ(CodeOf(out.status), "rozoriz_readiness_failed");
  EXPECT_EQ(OnDisk().phase, "active");
  EXPECT_EQ(services_->Running(), kR2);
  EXPECT_TRUE(services_->Enabled());
}

TEST_F(ActivationTest, RecoverAndRollbackRefusals) {
  EXPECT_EQ(m_.Recover(Context::Background()).status.text(), "no interrupted Rozoriz operation to recover");
  // Nothing is active yet, and after the first activation there is a current release but still no
  // previous one. Both give the same code.
  EXPECT_EQ(CodeOf(m_.Rollback(Context::Background()).status), "rozoriz_rollback_unavailable");
  ASSERT_TRUE(m_.Activate(Context::Background(), kR1).status.ok());
  EXPECT_EQ(CodeOf(m_.Rollback(Context::Background()).status), "rozoriz_rollback_unavailable");

  // A rollback across projects needs the journal's snapshot.
  struct ReplacingState : FakeState {
    using FakeState::FakeState;
    bool ReplacesProject() const override { return true; }
  };
  // Kept so that the rollback below runs with a state controller that does not replace projects.
  auto plain = m_.state();
  m_ = m_.withState(std::make_shared<ReplacingState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                                     config::StateBackupsDir(config_)));
  ASSERT_TRUE(m_.Activate(Context::Background(), kOther).status.ok());
  m_ = m_.withState(plain);
  Journal j = OnDisk();
  // The journal now has plant-2 as current and the project of kR1 as previous, but no snapshot to
  // return to. Rollback must notice this before it stops anything.
  j.snapshot.reset();
  ASSERT_TRUE(m_.save(j, phase::kActive).ok());
  services_->calls.clear();
  EXPECT_EQ(m_.Rollback(Context::Background()).status.text(),
            "previous project backup unavailable; no project or data changed");
  EXPECT_TRUE(services_->calls.empty());

  // An interrupted presentation switch is settled first; without a way to
  // settle it the refusal stands and the activation journal is untouched.
  ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(config::StateDataDir(config_), "presentation-journal.json"),
                                         R"({"formatVersion":1,"phase":"switching"})", 0600)
                  .ok());
  // The switching marker written above is still on disk, and the fixture's store cannot settle it.
  EXPECT_EQ(CodeOf(m_.Recover(Context::Background()).status), "presentation_recovery_required");
  EXPECT_EQ(OnDisk().phase, "active");
  // A presentation store that settles the switch.
  class Settling final : public services::PresentationStore {
   public:
    // Wraps the existing store and changes reconcile only; phase still comes from the same file,
    // so Recover continues to see the interrupted switch.
    Settling(std::shared_ptr<const services::PresentationStore> inner, int& settles)
        : inner_(std::move(inner)), settles_(settles) {}
    Result<std::optional<std::string>> phase(const config::Config& config) const override {
      return inner_->phase(config);
    }
    Status reconcile(const Context&, const config::Config&) const override {
      ++settles_;
      return Status();
    }
    Result<std::vector<std::string>> startEnvironment(const Context& ctx, const config::Config& config,
                                                      const format::Release& release) const override {
      return inner_->startEnvironment(ctx, config, release);
    }

   private:
    std::shared_ptr<const services::PresentationStore> inner_;
    // Refers to a counter in the test body, so reconcile must not be called after that variable
    // has gone.
    int& settles_;
  };
  int settles = 0;
  // The old store is passed to the constructor before the assignment replaces it, so the wrapper
  // holds the original and not itself.
  m_ = testing::Changed(m_, [&settles](ManagerParts& p) { p.presentation = std::make_shared<Settling>(p.presentation, settles); });
  JournalOutcome rec = m_.Recover(Context::Background());
  // The activation journal is already active, and at the start of the test Recover refused for
  // lack of work. Here settling the presentation switch is work enough for it to succeed.
  EXPECT_TRUE(rec.status.ok()) << rec.status.text();
  EXPECT_EQ(settles, 1);
  EXPECT_EQ(rec.journal.phase, "active");
}

}  // namespace
}  // namespace pexo::manager::activation
