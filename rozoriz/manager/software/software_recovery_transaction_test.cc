/*
 * Runs recoveryTransaction through Begin and Recover against a scripted host and checks the order
 * of its effects as well as what it leaves in the checkpoint. The host's calls and the verify
 * callback share one list, so a verification has a fixed place among the service calls; the phases
 * handed to the store callback go to a second list. Both entry points write their progress into
 * the checkpoint they are given. Tests that call Begin again on the same checkpoint see how a
 * finished or refused alignment answers.
 */
#include "rozoriz/manager/software/recovery_transaction.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rozoriz/manager/testing/software_state.h"

namespace pexo::manager::software {
namespace {

// A host that records its calls and answers as scripted: a healthy
// Manager and complete stop evidence unless told otherwise.
class ScriptedHost final : public recoveryTransactionHost {
 public:
  Result<SoftwareHealth> Inspect(const Context&, const WindowsRecoveryRefresh&,
                                 const SoftwareRelease& release) const override {
    // The call is recorded before the scripted error is looked at, so a refused inspection shows
    // up in the list too.
    calls.push_back("inspect " + release.version);
    if (!inspectError.ok()) return inspectError;
    return health;
  }
  std::pair<SoftwareStopEvidence, Status> Stop(const Context&, const WindowsRecoveryRefresh&) const override {
    calls.push_back("stop");
    // Runs after the stop is recorded and before the evidence goes back, which lets a test change
    // something at the very moment the services are down. The status returned is OK regardless, so
    // missing proof shows only in the evidence.
    if (onStop) onStop();
    return {evidence, Status()};
  }
  Status Select(const Context& ctx, const WindowsRecoveryRefresh&, const SoftwareRelease& release) const override {
    calls.push_back("select " + release.version);
    // A cancelled context answers with its own error. This separates a selection made with the
    // caller's context from one made during the restoration, which still succeeds after the caller
    // has cancelled.
    if (!ctx.Err().ok()) return ctx.Err();
    return release.version == failSelectOf ? Error("select refused") : Status();
  }
  Result<SoftwareHealth> Start(const Context&, const WindowsRecoveryRefresh&,
                               const SoftwareRelease& release) const override {
    calls.push_back("start " + release.version);
    // Works on a copy: a start can report build b-8 while Inspect goes on answering with the
    // unchanged health.
    SoftwareHealth h = health;
    if (release.version == otherBuildOn) h.buildId = "b-8";
    return h;
  }

  // Mutable because the host's methods are const and still have to record themselves.
  mutable std::vector<std::string> calls;
  SoftwareHealth health;
  SoftwareStopEvidence evidence{true, true, true};
  Status inspectError;
  std::string failSelectOf;
  std::string otherBuildOn;
  std::function<void()> onStop;
};

class RecoveryTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::FixedSoftwareEnrollment();
    checkpoint_ = testing::SampleRecoveryCheckpoint(config_, "prepared");
    // The host begins by reporting the health the checkpoint recorded, so the inspection before
    // the stop agrees until a test changes one of the two.
    host_.health = checkpoint_.health;
  }
  // Each call builds a new transaction over the same host and lists, so whatever one run hands to
  // the next travels through checkpoint_. The callbacks capture this, so the transaction must not
  // outlive the fixture.
  recoveryTransaction Transaction() {
    return recoveryTransaction(
        config_.projectId, config_.profileId, &host_,
        [this](const Context&, const SoftwareRelease& r) {
          host_.calls.push_back("verify " + r.version);
          return Status();
        },
        [this](const WindowsRecoveryRefresh& c) {
          // The phase is recorded before the scripted failure, so a phase that could not be stored
          // still appears in phases_.
          phases_.push_back(c.phase);
          return c.phase == failStoreOf ? Error("disk full") : Status();
        });
  }

  config::Config config_;
  WindowsRecoveryRefresh checkpoint_;
  ScriptedHost host_;
  std::vector<std::string> phases_;
  std::string failStoreOf;
};

using Lines = std::vector<std::string>;

