/*
 * Checks the report that softwareStatus assembles from the recorded state, the host's inspection,
 * the policy's key and two optional neighbour sources. A failed or unexpected inspection ends up
 * in healthError and the report still succeeds, whereas a bad state, a changed executable or an
 * unusable key fails the whole call. Tests edit state_ in memory and call StatusNow, which writes
 * it to disk before asking for the status.
 */
#include "rozoriz/manager/software/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software {
namespace {

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";

// Reports what the running Manager would, or fails its inspection.
class ReportingHost final : public SoftwareHost {
 public:
  // Starts as an error, so a test that expects a healthy Manager has to set its report first.
  Result<SoftwareHealth> report = Error("not reported");
  Result<SoftwareHealth> Inspect(const Context&) override { return report; }
  Status Select(const Context&, const SoftwareRelease&) override { return Error("not driven"); }
  Result<SoftwareHealth> Start(const Context&, const SoftwareRelease&, const SoftwareHealth&) override {
    return Error("not driven");
  }
  std::pair<SoftwareStopEvidence, Status> Stop(const Context&) override { return {{}, Error("not driven")}; }
};

// A production installation with two signed releases on disk, the test
// running as SYSTEM; the state runs 1.2.0 with 1.1.0 before it.
class SoftwareStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that the directories and files below are created under the SYSTEM identity.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    for (const char* dir : {"C:\\ProgramData\\Pexo Technology", "C:\\Program Files\\Pexo Technology"}) {
      // Administrators own the folder and the access list is protected from inheritance. SYSTEM
      // and Administrators get full access, Users a narrower mask, and the entries pass on to
      // files and folders below.
      Result<win::SecurityDescriptor> sd =
          win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
      ASSERT_TRUE(sd.ok());
      win::SecurityAttributes sa{&*sd};
      // A directory that is already there is accepted as well, since creating it again fails.
      ASSERT_TRUE(win::CreateDirectory(dir, &sa).ok() || win::Lstat(dir).ok());
    }
    updater_.Config = testing::SampleEnrollment("production");
    updater_.Config.stateRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state";
    updater_.Config.inbox = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\inbox";
    updater_.Config.releaseRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases";
    updater_.Config.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
    updater_.CodeRoot = kCodeRoot;
    // Needs the four paths above, which replace those of the sample enrollment, and has to run
    // before releases and state are written.
    Status layout = config::PrepareLayout(updater_.Config);
    ASSERT_TRUE(layout.ok()) << layout.text();
    old_ = Signed("1.1.0");
    current_ = Signed("1.2.0");
    candidate_ = Signed("1.3.0");
    host_ = std::make_shared<ReportingHost>();
    // The fixture and the updater share one host, so setting host_->report later changes what the
    // updater sees.
    updater_.Host = host_;
    updater_.Policy = {1, updates::testing::ReleaseKey().PublicPem(), old_};
    // The sample supplies a pending operation; its releases are then replaced by the signed ones,
    // because the recorded releases are checked against the executables on disk.
    state_ = testing::SampleSoftwareState(updater_.Config, "starting");
    state_.current = current_;
    state_.previous = old_;
    state_.pending->before = current_;
    state_.pending->candidate = candidate_;
    state_.pending->health = HealthOf(current_);
  }

  // Signs a release for bytes derived from the version and installs exactly those bytes, so digest
  // and file agree. EXPECT is used because ASSERT cannot return from a function that yields a
  // value.
  SoftwareRelease Signed(std::string version) {
    const std::string executable = "MZ manager " + version;
    SoftwareRelease release = updates::testing::SignedManagerRelease(version, executable);
    const std::string exe = softwareExecutableForPlatform(kCodeRoot, "windows-amd64", release);
    EXPECT_TRUE(config::mkdirAllExact(winpath::Dir(exe), 0755).ok());
    EXPECT_TRUE(config::atomicWriteDurable(exe, executable, 0644).ok());
    return release;
  }

  SoftwareHealth HealthOf(const SoftwareRelease& r) const {
    return SoftwareHealth{updater_.Config.projectId, updater_.Config.profileId, r.version, r.sha256, "active", "b-7"};
  }

  // Writes state_ on each call, so edits made since the last call take effect; a failed write
  // comes back as the result's error.
  Result<SoftwareStatus> StatusNow(const StatusSources& sources = {}) {
    if (Status st = testing::WriteSoftwareState(updater_.Config, state_); !st.ok()) return st;
    return softwareStatus(Context::Background(), updater_, sources);
  }

  win::testing::TempHost temp_;
  SoftwareUpdater updater_;
  std::shared_ptr<ReportingHost> host_;
  SoftwareState state_;
  SoftwareRelease old_, current_, candidate_;
};

