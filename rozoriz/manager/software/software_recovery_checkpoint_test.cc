/*
 * Checks the checkpoint that records an alignment of the recovery service from one release to
 * another: which records are valid, which may follow which, and which releases may run in each
 * phase. Those rules are tested in memory, on valid samples that the cases change. The fixture
 * then writes checkpoints to a temporary host as SYSTEM and reads them back through the loader,
 * the pending fence and the feature list, which all depend on the same file. The last test runs a
 * writer and a polling reader side by side.
 */
#include "rozoriz/manager/software/recovery_checkpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/testing/host_control.h"
#include "rozoriz/manager/testing/software_state.h"

namespace pexo::manager::software {
namespace {

constexpr char kProject[] = "plant-1";
constexpr char kProfile[] = "line-a";

// Gives the release an envelope that is not empty, since a checkpoint with an unsigned release is
// invalid. The text is built from r.version because the parameter has been moved from by then.
SoftwareRelease Signed(std::string version, char digit) {
  SoftwareRelease r = testing::SampleSoftwareRelease(std::move(version), digit);
  r.envelope.data = "signed " + r.version;
  return r;
}

// An alignment of the recovery service from 1.2.0 to 1.3.0 in `phase`.
WindowsRecoveryRefresh Checkpoint(std::string phase, std::string project = kProject, std::string profile = kProfile) {
  // Only the project and the profile are filled in; the sample checkpoint takes its identity from
  // them.
  config::Config identity;
  identity.projectId = std::move(project);
  identity.profileId = std::move(profile);
  WindowsRecoveryRefresh c = testing::SampleRecoveryCheckpoint(identity, std::move(phase));
  // A failure is filled in for these two phases so that the sample is valid there;
  // recovery_required without one is refused as an invalid outcome.
  if (c.phase == "recovering" || c.phase == "recovery_required") {
    c.failure = control::ControlError{"manager_recovery_refresh_failed", "start failed"};
  }
  return c;
}

// The one valid shape of a roll-back: complete, marked as rolled back, and still holding the
// failure that caused it. Either of the last two without the other is refused.
WindowsRecoveryRefresh RolledBack() {
  WindowsRecoveryRefresh c = Checkpoint("complete");
  c.rolledBack = true;
  c.failure = control::ControlError{"manager_recovery_refresh_failed", "start failed"};
  return c;
}

// Turns success into an empty string, so an allowed case and an error can share one expected
// column.
std::string Text(const Status& s) { return s.ok() ? "" : s.text(); }

TEST(RecoveryCheckpoint, ValidateGivesTheFirstFailure) {
  struct Case {
    std::string name;
    std::function<void(WindowsRecoveryRefresh&)> edit;
    std::string_view error;
  };
  // The expected text also pins the order of the checks, because a record with several faults
  // reports the first. Edits therefore keep the other members consistent, so that the check under
  // test is the one that answers.
  const std::vector<Case> cases = {
      {"format 2", [](auto& c) { c.formatVersion = 2; }, kRecoveryIdentityInvalid},
      {"another profile", [](auto& c) { c.profileId = "line-2"; }, kRecoveryIdentityInvalid},
      {"an upper-case request id", [](auto& c) { c.requestId = "0F8FAD5B-D9CB-469F-A165-70867728950E"; },
       kRecoveryIdentityInvalid},
      // The wire request admits it; a checkpoint never does.
      {"no recovery digest",
       [](auto& c) {
         // Both digests are cleared, so they still agree with each other and the refusal is for
         // the absence, not for a mismatch.
         c.input.expectedRecoverySha256.clear();
         c.before.sha256.clear();
       },
       kRecoveryIdentityInvalid},
      {"before is not the reviewed recovery", [](auto& c) { c.before.sha256 = std::string(64, 'c'); },
       kRecoveryIdentityInvalid},
      {"health of the before release",
       [](auto& c) {
         // Version and digest change together, so the health fully matches the before release. It
         // is still refused, as health must describe the candidate.
         c.health.version = "1.2.0";
         c.health.sha256 = c.before.sha256;
       },
       kRecoveryIdentityInvalid},
      {"health of another project", [](auto& c) { c.health.projectId = "plant-b"; }, kRecoveryIdentityInvalid},
      {"a worker id that is not canonical", [](auto& c) { c.workerRequestId = "worker"; }, kRecoveryWorkerUuid},
      {"an inactive project with a build",
       [](auto& c) { c.health.state = "inactive"; }, kRecoveryInactiveBuild},
      {"an active project without a build", [](auto& c) { c.health.buildId.clear(); }, kRecoveryIdentityInvalid},
      {"maintenance", [](auto& c) { c.health.state = "maintenance"; }, kRecoveryFinishMaintenance},
      {"recovery required", [](auto& c) { c.health.state = "recovery_required"; }, kRecoveryFinishMaintenance},
      {"an unsigned before release", [](auto& c) { c.before.envelope.data.clear(); }, kRecoverySignedReleases},
      {"an oversized candidate envelope", [](auto& c) { c.candidate.envelope.data.assign(32'769, 'e'); },
       kRecoverySignedReleases},
      {"a candidate version of two parts",
       [](auto& c) {
         // The health follows the candidate's version. If it kept 1.3.0, the identity check would
         // fail first and hide the version rule.
         c.candidate.version = "1.3";
         c.health.version = "1.3";
       },
       kRecoverySignedReleases},
      {"an unknown phase", [](auto& c) { c.phase = "aligning"; }, kRecoveryPhaseInvalid},
      {"rolled back while starting", [](auto& c) { c.rolledBack = true; }, kRecoveryOutcomeInvalid},
      {"a failure while stopping",
       [](auto& c) {
         c.phase = "stopping";
         c.failure = control::ControlError{"x", "y"};
       },
       kRecoveryOutcomeInvalid},
      {"recovery required without a failure",
       [](auto& c) {
         c.phase = "recovery_required";
         c.failure.reset();
       },
       kRecoveryOutcomeInvalid},
      {"complete with a failure but no roll-back",
       [](auto& c) {
         // A complete checkpoint may hold a failure only together with the roll-back mark; the
         // next case tests the reverse.
         c.phase = "complete";
         c.failure = control::ControlError{"x", "y"};
       },
       kRecoveryOutcomeExact},
      {"complete rolled back without its failure",
       [](auto& c) {
         c.phase = "complete";
         c.rolledBack = true;
       },
       kRecoveryOutcomeExact},
      {"no time", [](auto& c) { c.updatedAt = "2026-12-17 06:00:00Z"; }, kRecoveryTimestamp},
  };
  // The unedited samples must pass first, or the errors expected below would prove nothing about
  // the edits.
  EXPECT_EQ(Text(Checkpoint("starting").validate(kProject, kProfile)), "");
  EXPECT_EQ(Text(RolledBack().validate(kProject, kProfile)), "");
  // Inactive is valid only with the build removed as well; the table holds the case where the
  // build stays.
  WindowsRecoveryRefresh inactive = Checkpoint("prepared");
  inactive.health.state = "inactive";
  inactive.health.buildId.clear();
  EXPECT_EQ(Text(inactive.validate(kProject, kProfile)), "");
  for (const Case& c : cases) {
    // Built anew for each case, so edits never add up.
    WindowsRecoveryRefresh r = Checkpoint("starting");
    c.edit(r);
    EXPECT_EQ(Text(r.validate(kProject, kProfile)), c.error) << c.name;
  }
}

TEST(RecoveryCheckpoint, Transitions) {
  // Takes the checkpoint by value and returns the edited copy, so a shared one such as next can
  // serve several rows.
  const auto with = [](WindowsRecoveryRefresh c, const std::function<void(WindowsRecoveryRefresh&)>& edit) {
    edit(c);
    return c;
  };
  // Before and candidate are the same release here, so there is nothing to replace and prepared
  // may go straight to complete. The expected digest must follow the before release, or the record
  // would be invalid.
  WindowsRecoveryRefresh same = Checkpoint("prepared");
  same.before = same.candidate;
  same.input.expectedRecoverySha256 = same.candidate.sha256;
  WindowsRecoveryRefresh sameComplete = same;
  sameComplete.phase = "complete";
  WindowsRecoveryRefresh next = Checkpoint("prepared");
  // A new request id makes this a new alignment. Under the old id, changed contents would be
  // refused as a reused id.
  next.requestId = "9b2c7f3e-1a4d-4e5f-8a6b-7c8d9e0f1a2b";
  // A completed alignment leaves 1.3.0 in effect, so that is the release the next one has to start
  // from.
  next.before = next.candidate;
  next.input.expectedRecoverySha256 = next.candidate.sha256;

  struct Case {
    std::string name;
    std::optional<WindowsRecoveryRefresh> from;
    WindowsRecoveryRefresh to;
    std::string_view error;  // empty: allowed
  };
  // An absent from means that no checkpoint exists yet, and then only prepared may come first.
  // Repeating a phase unchanged is allowed, which lets a step be written again after an
  // interruption. A worker may be replaced while the alignment runs, but not once it is complete.
  const std::vector<Case> cases = {
      {"a first prepared", std::nullopt, Checkpoint("prepared"), ""},
      {"a first stopping", std::nullopt, Checkpoint("stopping"), kRecoveryFirstPrepared},
      {"an invalid next", Checkpoint("prepared"), with(Checkpoint("stopping"), [](auto& c) { c.updatedAt = ""; }),
       kRecoveryTimestamp},
      {"the same phase again", Checkpoint("stopped"), Checkpoint("stopped"), ""},
      {"stopped to selecting", Checkpoint("stopped"), Checkpoint("selecting"), ""},
      {"stopping to selecting", Checkpoint("stopping"), Checkpoint("selecting"), kRecoveryTransition},
      {"prepared to complete with other code", Checkpoint("prepared"), Checkpoint("complete"), kRecoveryTransition},
      {"prepared to complete with the same code", same, sameComplete, ""},
      {"recovering to complete without roll-back", Checkpoint("recovering"),
       with(Checkpoint("complete"), [](auto& c) { c.failure.reset(); }), kRecoveryTransition},
      {"recovering to rolled back", Checkpoint("recovering"), RolledBack(), ""},
      {"rolled back to recovering", RolledBack(), Checkpoint("recovering"), kRecoveryTransition},
      {"complete to recovering", Checkpoint("complete"), Checkpoint("recovering"), ""},
      {"complete again", RolledBack(), RolledBack(), ""},
      {"complete again with another failure", RolledBack(),
       with(RolledBack(), [](auto& c) { c.failure->message = "other"; }), kRecoveryTransition},
      {"another worker while starting", Checkpoint("starting"),
       with(Checkpoint("starting"), [](auto& c) { c.workerRequestId = "2c1b4f6e-8d7a-4b3c-9e2f-1a0b9c8d7e6f"; }), ""},
      {"another worker once complete", Checkpoint("complete"),
       with(Checkpoint("complete"), [](auto& c) { c.workerRequestId = "2c1b4f6e-8d7a-4b3c-9e2f-1a0b9c8d7e6f"; }),
       kRecoveryCompletedWorker},
      {"the same id with another health", Checkpoint("stopping"),
       with(Checkpoint("stopped"), [](auto& c) { c.health.buildId = "b-8"; }), kRecoveryUuidReused},
      {"a new alignment over an unfinished one", Checkpoint("starting"), next, kRecoveryUnfinished},
      {"a new alignment from the effective release", Checkpoint("complete"), next, ""},
      {"a new alignment from the old before release", Checkpoint("complete"),
       with(next,
            [](auto& c) {
              // The finished alignment left 1.3.0 running, so starting from 1.2.0 is refused. The
              // digest is changed along with it, which keeps the record valid and leaves the
              // transition rule to answer.
              c.before = Signed("1.2.0", 'a');
              c.input.expectedRecoverySha256 = c.before.sha256;
            }),
       kRecoveryUnfinished},
      {"a new alignment not prepared", Checkpoint("complete"), with(next, [](auto& c) { c.phase = "stopping"; }),
       kRecoveryUnfinished},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(windowsRecoveryTransition(c.from, c.to)), c.error) << c.name;
  }
  // The current checkpoint is judged against the identity of the next one.
  EXPECT_EQ(Text(windowsRecoveryTransition(Checkpoint("prepared", "plant-b"), Checkpoint("stopping"))),
            kRecoveryIdentityInvalid);
}

TEST(RecoveryCheckpoint, WhichReleaseTheRecoveryServiceMayRun) {
  const SoftwareRelease before = Signed("1.2.0", 'a');
  const SoftwareRelease candidate = Signed("1.3.0", 'b');
  // Same version and digest as the candidate, with another envelope. No phase may allow it, so the
  // comparison has to cover the whole release.
  SoftwareRelease other = candidate;
  other.envelope.data = "signed otherwise";
  struct Case {
    WindowsRecoveryRefresh checkpoint;
    bool before, candidate;
  };
  // Up to stopped only the before release may run. From selecting on both may, since the switch
  // may or may not have happened and may be undone. Complete settles on one: the candidate, or the
  // before release after a roll-back.
  const std::vector<Case> cases = {
      {Checkpoint("prepared"), true, false},          {Checkpoint("stopping"), true, false},
      {Checkpoint("stopped"), true, false},           {Checkpoint("selecting"), true, true},
      {Checkpoint("starting"), true, true},           {Checkpoint("recovering"), true, true},
      {Checkpoint("recovery_required"), true, true},  {Checkpoint("complete"), false, true},
      {RolledBack(), true, false},
  };
  for (const Case& c : cases) {
    // Two rows share the phase complete, so the label has to tell the rolled-back one apart.
    const std::string name = c.checkpoint.phase + (c.checkpoint.rolledBack ? " rolled back" : "");
    EXPECT_EQ(c.checkpoint.allows(before), c.before) << name;
    EXPECT_EQ(c.checkpoint.allows(candidate), c.candidate) << name;
    EXPECT_FALSE(c.checkpoint.allows(other)) << name;
  }
}

// The fixed production installation, the test running as SYSTEM.
class RecoveryCheckpointFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process token is recorded first, so the layout and the files that follow are made as
    // SYSTEM. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Result<config::Config> layout = testing::PrepareFixedSoftwareLayout();
    ASSERT_TRUE(layout.ok()) << layout.status().text();
    config_ = *layout;
  }