TEST_F(RecoveryTransactionTest, AnAlignmentPersistsEveryStepBeforeItAndEndsComplete) {
  AlignmentOutcome out = Transaction().Begin(Context::Background(), checkpoint_);
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  EXPECT_EQ(out.health, checkpoint_.health);
  EXPECT_EQ(phases_, (Lines{"prepared", "stopping", "stopped", "selecting", "starting", "complete"}));
  // Both releases are verified while the old one still runs, so a bad candidate is found before
  // anything stops. The candidate is verified again between the stop and its selection, and a last
  // time after it has started and been inspected.
  EXPECT_EQ(host_.calls, (Lines{"verify 1.2.0", "verify 1.3.0", "inspect 1.2.0", "stop", "verify 1.3.0",
                                "select 1.3.0", "start 1.3.0", "inspect 1.3.0", "verify 1.3.0"}));
  EXPECT_FALSE(checkpoint_.rolledBack);

  // The replay of the complete alignment changes nothing.
  host_.calls.clear();
  // Only the lists are cleared; checkpoint_ keeps its phase "complete", which turns the next Begin
  // into a replay.
  phases_.clear();
  out = Transaction().Begin(Context::Background(), checkpoint_);
  EXPECT_TRUE(out.status.ok()) << out.status.text();
  // A replay is still checked, by verifying and inspecting the selected release, but it makes no
  // stop, selection, start or store.
  EXPECT_EQ(host_.calls, (Lines{"verify 1.3.0", "inspect 1.3.0"}));
  EXPECT_TRUE(phases_.empty());
  // Unless the Manager's health moved on.
  host_.health.buildId = "b-8";
  EXPECT_EQ(Transaction().Begin(Context::Background(), checkpoint_).status.text(), kReplayHealthChanged);
}

TEST_F(RecoveryTransactionTest, EqualReleasesCompleteWithoutTouchingAService) {
  // The expected digest, the recorded health and the host's answer move together with the
  // candidate, so the checkpoint stays consistent and the equality of the two releases is what the
  // run reacts to.
  checkpoint_.candidate = checkpoint_.before;
  checkpoint_.input.expectedBinarySha256 = checkpoint_.before.sha256;
  checkpoint_.health.version = checkpoint_.before.version;
  checkpoint_.health.sha256 = checkpoint_.before.sha256;
  host_.health = checkpoint_.health;
  AlignmentOutcome out = Transaction().Begin(Context::Background(), checkpoint_);
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  EXPECT_EQ(phases_, (Lines{"prepared", "complete"}));
  // The two equal lines are the release before and the candidate, each verified although they are
  // the same 1.2.0 here. One inspection then leads straight from "prepared" to "complete".
  EXPECT_EQ(host_.calls, (Lines{"verify 1.2.0", "verify 1.2.0", "inspect 1.2.0"}));
}

TEST_F(RecoveryTransactionTest, RefusalsBeforeTheStopChangeNothing) {
  // Begin takes up a prepared or a complete alignment; one left at "stopped" is refused here,
  // while Recover accepts an interrupted phase, as the last test shows with "selecting".
  checkpoint_.phase = "stopped";
  EXPECT_EQ(Transaction().Begin(Context::Background(), checkpoint_).status.text(), kInterruptedAlignment);
  checkpoint_.phase = "prepared";
  host_.inspectError = Error("recovery service runs another image");
  // The caller gets the fixed text and not the host's own error; a wrong health state below gives
  // the same answer.
  EXPECT_EQ(Transaction().Begin(Context::Background(), checkpoint_).status.text(), kNotVerifiedBefore);
  host_.inspectError = Status();
  host_.health.state = "recovery_required";
  EXPECT_EQ(Transaction().Begin(Context::Background(), checkpoint_).status.text(), kNotVerifiedBefore);
  // The list was not cleared in between, so this covers all three refusals: not even "prepared"
  // was stored.
  EXPECT_TRUE(phases_.empty());
  // A transaction without host and callbacks can be built; Begin is what reports it as incomplete.
  EXPECT_EQ(recoveryTransaction(config_.projectId, config_.profileId, nullptr, nullptr, nullptr)
                .Begin(Context::Background(), checkpoint_)
                .status.text(),
            kTransactionIncomplete);
}

TEST_F(RecoveryTransactionTest, AStopWithoutFullProofEndsInRecoveryRequiredWithoutRestoring) {
  // One missing flag is enough, even though the stop itself returned an OK status.
  host_.evidence.CommandsReleased = false;
  AlignmentOutcome out = Transaction().Begin(Context::Background(), checkpoint_);
  EXPECT_EQ(out.status.text(), kNoStopProof);
  EXPECT_EQ(phases_, (Lines{"prepared", "stopping", "recovery_required"}));
  ASSERT_TRUE(checkpoint_.failure.has_value());
  EXPECT_EQ(checkpoint_.failure->code, control::kOperationFailedCode);
  EXPECT_EQ(checkpoint_.failure->message, kNoStopProof);
  // rfind from position 0 matches only a prefix, so this says that no call starts with "select".
  // Neither release may be switched in while the old services are not proven stopped.
  for (const std::string& call : host_.calls) EXPECT_NE(call.rfind("select", 0), 0u) << call;
}

