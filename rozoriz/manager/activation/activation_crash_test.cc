// Crash safety with real processes: a child process runs an activation and is
// killed with SIGKILL right after one journal save; this process then finds
// the journal, refuses a new activation where the save left it unsettled and
// settles it with Recover. The backend is a real child process throughout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/self_child.h"


namespace pexo::manager::activation {
namespace {

using testing::CodeOf;
using testing::kR1;
using testing::kR2;

constexpr char kChildEnv[] = "PEXO_ACTIVATION_CRASH_CHILD";

// One device as every process of a test sees it.
struct Device {
  config::Config config = testing::FakeDeviceConfig();
  std::shared_ptr<testing::FakeServices> services;
  std::shared_ptr<testing::FakeState> state;
  Manager m;

  Status Open() {
    PEXO_RETURN_IF_ERROR(config::PrepareLayout(config, *testing::TrustingPathRules()));
    PEXO_RETURN_IF_ERROR(config::mkdirAllExact(config.rozorizDataRoot, 0700));
    services = std::make_shared<testing::FakeServices>(
        winpath::Join(config::StateDataDir(config), "backend-process.json"), true);
    state = std::make_shared<testing::FakeState>(winpath::Join(config.rozorizDataRoot, "state.txt"),
                                                 config::StateBackupsDir(config));
    PEXO_ASSIGN_OR_RETURN(m, runtime::New(services, state, config, testing::TrustingPathRules()));
    m = testing::WithReleases(
        m, [](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
          if (name != kR1 && name != kR2) return Error("invalid immutable release name");
          return testing::FakeRelease(std::string(name));
        });
    return Status();
  }
};

void Say(const char* line) { (void)!write(STDOUT_FILENO, line, std::strlen(line)); }

// The child: "activate:<phase>" stops for good right after saving <phase>;
// "hold-lock" takes activation.lock and waits.
TEST(ActivationCrashChild, Run) {
  const char* mode = std::getenv(kChildEnv);
  if (mode == nullptr) GTEST_SKIP() << "runs only as the child of a crash test";
  Device d;
  Status st = d.Open();
  if (!st.ok()) _exit(3);
  std::string word = mode;
  if (word == "hold-lock") {
    Result<ActivationLock> lock = d.m.locked();
    if (!lock.ok()) _exit(4);
    Say("ready\n");
    for (;;) pause();
  }
  const std::string target = "\"phase\": \"" + word.substr(word.find(':') + 1) + "\"";
  ManagerParts::WriteFn real = d.m.parts().write;
  d.m = testing::Changed(d.m, [&](ManagerParts& p) {
    p.write = [real, target](std::string_view path, std::string_view text, uint32_t mode) {
      Status st = real(path, text, mode);
      if (st.ok() && path.ends_with("journal.json") && text.find(target) != std::string_view::npos) {
        Say("ready\n");
        for (;;) pause();
      }
      return st;
    };
  });
  (void)d.m.Activate(Context::Background(), kR2);
  _exit(5);  // the target phase was never saved
}

// Runs this binary as the child in `mode`; returns its pid once it says
// "ready", or -1 when it ended first.
pid_t StartChild(const std::string& mode) {
  std::string said;
  return testing::StartSelfChild("ActivationCrashChild.Run", kChildEnv, mode, &said);
}

class ActivationCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Backends of a killed child become ours, so they can be reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_TRUE(d_.Open().ok());
    ASSERT_TRUE(d_.state->SetData("v0").ok());
  }
  void TearDown() override {
    if (pid_t pid = d_.services->Pid(); pid > 0) testing::KillAndReap(pid);
  }

  Journal OnDisk() {
    Journal j;
    EXPECT_TRUE(d_.m.readJournal(j).ok());
    return j;
  }

  // Active journal and pointer agree, or inactive with no pointer.
  void ExpectConsistent() {
    Journal j = OnDisk();
    Result<LaunchPointer> p = ReadLaunchPointer(d_.config);
    if (j.phase == "inactive") {
      EXPECT_FALSE(j.current.has_value());
      EXPECT_FALSE(p.ok());
      return;
    }
    ASSERT_EQ(j.phase, "active");
    ASSERT_TRUE(p.ok()) << p.status().text();
    EXPECT_EQ(*p, (LaunchPointer{1, j.current->name, j.current->manifest.buildId, j.current->manifestSha256,
                                 j.operationId}));
    EXPECT_EQ(d_.services->Running(), j.current->name);
    EXPECT_TRUE(d_.services->Enabled());
  }