  // Takes the identity from the prepared layout, because the loader refuses a checkpoint of
  // another project.
  WindowsRecoveryRefresh Mine(std::string phase) const {
    return Checkpoint(std::move(phase), config_.projectId, config_.profileId);
  }
  Status Write(const WindowsRecoveryRefresh& c) const {
    return provision::writeWindowsProvisionJSON(WindowsRecoveryRefreshPath(config_), c);
  }
  // An absent checkpoint also gives an empty string, so an empty result says only that loading did
  // not fail.
  std::string LoadError() const {
    Result<std::optional<WindowsRecoveryRefresh>> r = loadWindowsRecoveryRefresh(config_);
    return r.ok() ? "" : r.status().text();
  }

  // Built before SetUp runs, so the layout is prepared inside the temporary host.
  win::testing::TempHost host_;
  config::Config config_;
};

TEST_F(RecoveryCheckpointFileTest, LoadFeaturesAndTheFence) {
  // A missing file is a normal answer, success without a value, and it demands no feature.
  Result<std::optional<WindowsRecoveryRefresh>> none = loadWindowsRecoveryRefresh(config_);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());
  Result<compat::FeatureList> features = platformRecoveryProjectFeatures(config_);
  ASSERT_TRUE(features.ok()) << features.status().text();
  EXPECT_TRUE(features->empty());

