// The start proof and the abnormal-recovery capabilities of the supervisor
// against the real stand-in backend: a killed backend is proven gone only
// once its process ended, a power loss proves it by the boot, stale plans and
// changed records are refused, and a retired record starts the release once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/system.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/process/start_proof.h"
#include "rozoriz/manager/testing/standin.h"

namespace pexo::manager::process {
namespace {

using testing::InstallStandInRelease;

const Context& Bg() {
  static const Context ctx = Context::Background();
  return ctx;
}

constexpr char kOperation[] = "5b0e2c1d-3f4a-4b5c-8d6e-7f8091a2b3c4";

// Runs the supervisor on a temporary host with one installed release. `host_` is declared first,
// so it exists before the other members and outlives `services_`.
class AbnormalOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r1_ = InstallStandInRelease(config_, "b1-0000000000000001", "b1");
    services_ = Make();
  }

  // Builds a supervisor with no memory of earlier starts; replacing `services_` with it stands for
  // a Manager restart. The resolver reads `r1_` when it is called and knows no other release.
  std::unique_ptr<ProcessServices> Make() {
    auto gates = std::make_shared<DefaultStartGates>(testing::ReleasesFrom(
        [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
          if (name != r1_.name) return Error("no such release");
          return r1_;
        }));
    auto s = NewProcessServices(config_, services::ProcessOptions{}, gates);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // Takes the release through start, readiness and admission in that order. A failed assertion
  // ends just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Bring() {
    ASSERT_TRUE(services_->StartFenced(Bg(), r1_).ok());
    ASSERT_TRUE(services_->Ready(Bg(), r1_).ok());
    ASSERT_TRUE(services_->Enable(Bg(), r1_).ok());
  }

  // A failed read gives an empty text, which equals no real record, so a missing file simply
  // counts as a different one.
  std::string RecordBytes(const std::string& path) {
    Result<std::string> bytes = config::readBoundedFile(path, kOwnerRecordLimit);
    return bytes.ok() ? *bytes : std::string();
  }
  int64_t RecordedPid() { return decodeProcessRecord(RecordBytes(ProcessRecordPath(config_)))->processId; }

  // Kills the backend and waits until its process has ended.
  void KillBackend(int64_t pid) {
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // Up to 200 waits of 50 ms, about ten seconds. A process that can no longer be opened counts
    // as ended.
    for (int i = 0; i < 200; ++i) {
      Result<win::ProcessHandle> h = win::OpenProcess(win::kProcessQueryLimitedInformation | win::kSynchronize,
                                                      static_cast<uint32_t>(pid));
      if (!h.ok()) return;
      Result<uint32_t> w = win::WaitForSingleObject(*h, 50);
      (void)h->Close();
      if (w.ok() && *w == win::wait::kObject0) return;
    }
    FAIL() << "backend " << pid << " did not end";
  }

  // Plays the operator who accepts a plan: its four selected values come back unchanged, with both
  // confirmations set.
  managerwire::AbnormalRecovery Request(const services::AbnormalOwnerPlan& plan) {
    managerwire::AbnormalRecovery r;
    r.journalOperationId = plan.selection.journalOperationId;
    r.processRecordSha256 = plan.selection.processRecordSha256;
    r.buildId = plan.selection.buildId;
    r.hostBootId = plan.selection.hostBootId;
    r.confirmPlantSafe = r.acknowledgeUnconfirmedClosure = true;
    return r;
  }

  // The recovery directory of `requestId` with its receipt in `phase`.
  std::string RecoveryDir(const std::string& requestId, const std::string& phase,
                          const std::string& previous = "") {
    // The name has to carry the prefix the supervisor looks for. `previous` links this receipt to
    // an earlier recovery, which is how a retired record is found again.
    const std::string dir = winpath::Join(config::StateBackupsDir(config_), "abnormal-" + requestId);
    EXPECT_TRUE(config::mkdirAllExact(dir, 0700).ok());
    services::AbnormalRecoveryReceipt receipt;
    receipt.requestId = requestId;
    receipt.previousRecoveryId = previous;
    receipt.phase = phase;
    EXPECT_TRUE(config::atomicJSON(winpath::Join(dir, "receipt.json"), receipt, 0600).ok());
    return dir;
  }
  // Plays the step after retirement, which the supervisor leaves to its caller. The receipt is
  // read first so that its other fields survive.
  void SetReceiptPhase(const std::string& dir, const std::string& phase) {
    services::AbnormalRecoveryReceipt receipt;
    ASSERT_TRUE(config::readBoundedJSON(winpath::Join(dir, "receipt.json"), 1 << 20, receipt).ok());
    receipt.phase = phase;
    ASSERT_TRUE(config::atomicJSON(winpath::Join(dir, "receipt.json"), receipt, 0600).ok());
  }

