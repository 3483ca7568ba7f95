/*
 * Checks how a starting Manager decides between normal work, observing only and refusing to run;
 * the result is false, true or an error respectively. StartupMode compares the digest of the
 * running code with the release that the recorded phase calls for. platformSoftwareStartup makes
 * the same check through replaceable seams and then weighs the recovery checkpoint and whether its
 * worker is alive. The state file is really written, below a temporary host, while the digest,
 * checkpoint and worker are supplied by the test.
 */
#include "rozoriz/manager/software/startup.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software {
namespace {

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo\\Manager\\releases";

// Answers each call with an error, so a startup decision cannot get a usable answer from the host.
class NoHost final : public SoftwareHost {
 public:
  Result<SoftwareHealth> Inspect(const Context&) override { return Error("not driven"); }
  Status Select(const Context&, const SoftwareRelease&) override { return Error("not driven"); }
  Result<SoftwareHealth> Start(const Context&, const SoftwareRelease&, const SoftwareHealth&) override {
    return Error("not driven");
  }
  std::pair<SoftwareStopEvidence, Status> Stop(const Context&) override { return {{}, Error("not driven")}; }
};

// A installed and current, B a signed candidate (its executable need not
// be there while it is only pending).
class SoftwareStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_.Config = testing::SampleEnrollment("development");
    updater_.CodeRoot = kCodeRoot;
    updater_.Host = std::make_shared<NoHost>();
    updater_.Policy = {1, updates::testing::ReleaseKey().PublicPem(), testing::SampleSoftwareRelease("0.47.0", 'c')};
    a_ = Release("0.47.30", "MZ manager 0.47.30");
    b_ = Release("0.47.31", "MZ manager 0.47.31");
    const std::string exe = softwareExecutableForPlatform(kCodeRoot, "windows-amd64", a_);
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(exe), 0755).ok());
    // Writes the same bytes that A's release was made from, so the installed file agrees with the
    // digest in the release.
    ASSERT_TRUE(config::atomicWriteDurable(exe, "MZ manager 0.47.30", 0755).ok());
    // Only the directory is made here; the state file appears with the first Write, and one test
    // depends on its absence.
    ASSERT_TRUE(config::mkdirAllExact(config::StateDataDir(updater_.Config), 0700).ok());
  }

  static SoftwareRelease Release(const std::string& version, const std::string& executable) {
    return updates::testing::SignedManagerRelease(version, executable);
  }

  // The state on A, with an update to B in `phase` whose recorded health
  // has `healthState`.
  void Write(const std::string& phase, const std::string& healthState = "active") {
    SoftwareState s;
    s.formatVersion = 1;
    s.current = a_;
    // An empty phase writes a state with no pending operation, so only A may run.
    if (!phase.empty()) {
      SoftwareOperation op;
      op.requestId = "5f0c7a1e-3b2d-4c8e-9a6f-1d2e3f4a5b6c";
      op.digest = std::string(64, 'd');
      op.phase = phase;
      op.before = a_;
      op.candidate = b_;
      // The health is always recorded for A, the release before the update, even in phases in
      // which B is the code to run.
      op.health = {updater_.Config.projectId, updater_.Config.profileId, a_.version, a_.sha256, healthState, "b-7"};
      s.pending = op;
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());
  }

  // The running digest is always A's, which passes the code check as long as nothing is pending.
  // The checkpoint and the worker's answer are copied into the lambdas; the updater and the digest
  // are read through this at call time.
  StartupSeams Seams(std::optional<WindowsRecoveryRefresh> checkpoint, bool workerAlive) {
    StartupSeams seams;
    seams.updater = [this](const config::Config&) -> Result<SoftwareUpdater> { return updater_; };
    seams.runningDigest = [this]() -> Result<std::string> { return a_.sha256; };
    // An empty optional inside an OK result means that there is no checkpoint, which is different
    // from an error in reading it.
    seams.checkpoint = [checkpoint](const SoftwareUpdater&) -> Result<std::optional<WindowsRecoveryRefresh>> {
      return checkpoint;
    };
    seams.alignmentWorkerAlive = [workerAlive](const config::Config&, const WindowsRecoveryRefresh&) -> Result<bool> {
      return workerAlive;
    };
    return seams;
  }

  win::testing::TempHost temp_;
  SoftwareUpdater updater_;
  SoftwareRelease a_, b_;
};

