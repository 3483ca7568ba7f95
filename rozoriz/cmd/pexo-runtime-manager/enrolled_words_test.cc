// The words of the common enrolled option set, run in-process against an
// enrollment on a fresh emulated host, with fakes for the neighbours.
#include <gtest/gtest.h>

#include <atomic>

#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/cmd/pexo-runtime-manager/testing_support.h"
#include "rozoriz/manager/control/client.h"
#include "tools/pexo-pkgbuild/builder.h"
#include "rozoriz/manager/runtime/neighbours.h"

namespace pexo::cli {
namespace {

using testing::RunResult;

// The commands in these tests find their enrollment here, and WriteEnrollment is what puts the
// file on the emulated host. The private settings path below is different: the tests never create
// that file, because FixtureProvisioning answers for it without opening anything, so for them it
// matters only as text in the recorded calls.
constexpr char kConfigPath[] = "C:\\ProgramData\\Pexo\\config\\enrollment.json";
constexpr char kPrivatePath[] = "C:\\ProgramData\\Pexo\\config\\private.json";
constexpr char kUuid[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Compared as a whole string, so a change of wording in the command breaks these tests. For
// offline activate and rollback the tests expect it for a development enrollment without
// --development-pilot, and for a production enrollment with or without that switch. For serve they
// expect it when the switch is given.
constexpr char kGate[] =
    "activation is restricted to explicitly enrolled isolated development pilots until production parity is "
    "validated";
// One text answers several mistakes: no --config, an empty --config=, a stray positional argument,
// and viewer options given to a word that does not take them.
constexpr char kConfigRefusal[] = "explicit --config required; unknown positional arguments rejected";
constexpr char kSettingsRefusal[] = "--private-settings required; package and unrelated release arguments rejected";

// The mode decides which gates apply. The 14 is the number backup-prune is expected to print as
// retentionDays.
Config Enrollment(std::string mode) { return testing::SampleEnrollment(std::move(mode), 14); }

// Raises the shared flag for exactly as long as the object lives, so a fake running in between can
// tell whether the command still holds its lock. The flag is held by reference and must outlive
// the lock; here it is the fixture's lock_held_.
class Lock final : public manager::services::Held {
 public:
  explicit Lock(std::atomic<bool>& held) : held_(held) { held_ = true; }
  ~Lock() override { held_ = false; }

 private:
  std::atomic<bool>& held_;
};

// Answers with fixed JSON so the tests can check how a command wraps it. Both pointers start out
// unset and Activate follows them, so whoever creates the object must fill them in first, as
// FixtureManagers::newManager does.
class FakeManager final : public ManagerControl {
 public:
  std::vector<std::string>* calls;
  std::atomic<bool>* lock_held;
  Result<Json> ReadJournal() override { return Json("{\"formatVersion\":1,\"phase\":\"inactive\"}"); }
  // Reads the lock flag at the moment of the call, so the log proves the order of events: release
  // build-1 under the lock gives "activate build-1 locked". The context that arrives must carry a
  // deadline, although the tests do not set one themselves.
  Result<Json> Activate(const Context& ctx, const std::string& release) override {
    calls->push_back("activate " + release + (lock_held->load() ? " locked" : " unlocked"));
    EXPECT_TRUE(ctx.Deadline().has_value());
    return Json("{\"phase\":\"active\",\"current\":\"" + release + "\"}");
  }
  Result<Json> Rollback(const Context&) override { return Json("{\"phase\":\"rolled_back\"}"); }
  Result<Json> Recover(const Context&) override { return Json("{\"phase\":\"active\"}"); }
};

// Every step succeeds at once, so a failure seen in a test that uses it comes from the command or
// from another fake.
class FakeServices final : public manager::services::Services {
 public:
  Result<manager::services::StopEvidence> FenceAndStop(const Context&, const manager::format::Release*) override {
    return manager::services::StopEvidence{};
  }
  Status StartFenced(const Context&, const manager::format::Release&) override { return Status(); }
  Status Ready(const Context&, const manager::format::Release&) override { return Status(); }
  Status Enable(const Context&, const manager::format::Release&) override { return Status(); }
};

class FakeState final : public manager::services::StateController {
 public:
  Status ValidateChange(const Context&, const manager::format::Release*, const manager::format::Release&) override {
    return Status();
  }
  Result<bool> Prepare(const Context&, const manager::format::Release*, const manager::format::Release&,
                       const manager::services::Snapshot&) override {
    return false;
  }
  Result<manager::services::Snapshot> Snapshot(const Context&, const manager::format::Release*) override {
    return manager::services::Snapshot{};
  }
  Status Restore(const Context&, const manager::services::Snapshot&) override { return Status(); }
};

// Puts one enrollment on a fresh emulated host and surrounds the command with fakes that write
// what they were asked into calls_ and sent_. A test changes the outcome by setting daemon_,
// pipe_failure_ or removed_, or by replacing one neighbour in r_.n, then calls Run and compares
// output, error and recorded order.
class EnrolledWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent comes first because CreateDirectory makes only the last part of a path, and both
    // must exist before the enrollment file can be written into them.
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Pexo\\config", nullptr).ok());
    WriteEnrollment(Enrollment("development"));
    auto& n = r_.n;
    // The fakes keep a plain pointer back to the fixture, so they may be used only while it lives.
    // A test that needs other behaviour assigns a new object to the same slot before its next Run.
    n.pathRules = std::make_shared<RecordingRules>(this);
    n.supervision = std::make_shared<FixtureSupervision>(this);
    n.provisioning = std::make_shared<FixtureProvisioning>(this);
    n.state = std::make_shared<FixtureState>(this);
    n.managers = std::make_shared<FixtureManagers>(this);
  }