  win::testing::TempHost host_;
  config::Config config_ = testing::StandInConfig();
  format::Release r1_;
  std::unique_ptr<ProcessServices> services_;
};

// Walks through a whole recovery: a running backend is refused, a killed one is planned, inspected
// and retired, and a second recovery takes over the retired record and starts the release.
TEST_F(AbnormalOwnerTest, KilledBackendIsProvenGoneOnceItEndedThenRetiredAndStartedOnce) {
  ASSERT_NO_FATAL_FAILURE(Bring());
  const int64_t pid = RecordedPid();
  const std::string boot = *win::QueryBootIdentifier();

  // The proof names this boot and the backend's creation.
  Result<std::optional<StartProof>> proof = loadStartProof(StartProofPath(config_));
  ASSERT_TRUE(proof.ok() && *proof) << proof.status().text();
  const StartProofEntry& entry = (*proof)->starts.back();
  EXPECT_EQ(entry.hostBootId, boot);
  ASSERT_TRUE(entry.backend);
  EXPECT_EQ(entry.backend->processId, pid);
  EXPECT_FALSE(entry.serviceHost);

  // Running: the ordinary fenced stop is the way.
  Result<services::AbnormalOwnerPlan> running = services_->planAbnormalOwner(Bg(), r1_, kOperation, nullptr);
  ASSERT_FALSE(running.ok());
  // Searched for as part of the text, because the refusal adds the process id at the end.
  EXPECT_NE(running.status().text().find(kAbnormalProcessRuns), std::string::npos) << running.status().text();

  ASSERT_NO_FATAL_FAILURE(KillBackend(pid));
  Result<services::AbnormalOwnerPlan> plan = services_->planAbnormalOwner(Bg(), r1_, kOperation, nullptr);
  ASSERT_TRUE(plan.ok()) << plan.status().text();
  EXPECT_TRUE(plan->required);
  // Kept for comparison after the record has moved, to show that retirement leaves its bytes
  // alone.
  const std::string bytes = RecordBytes(ProcessRecordPath(config_));
  EXPECT_EQ(plan->selection.processRecordSha256, Sha256Hex(bytes));
  EXPECT_EQ(plan->selection.hostBootId, boot);
  EXPECT_EQ(plan->selection.buildId, "b1");
  EXPECT_EQ(plan->selection.journalOperationId, kOperation);

  // Another boot's plan, or another record, proves nothing.
  struct Case {
    const char* name;
    std::function<void(managerwire::AbnormalRecovery&)> edit;
    std::string_view want;
  };
  // Each case spoils one field of a good request, so the expected refusal can be put down to that
  // field.
  const Case refused[] = {
      {"stale boot", [](auto& r) { r.hostBootId = "0b7f6c2a-1d3e-4f50-8a9b-1c2d3e4f5a6b"; }, kAbnormalPlanStale},
      {"other digest", [](auto& r) { r.processRecordSha256 = std::string(64, 'a'); }, kAbnormalRecordChanged},
  };
  for (const Case& c : refused) {
    managerwire::AbnormalRecovery r = Request(*plan);
    c.edit(r);
    Result<services::AbnormalOwner> owner = services_->inspectAbnormalOwner(Bg(), r1_, r, nullptr);
    ASSERT_FALSE(owner.ok()) << c.name;
    EXPECT_EQ(owner.status().text(), c.want) << c.name;
  }

  Result<services::AbnormalOwner> owner = services_->inspectAbnormalOwner(Bg(), r1_, Request(*plan), nullptr);
  ASSERT_TRUE(owner.ok()) << owner.status().text();
  EXPECT_EQ(owner->ProcessID, pid);
  EXPECT_FALSE(owner->retired);

  const std::string id = *NewUuidString();
  const std::string dir = RecoveryDir(id, "prepared");
  ASSERT_TRUE(services_->retireAbnormalOwner(Bg(), r1_, Request(*plan), *owner, dir).ok());
  EXPECT_FALSE(win::Lstat(ProcessRecordPath(config_)).ok());
  EXPECT_FALSE(win::Lstat(StartProofPath(config_)).ok());
  EXPECT_EQ(RecordBytes(winpath::Join(dir, kOwnerRecordFile)), bytes);
  EXPECT_TRUE(loadStartProof(winpath::Join(dir, kStartProofFile)).ok());

  // The permit holds only while the receipt says the record is retired.
  EXPECT_EQ(services_->StartFenced(Bg(), r1_).text(), kAbnormalPermitDiffers);
  // `owner` still says that the record is in the data folder. The retirement then searches there
  // alone, finds nothing and refuses.
  ASSERT_TRUE(services_->retireAbnormalOwner(Bg(), r1_, Request(*plan), *owner, dir).ok() == false);
  Result<services::AbnormalOwner> again = services_->inspectAbnormalOwner(Bg(), r1_, Request(*plan), nullptr);
  EXPECT_EQ(again.status().text(), kOwnerRecordMissing);
  services::AbnormalRecoveryReceipt prior;
  // The id alone is enough: the first hop looks in that recovery's directory and finds the record.
  prior.requestId = id;
  again = services_->inspectAbnormalOwner(Bg(), r1_, Request(*plan), &prior);
  ASSERT_TRUE(again.ok()) << again.status().text();
  EXPECT_TRUE(again->retired);
  // A second recovery on top of the first. The record stays in `dir`, while the new permit reads
  // the receipt in `second`.
  const std::string second = RecoveryDir(*NewUuidString(), "prepared", id);
  ASSERT_TRUE(services_->retireAbnormalOwner(Bg(), r1_, Request(*plan), *again, second).ok());
  // The first receipt still says prepared, so the start below shows that the permit depends on the
  // second one.
  SetReceiptPhase(second, "record_retired");
  ASSERT_NO_FATAL_FAILURE(Bring());
  EXPECT_NE(RecordedPid(), pid);
  // Nothing was retired twice: the record stays where the first retirement put it.
  EXPECT_EQ(RecordBytes(winpath::Join(dir, kOwnerRecordFile)), bytes);
  EXPECT_FALSE(win::Lstat(winpath::Join(second, kOwnerRecordFile)).ok());
  ASSERT_TRUE(services_->FenceAndStop(Bg(), &r1_).ok());
}

