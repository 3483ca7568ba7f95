/*
 * Runs retention over a release root that holds three installed releases, each with a settled
 * transfer, and compares what is counted, kept and collected with sums taken from the disk. Each
 * test starts from the same fixture and picks a clock, which decides whether age still protects
 * the releases. The doubt cases spoil one thing at a time and require the exact refusal with all
 * releases still in place. The last test needs no fixture and judges recorded plans against a
 * graph in memory.
 */
#include "rozoriz/manager/compiled/retention.h"

#include <gtest/gtest.h>

#include "core/managerwire/rfc3339.h"
#include "rozoriz/manager/compiled/garbage.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::compiled {
namespace {

using testing::CompiledRelease;
using testing::PutFile;

// Entry i is the transfer of releases_[i], so the tests use one index for both.
constexpr const char* kTransfers[] = {"0f8fad5b-d9cb-469f-a165-70867728950e", "1f8fad5b-d9cb-469f-a165-70867728950e",
                                      "2f8fad5b-d9cb-469f-a165-70867728950e"};
// A well-formed UUID with no directory in the fixture, so a run that prepares it gets past the
// identity and reuse refusals.
constexpr char kNewTransfer[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The size of every regular file below `path`.
int64_t TreeBytes(const std::string& path) {
  // A path that cannot be examined counts as 0 bytes. Directories add nothing of their own, only
  // the files below them.
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) return 0;
  if (!st->IsDir()) return static_cast<int64_t>(st->size);
  int64_t sum = 0;
  Result<std::vector<std::string>> names = win::ReadDirectoryNames(path);
  for (const std::string& n : names.value()) sum += TreeBytes(winpath::Join(path, n));
  return sum;
}

// releases_[i], kTransfers[i] and month i + 1 of 2090 belong together, so index 0 is the oldest
// release and index 2 the newest. young_ and later_ are manager_ with only the clock replaced.
class RetentionTest : public testing::StagingFixture {
 public:
  // The lambdas in DoubtCases are not members, so they reach the transfer paths through this
  // accessor.
  const config::Config& Config() const { return config_; }

  void SetUp() override {
    StagingFixture::SetUp();
    // Three compiled releases made a month apart, each the outcome of a
    // rolled-back transfer.
    for (int i = 0; i < 3; ++i) {
      // The age under test comes from createdAt in the manifest. For i = 0 it is 2090-01-01 and
      // for i = 2 it is 2090-03-01; the fixed "0" before the month holds for up to nine releases.
      CompiledRelease r = CompiledRelease::Make(nullptr, [i](format::Manifest& m) {
        m.createdAt = "2090-0" + std::to_string(i + 1) + "-01T00:00:00Z";
      });
      ASSERT_TRUE(r.Install(config_.releaseRoot).ok());
      ASSERT_TRUE(Finished(r, kTransfers[i]).ok());
      releases_.push_back(r);
    }
    // Fixed clocks, far from the directories' own times: five minutes after
    // the oldest release was made, and years after all of them.
    young_ = testing::Changed(manager_, [](activation::ManagerParts& p) {
      // 2090-01-01T00:00:00Z is 3786912000 seconds after the epoch, and this is 300 more. The
      // February and March releases lie in this clock's future.
      p.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(3786912300)); };
    });
    later_ = testing::Changed(manager_, [](activation::ManagerParts& p) {
      // This is 2100-01-01T00:00:00Z, close to ten years after the newest release, so age protects
      // none of them.
      p.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(4102444800)); };
    });
  }

  // Writes the directory of a settled transfer: manifest and graph with their signatures, then the
  // state record. All of it is taken from the same release, because retention refuses when the
  // records disagree.
  Status Finished(const CompiledRelease& r, const std::string& id) {
    const std::string dir = TransferDir(config_, id);
    PEXO_RETURN_IF_ERROR(config::mkdirAllExact(dir, 0700));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "manifest.json"), r.manifestBytes));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "manifest.sig"), r.manifestSig));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "compiled-presentation.json"), r.graphBytes));
    PEXO_RETURN_IF_ERROR(PutFile(winpath::Join(dir, "compiled-presentation.sig"), r.graphSig));
    CompiledTransfer t;
    t.formatVersion = 1;
    t.identity = {"demo-project", "panel-1"};
    t.status.formatVersion = 1;
    t.status.feature = "compiled-presentation-v1";
    t.status.available = true;
    t.status.transferId = id;
    t.status.phase = "rolled_back";
    t.status.releaseName = r.name;
    // Computed from the same bytes that were put in manifest.json above, so record and file agree.
    t.status.manifestSha256 = format::manifestDigest(r.manifestBytes);
    // The base keeps its empty default, which stands for an inactive installation and is accepted
    // here with "full-release". No missing objects and a transferBytes of 0 also agree with each
    // other.
    RecordedPlan plan;
    plan.change = "full-release";
    plan.engineId = r.graph.engineId;
    plan.controlContractId = r.graph.controlContractId;
    plan.presentationId = r.graph.presentationId;
    // The status keeps the plan as raw JSON, so the typed plan is encoded and parsed back into a
    // value.
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(plan));
    PEXO_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
    t.status.plan = RawJson{v};
    // writeTransfer finds the directory from status.transferId, which must be the id that `dir`
    // was made from.
    return writeTransfer(manager_, t);
  }

  // Runs with nothing proposed: no graph, no transfer id and no release name, so only what is
  // already on disk counts.
  Result<CompiledRetentionResult> Collect(const activation::Manager& m, int64_t budget) {
    return collectCompiledRetention(Context::Background(), m, std::nullopt, "", false, "", budget);
  }
  // Looks only directly under the release root; a release moved into the garbage area is no longer
  // present.
  bool Present(int i) const { return win::Lstat(winpath::Join(config_.releaseRoot, releases_[i].name)).ok(); }

  std::vector<CompiledRelease> releases_;
  activation::Manager young_;
  activation::Manager later_;
};