  // The fixture's fakes, recording into calls_; a test derives from one to
  // replace one more step.
  class RecordingRules final : public manager::config::PathRules {
   public:
    explicit RecordingRules(EnrolledWordsTest* t) : t_(t) {}
    // Accepts every path and records it together with the production flag, so a test can check
    // both which paths were examined and when. protectPrivateDirectory also succeeds but leaves no
    // trace, so the expected call lists do not mention it.
    Status trustedPath(std::string_view p, bool production) const override {
      t_->calls_.push_back(std::string("trusted ") + std::string(p) + (production ? " production" : ""));
      return Status();
    }
    Status protectPrivateDirectory(std::string_view) const override { return Status(); }

   private:
    EnrolledWordsTest* t_;
  };
  class FixtureSupervision : public manager::runtime::DaemonSupervision {
   public:
    explicit FixtureSupervision(EnrolledWordsTest* t) : t_(t) {}
    // Logs the request and then hands over a live Lock. The flag drops when the caller lets go of
    // the returned holder, which is how a test sees that the lock ended with the command.
    Result<manager::services::HeldPtr> directControlLock(const Config&) const override {
      t_->calls_.push_back("lock");
      return manager::services::HeldPtr(std::make_unique<Lock>(t_->lock_held_));
    }
    Result<std::shared_ptr<manager::services::Services>> newProcessServices(
        const Config&, const manager::services::ProcessOptions& o) const override {
      // Folds the options into one comparable line. Port 18090 with the pilot allowed gives
      // "services port=18090 pilot sid=S-1-5-21-1-2-3-1001"; without the pilot the word simply
      // drops out, which is the form the serve test looks for.
      t_->calls_.push_back("services port=" + std::to_string(o.port) + (o.allowPilot ? " pilot" : "") + " sid=" +
                           o.windowsRendererSid);
      return std::shared_ptr<manager::services::Services>(std::make_shared<FakeServices>());
    }
    // No daemon listens, unless a test says otherwise.
    Result<control::AnswerDocument> remoteControl(const Context& ctx, int64_t pid, const Config&,
                                                  const control::ControlRequest& req) const override {
      // Recorded before any check, so sent_ also holds requests that are then refused.
      t_->sent_.push_back(req);
      EXPECT_EQ(pid, 0);
      // Must hold even when the caller's context was cancelled beforehand, as one test does on
      // purpose.
      EXPECT_FALSE(ctx.Done());
      EXPECT_TRUE(ctx.Deadline().has_value());
      // Validity is judged before daemon_ and pipe_failure_ are looked at. An invalid request
      // therefore gets the same answer whether or not a daemon is running, and it cannot be
      // mistaken for a missing pipe, which would send the command offline.
      if (!control::validControl(req)) return Error(std::string(control::kInvalidRequest));
      if (t_->daemon_) return *t_->daemon_;
      return t_->pipe_failure_;
    }

   protected:
    EnrolledWordsTest* t_;
  };

  class FixtureProvisioning : public manager::runtime::PlatformProvisioning {
   public:
    explicit FixtureProvisioning(EnrolledWordsTest* t) : t_(t) {}
    // Returns the same settings for any path. The port, pass phrase and renderer SID are
    // distinctive on purpose of the checks: they turn up again in the "state" and "services" lines
    // of calls_, showing that the values read here reached the controllers.
    Result<PrivateSettings> readPrivateSettings(std::string_view p) const override {
      t_->calls_.push_back("read " + std::string(p));
      PrivateSettings ps;
      ps.port = 18090;
      ps.backupPassphrase = "a long private backup pass phrase";
      ps.environment = {{"PEXO_GO_AUTH_SECRET", "s3cret-value"}};
      ps.windowsRendererSid = "S-1-5-21-1-2-3-1001";
      return ps;
    }

   protected:
    EnrolledWordsTest* t_;
  };

  class FixtureState : public manager::runtime::LocalStateStore {
   public:
    explicit FixtureState(EnrolledWordsTest* t) : t_(t) {}
    Result<std::shared_ptr<manager::services::StateController>> newSQLiteState(const StateOptions& so,
                                                                               const Config&) const override {
      t_->calls_.push_back("state " + so.backupPassphrase);
      return std::shared_ptr<manager::services::StateController>(std::make_shared<FakeState>());
    }
    // Hands back removed_ as it stands. No value and a list are different answers: the command
    // prints the first as null and the second as a JSON array.
    Result<std::optional<std::vector<std::string>>> prune(const Context&,
                                                          manager::services::StateController&) const override {
      return t_->removed_;
    }

   protected:
    EnrolledWordsTest* t_;
  };

  class FixtureManagers : public manager::runtime::StagingManagerFactory {
   public:
    explicit FixtureManagers(EnrolledWordsTest* t) : t_(t) {}
    Result<std::shared_ptr<ManagerControl>> newManager(std::shared_ptr<manager::services::Services> s,
                                                       std::shared_ptr<manager::services::StateController> st,
                                                       const Config& c) const override {
      // Logs "full" only when both controllers are present; if either is null the line says
      // "read-only". This is how the offline status test proves that no services or state store
      // were built for it.
      t_->calls_.push_back(std::string("manager ") + (s && st ? "full" : "read-only") + " " + c.projectId);
      auto m = std::make_shared<FakeManager>();
      // The fake writes into the fixture's own log and reads its lock flag, so an activation
      // appears in the same sequence as the steps that led to it.
      m->calls = &t_->calls_;
      m->lock_held = &t_->lock_held_;
      return std::shared_ptr<ManagerControl>(m);
    }