TEST_F(SoftwareStartupTest, ThePendingPhaseNamesTheCodeToRunAndWhetherToObserveOnly) {
  struct Case {
    std::string phase;
    std::string healthState;
    char running;  // 'a' or 'b'
    std::optional<bool> observeOnly;  // none: refused as other code
  };
  // A must run up to "stopped" and in the recovery phases, B in "selecting" and "starting". The
  // recorded health state decides the rest for "starting" and the last two recovery phases:
  // "starting" with B running gives false for "active" and true for "stopped", while "prepared"
  // observes even when the health is "active".
  const std::vector<Case> cases = {
      {"", "active", 'a', false},
      {"", "active", 'b', std::nullopt},
      {"prepared", "active", 'a', true},
      {"stopping", "active", 'a', true},
      {"stopped", "active", 'a', true},
      {"stopped", "active", 'b', std::nullopt},
      {"recovering", "active", 'a', true},
      {"selecting", "active", 'b', false},
      {"selecting", "active", 'a', std::nullopt},
      {"starting", "active", 'b', false},
      {"starting", "stopped", 'b', true},
      {"boot_recovery", "active", 'a', false},
      {"boot_recovery", "stopped", 'a', true},
      {"recovery_starting", "maintenance", 'a', false},
      {"recovery_starting", "stopped", 'b', std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase + "/" + c.healthState + "/" + c.running);
    Write(c.phase, c.healthState);
    // The digest is passed in, so B can count as the running code without being installed.
    Result<bool> mode = StartupMode(updater_, c.running == 'a' ? a_.sha256 : b_.sha256);
    if (!c.observeOnly) {
      EXPECT_EQ(mode.status().text(), kRunningCodeDiffers);
      // A refused mode holds no value, so it must not be dereferenced below.
      continue;
    }
    ASSERT_TRUE(mode.ok()) << mode.status().text();
    EXPECT_EQ(*mode, *c.observeOnly);
  }
}

TEST_F(SoftwareStartupTest, WithoutAStateFileTheManagerStartsNormallyWithoutAnUpdater) {
  // Unset seams would refuse: nothing is built or read.
  Result<bool> mode = platformSoftwareStartup(updater_.Config, StartupSeams{});
  ASSERT_TRUE(mode.ok()) << mode.status().text();
  EXPECT_FALSE(*mode);
}

TEST_F(SoftwareStartupTest, AnUnfinishedAlignmentKeepsTheManagerObserving) {
  // With nothing pending and A running the code check passes, which leaves the checkpoint and its
  // worker to decide each case.
  Write("");
  struct Case {
    std::optional<std::string> phase;  // none: no checkpoint
    std::string healthState;
    bool workerAlive;
    bool observeOnly;
  };
  // A live worker is needed for normal work but is not enough: "starting" gives false with it and
  // true without it, while "stopping" and "recovery_required" observe even when it is alive.
  // "recovering" also needs a health that is not "stopped". A complete checkpoint counts like
  // none.
  const std::vector<Case> cases = {
      {std::nullopt, "active", false, false},
      {"complete", "active", false, false},
      {"stopping", "active", true, true},
      {"starting", "active", false, true},
      {"starting", "active", true, false},
      {"recovering", "stopped", true, true},
      {"recovering", "active", true, false},
      {"recovery_required", "active", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase.value_or("none") + "/" + c.healthState + (c.workerAlive ? "/alive" : "/gone"));
    std::optional<WindowsRecoveryRefresh> checkpoint;
    if (c.phase) {
      checkpoint = testing::SampleRecoveryCheckpoint(updater_.Config, *c.phase);
      checkpoint->health.state = c.healthState;
    }
    Result<bool> mode = platformSoftwareStartup(updater_.Config, Seams(checkpoint, c.workerAlive));
    ASSERT_TRUE(mode.ok()) << mode.status().text();
    EXPECT_EQ(*mode, c.observeOnly);
  }
  // A refusal of the code check wins over everything after it.
  StartupSeams other = Seams(std::nullopt, false);
  // Reports B as running although the state names A and has nothing pending.
  other.runningDigest = [this]() -> Result<std::string> { return b_.sha256; };
  EXPECT_EQ(platformSoftwareStartup(updater_.Config, other).status().text(), kRunningCodeDiffers);
  // A checkpoint that cannot be read is not taken for none.
  StartupSeams unreadable = Seams(std::nullopt, false);
  // The error has to reach the caller; read as "no checkpoint", it would let the Manager work
  // normally in the middle of an alignment.
  unreadable.checkpoint = [](const SoftwareUpdater&) -> Result<std::optional<WindowsRecoveryRefresh>> {
    return Error(std::string(kRecoveryCheckpointInvalid));
  };
  EXPECT_EQ(platformSoftwareStartup(updater_.Config, unreadable).status().text(), kRecoveryCheckpointInvalid);
}

}  // namespace
}  // namespace pexo::manager::software