  ASSERT_TRUE(Write(Mine("stopping")).ok());
  Result<std::optional<WindowsRecoveryRefresh>> loaded = loadWindowsRecoveryRefresh(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->phase, "stopping");
  // Compares the whole release, envelope included, after the trip through the file.
  EXPECT_EQ((*loaded)->before, Mine("stopping").before);
  // An alignment that has started but not completed counts as pending software work.
  Result<bool> pending = softwarePending(config_);
  ASSERT_TRUE(pending.ok()) << pending.status().text();
  EXPECT_TRUE(*pending);

  // A complete checkpoint releases the fence but still demands the feature.
  ASSERT_TRUE(Write(Mine("complete")).ok());
  pending = softwarePending(config_);
  ASSERT_TRUE(pending.ok()) << pending.status().text();
  EXPECT_FALSE(*pending);
  features = platformRecoveryProjectFeatures(config_);
  ASSERT_TRUE(features.ok()) << features.status().text();
  EXPECT_EQ(*features, compat::FeatureList{"windows-recovery-refresh-v1"});

  // Outside production nothing is demanded and the layout refuses the load.
  config::Config development = config_;
  // The complete checkpoint is still on disk, so the empty list comes from the mode and not from a
  // missing file.
  development.mode = "development";
  features = platformRecoveryProjectFeatures(development);
  ASSERT_TRUE(features.ok());
  EXPECT_TRUE(features->empty());
  EXPECT_EQ(loadWindowsRecoveryRefresh(development).status().text(), kProtectedEnrollmentRequired);
}