   protected:
    EnrolledWordsTest* t_;
  };

  void WriteEnrollment(const Config& c) { WriteFile(kConfigPath, *json::EncodeIndented(c)); }
  void WriteFile(const std::string& path, const std::string& bytes) {
    // Replaces an existing file, which lets a test switch the enrollment or the package halfway
    // through. The assertions here end only this helper when they fail; the calling test carries
    // on.
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
  }
  // Clears both logs first, so what a test reads afterwards belongs to the latest command alone.
  // Everything else carries over between runs: the files on the host, daemon_, pipe_failure_,
  // removed_ and any replaced neighbour.
  RunResult Run(std::vector<std::string> args, const Context& ctx = Context::Background()) {
    calls_.clear();
    sent_.clear();
    return r_.Run(args, ctx);
  }

  // Declared first so that it is set up before the other members and torn down after them; the
  // runner and the fakes then never outlast the emulated host within the fixture.
  win::testing::TempHost host_;
  testing::Runner r_;
  std::vector<std::string> calls_;
  std::vector<control::ControlRequest> sent_;
  std::atomic<bool> lock_held_{false};
  // Empty means that no daemon answers and pipe_failure_ is returned instead.
  std::optional<control::AnswerDocument> daemon_;
  // No pipe: the channel's coded error caused by the platform's not-exist error.
  Status pipe_failure_ =
      OperationError(std::string(control::kControlUnavailableCode), std::string(control::kChannelUnavailable),
                     Win32Error(win32::kFileNotFound, "open test pipe"));
  std::optional<std::vector<std::string>> removed_;
};

// Each row has a fault that must be reported before any request goes to the pipe. The rows also
// fix the order of the checks: an unknown word without --config gets the --config refusal, and
// only with --config is the word itself refused. "--viewer-enrollment=" shows that giving an
// option counts even when its value is empty, while "--config=" counts as not given.
TEST_F(EnrolledWordsTest, CommonChecksBeforeTheEnrollment) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"status", "--config", kConfigPath, "--viewer-renderer-sid", "S-1-5-18"},
       "--viewer-renderer-sid is accepted only when generating protected desktop policy"},
      {{"frobnicate"}, kConfigRefusal},
      {{"frobnicate", "--config", kConfigPath},
       "activation/service operations are not exposed until trusted controllers are integrated"},
      {{"serve", "--config", kConfigPath, "--private-settings", kPrivatePath, "extra"}, kConfigRefusal},
      {{"status", "--config="}, kConfigRefusal},
      {{"status", "--config", kConfigPath, "--viewer-state", "C:\\s"}, kConfigRefusal},
      {{"status", "--config", kConfigPath, "--viewer-enrollment="}, kConfigRefusal},
      {{"status", "--config", kConfigPath, "--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    RunResult res = Run(c.args);
    EXPECT_EQ(res.message(), c.message) << c.args[0];
    EXPECT_EQ(res.code(), "rozoriz_manager_operation_failed");
    // The sample enrollment is on disk during these runs, so an empty list means the command
    // stopped by its own checks and not for want of a file.
    EXPECT_TRUE(sent_.empty());
  }
  RunResult res = Run({"status", "--config", "C:\\ProgramData\\missing.json"});
  // The not-found cause has to survive up to the command's result, so that a missing enrollment
  // can be told from a refused one.
  EXPECT_TRUE(IsNotFound(res.status));
  EXPECT_NE(Run({"status", "--config", kConfigPath, "-h"}).err.find("Usage of pexo-runtime-manager:\n"),
            std::string::npos);
}

// A running daemon's answer is the command's answer. Its JSON is printed unchanged with a newline
// added, and nothing is built locally.
TEST_F(EnrolledWordsTest, ControlWordsGoToTheRunningDaemonFirst) {
  daemon_ = control::AnswerDocument{"{\"managerProtocol\":1,\"boot\":{\"state\":\"running\"}}", std::nullopt};
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();  // the pipe's own limit does not depend on the process
  RunResult res = Run({"status", "--config", kConfigPath}, cancelled);
  ASSERT_TRUE(res.status.ok()) << res.message();
  EXPECT_EQ(res.out, "{\"managerProtocol\":1,\"boot\":{\"state\":\"running\"}}\n");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].command, "status");
  EXPECT_EQ(sent_[0].release, "");
  // Putting the generated id through CanonicalUuid must give back the same text, which shows that
  // it was sent in canonical form already.
  auto id = CanonicalUuid(sent_[0].requestId);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, sent_[0].requestId);  // a new canonical id
  // Index 14 is the first character of the third group: eight digits, a hyphen, four digits and a
  // hyphen come before it. That character is the UUID version, and 4 means a random one.
  EXPECT_EQ(sent_[0].requestId[14], '4');

  // activate with release on a pilot goes over the pipe and never locks.
  res = Run({"activate", "--config", kConfigPath, "--development-pilot", "--release", "build-1-0123456789abcdef",
             "--request-id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"});
  // The id given here is in braces and upper case. It passes validation, but the command must not
  // rewrite it to the canonical form, so the daemon receives exactly what the caller typed.
  ASSERT_TRUE(res.status.ok()) << res.message();
  EXPECT_EQ(sent_[0].requestId, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");  // passed through unchanged
  EXPECT_EQ(sent_[0].release, "build-1-0123456789abcdef");
  EXPECT_TRUE(calls_.empty());

  // The answer document still carries its JSON from before. Once an error is set, its code and
  // message become the command's own and nothing may be printed on standard output.
  daemon_->error = control::ControlError{"rozoriz_operation_active", "Operazione gia in corso"};
  res = Run({"stop", "--config", kConfigPath});
  EXPECT_EQ(res.code(), "rozoriz_operation_active");
  EXPECT_EQ(res.message(), "Operazione gia in corso");
  EXPECT_EQ(res.out, "");
}