TEST_F(SoftwareStatusTest, HealthIsJudgedAgainstTheReleaseThePhaseRuns) {
  struct Case {
    std::string name;
    std::string phase;  // empty: nothing pending
    char reports;       // 'b' before/current, 'c' candidate, 'x' another project
    bool differs;
  };
  // The candidate is expected only in "selecting" and "starting", the current release otherwise.
  // For example, in "starting" the expected release is 1.3.0, so a host that reports 1.2.0 yields
  // kHealthDiffers, while the same report in "prepared" is fine.
  const std::vector<Case> cases = {
      {"no operation, the current release runs", "", 'b', false},
      {"rolled back, the candidate still runs", "", 'c', true},
      {"starting on the candidate", "starting", 'c', false},
      {"selecting on the candidate", "selecting", 'c', false},
      {"starting, the old release still runs", "starting", 'b', true},
      {"prepared, the release before runs", "prepared", 'b', false},
      {"stopped, the release before runs", "stopped", 'b', false},
      {"recovering, the release before runs", "recovering", 'b', false},
      {"recovery_starting, the release before runs", "recovery_starting", 'b', false},
      {"prepared, the candidate already runs", "prepared", 'c', true},
      {"another project's Manager", "", 'x', true},
  };
  // Kept aside because the cases without a phase reset the pending operation, and later ones need
  // it again.
  const std::optional<SoftwareOperation> operation = state_.pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.pending = operation;
    if (c.phase.empty()) {
      state_.pending.reset();
    } else {
      state_.pending->phase = c.phase;
    }
    SoftwareHealth reported = HealthOf(c.reports == 'c' ? candidate_ : current_);
    // Version and digest stay right, so the project alone makes this health differ.
    if (c.reports == 'x') reported.projectId = "another-plant";
    host_->report = reported;
    Result<SoftwareStatus> s = StatusNow();
    ASSERT_TRUE(s.ok()) << s.status().text();
    EXPECT_EQ(s->healthError, c.differs ? std::string(kHealthDiffers) : "");
    // The reported health is passed on even when it is judged to differ, next to the error.
    ASSERT_TRUE(s->health.has_value());
    EXPECT_EQ(*s->health, reported);
    EXPECT_EQ(s->pending, c.phase);
  }
}

TEST_F(SoftwareStatusTest, ReportsTheJournalAndAFailedInspectionWithoutFailing) {
  host_->report = Error("Windows Manager service is not running");
  Result<SoftwareStatus> s = StatusNow();
  ASSERT_TRUE(s.ok()) << s.status().text();
  EXPECT_EQ(s->platform, "windows-amd64");
  EXPECT_EQ(s->current, (SoftwareVersion{current_.version, current_.sha256}));
  ASSERT_TRUE(s->previous.has_value());
  EXPECT_EQ(*s->previous, (SoftwareVersion{old_.version, old_.sha256}));
  EXPECT_EQ(s->pending, "starting");
  EXPECT_EQ(s->keyFingerprint, updates::Fingerprint(updater_.Policy.publicKey).value());
  // A failed inspection leaves no health at all, and the host's text is handed on unchanged.
  EXPECT_FALSE(s->health.has_value());
  EXPECT_EQ(s->healthError, "Windows Manager service is not running");

  // Members in their order; absent ones omitted.
  state_.pending.reset();
  state_.previous.reset();
  host_->report = HealthOf(current_);
  s = StatusNow();
  ASSERT_TRUE(s.ok()) << s.status().text();
  // Compares the whole text, so it fixes the member order as well as the absence of previous,
  // pending, recovery, service and healthError.
  EXPECT_EQ(json::EncodeCompact(*s).value(),
            "{\"platform\":\"windows-amd64\",\"current\":{\"version\":\"1.2.0\",\"sha256\":\"" + current_.sha256 +
                "\"},\"keyFingerprint\":\"" + s->keyFingerprint +
                "\",\"capabilities\":[\"manager-software-control-v1\"],\"health\":" +
                json::EncodeCompact(HealthOf(current_)).value() + "}");
}