// The ASSERT leaves only this helper when there is no operation error, which keeps the null
// pointer from being read; the caller's own expectations still run.
void ExpectBlocked(const Status& st, const std::string& message) {
  const OperationErrorNode* op = FindOperationError(st);
  ASSERT_NE(op, nullptr) << st.text();
  EXPECT_EQ(op->code(), "compiled_retention_blocked");
  EXPECT_EQ(op->message(), message);
}

// With the largest budget only age can decide. Nothing is old enough to go, and a run with nothing
// to move must not create the garbage area.
TEST_F(RetentionTest, YoungReleasesStayAndTheAreaIsNotMade) {
  Result<CompiledRetentionResult> r = Collect(young_, kMaxRetentionBudget);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->collectedReleases, 0);
  EXPECT_EQ(r->pendingTransfers, 0);
  EXPECT_TRUE(Present(0) && Present(1) && Present(2));
  EXPECT_FALSE(win::Lstat(GarbagePath(config_)).ok());
}

// The refusal comes first, while all three releases are on disk. It shows that the budget is
// judged before the oldest release is moved, and the second run shows that this release is not
// part of the sum.
TEST_F(RetentionTest, TheBudgetAdmitsItsExactUseAndRefusesOneByteLessWithNothingRemoved) {
  // Kept: the two newest releases; counted: them and every transfer's files.
  int64_t used = TreeBytes(winpath::Join(config_.releaseRoot, releases_[1].name)) +
                 TreeBytes(winpath::Join(config_.releaseRoot, releases_[2].name)) +
                 TreeBytes(winpath::Join(config::StateDataDir(config_), "presentation-transfers"));
  Result<CompiledRetentionResult> refused = Collect(later_, used - 1);
  ExpectBlocked(refused.status(),
                "Spazio dei moduli compilati esaurito: conservazione e trasferimenti sospesi superano il budget; "
                "nessuna release attiva modificata");
  EXPECT_TRUE(Present(0) && Present(1) && Present(2));
  EXPECT_FALSE(win::Lstat(GarbagePath(config_)).ok());

  Result<CompiledRetentionResult> r = Collect(later_, used);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->usedBytes, used);
  EXPECT_EQ(r->collectedReleases, 1);
  EXPECT_FALSE(Present(0));
  EXPECT_TRUE(Present(1) && Present(2));
  // The collected release has passed through the area and is gone; only the area's marker stays
  // behind.
  EXPECT_EQ(Names(GarbagePath(config_)), std::vector<std::string>{"owner.json"});
}

// Three finished transfers against a cap of 1 leave the last one. The other two directories go,
// but their ids must stay known as expired.
TEST_F(RetentionTest, FinishedTransfersBeyondTheCapExpireThroughTheArea) {
  Result<CompiledRetentionResult> r = collectCompiledRetention(Context::Background(), manager_, std::nullopt, "",
                                                               false, "", kMaxRetentionBudget, 1);
  ASSERT_TRUE(r.ok()) << r.status().text();
  const std::string transfers = winpath::Join(config::StateDataDir(config_), "presentation-transfers");
  EXPECT_EQ(Names(transfers), std::vector<std::string>{kTransfers[2]});
  EXPECT_EQ(Names(GarbagePath(config_)), std::vector<std::string>{"owner.json"});
  EXPECT_TRUE(transferExpired(config_, kTransfers[0]).value());
  EXPECT_TRUE(transferExpired(config_, kTransfers[1]).value());
  EXPECT_FALSE(transferExpired(config_, kTransfers[2]).value());
  // The releases are kept (young), and the next run proves the rest again.
  EXPECT_TRUE(Present(0) && Present(1) && Present(2));
  // One finished transfer is within the cap, so nothing more expires. Releases 0 and 1 now stand
  // without a transfer record, and the inventory must still accept them.
  Result<CompiledRetentionResult> again = collectCompiledRetention(Context::Background(), manager_, std::nullopt, "",
                                                                   false, "", kMaxRetentionBudget, 1);
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_EQ(Names(transfers), std::vector<std::string>{kTransfers[2]});
}