// The rows break the pairing of word and options, such as activate without a release or rollback
// with one, or carry a malformed release or request id. Some of them would otherwise be plausible
// offline work, so the refusal must end the command.
TEST_F(EnrolledWordsTest, InvalidControlRequestsNeverGoOffline) {
  const std::vector<std::vector<std::string>> cases = {
      {"activate", "--development-pilot", "--private-settings", kPrivatePath},
      {"activate", "--release", "-bad", "--development-pilot"},
      {"status", "--release", "r1"},
      {"rollback", "--release", "r1", "--development-pilot"},
      {"backup-prune", "--release", "r1"},
      {"start", "--request-id", "not-a-uuid"},
  };
  // The first pass has no daemon, the situation in which a valid request may fall back to offline
  // work. The second has one that would answer "{}". Both must give the same refusal and print
  // nothing.
  for (bool running : {false, true}) {
    if (running) daemon_ = control::AnswerDocument{"{}", std::nullopt};
    for (auto args : cases) {
      // Goes in right after the word, turning "status --release r1" into "status --config <path>
      // --release r1". The loop works on a copy of each row, so the second pass starts from the
      // unchanged table.
      args.insert(args.begin() + 1, {"--config", kConfigPath});
      RunResult res = Run(args);
      EXPECT_EQ(res.message(), "invalid Manager control request") << args[0];
      EXPECT_TRUE(calls_.empty()) << args[0];
      EXPECT_EQ(res.out, "");
    }
  }
}

// Only the not-exist error behind the default pipe_failure_ means that no daemon is there. Any
// other failure, such as this account mismatch, must be reported as it is; falling back would act
// beside a daemon that may be running. The empty log shows that not even a read-only manager was
// made.
TEST_F(EnrolledWordsTest, OtherPipeFailuresAreTheCommandsFailure) {
  pipe_failure_ = Error("Manager pipe server account differs from development owner");
  RunResult res = Run({"status", "--config", kConfigPath});
  EXPECT_EQ(res.message(), "Manager pipe server account differs from development owner");
  EXPECT_TRUE(calls_.empty());
}

// Shows what each word may still do when the pipe does not exist: status reads the journal, start
// and stop have no offline form, and activate and rollback meet the mode gate.
TEST_F(EnrolledWordsTest, OfflineWithoutDaemon) {
  RunResult res = Run({"status", "--config", kConfigPath});
  ASSERT_TRUE(res.status.ok()) << res.message();
  // The outer keys come out in alphabetical order, while the journal is FakeManager's JSON
  // embedded as it was returned.
  EXPECT_EQ(res.out,
            "{\"implementation\":\"go\",\"journal\":{\"formatVersion\":1,\"phase\":\"inactive\"},"
            "\"managerVersion\":\"0.47.30\",\"productionReady\":false,\"profileId\":\"line-a\","
            "\"projectId\":\"plant-1\"}\n");
  EXPECT_EQ(calls_, std::vector<std::string>{"manager read-only plant-1"});  // no lock, no settings

  for (std::string word : {"start", "stop"}) {
    res = Run({word, "--config", kConfigPath, "--development-pilot"});
    EXPECT_EQ(res.message(), "Manager service not running; start the enrolled service first");
  }
  WriteEnrollment(Enrollment("production"));
  res = Run({"status", "--config", kConfigPath});
  EXPECT_TRUE(res.status.ok()) << res.message();
  // The gate refuses before the private settings are looked at.
  res = Run({"activate", "--config", kConfigPath, "--release", "r1", "--private-settings", kPrivatePath});
  EXPECT_EQ(res.message(), kGate);
  // In production the enrollment path is checked for trust first. Nothing follows it in the log,
  // so the gate refused before the private settings path was checked or read and before the lock
  // was taken.
  EXPECT_EQ(calls_, std::vector<std::string>{"trusted " + std::string(kConfigPath) + " production"});
  // The pilot switch opens the gate for a development enrollment only; with this production one
  // the refusal stays.
  res = Run({"rollback", "--config", kConfigPath, "--development-pilot", "--private-settings", kPrivatePath});
  EXPECT_EQ(res.message(), kGate);
}