TEST_F(RecoveryCheckpointFileTest, RefusesWhatIsNotOneProtectedCheckpoint) {
  const std::string path = WindowsRecoveryRefreshPath(config_);
  // The record is well formed and the writer accepts it; only the loader, which knows the expected
  // project, refuses it.
  ASSERT_TRUE(Write(Checkpoint("prepared", "plant-b", config_.profileId)).ok());
  EXPECT_EQ(LoadError(), kRecoveryCheckpointInvalid);
  // An unfinished checkpoint that cannot be read holds the fence.
  EXPECT_EQ(softwarePending(config_).status().text(), kRecoveryCheckpointInvalid);
  // The feature list passes the error on as well. An empty list would wrongly say that nothing is
  // demanded.
  EXPECT_EQ(platformRecoveryProjectFeatures(config_).status().text(), kRecoveryCheckpointInvalid);

  ASSERT_TRUE(provision::writeWindowsProvisionBytes(path, "{\"formatVersion\":1}\n").ok());
  EXPECT_EQ(LoadError(), kRecoveryCheckpointInvalid);
  std::string big = json::EncodeFile(Mine("prepared")).value();
  // Pads with spaces just before the closing brace and newline, where JSON ignores them, until the
  // file is one byte over the limit. The encoded record must be shorter than the limit, or the
  // unsigned subtraction would wrap.
  big.insert(big.size() - 2, std::string(kRecoveryRefreshLimit + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), kRecoveryRefreshLimit + 1);
  ASSERT_TRUE(provision::writeWindowsProvisionBytes(path, big).ok());
  EXPECT_NE(LoadError(), "");
  // Removes one padding space, the third byte from the end, which brings the file to exactly the
  // limit. It must load, so the limit is inclusive and the padding was not what failed.
  big.erase(big.size() - 3, 1);
  ASSERT_TRUE(provision::writeWindowsProvisionBytes(path, big).ok());
  EXPECT_EQ(LoadError(), "");
  // A record anyone may change is not the installer's.
  ASSERT_TRUE(win::DeleteFile(path).ok());
  // The descriptor names SYSTEM as owner but gives built-in users full access too. The content is
  // a valid checkpoint, so the refusal comes from the access rights alone.
  ASSERT_TRUE(testing::MakeObject(path, "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BU)", false,
                                  json::EncodeFile(Mine("prepared")).value())
                  .ok());
  EXPECT_NE(LoadError(), "");
}