TEST_F(SoftwareStatusTest, CapabilitiesFollowTheNeighboursStatus) {
  // The state stays in "starting", so the candidate is the release expected to run and healthError
  // stays empty in each case.
  host_->report = HealthOf(candidate_);
  // Returns a source that always answers with the given part. The inner lambda copies its values,
  // so it can be used after this call has returned.
  auto part = [](std::string json, bool fixed, bool hostSetup) {
    return [=](const Context&, const SoftwareState&) {
      return std::optional<StatusPart>(StatusPart{json::RawJson{json}, fixed, hostSetup});
    };
  };
  // A source that is set but has nothing to tell, unlike the first case, where no source is set.
  auto none = [](const Context&, const SoftwareState&) { return std::optional<StatusPart>(); };
  struct Case {
    std::string name;
    StatusSources sources;
    std::vector<std::string> capabilities;
    bool recovery, service;
  };
  // The first source is the recovery status, the second the service status. A fixed recovery
  // baseline is shown in the report but brings no refresh capability, while one that is not fixed
  // brings the general and the Windows one. Host setup adds its own after the service refresh, and
  // the order of the list is part of the check.
  const std::vector<Case> cases = {
      {"no neighbour", {}, {"manager-software-control-v1"}, false, false},
      {"Windows: a recovery status, no templates",
       {part("{\"phase\":\"complete\"}", false, false), none},
       {"manager-software-control-v1", "manager-recovery-refresh-v1", "manager-recovery-refresh-windows-v1"},
       true,
       false},
      {"a fixed recovery baseline and templates with host setup",
       {part("{\"fixedBaseline\":true}", true, false), part("{\"phase\":\"complete\"}", false, true)},
       {"manager-software-control-v1", "manager-service-refresh-v1", "manager-host-setup-v1"},
       true,
       true},
      {"both refreshes",
       {part("{}", false, false), part("{}", false, false)},
       {"manager-software-control-v1", "manager-service-refresh-v1", "manager-recovery-refresh-v1",
        "manager-recovery-refresh-windows-v1"},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SoftwareStatus> s = StatusNow(c.sources);
    ASSERT_TRUE(s.ok()) << s.status().text();
    EXPECT_EQ(s->capabilities, c.capabilities);
    EXPECT_EQ(!s->recovery.empty(), c.recovery);
    EXPECT_EQ(!s->service.empty(), c.service);
    EXPECT_EQ(s->healthError, "");
  }
}

TEST_F(SoftwareStatusTest, FailsOnlyWhenTheJournalOrTheKeyFails) {
  host_->report = HealthOf(current_);
  // No state recorded.
  EXPECT_FALSE(softwareStatus(Context::Background(), updater_).ok());
  // A state of another format.
  state_.formatVersion = 2;
  EXPECT_FALSE(StatusNow().ok());
  // Put back so that the next refusal has the changed executable as its only cause.
  state_.formatVersion = 1;
  // A recorded release whose executable changed on disk.
  const std::string exe = softwareExecutableForPlatform(kCodeRoot, "windows-amd64", current_);
  ASSERT_TRUE(config::atomicWriteDurable(exe, "MZ tampered", 0644).ok());
  EXPECT_FALSE(StatusNow().ok());
  // Must repeat the bytes that Signed wrote for 1.2.0; the success that follows ties the refusal
  // before it to the file's content.
  ASSERT_TRUE(config::atomicWriteDurable(exe, "MZ manager 1.2.0", 0644).ok());
  EXPECT_TRUE(StatusNow().ok());
  // A key that gives no fingerprint.
  updater_.Policy.publicKey = "not a key";
  EXPECT_FALSE(StatusNow().ok());
}

}  // namespace
}  // namespace pexo::manager::software