TEST_F(EnrolledWordsTest, OfflineOperationsBuildTheControllersUnderTheDirectLock) {
  // The three refusals peel off one condition at a time: first the pilot switch is missing, then
  // the private settings, and then everything needed is there but an unrelated --package is added.
  RunResult res = Run({"rollback", "--config", kConfigPath, "--private-settings", kPrivatePath});
  EXPECT_EQ(res.message(), kGate);
  res = Run({"rollback", "--config", kConfigPath, "--development-pilot"});
  EXPECT_EQ(res.message(), kSettingsRefusal);
  res = Run({"recover", "--config", kConfigPath, "--development-pilot", "--private-settings", kPrivatePath,
             "--package", "C:\\p.pexopkg"});
  EXPECT_EQ(res.message(), kSettingsRefusal);

  res = Run({"activate", "--config", kConfigPath, "--development-pilot", "--private-settings", kPrivatePath,
             "--release", "build-1"});
  ASSERT_TRUE(res.status.ok()) << res.message();
  // Inside the journal "phase" stays ahead of "current", as FakeManager wrote it; only the keys
  // around it are sorted.
  EXPECT_EQ(res.out, "{\"developmentPilot\":true,\"journal\":{\"phase\":\"active\",\"current\":\"build-1\"},"
                     "\"productionReady\":false}\n");
  const Config c = Enrollment("development");
  // The order is part of the contract. The state and release directories are checked before the
  // lock is taken, and the secrets are read only once it is held. The state store and services
  // must exist before the manager that receives them, and the activation comes last, still under
  // the lock.
  const std::vector<std::string> expected = {
      "trusted " + c.stateRoot,
      "trusted " + c.stateRoot + "\\data",
      "trusted " + c.stateRoot + "\\cache",
      "trusted " + c.stateRoot + "\\backups",
      "trusted " + c.releaseRoot,
      "lock",
      "trusted " + std::string(kPrivatePath),
      "read " + std::string(kPrivatePath),
      "state a long private backup pass phrase",
      "services port=18090 pilot sid=S-1-5-21-1-2-3-1001",
      "manager full plant-1",
      "activate build-1 locked",
  };
  EXPECT_EQ(calls_, expected);
  EXPECT_FALSE(lock_held_);  // released when the command returned
  // The fixture does not create this directory, so finding it shows that the command prepares the
  // state layout itself.
  EXPECT_TRUE(win::Lstat(c.stateRoot + "\\backups").ok());

  res = Run({"rollback", "--config", kConfigPath, "--development-pilot", "--private-settings", kPrivatePath});
  EXPECT_EQ(res.out, "{\"developmentPilot\":true,\"journal\":{\"phase\":\"rolled_back\"},\"productionReady\":false}\n");

  res = Run({"backup-prune", "--config", kConfigPath, "--development-pilot", "--private-settings", kPrivatePath});
  // removed_ has no value yet, and that must print as null and not as an empty list. The next run
  // sets two ids and gets them in the same order.
  EXPECT_EQ(res.out, "{\"removedBackupIds\":null,\"retentionDays\":14}\n");
  removed_ = std::vector<std::string>{"b1", "b2"};
  res = Run({"backup-prune", "--config", kConfigPath, "--development-pilot", "--private-settings", kPrivatePath});
  EXPECT_EQ(res.out, "{\"removedBackupIds\":[\"b1\",\"b2\"],\"retentionDays\":14}\n");

  // A held lock ends the command with the lock's own error.
  class HeldElsewhere final : public FixtureSupervision {
   public:
    using FixtureSupervision::FixtureSupervision;
    // The inherited remoteControl still reports a missing pipe, so recover goes offline and then
    // fails here. A sharing violation means that someone else has the lock, and the command must
    // pass on this error's code and stop.
    Result<manager::services::HeldPtr> directControlLock(const Config&) const override {
      return OperationError("rozoriz_manager_control_unavailable",
                            "Manager attivo ma canale non disponibile; nessun controllo diretto sostitutivo",
                            Win32Error(win32::kSharingViolation, "lock"));
    }
  };
  r_.n.supervision = std::make_shared<HeldElsewhere>(this);
  res = Run({"recover", "--config", kConfigPath, "--development-pilot", "--private-settings", kPrivatePath});
  EXPECT_EQ(res.code(), "rozoriz_manager_control_unavailable");
  EXPECT_EQ(res.out, "");
}

// Replaces four of the neighbours' parts so that serve can run to its end without a real daemon,
// then checks what was prepared, which options the daemon got and what its callbacks print.
TEST_F(EnrolledWordsTest, ServeRunsTheDaemonWithStateLines) {
  WriteEnrollment(Enrollment("production"));
  std::vector<std::string> prepared;
  class Prepare final : public FixtureProvisioning {
   public:
    Prepare(EnrolledWordsTest* t, std::vector<std::string>& prepared) : FixtureProvisioning(t), prepared_(prepared) {}
    Status preparePlatformServe(std::string_view cfg, std::string_view ps, std::string_view version,
                                const Config&) const override {
      // The method is const, yet it can assign through the reference member. The test's own vector
      // receives the arguments, and each call replaces the earlier ones.
      prepared_ = {std::string(cfg), std::string(ps), std::string(version)};
      return Status();
    }

   private:
    std::vector<std::string>& prepared_;
  };
  r_.n.provisioning = std::make_shared<Prepare>(this, prepared);
  class SoftwareStarting final : public manager::runtime::UnavailableSoftwareUpdate {
   public:
    // Reports that a software startup is under way. The test expects this to reach the daemon as
    // InitialObserveOnly.
    Result<bool> platformSoftwareStartup(const Config&, const PrivateSettings&) const override { return true; }
  };
  r_.n.software = std::make_shared<SoftwareStarting>();
  int ready = 0;
  // Counts how often readiness is signalled. The fake daemon calls ControlReady once, so the count
  // must end at 1.
  r_.serviceReady = [&] { ++ready; };
  manager::services::DaemonOptions seen;
  class Serve final : public FixtureSupervision {
   public:
    Serve(EnrolledWordsTest* t, manager::services::DaemonOptions& seen) : FixtureSupervision(t), seen_(seen) {}
    // Stands in for the daemon loop: it keeps a copy of the options for later checks, fires the
    // callbacks in the order of a normal start and returns at once instead of blocking.
    Status serve(const Context&, std::shared_ptr<ManagerControl> m,
                 const manager::services::DaemonOptions& o) const override {
      seen_ = o;
      EXPECT_NE(m, nullptr);
      o.ControlReady();
      o.StateChanged(manager::services::BootStatus{"starting", "", "", 0, "", ""});
      o.StateChanged(manager::services::BootStatus{"running", "build-1-0123456789abcdef", "build-1", 4242, "", "a<b"});
      return Status();
    }

   private:
    manager::services::DaemonOptions& seen_;
  };
  r_.n.supervision = std::make_shared<Serve>(this, seen);
  // Serve has the opposite rule to the offline words: with this production enrollment the pilot
  // switch is what gets it refused, and leaving it out lets it run.
  EXPECT_EQ(Run({"serve", "--config", kConfigPath, "--private-settings", kPrivatePath, "--development-pilot"})
                .message(),
            kGate);
  EXPECT_EQ(Run({"serve", "--config", kConfigPath, "--private-settings", kPrivatePath, "--release", "r"}).message(),
            kSettingsRefusal);
  RunResult res = Run({"serve", "--config", kConfigPath, "--private-settings", kPrivatePath});
  ASSERT_TRUE(res.status.ok()) << res.message();
  EXPECT_EQ(prepared, (std::vector<std::string>{kConfigPath, kPrivatePath, "0.47.30"}));
  EXPECT_EQ(seen.Version, "0.47.30");
  EXPECT_TRUE(seen.InitialObserveOnly);
  EXPECT_EQ(seen.PollInterval, Clock::duration::zero());
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(res.out,
            "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"starting\"}}\n"
            "{\"event\":\"rozoriz-state\",\"state\":{\"state\":\"running\",\"releaseName\":"
            "\"build-1-0123456789abcdef\",\"buildId\":\"build-1\",\"processId\":4242,\"message\":\"a\\u003cb\"}}\n");
  // Serve must not take the direct control lock through this neighbour, as the offline words do;
  // the manager is the last thing built before the daemon runs.
  for (const auto& call : calls_) EXPECT_NE(call, "lock");
  EXPECT_EQ(calls_.back(), "manager full plant-1");
  EXPECT_NE(std::find(calls_.begin(), calls_.end(), "services port=18090 sid=S-1-5-21-1-2-3-1001"), calls_.end());
}