// The writer replaces the file while another reader polls it; a reader
// must never stand in the replace's way, nor see half a record.
TEST_F(RecoveryCheckpointFileTest, PollingNeverBlocksAReplace) {
  // Written before the poller starts, so a reader that finds no checkpoint has met a gap in a
  // replace, and that counts as a failure.
  ASSERT_TRUE(Write(Mine("prepared")).ok());
  std::atomic<bool> done{false};
  std::atomic<int> readFailures{0};
  std::atomic<int> reads{0};
  std::string firstReadError;
  std::thread poller([&] {
    while (!done.load()) {
      Result<std::optional<WindowsRecoveryRefresh>> r = loadWindowsRecoveryRefresh(config_);
      if (!r.ok() || !r->has_value()) {
        // The increment returns the old count, so only the first failure stores its text. This
        // thread alone writes the string, and it is read after the join, so it needs no lock.
        if (readFailures++ == 0) firstReadError = r.ok() ? "none" : r.status().text();
      }
      reads++;
    }
  });
  int writeFailures = 0;
  std::string firstWriteError;
  for (int i = 0; i < 1000; ++i) {
    // Alternating phases make each write change the content. The writer is called directly, so
    // going back from stopping to prepared meets no transition check.
    Status st = Write(Mine(i % 2 == 0 ? "stopping" : "prepared"));
    // Failures are counted rather than asserted, since leaving the test early would destroy a
    // thread not yet joined and end the process.
    if (!st.ok()) {
      if (firstWriteError.empty()) firstWriteError = st.text();
      writeFailures++;
    }
  }
  // The flag has to be set before the join, as the poller loops until it sees it.
  done = true;
  poller.join();
  EXPECT_EQ(writeFailures, 0) << firstWriteError;
  EXPECT_EQ(readFailures.load(), 0) << firstReadError;
  // Without a single read, the zero failures above would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace pexo::manager::software