TEST_F(RecoveryTransactionTest, AFailureAfterTheStopIsRestoredEvenWhenTheCallerHasGone) {
  // The caller goes once the services are stopped: the selection fails with
  // the cancellation and the restoration still runs to its end.
  Context caller = Context::WithCancel(Context::Background());
  // Captures caller by reference, which holds because caller outlives the run. The hook fires at
  // both stops of this run, the second one belonging to the restoration.
  host_.onStop = [&] { caller.Cancel(); };
  AlignmentOutcome out = Transaction().Begin(caller, checkpoint_);
  const std::string cancelled = caller.Err().text();
  EXPECT_EQ(out.status.text(), "Windows recovery alignment failed; previous recovery restored and verified: " + cancelled);
  // "starting" is absent because the selection failed first, and "complete" here means that the
  // restoration finished; rolledBack tells it from a successful alignment.
  EXPECT_EQ(phases_, (Lines{"prepared", "stopping", "stopped", "selecting", "recovering", "complete"}));
  EXPECT_TRUE(checkpoint_.rolledBack);
  ASSERT_TRUE(checkpoint_.failure.has_value());
  EXPECT_EQ(checkpoint_.failure->message, cancelled);
  EXPECT_EQ(host_.calls, (Lines{"verify 1.2.0", "verify 1.3.0", "inspect 1.2.0", "stop", "verify 1.3.0",
                                "select 1.3.0", "stop", "verify 1.2.0", "select 1.2.0", "start 1.2.0",
                                "inspect 1.2.0", "verify 1.2.0"}));

  // The replay of a rolled-back alignment answers its recorded failure as
  // an operator error.
  host_.onStop = nullptr;
  AlignmentOutcome replay = Transaction().Begin(Context::Background(), checkpoint_);
  const OperationErrorNode* op = FindOperationError(replay.status);
  ASSERT_NE(op, nullptr) << replay.status.text();
  EXPECT_EQ(op->code(), checkpoint_.failure->code);
  EXPECT_EQ(replay.health, checkpoint_.health);
}

TEST_F(RecoveryTransactionTest, AFailedStoreAfterTheStopIsCompensatedAndAFailedRestoreNeedsTheOperator) {
  // Two failures in a row: storing "starting" fails and triggers the restoration, then the
  // restored 1.2.0 starts as build b-8 instead of the recorded one, so the restoration is refused
  // as well.
  failStoreOf = "starting";
  host_.otherBuildOn = "1.2.0";
  AlignmentOutcome out = Transaction().Begin(Context::Background(), checkpoint_);
  EXPECT_EQ(out.status.text(), std::string("Windows recovery alignment failed (disk full); explicit recovery required: ") +
                                   std::string(kRestoreChangedState));
  EXPECT_EQ(phases_, (Lines{"prepared", "stopping", "stopped", "selecting", "starting", "recovering",
                            "recovery_required"}));
  ASSERT_TRUE(checkpoint_.failure.has_value());
  // The checkpoint keeps both causes, the first failure before the one of the restoration, joined
  // by a line break.
  EXPECT_EQ(checkpoint_.failure->message, "disk full\n" + std::string(kRestoreChangedState));
  EXPECT_FALSE(checkpoint_.rolledBack);
}

TEST_F(RecoveryTransactionTest, RecoverRestoresAnInterruptedAlignment) {
  checkpoint_.phase = "selecting";
  AlignmentOutcome out = Transaction().Recover(Context::Background(), checkpoint_);
  // An explicit restoration that succeeds is OK for its caller, unlike a rollback inside Begin,
  // which returns an error. The checkpoint records a failure in both cases.
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  EXPECT_EQ(phases_, (Lines{"recovering", "complete"}));
  EXPECT_TRUE(checkpoint_.rolledBack);
  ASSERT_TRUE(checkpoint_.failure.has_value());
  EXPECT_EQ(checkpoint_.failure->message, kExplicitlyRestored);
  EXPECT_EQ(host_.calls, (Lines{"stop", "verify 1.2.0", "select 1.2.0", "start 1.2.0", "inspect 1.2.0",
                                "verify 1.2.0"}));
}

}  // namespace
}  // namespace pexo::manager::software