  void CrashAfterEachSaveIsRecovered(bool lossy);

  win::testing::TempHost host_;  // exported to the child processes
  Device d_;
};

// The child stops right after saving each phase and dies: by SIGKILL, or by
// a lossy power loss of the whole host (its backends too), which drops every
// write not yet made durable. The next start finds exactly that save.
void ActivationCrashTest::CrashAfterEachSaveIsRecovered(bool lossy) {
  struct Case {
    std::string phase;
    std::string wantRunning;  // after Recover
    bool stateRecoveryRequired;
  } cases[] = {
      {"stopping", kR1, false},  {"stopped", kR1, false},   {"backed_up", kR1, false},
      {"preparing_state", kR1, false}, {"activating", kR1, false}, {"starting", kR1, false},
      {"committing", kR1, false}, {"enabling", "", true},     {"active", kR2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    if (pid_t pid = d_.services->Pid(); pid > 0) testing::KillAndReap(pid);
    (void)win::DeleteFile(winpath::Join(config::StateDataDir(d_.config), "backend-process.json"));
    (void)win::DeleteFile(JournalPath(d_.config));
    ASSERT_TRUE(d_.state->SetData("v0").ok());
    JournalOutcome first = d_.m.Activate(Context::Background(), kR1);
    ASSERT_TRUE(first.status.ok()) << first.status.text();
    const std::string settledData = d_.state->Data();

    if (lossy) {
      ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    }
    pid_t child = StartChild("activate:" + c.phase);
    ASSERT_GT(child, 0);
    if (lossy) {
      ASSERT_TRUE(win::testing::PowerLoss(true).ok());
      // Nothing of the dead survives the boot, not even as a zombie.
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    } else {
      testing::KillAndReap(child);
    }
    EXPECT_EQ(OnDisk().phase, c.phase);

    if (c.phase == "active") {
      if (lossy) {
        // Settled, and nothing runs: the boot would start the service.
        EXPECT_EQ(OnDisk().current->name, kR2);
        EXPECT_EQ(ReadLaunchPointer(d_.config)->releaseName, kR2);
        EXPECT_EQ(d_.m.Recover(Context::Background()).status.text(), "no interrupted Rozoriz operation to recover");
        continue;
      }
      // Settled: the next activation of the same release only checks readiness.
      JournalOutcome again = d_.m.Activate(Context::Background(), kR2);
      EXPECT_TRUE(again.status.ok()) << again.status.text();
      EXPECT_EQ(d_.m.Recover(Context::Background()).status.text(), "no interrupted Rozoriz operation to recover");
      ExpectConsistent();
      continue;
    }
    EXPECT_EQ(CodeOf(d_.m.Activate(Context::Background(), kR2).status), "rozoriz_recovery_required");
    JournalOutcome rec = d_.m.Recover(Context::Background());
    if (c.stateRecoveryRequired) {
      // Commands may have been admitted on a migrated state: stopped, kept.
      EXPECT_EQ(CodeOf(rec.status), "rozoriz_state_recovery_required");
      EXPECT_EQ(OnDisk().phase, "recovery_failed");
      EXPECT_FALSE(d_.services->Running().has_value());
      EXPECT_EQ(d_.state->Data(), settledData + "+" + kR2);
      continue;
    }
    ASSERT_TRUE(rec.status.ok()) << rec.status.text();
    ExpectConsistent();
    EXPECT_EQ(OnDisk().current->name, c.wantRunning);
    EXPECT_EQ(d_.state->Data(), settledData);
  }
}

TEST_F(ActivationCrashTest, KilledAfterEachSaveIsRecovered) { CrashAfterEachSaveIsRecovered(false); }

TEST_F(ActivationCrashTest, LossyPowerLossAfterEachSaveIsRecovered) { CrashAfterEachSaveIsRecovered(true); }

TEST_F(ActivationCrashTest, SecondProcessIsRefusedWhileTheLockIsHeld) {
  pid_t child = StartChild("hold-lock");
  ASSERT_GT(child, 0);
  JournalOutcome out = d_.m.Activate(Context::Background(), kR1);
  EXPECT_EQ(CodeOf(out.status), "rozoriz_operation_active");
  EXPECT_TRUE(d_.services->calls.empty());
  testing::KillAndReap(child);
  // The holder's file is left behind; the next taker replaces it.
  JournalOutcome after = d_.m.Activate(Context::Background(), kR1);
  EXPECT_TRUE(after.status.ok()) << after.status.text();
  ExpectConsistent();
}

}  // namespace
}  // namespace pexo::manager::activation