// Counts its living instances through a counter owned by the test. A count back at 0 after a
// command shows that the command destroyed the package it was given, on success and on failure
// alike.
class FakePackage final : public VerifiedPackage {
 public:
  explicit FakePackage(std::atomic<int>& live) : live_(live) { ++live_; }
  ~FakePackage() override { --live_; }
  Json Manifest() const override { return "{\"buildId\":\"build-1\"}"; }
  Status Compatible(const Config&) const override {
    return compatible ? Status() : OperationError("rozoriz_host_setup_required", "Predisporre il controllo host");
  }
  Result<Extracted> Extract(const Context&, const Config&) override {
    return Extracted{"build-1-0123456789abcdef", "{\"name\":\"build-1-0123456789abcdef\"}"};
  }
  bool compatible = true;

 private:
  std::atomic<int>& live_;
};

// Follows a package from its path to the verifier. The command itself refuses unsuitable files,
// and the fake verifier notes the size it was given and returns a package whose compatibility the
// test controls.
TEST_F(EnrolledWordsTest, VerifyAndStageJudgeThePackageFile) {
  std::atomic<int> live{0};
  uint64_t verified_size = 0;
  bool compatible = true;
  class Verify final : public FixtureManagers {
   public:
    Verify(EnrolledWordsTest* t, std::atomic<int>& live, uint64_t& verified_size, bool& compatible)
        : FixtureManagers(t), live_(live), verified_size_(verified_size), compatible_(compatible) {}
    Result<std::unique_ptr<VerifiedPackage>> verifyPackage(const Context& ctx, const PackageFile& file,
                                                           const Config&) const override {
      EXPECT_TRUE(ctx.Deadline().has_value());
      // The verifier gets an already open file and not just a name, and it must still be open at
      // this point.
      EXPECT_TRUE(file.file && file.file->valid());
      verified_size_ = file.size;
      auto p = std::make_unique<FakePackage>(live_);
      p->compatible = compatible_;
      return std::unique_ptr<VerifiedPackage>(std::move(p));
    }

   private:
    std::atomic<int>& live_;
    uint64_t& verified_size_;
    bool& compatible_;
  };
  r_.n.managers = std::make_shared<Verify>(this, live, verified_size, compatible);
  const std::string pkg = "C:\\ProgramData\\Pexo\\pkg.pexopkg";
  WriteFile(pkg, "package bytes");
  WriteFile("C:\\ProgramData\\Pexo\\empty.pexopkg", "");
  ASSERT_TRUE(win::CreateSymbolicLink("C:\\ProgramData\\Pexo\\link.pexopkg", pkg, 0).ok());

  EXPECT_EQ(Run({"verify", "--config", kConfigPath}).message(), "--package required");
  // An empty file, a directory and a symbolic link all get the same refusal. The link points to
  // the good package, so it is refused for being a link and not for its content.
  for (std::string bad : {"C:\\ProgramData\\Pexo\\empty.pexopkg", "C:\\ProgramData\\Pexo\\config",
                          "C:\\ProgramData\\Pexo\\link.pexopkg"}) {
    EXPECT_EQ(Run({"verify", "--config", kConfigPath, "--package", bad}).message(),
              "regular signed package of at most 3 GiB required")
        << bad;
  }
  EXPECT_TRUE(IsNotFound(Run({"verify", "--config", kConfigPath, "--package", pkg + ".missing"}).status));
  // Still at its starting value, so none of the files refused above reached the verifier.
  EXPECT_EQ(verified_size, 0u);

  // Unrelated options are ignored; no mode gate applies.
  RunResult res = Run({"verify", "--config", kConfigPath, "--package", pkg, "--release", "x", "--development-pilot"});
  ASSERT_TRUE(res.status.ok()) << res.message();
  // "package bytes" has 7 + 1 + 5 = 13 characters, so the size handed over is that of the file
  // just written.
  EXPECT_EQ(verified_size, 13u);
  EXPECT_EQ(res.out, "{\"innerLayoutVerified\":false,\"manifest\":{\"buildId\":\"build-1\"},\"servicesStarted\":false,"
                     "\"verified\":true}\n");
  EXPECT_EQ(live, 0);  // the verified package's directory is gone

  // Verification succeeds here but the host check fails. Stage must return that error's code,
  // print nothing and still release the package.
  compatible = false;
  res = Run({"stage", "--config", kConfigPath, "--package", pkg});
  EXPECT_EQ(res.code(), "rozoriz_host_setup_required");
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(live, 0);

  compatible = true;
  res = Run({"stage", "--config", kConfigPath, "--package", pkg});
  ASSERT_TRUE(res.status.ok()) << res.message();
  EXPECT_EQ(res.out, "{\"abiVerified\":false,\"productionReady\":false,\"release\":{\"name\":"
                     "\"build-1-0123456789abcdef\"},\"servicesStarted\":false,\"staged\":true}\n");
  EXPECT_EQ(live, 0);
}