// Covers a start that wrote its intent but recorded no process: nothing can be observed within the
// same boot, while a new boot is proof enough.
TEST_F(AbnormalOwnerTest, PowerLossProvesByTheBootAndSameBootStartsWithoutProcessesNeedARestart) {
  ASSERT_NO_FATAL_FAILURE(Bring());
  // A start whose process was never recorded: the pending mark and the
  // proof's entry without processes.
  ProcessRecord pending = *decodeProcessRecord(RecordBytes(ProcessRecordPath(config_)));
  // A new startup id separates this start from the one Bring() recorded; with the old id the
  // lookup would find an entry that has a backend.
  pending.startupOperationId = *NewUuidString();
  pending.processId = 0;
  pending.admissionEnabled = false;
  pending.startPending = true;
  // Adds a proof entry with the boot and no process. Without it the refusal would be about a
  // missing proof instead of a needed restart.
  ASSERT_TRUE(recordStartIntent(config_, pending.startupOperationId, *win::QueryBootIdentifier()).ok());
  ASSERT_TRUE(config::atomicJSON(ProcessRecordPath(config_), pending, 0600).ok());
  Result<services::AbnormalOwnerPlan> sameBoot = services_->planAbnormalOwner(Bg(), r1_, kOperation, nullptr);
  ASSERT_FALSE(sameBoot.ok());
  EXPECT_EQ(sameBoot.status().text(), kAbnormalNeedsRestart);

  // The second round goes on from what the first left. Planning and inspecting retire nothing, so
  // the record is still in the data folder.
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "lossy" : "plain");
    const std::string before = *win::QueryBootIdentifier();
    ASSERT_TRUE(win::testing::SetWriteCache(lossy).ok());
    ASSERT_TRUE(win::testing::PowerLoss(lossy).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    services_ = Make();  // the Manager's next run
    Result<services::AbnormalOwnerPlan> plan = services_->planAbnormalOwner(Bg(), r1_, kOperation, nullptr);
    ASSERT_TRUE(plan.ok()) << plan.status().text();
    EXPECT_TRUE(plan->required);
    EXPECT_NE(plan->selection.hostBootId, before);
    Result<services::AbnormalOwner> owner = services_->inspectAbnormalOwner(Bg(), r1_, Request(*plan), nullptr);
    ASSERT_TRUE(owner.ok()) << owner.status().text();
  }
}