// Imitates a run that stopped after moving a release and before deleting it. The area is opened
// first so that it has its marker; the release is then installed straight into it.
TEST_F(RetentionTest, LeftoversOfAnInterruptedRunGoFirst) {
  ASSERT_TRUE(openCompiledGarbage(manager_, true).ok());
  CompiledRelease moved = CompiledRelease::Make();
  moved.name = "moved-earlier";
  ASSERT_TRUE(moved.Install(GarbagePath(config_)).ok());
  Result<CompiledRetentionResult> r = Collect(manager_, kMaxRetentionBudget);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(Names(GarbagePath(config_)), std::vector<std::string>{"owner.json"});
}

// `plant` puts the doubt on disk and must itself succeed; it does nothing when the doubt lies in
// the arguments that `run` passes. `want` is the whole refusal message.
struct DoubtCase {
    const char* name;
    std::function<Status(RetentionTest&)> plant;
    std::function<Result<CompiledRetentionResult>(RetentionTest&)> run;
    const char* want;
};

// Called while the suite is being registered, to learn the number of cases, and again in each
// test. No fixture exists at the first call, so the lambdas take it as an argument.
std::vector<DoubtCase> DoubtCases() {
  // On the later clock a run without a doubt would collect release 0, so finding it afterwards
  // proves that the refusal came first.
  auto plain = [](RetentionTest& t) { return t.Collect(t.later_, kMaxRetentionBudget); };
  // Written out because no fixture exists when the list is built. The planted entries only have an
  // effect if this is the fixture's release root.
  const std::string root = "C:\\ProgramData\\Pexo\\releases";
  return {
      {"budget outside its range", [](RetentionTest&) { return Status(); },
       [](RetentionTest& t) { return t.Collect(t.later_, kMaxRetentionBudget + 1); },
       "Budget dei moduli compilati non valido"},
      {"a workspace left in the release root",
       [root](RetentionTest&) { return win::CreateDirectory(root + "\\.compiled-payload-x1", nullptr); }, plain,
       "Workspace release incerto; recuperare prima della raccolta"},
      {"a file where the garbage area belongs",
       [root](RetentionTest&) { return PutFile(root + "\\.compiled-garbage-v1", "x"); }, plain,
       "File inatteso nelle release; raccolta rifiutata"},
      {"a launch pointer while no release is current",
       [root](RetentionTest&) {
         return PutFile(root + "\\current.json",
                        R"({"formatVersion":1,"releaseName":"a","buildId":"b","manifestSha256":"c","operationId":"d"})");
       },
       plain, "Selezione backend diversa dal journal; nessuna raccolta applicata"},
      {"a transfer whose outcome is unknown",
       [](RetentionTest& t) {
         const std::string state = winpath::Join(TransferDir(t.Config(), kTransfers[1]), "state.json");
         PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(state, 1 << 20));
         size_t at = bytes.find("\"rolled_back\"");
         // The quoted phase is 13 characters, 11 plus two quotes. The text around it is untouched,
         // so the record stays readable JSON and only its phase is unknown.
         bytes.replace(at, 13, "\"abandoned\"");
         return config::atomicWriteDurable(state, bytes, 0600);
       },
       plain, "Esito trasferimento incerto; raccolta rifiutata"},
      {"a new transfer under a used id", [](RetentionTest&) { return Status(); },
       [](RetentionTest& t) {
         // kTransfers[2] already has a directory from the fixture, so preparing it as new has to
         // collide.
         return collectCompiledRetention(Context::Background(), t.later_, t.releases_[0].graph, kTransfers[2], true,
                                         "next-release", kMaxRetentionBudget);
       },
       "Trasferimento gia esistente; verificare la ricevuta"},
      {"a new transfer id that is no UUID", [](RetentionTest&) { return Status(); },
       [](RetentionTest& t) {
         return collectCompiledRetention(Context::Background(), t.later_, t.releases_[0].graph, "not-a-uuid", true,
                                         "next-release", kMaxRetentionBudget);
       },
       "Identita nuovo trasferimento non valida"},
  };
}