// Covers the words that go to the viewer, the service unit and offline abnormal recovery. The
// table runs against the development enrollment; the enrollment turns to production only after it.
TEST_F(EnrolledWordsTest, ViewerUnitAndOfflineRecoveryWords) {
  std::string sid_seen;
  bool dev_seen = false;
  std::vector<std::string> words;
  class Viewer final : public manager::runtime::SupervisingViewer {
   public:
    Viewer(std::string& sid_seen, bool& dev_seen) : sid_seen_(sid_seen), dev_seen_(dev_seen) {}
    Result<Json> viewerEnrollmentFromSettings(std::string_view sid, const Config&,
                                              const PrivateSettings&) const override {
      sid_seen_ = std::string(sid);
      return Json("{\"formatVersion\":1}");
    }
    // Checks that the two paths arrive unchanged, notes the development flag and reports two
    // states, which the test later finds as lines on standard error.
    Status runViewer(const Context&, std::string_view enrollment, std::string_view state, bool development,
                     Clock::duration poll, std::function<void(std::string_view)> on_state) const override {
      dev_seen_ = development;
      EXPECT_EQ(enrollment, "C:\\v.json");
      EXPECT_EQ(state, "C:\\s.json");
      EXPECT_EQ(poll, Clock::duration::zero());
      on_state("connecting");
      on_state("ready");
      return Status();
    }

   private:
    std::string& sid_seen_;
    bool& dev_seen_;
  };
  r_.n.viewer = std::make_shared<Viewer>(sid_seen, dev_seen);
  class Unit final : public manager::runtime::SystemdServiceUnit {
   public:
    Result<std::string> executablePath() const override { return std::string("C:\\Program Files\\Pexo\\m.exe"); }
  };
  r_.n.serviceUnit = std::make_shared<Unit>();
  class ProductionServices final : public FixtureSupervision {
   public:
    using FixtureSupervision::FixtureSupervision;
    Result<std::shared_ptr<manager::services::Services>> newProcessServices(
        const Config&, const manager::services::ProcessOptions& o) const override {
      // Fails the test if any word run here asks for process services with the pilot allowed.
      EXPECT_FALSE(o.allowPilot);
      return std::shared_ptr<manager::services::Services>(std::make_shared<FakeServices>());
    }
  };
  r_.n.supervision = std::make_shared<ProductionServices>(this);
  const std::string cfg = kConfigPath;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Neighbouring rows mostly differ in one option, so each message can be tied to its cause. For
  // service-unit, the first and third rows differ only in --development-pilot: with it the option
  // check refuses, without it the request gets as far as the check for a production Linux service.
  const Case cases[] = {
      {{"viewer-config", "--config", cfg, "--private-settings", kPrivatePath},
       "viewer-config requires enrolled private settings"},  // development needs the pilot switch
      {{"viewer-config", "--config", cfg, "--development-pilot", "--private-settings", kPrivatePath, "--request-id",
        kUuid},
       "viewer-config requires enrolled private settings"},
      {{"view", "--viewer-enrollment", "C:\\v.json"}, "view requires only --viewer-enrollment and --viewer-state"},
      {{"view", "--viewer-enrollment", "C:\\v.json", "--viewer-state", "C:\\s.json", "--config", cfg},
       "view requires only --viewer-enrollment and --viewer-state"},
      {{"desktop-entry", "--viewer-enrollment", "C:\\v.json", "--viewer-state", "C:\\s.json", "x"},
       "view requires only --viewer-enrollment and --viewer-state"},
      {{"desktop-entry", "--viewer-enrollment", "C:\\v.json", "--viewer-state", "C:\\s.json", "--development-pilot"},
       "desktop autostart cannot enable development mode"},
      {{"desktop-entry", "--viewer-enrollment", "C:\\v.json", "--viewer-state", "C:\\s.json"},
       "XDG desktop enrollment is supported only on Linux"},
      {{"service-unit", "--config", cfg, "--private-settings", kPrivatePath, "--development-pilot"},
       "production enrollment and --private-settings required for service-unit"},
      {{"service-unit", "--config", cfg}, "production enrollment and --private-settings required for service-unit"},
      {{"service-unit", "--config", cfg, "--private-settings", kPrivatePath},
       "enrolled production Linux service required"},
      {{"recover-abnormal-offline", "--config", cfg, "--request-id", kUuid},
       "offline abnormal recovery requires exact enrolled paths, a request UUID and no unrelated options"},
  };
  for (const auto& c : cases) {
    RunResult res = Run(c.args);
    // The same word appears in several rows, so the number of arguments is printed too, to help
    // find the row that failed.
    EXPECT_EQ(res.message(), c.message) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(res.out, "");
  }

  RunResult res = Run({"viewer-config", "--config", cfg, "--development-pilot", "--private-settings", kPrivatePath,
                       "--viewer-renderer-sid", "S-1-5-21-9"});
  ASSERT_TRUE(res.status.ok()) << res.message();
  // The SID from the command line reaches the viewer, not the one ending in 1001 that the private
  // settings hold.
  EXPECT_EQ(sid_seen, "S-1-5-21-9");
  EXPECT_EQ(res.out, "{\"formatVersion\":1}\n");
  WriteEnrollment(Enrollment("production"));
  res = Run({"viewer-config", "--config", cfg, "--development-pilot", "--private-settings", kPrivatePath});
  EXPECT_TRUE(res.status.ok()) << res.message();  // accepted and ignored in production

  res = Run({"view", "--viewer-enrollment", "C:\\v.json", "--viewer-state", "C:\\s.json", "--development-pilot"});
  ASSERT_TRUE(res.status.ok()) << res.message();
  // The view word takes no enrollment, so the development flag can come only from the switch on
  // its command line.
  EXPECT_TRUE(dev_seen);
  EXPECT_EQ(res.err, "connecting\nready\n");
  EXPECT_EQ(res.out, "");
}