// A lossy power cut after each durable step of a retirement: the record is
// never lost nor retired twice, and the next plan finds it, in the data folder
// or through the receipts, with the digest the operator confirmed.
TEST_F(AbnormalOwnerTest, PowerCutAtEachDurableStepOfARetirementConverges) {
  ASSERT_NO_FATAL_FAILURE(Bring());
  const std::string bytes = RecordBytes(ProcessRecordPath(config_));
  // With the boot changed, the proof holds without looking at processes, so the rounds below are
  // about the files alone.
  ASSERT_TRUE(win::testing::PowerLoss(false).ok());
  services_ = Make();
  // Starts empty, with no id to follow and no digest to match, so the first round depends on the
  // data folder.
  services::AbnormalRecoveryReceipt prior;
  bool finished = false;
  // Each round moves the cut one durable step further. The bound of 40 stops the loop if no
  // retirement completes, and the check on `finished` then fails.
  for (uint32_t n = 1; !finished && n < 40; ++n) {
    SCOPED_TRACE("cut after durable step " + std::to_string(n));
    Result<services::AbnormalOwnerPlan> plan = services_->planAbnormalOwner(Bg(), r1_, kOperation, &prior);
    ASSERT_TRUE(plan.ok()) << plan.status().text();
    ASSERT_TRUE(plan->required);
    EXPECT_EQ(plan->selection.processRecordSha256, Sha256Hex(bytes));
    Result<services::AbnormalOwner> owner = services_->inspectAbnormalOwner(Bg(), r1_, Request(*plan), &prior);
    ASSERT_TRUE(owner.ok()) << owner.status().text();
    const std::string id = *NewUuidString();
    // Links to the round before, giving later searches a chain of receipts to walk. It is written
    // before the write cache goes on, so the cut falls on the retirement's own steps.
    const std::string dir = RecoveryDir(id, "prepared", prior.requestId);
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> done = win::testing::RunUntilDurableStep(n, [&] {
      // Ends the process running this body at once, without destructors or the rest of the test.
      // Its memory changes go with it, so what later rounds see comes from disk.
      _exit(services_->retireAbnormalOwner(Bg(), r1_, Request(*plan), *owner, dir).ok() ? 0 : 1);
    });
    ASSERT_TRUE(done.ok()) << done.status().text();
    finished = *done;
    // The cut follows a completed retirement too, so its result must already be durable when
    // success is reported.
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    services_ = Make();
    // Just the id is passed on, not the digest, so a retired record has to be found through the
    // receipts and not by the digest scan.
    prior.requestId = id;
    // One copy of the record, in the data folder or in one recovery directory.
    int copies = RecordBytes(ProcessRecordPath(config_)) == bytes ? 1 : 0;
    Result<std::vector<std::string>> names = win::ReadDirectoryNames(config::StateBackupsDir(config_));
    ASSERT_TRUE(names.ok()) << names.status().text();
    for (const std::string& name : *names) {
      const std::string retired =
          winpath::Join({config::StateBackupsDir(config_), name, std::string(kOwnerRecordFile)});
      if (RecordBytes(retired) == bytes) {
        ++copies;
        // Without the proof beside it, the next plan could not show that the retired record's
        // backend is gone.
        EXPECT_TRUE(
            win::Lstat(winpath::Join({config::StateBackupsDir(config_), name, std::string(kStartProofFile)})).ok());
      }
    }
    // Zero would mean a lost record, two a duplicated one.
    EXPECT_EQ(copies, 1);
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(win::Lstat(ProcessRecordPath(config_)).ok());
}

// An id alone does not identify a process, because ids are reused; the creation time tells two
// holders apart.
TEST_F(AbnormalOwnerTest, ProcessIsGoneWhenMissingEndedOrMadeAtAnotherTime) {
  // This test process stands for a live process with a known creation.
  const uint32_t self = win::GetCurrentProcessId();
  Result<win::ProcessHandle> h = win::OpenProcess(win::kProcessQueryLimitedInformation, self);
  ASSERT_TRUE(h.ok());
  Result<ProvenProcess> me = provenProcess(*h, self);
  (void)h->Close();
  ASSERT_TRUE(me.ok()) << me.status().text();
  ASSERT_NO_FATAL_FAILURE(Bring());
  const int64_t pid = RecordedPid();
  ASSERT_NO_FATAL_FAILURE(KillBackend(pid));
  // Adding 1 to the creation time imitates a reused id: the process lives but is not the recorded
  // one. 0x3ffffff0, or 1073741808, is an id that no process is expected to have. The last case
  // pairs the killed backend's id with the creation time from its proof, the same pair a recovery
  // would check.
  const struct {
    const char* name;
    ProvenProcess process;
    bool gone;
  } cases[] = {
      {"live, same creation", *me, false},
      {"reused id: other creation", {me->processId, me->creationTime + 1}, true},
      {"no such process", {0x3ffffff0, 1}, true},
      {"ended", {pid, (*(*loadStartProof(StartProofPath(config_)))->starts.back().backend).creationTime}, true},
  };
  for (const auto& c : cases) {
    Result<bool> gone = processGone(c.process);
    ASSERT_TRUE(gone.ok()) << c.name << ": " << gone.status().text();
    EXPECT_EQ(*gone, c.gone) << c.name;
  }
}

TEST(StartProofRecord, StrictBoundedReader) {
  const std::string op = "5b0e2c1d-3f4a-4b5c-8d6e-7f8091a2b3c4";
  const std::string boot = "0b7f6c2a-1d3e-4f50-8a9b-1c2d3e4f5a6b";
  auto doc = [&](const std::string& starts) { return R"({"formatVersion":1,"starts":[)" + starts + "]}"; };
  // Backend and service host share creation time 9 but have ids 7 and 8: an equal time is allowed,
  // an equal process is not.
  const std::string good = R"({"startupOperationId":")" + op + R"(","hostBootId":")" + boot +
                           R"(","backend":{"processId":7,"creationTime":9},"serviceHost":{"processId":8,"creationTime":9}})";
  ASSERT_TRUE(decodeStartProof(doc(good)).ok()) << decodeStartProof(doc(good)).status().text();
  // An entry without processes is valid, since that is what a start leaves before its process is
  // recorded.
  const std::string intent = R"({"startupOperationId":")" + op + R"(","hostBootId":")" + boot + R"("})";
  EXPECT_TRUE(decodeStartProof(doc(intent)).ok());
  // A creation time of 0 counts as missing. The oversized document is padded with spaces, which
  // JSON permits after a value, so its length is the reason for the refusal.
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"no starts", doc("")},
      {"format 2", R"({"formatVersion":2,"starts":[)" + intent + "]}"},
      {"unknown member", R"({"formatVersion":1,"extra":1,"starts":[)" + intent + "]}"},
      {"duplicate start", doc(intent + "," + intent)},
      {"too many starts", doc(intent + "," + intent + "," + intent + "," + intent + "," + intent)},
      {"boot not a UUID", doc(R"({"startupOperationId":")" + op + R"(","hostBootId":"x"})")},
      {"service host without backend",
       doc(R"({"startupOperationId":")" + op + R"(","hostBootId":")" + boot +
           R"(","serviceHost":{"processId":8,"creationTime":9}})")},
      {"host is the backend",
       doc(R"({"startupOperationId":")" + op + R"(","hostBootId":")" + boot +
           R"(","backend":{"processId":8,"creationTime":9},"serviceHost":{"processId":8,"creationTime":9}})")},
      {"no creation time",
       doc(R"({"startupOperationId":")" + op + R"(","hostBootId":")" + boot +
           R"(","backend":{"processId":8,"creationTime":0}})")},
      {"trailing content", doc(intent) + "x"},
      {"over the limit", doc(intent) + std::string(kStartProofLimit, ' ')},
  };
  // One text covers these kinds of damage, and a document accepted by mistake would fail the
  // comparison as well.
  for (const auto& c : bad) EXPECT_EQ(decodeStartProof(c.text).status().text(), kStartProofInvalid) << c.name;
}

}  // namespace
}  // namespace pexo::manager::process