// The parameter is an index into DoubtCases(). Each index gets its own fixture object and SetUp,
// so a case plants its doubt among newly installed releases.
class RetentionDoubtTest : public RetentionTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RetentionDoubtTest, RefusesBeforeAnythingChanges) {
  const DoubtCase c = DoubtCases()[GetParam()];
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(c.plant(*this).ok());
  Result<CompiledRetentionResult> r = c.run(*this);
  ExpectBlocked(r.status(), c.want);
  EXPECT_TRUE(Present(0) && Present(1) && Present(2));
}

// The range follows the list, so a case added to DoubtCases runs without a change here.
INSTANTIATE_TEST_SUITE_P(Doubts, RetentionDoubtTest, ::testing::Range(size_t{0}, DoubtCases().size()));


// The proposed release is not installed; only its graph is passed. It must count as one pending
// transfer beside the three finished ones, which do not count.
TEST_F(RetentionTest, APreparedTransferIsPendingAndReservesItsMissingObjects) {
  CompiledRelease next = CompiledRelease::Make(nullptr, [](format::Manifest& m) { m.createdAt = "2090-05-01T00:00:00Z"; });
  Result<CompiledRetentionResult> r = collectCompiledRetention(Context::Background(), later_, next.graph, kNewTransfer,
                                                               true, next.name, kMaxRetentionBudget);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->pendingTransfers, 1);
  int64_t artifacts = 0;
  for (const presentation::Artifact& a : next.graph.artifacts) artifacts += a.bytes;
  // The allowance and the artifacts of the release to come, and each
  // distinct object the store lacks.
  std::set<std::string> distinct;
  int64_t objects = 0;
  for (const presentation::Artifact& a : next.graph.artifacts) {
    if (distinct.insert(a.sha256).second) objects += a.bytes;
  }
  // Artifacts count once per path for the release and once per digest for the store. Two 5-byte
  // artifacts with one digest would give 10 + 5 bytes on top of the 8 MiB allowance.
  EXPECT_EQ(r->reservedBytes, kReleaseAllowance + artifacts + objects);
}

// Each case starts from an accepted plan, a full release with an empty base and nothing missing,
// and `shape` changes it.
TEST(RetainedPlanTest, ThePlanMustMatchItsGraph) {
  CompiledRelease r = CompiledRelease::Make();
  const presentation::Artifact& first = r.graph.artifacts.front();
  struct Case {
    const char* name;
    std::function<void(RecordedPlan&)> shape;
    const char* want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"inactive base, full release", [](RecordedPlan&) {}, ""},
      {"inactive base, presentation change", [](RecordedPlan& p) { p.change = "presentation"; },
       "inactive transfer has a nonempty base"},
      {"active base with a short id",
       [](RecordedPlan& p) { p.base = Base{"abc", std::string(64, 'b'), 3}; }, "active transfer base is invalid"},
      {"unknown change class",
       [](RecordedPlan& p) {
         // The base is valid here, so the change class is the only thing left to refuse.
         p.base = Base{std::string(64, 'a'), std::string(64, 'b'), 3};
         p.change = "partial";
       },
       "transfer change class is invalid"},
      {"a missing object as in the graph",
       [&](RecordedPlan& p) {
         p.missing = {first};
         p.transferBytes = first.bytes;
       },
       ""},
      {"a missing object listed twice",
       [&](RecordedPlan& p) {
         // The byte count matches the doubled list, so the refusal comes from the repeated object
         // and not from the sum.
         p.missing = {first, first};
         p.transferBytes = 2 * first.bytes;
       },
       "pending object is not in authenticated graph"},
      {"a missing object of another size",
       [&](RecordedPlan& p) {
         presentation::Artifact a = first;
         // transferBytes follows the altered size, so only the comparison with the graph's own
         // entry can refuse.
         a.bytes += 1;
         p.missing = {a};
         p.transferBytes = a.bytes;
       },
       "pending object is not in authenticated graph"},
      {"a byte count that differs",
       [&](RecordedPlan& p) {
         p.missing = {first};
         p.transferBytes = first.bytes + 1;
       },
       "pending transfer byte count differs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPlan p;
    p.change = "full-release";
    c.shape(p);
    Status st = validateRetainedCompiledPlan(p, r.graph);
    // An accepted plan has an empty status text, so one comparison covers both outcomes.
    EXPECT_EQ(st.text(), c.want);
  }
}

}  // namespace
}  // namespace pexo::manager::compiled