// FixtureManagers does not replace verifyPackage, so the real reader inherited from
// StagingManagerFactory works on real package bytes here. The key is made afresh and trusted
// through the enrollment, and the project and profile are set before the file is written.
TEST_F(EnrolledWordsTest, VerifyWithTheRealPackageReader) {
  auto key = pkgbuild::SigningKey::Generate();
  ASSERT_TRUE(key.ok());
  Config c = Enrollment("development");
  c.projectId = "demo-project";
  c.profileId = "panel-1";
  c.trustedKeys = {{"company-key-1", key->PublicPem()}};
  WriteEnrollment(c);
  // Builds a complete package in memory, signed with the test's key and holding one small payload
  // file. The variant is the only thing that changes between calls, so a different verdict comes
  // from that variant or from the enrollment.
  auto build = [&](pkgbuild::Variant variant) {
    pkgbuild::PackageSpec layout;
    layout.manifest = pkgbuild::SampleManifest(4);
    auto payload = pkgbuild::ManagedPayloadFromFiles(layout.manifest, {{"bin/pexo-rozoriz.exe", "MZ binary"}});
    EXPECT_TRUE(payload.ok());
    layout.artifacts = {*payload};
    layout.variant = variant;
    archive::StringWriter out;
    EXPECT_TRUE(pkgbuild::WritePackage(out, *key, layout).ok());
    return out.out;
  };
  const std::string pkg = "C:\\ProgramData\\Pexo\\inbox.pexopkg";
  const std::string cache = c.stateRoot + "\\cache";
  WriteFile(pkg, build(pkgbuild::Variant::kNone));
  RunResult res = Run({"verify", "--config", kConfigPath, "--package", pkg});
  ASSERT_TRUE(res.status.ok()) << res.message();
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix. The manifest in the middle is not spelled out; the next two checks look for the
  // project and for the closing fields.
  EXPECT_EQ(res.out.rfind("{\"innerLayoutVerified\":false,\"manifest\":{", 0), 0u) << res.out;
  EXPECT_NE(res.out.find("\"projectId\":\"demo-project\""), std::string::npos);
  EXPECT_NE(res.out.find("},\"servicesStarted\":false,\"verified\":true}\n"), std::string::npos);
  auto left = win::ReadDirectory(cache);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());  // the package directory went with the command

  WriteFile(pkg, build(pkgbuild::Variant::kFlippedSignature));
  res = Run({"verify", "--config", kConfigPath, "--package", pkg});
  // Only failure is required, not a particular message. The checks after it matter as much: no
  // manifest may be printed from a package whose signature does not hold, and the cache must be
  // empty again.
  EXPECT_FALSE(res.status.ok());
  EXPECT_EQ(res.out, "");
  EXPECT_TRUE(win::ReadDirectory(cache)->empty());
  // Staging tests the manifest against the enrollment after verification.
  WriteFile(pkg, build(pkgbuild::Variant::kNone));
  // The same kind of package passed verify above, so this refusal comes from comparing its
  // manifest with the enrollment's protocols.
  res = Run({"stage", "--config", kConfigPath, "--package", pkg});
  EXPECT_EQ(res.message(), "backend/native protocol unsupported by this Manager");
  EXPECT_TRUE(win::ReadDirectory(cache)->empty());
  // A fitting manifest reaches the release extraction, which judges the
  // payload: this one lacks the Web host.
  c.backendProtocols = {"3.11"};
  WriteEnrollment(c);
  // The package file is unchanged; only the enrollment now lists protocol 3.11. The command
  // therefore gets past the earlier refusal and fails one stage later, on the payload, and must
  // still leave the cache empty.
  res = Run({"stage", "--config", kConfigPath, "--package", pkg});
  EXPECT_EQ(res.message(), "selected internal Web host missing");
  EXPECT_EQ(res.out, "");
  EXPECT_TRUE(win::ReadDirectory(cache)->empty());
}

}  // namespace
}  // namespace pexo::cli
