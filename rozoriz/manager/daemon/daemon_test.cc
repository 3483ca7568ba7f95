// The daemon in this process on an emulated host: its loop, its published
// state, the control pipe with its bounds and peer checks, and the client.
#include "rozoriz/manager/daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "core/base/sha256.h"
#include "core/platform/atomic_write.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/owned_name.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/daemon/signing_trust_control.h"
#include "rozoriz/manager/release/debris.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/daemon.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::daemon {
namespace {

using namespace std::chrono_literals;
using manager::format::Release;
using manager::services::BackendState;

// The request id Command() puts in a request unless a test replaces it. A recorded command leaves
// a receipt under its id, so a test that sends a second recorded command needs another id: the
// same id with the same content gets the stored answer, with other content
// rozoriz_control_identity_conflict.
const std::string kId = "0b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";

// The release the fixture's lookup answers whatever name it is asked for. Journals and the release
// pointer are filled from it too, so name, build id and manifest digest agree wherever the manager
// compares them; a test that wants a mismatch changes its own copy of a field.
Release SampleRelease() {
  Release r;
  r.name = "build-1-0123456789abcdef";
  r.manifest.buildId = "build-1";
  r.manifestSha256 = std::string(64, 'b');
  return r;
}

using testing::CodeOf;
using testing::Enrollment;
using testing::FakeServices;
using testing::FakeState;

// Folds a state into one comparable line, leaving out an empty failure code and a zero process id:
// state active with process 41 gives "active/41", a failure without a process
// "recovery_required/rozoriz_recovery_required". The message is not in it, so tests that care
// about the message compare it separately.
std::string Line(const BootStatus& s) {
  return s.state + (s.failureCode.empty() ? "" : "/" + s.failureCode) +
         (s.processId != 0 ? "/" + std::to_string(s.processId) : "");
}

// Leaves the scope and the command's own parts unset; a test that needs them fills them in on the
// returned copy.
control::ControlRequest Command(std::string word) {
  control::ControlRequest r;
  r.requestId = kId;
  r.command = std::move(word);
  return r;
}

// Writes `bytes` on a fresh connection, ends the input unless told not to,
// and reads what comes back ("" when the daemon closed without answering).
std::string RawExchange(const manager::config::Config& config, const std::string& bytes, bool end = true) {
  Result<win::Pipe> p = control::dialControl(Context::Background(), config);
  // Marked with a prefix so that a pipe that could not be reached is not taken for "", the sign
  // that the daemon closed without answering.
  if (!p.ok()) return "dial: " + p.status().text();
  // A failed write counts as closed without an answer: the daemon may cut the connection while the
  // client is still sending, as it can with a message over the size bound.
  if (!win::WriteFile(*p, bytes.data(), bytes.size()).ok()) return "";
  if (end && !control::closeControlWrite(*p, Context::Background()).ok()) return "";
  Result<std::string> answer = control::readControlInput(*p, control::kControlMessageLimit, Context::Background());
  return answer.ok() ? *answer : "read: " + answer.status().text();
}

// Runs one Daemon on a thread of its own while the test acts as its client. The daemon's callbacks
// record states and log lines under mu_ and wake cv_, on which the Wait helpers sleep. Hooks on
// steps_ and pipe_, and changes to options_ and neighbours_, belong before StartDaemon, which
// hands them over.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services_ = std::make_shared<FakeServices>();
    auto m = manager::runtime::New(services_, std::make_shared<FakeState>(), config_);
    ASSERT_TRUE(m.ok()) << m.status().text();
    // The manager comes from the production factory over fake services and state; just its release
    // lookup is replaced, so no signed package has to lie on disk for a release to be selected.
    manager_ = std::make_shared<manager::activation::Manager>(
        manager::testing::WithReleases(*m, [](const Context&, std::string_view, const manager::config::Config&) {
          return Result<Release>(SampleRelease());
        }));
    // A short tick instead of the default second, so that the 100 ms sleeps in the tests below
    // span about ten observations.
    options_.PollInterval = 10ms;
  }
  // Clean-up only: the tests that judge the stop check its status themselves.
  void TearDown() override { (void)StopDaemon(); }

  // Returns when the control pipe is ready or Serve has already returned, whichever comes first;
  // without the second condition a refused start would wait out the 20 s. Readiness says nothing
  // about the published state, so tests that need a settled daemon go on with
  // WaitLast("inactive").
  void StartDaemon() {
    // A new context for each start: one cancelled by an earlier StopDaemon would end the new Serve
    // straight away.
    ctx_ = Context::WithCancel(Context::Background());
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.clear();
      ready_ = false;
      served_ = false;
    }
    manager::services::DaemonOptions o = options_;
    // The three callbacks run inside the daemon and not on the test's thread, hence the lock in
    // each. They are set on a copy, which keeps options_ free of references to this run.
    o.ControlReady = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ready_ = true;
      cv_.notify_all();
    };
    o.StateChanged = [this](const BootStatus& s) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(Line(s));
      cv_.notify_all();
    };
    o.Log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.emplace_back(line);
    };
    // The daemon shares these objects with the fixture, so a hook the test has set on steps_ or
    // pipe_ is what the daemon calls. They replace the defaults even when no hook is set.
    neighbours_.releases = steps_;
    neighbours_.endpoint = pipe_;
    daemon_ = std::make_unique<Daemon>(manager_, o, neighbours_);
    thread_ = std::thread([this] {
      Status served = daemon_->Serve(ctx_);
      // result_ and served_ change under one lock, so whoever sees served_ also finds the result
      // of that run in place.
      std::lock_guard<std::mutex> lock(mu_);
      result_ = served;
      served_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return ready_ || served_; }));
  }
  // Waits until Serve returns on its own.
  bool WaitServed(std::chrono::seconds limit) {
    // Does not join the thread. The caller joins it before reading result_, which also leaves
    // StopDaemon in TearDown nothing to do.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return served_; });
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  Status StopDaemon() {
    // May be called again: after the first join it hands back the kept result. That is what lets a
    // test judge the stop itself and TearDown still call this, and it also covers tests that never
    // started a daemon.
    if (!thread_.joinable()) return result_;
    // The cancellation must come before the join, since Serve otherwise runs on and the join would
    // not return.
    ctx_.Cancel();
    thread_.join();
    return result_;
  }
  // Waits until the last published state is `line`.
  bool WaitLast(const std::string& line) {
    // Looks at the newest event alone. A state that is replaced before this thread wakes is
    // missed, and one that was already last satisfies the wait at once, so it suits states that
    // stay; the full sequence is checked through Events().
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return !events_.empty() && events_.back() == line; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Saves a journal through the manager, past the daemon and its operation lock, so that the next
  // tick or operation finds it as if left there by an operation. A phase such as "stopping" or
  // "starting" then reads as an interrupted one.
  void WriteJournal(std::string_view phase, bool with_current) {
    manager::activation::Journal j;
    j.operationId = "op-1";
    if (with_current) j.current = SampleRelease();
    ASSERT_TRUE(manager_->save(j, phase).ok());
  }

  // Declared first, so it exists before the config and the manager are made and is destroyed after
  // the daemon, since members go in reverse order.
  win::testing::TempHost host_;
  manager::config::Config config_ = Enrollment("development");
  std::shared_ptr<FakeServices> services_;
  std::shared_ptr<manager::activation::Manager> manager_;
  manager::services::DaemonOptions options_;
  DaemonNeighbours neighbours_ = DefaultDaemonNeighbours();
  // The release steps and the control pipe StartDaemon's daemon calls.
  std::shared_ptr<testing::ReleaseSteps> steps_ = std::make_shared<testing::ReleaseSteps>();
  std::shared_ptr<testing::PipeSteps> pipe_ = std::make_shared<testing::PipeSteps>();

  Context ctx_ = Context::Background();
  std::unique_ptr<Daemon> daemon_;
  // Has to be joined before the fixture is destroyed, because destroying a joinable std::thread
  // ends the process; TearDown sees to it.
  std::thread thread_;
  Status result_;
  // Guards the flags, events_ and log_ below and the writing of result_; result_ is read without
  // it just where the thread has been joined.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool served_ = false;
  std::vector<std::string> events_;
  std::vector<std::string> log_;
};

// Walks values beyond the accepted timings, on both sides for the poll interval and the shutdown
// timeout. A negative interval is refused, not taken as "use the default" the way zero is.
TEST_F(DaemonTest, TimingOutsideItsRangeIsRefusedBeforeAnythingIsLocked) {
  struct Case {
    std::function<void(manager::services::DaemonOptions&)> change;
    std::string message;
  };
  const std::string daemon = "bounded daemon timing required", backup = "bounded automatic backup timing required";
  const Case cases[] = {
      {[](auto& o) { o.PollInterval = 5ms; }, daemon},
      {[](auto& o) { o.PollInterval = 61s; }, daemon},
      {[](auto& o) { o.ShutdownTimeout = 500ms; }, daemon},
      {[](auto& o) { o.ShutdownTimeout = 601s; }, daemon},
      {[](auto& o) { o.PollInterval = -1s; }, daemon},
      {[](auto& o) { o.BackupRetryInterval = 24h + 1ns; }, backup},
      {[](auto& o) { o.BackupWarmup = 5ms; }, backup},
      {[](auto& o) { o.BackupTimeout = 2h; }, backup},
      {[](auto& o) {
         // Both groups are out of range here, and the expected message is the backup one: it takes
         // precedence over the daemon timing.
         o.PollInterval = 5ms;
         o.BackupTimeout = 2h;
       },
       backup},
  };
  for (const Case& c : cases) {
    manager::services::DaemonOptions o;
    c.change(o);
    Daemon d(manager_, o);
    // The background context does not end, so this returns just because the options are refused; a
    // value wrongly accepted would leave the test hanging here instead of failing on the text.
    EXPECT_EQ(d.Serve(Context::Background()).text(), c.message);
  }
  EXPECT_EQ(Daemon(nullptr, {}).Serve(Context::Background()).text(), "Manager controller required");
  // The lock is taken and, as the temporary result goes away, given back in the same statement. It
  // can succeed only if none of the refused daemons above kept the owner lock.
  ASSERT_TRUE(control::DirectControlLock(config_).ok());

  // Zero takes each default; 24 h is the last accepted retry interval.
  manager::services::DaemonOptions o;
  o.BackupRetryInterval = 24h;
  Daemon d(manager_, o);
  Context cancelled = Context::WithCancel(Context::Background());
  // Cancelled before Serve begins, so the daemon completes its options, starts and stops at once.
  // The options can then be read without a second thread.
  cancelled.Cancel();
  ASSERT_TRUE(d.Serve(cancelled).ok());
  EXPECT_EQ(d.options().PollInterval, 1s);
  EXPECT_EQ(d.options().ShutdownTimeout, 90s);
  EXPECT_EQ(d.options().BackupWarmup, 60s);
  EXPECT_EQ(d.options().BackupTimeout, 30min);
  EXPECT_EQ(d.options().BackupRetryInterval, 24h);
}

// A word without its handler, or with two, is found when the daemon is made:
// it then serves nothing and answers every request with the fault.
TEST_F(DaemonTest, EveryCommandWordHasExactlyOneHandler) {
  EXPECT_TRUE(DaemonHandlers().Check().ok()) << DaemonHandlers().Check().text();
  // The two kinds of handler: this one answers a read-only word in full, while the next fills in a
  // response and returns the state to publish for a recorded word. Their bodies do not matter,
  // because the faults are found from the registrations before a handler runs.
  auto answer = [](Daemon&, const Context&, const control::ControlRequest&) { return control::ControlResponse{}; };
  auto change = [](Daemon&, const Context&, const control::ControlRequest&,
                   control::ControlResponse&) -> Result<BootStatus> { return BootStatus{}; };
  // Every concern but one.
  auto without = [](void (*left)(Handlers&)) {
    Handlers h;
    for (auto add : {AddReleaseHandlers, AddInstallHandlers, AddSigningTrustHandlers, AddInitializeHandlers,
                     AddCatalogHandlers, AddBackupHandlers, AddSoftwareHandlers, AddPresentationHandlers}) {
      // Compares function addresses to leave out one concern's registration, so that its words
      // have no handler while those of the other concerns are present.
      if (add != left) add(h);
    }
    return h;
  };
  struct Case {
    Handlers handlers;
    std::string fault;
  };
  Case cases[] = {
      {without(AddBackupHandlers), "control word without its handler: backup-prune"},
      {without(AddSoftwareHandlers), "control word without its handler: software-status"},
      {without(AddSigningTrustHandlers), "control word without its handler: project-status"},
      {DaemonHandlers(), "control word handled twice: stop"},
      {DaemonHandlers(), "handler of an unknown control word: initial-migration"},
      {DaemonHandlers(), "control word handler of the wrong kind: stop"},
  };
  // The indexes tie these lines to the last three cases above, so moving a case means changing
  // them. "stop" already has its changing handler: another of that kind is reported as handled
  // twice, while an answering one is reported as the wrong kind.
  cases[3].handlers.Change("stop", change);
  cases[4].handlers.Change("initial-migration", change);
  cases[5].handlers.Answer("stop", answer);
  for (Case& c : cases) {
    EXPECT_EQ(c.handlers.Check().text(), c.fault);
    // The handlers are moved into the daemon, which checks them at construction and keeps the
    // result. Serve and execute then both give that same fault, and execute does so without Serve
    // having run.
    Daemon d(manager_, {}, neighbours_, std::move(c.handlers));
    EXPECT_EQ(d.Serve(Context::Background()).text(), c.fault);
    control::ControlResponse r = d.execute(Context::Background(), Command("status"));
    ASSERT_TRUE(r.error) << c.fault;
    EXPECT_EQ(r.error->message, c.fault);
  }
  // Nothing was locked.
  EXPECT_TRUE(control::DirectControlLock(config_).ok());
}

TEST_F(DaemonTest, AnswersOverThePipeOwnsTheStateRootAndStopsInOrder) {
  // Set before the start, because StartDaemon copies the options into the daemon.
  options_.Version = "0.47.30";
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));

  // Process id 0 leaves open which process serves the pipe; the client still checks the server's
  // account. A nonzero id must match the server's.
  Result<control::ControlResponse> answer =
      control::remoteControl(Context::Background(), 0, config_, Command("status"));
  ASSERT_TRUE(answer.ok()) << answer.status().text();
  EXPECT_EQ(answer->identity, (control::Identity{"plant-1", "line-a"}));
  EXPECT_EQ(answer->managerProtocol, 1);
  EXPECT_EQ(answer->managerVersion, "0.47.30");
  // The daemon runs on a thread of this test, so the process it reports is the test's own.
  EXPECT_EQ(answer->managerProcessId, getpid());
  EXPECT_EQ(answer->boot.state, "inactive");
  EXPECT_EQ(answer->journal.phase, "inactive");
  EXPECT_FALSE(answer->error.has_value());
  // The same process named exactly.
  EXPECT_TRUE(control::RemoteControlFromProcess(Context::Background(), getpid(), config_, Command("status")).ok());

  // Malformed or not yet served requests get only an error.
  std::string raw = RawExchange(config_, R"({"requestId":"r1","command":"status"})" "\n");
  Result<control::ControlResponse> invalid = control::DecodeControlResponse(raw);
  ASSERT_TRUE(invalid.ok()) << raw;
  EXPECT_EQ(invalid->error->code, "rozoriz_control_invalid");
  // The protocol number separates an answer to a served request, which carries 1, from one that
  // was refused before it was served, which keeps the default 0 and has just the error to show.
  EXPECT_EQ(invalid->managerProtocol, 0);
  control::ControlRequest other = Command("status");
  // Well formed, but for project plant-2 where the enrollment is plant-1 with line-a, so it passes
  // decoding and is refused on its scope.
  other.scope = control::Identity{"plant-2", "line-a"};
  answer = control::remoteControl(Context::Background(), 0, config_, other);
  ASSERT_TRUE(answer.ok()) << answer.status().text();
  ASSERT_TRUE(answer->error.has_value());
  EXPECT_EQ(answer->managerProtocol, 0);

  // One daemon or one direct command per state root.
  Status second = Daemon(manager_, {}).Serve(Context::Background());
  // The second Serve came back although its context does not end: the owner lock was already held.
  // The direct lock tried next contends for the same lock but reports it under another code, meant
  // for a command that wanted to run without the daemon.
  ASSERT_NE(FindOperationError(second), nullptr);
  EXPECT_EQ(FindOperationError(second)->code(), "rozoriz_manager_already_running");
  EXPECT_EQ(second.text(), "Manager gia avviato");
  Result<manager::services::HeldPtr> direct = control::DirectControlLock(config_);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(FindOperationError(direct.status())->code(), "rozoriz_manager_control_unavailable");
  EXPECT_EQ(direct.status().text(), control::kChannelBusy);
  EXPECT_TRUE(
      control::remoteControl(Context::Background(), 0, config_, Command("status")).ok());  // the first still serves

  ASSERT_TRUE(StopDaemon().ok()) << result_.text();
  // The second "inactive" is the outcome of the final stop, published after "stopping". Between
  // the first one and the stop nothing appears, since ticks that find an unchanged state do not
  // reach StateChanged.
  EXPECT_EQ(Events(), (std::vector<std::string>{"starting", "inactive", "stopping", "inactive"}));
  // With the daemon gone so is its pipe. The client's error then carries the operation code and is
  // also recognised by IsNotFound, which lets a caller tell an absent daemon from a busy or
  // refusing one.
  answer = control::remoteControl(Context::Background(), 0, config_, Command("status"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(FindOperationError(answer.status())->code(), "rozoriz_manager_control_unavailable");
  EXPECT_TRUE(IsNotFound(answer.status()));

  // Released on the way out; a held direct lock keeps the next daemon out.
  direct = control::DirectControlLock(config_);
  ASSERT_TRUE(direct.ok()) << direct.status().text();
  Status blocked = Daemon(manager_, {}).Serve(Context::Background());
  EXPECT_EQ(FindOperationError(blocked)->code(), "rozoriz_manager_already_running");
}

// A stage that died with its process left its temporaries; the daemon's
// start removes them and leaves live work alone.
TEST_F(DaemonTest, StartRemovesTheTemporariesOfDeadStagesOnly) {
  const std::string cache = manager::config::StateCacheDir(config_);
  ASSERT_TRUE(win::MkdirAll(cache).ok());
  ASSERT_TRUE(win::MkdirAll(config_.releaseRoot).ok());
  // This process id with another start: an owner that is gone.
  const std::string dead = std::to_string(getpid()) + "-1-0000abcd";
  // One leftover in each place a stage works in: a package copy in the state cache and an assembly
  // tree under the release root. The third directory gets its name from OwnedName in this running
  // process and so has a living owner.
  const std::string copy = winpath::Join(cache, std::string(manager::release::kPackagePrefix) + dead);
  const std::string tree = winpath::Join(config_.releaseRoot, std::string(manager::release::kAssemblyPrefix) + dead);
  const std::string live = winpath::Join(cache, win::OwnedName(manager::release::kPackagePrefix));
  for (const std::string& dir : {copy, tree, live}) ASSERT_TRUE(win::CreateDirectory(dir, nullptr).ok()) << dir;
  // A file inside the copy makes the directory non-empty, so it goes away only if the clean-up
  // removes the contents too.
  ASSERT_TRUE(win::AtomicWrite(winpath::Join(copy, "artifact"), "bytes", 0600).ok());

  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  EXPECT_TRUE(IsNotFound(win::Lstat(copy).status()));
  EXPECT_TRUE(IsNotFound(win::Lstat(tree).status()));
  EXPECT_TRUE(win::Lstat(live).ok());
}

TEST_F(DaemonTest, ObservationPublishesEachChangeOnceAndStopsOnAnUnfinishedJournal) {
  // A null release clears the selection, which gives the daemon nothing to boot and "inactive" as
  // its first settled state.
  ASSERT_TRUE(manager_->point(nullptr, "").ok());
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));

  // The backend and the journal are in place before the pointer selects the release, so that no
  // tick finds a selected release without them. The exact event list checked below leaves no room
  // for a state in between.
  services_->Set({false, 41, true, false, false});
  WriteJournal("active", true);
  Release r = SampleRelease();
  ASSERT_TRUE(manager_->point(&r, "op-1").ok());
  struct Case {
    BackendState backend;
    std::string line;
  };
  // Rows are applied in order and each yields a line unlike the one before, so each adds exactly
  // one event. The second member is the process id: 41 shows up as "/41", while the 0 of the last
  // row is left out by Line.
  const Case cases[] = {
      {{false, 41, true, false, false}, "active/41"},
      {{false, 41, false, true, false}, "fenced/41"},
      {{false, 41, false, true, true}, "maintenance/41"},  // maintenance before fenced
      {{true, 0, true, false, true}, "stopped"},           // stopped before everything
  };
  for (const Case& c : cases) {
    services_->Set(c.backend);
    // Waiting for each row before setting the next keeps a tick from skipping one, since
    // observation sees just the backend's present state.
    ASSERT_TRUE(WaitLast(c.line)) << c.line;
  }
  // Ticks that find the same state publish nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Events(), (std::vector<std::string>{"starting", "inactive", "active/41", "fenced/41", "maintenance/41",
                                                "stopped"}));

  // An interrupted operation turns observation off.
  WriteJournal("stopping", true);
  ASSERT_TRUE(WaitLast("recovery_required/rozoriz_recovery_required"));
  // Journal and backend are healthy again, which an observing daemon would publish as "active/41"
  // within a tick or so. The state staying as it is over about ten ticks shows that observation is
  // off, not merely failing.
  WriteJournal("active", true);
  services_->Set({false, 41, true, false, false});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Events().back(), "recovery_required/rozoriz_recovery_required");
  Result<control::ControlResponse> answer =
      control::remoteControl(Context::Background(), 0, config_, Command("status"));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->boot.failureCode, "rozoriz_recovery_required");
  EXPECT_EQ(answer->boot.message, "Operazione Rozoriz interrotta; recupero richiesto");

  // The final stop proves the selected release stopped.
  ASSERT_TRUE(StopDaemon().ok()) << result_.text();
  std::vector<std::string> events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "stopping");
  EXPECT_EQ(events.back(), "stopped");
}

TEST_F(DaemonTest, InitialBootFailureLeavesObservationOffAndAFailedStopIsReturned) {
  // Written before the start, so it is the initial boot that runs into the unfinished operation
  // and not a later tick.
  WriteJournal("starting", true);
  StartDaemon();
  ASSERT_TRUE(WaitLast("recovery_required/rozoriz_recovery_required"));
  // A settled journal would bring "inactive" if the ticks still observed. The unfinished phase is
  // put back afterwards so that the final stop fails as well, and Serve has to hand that failure
  // to its caller.
  WriteJournal("inactive", false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Events(), (std::vector<std::string>{"starting", "recovery_required/rozoriz_recovery_required"}));
  WriteJournal("starting", true);
  Status st = StopDaemon();
  ASSERT_NE(FindOperationError(st), nullptr);
  EXPECT_EQ(FindOperationError(st)->code(), "rozoriz_recovery_required");
  EXPECT_EQ(Events().back(), "recovery_required/rozoriz_recovery_required");
  EXPECT_TRUE(control::DirectControlLock(config_).ok());  // released on this way out too
}

// A recover that changes nothing leaves published the failure it was asked
// to recover from; one that runs and fails publishes its own failure, and the
// journal records that recovery failed.
TEST_F(DaemonTest, AFailedRecoverDoesNotHideTheCauseItWasAskedToRecoverFrom) {
  WriteJournal("active", true);
  Release r = SampleRelease();
  ASSERT_TRUE(manager_->point(&r, "op-1").ok());
  // Makes looking at the backend fail with a code of its own, which must become the published
  // cause. The journal itself is settled as "active", so there is nothing for a recover to act on.
  services_->FailInspect(OperationError("rozoriz_backend_lost", "Backend non raggiungibile"));
  // Has the daemon look at the selected release instead of booting it, so the first published
  // failure comes from the inspection alone.
  options_.InitialObserveOnly = true;
  StartDaemon();
  ASSERT_TRUE(WaitLast("recovery_required/rozoriz_backend_lost"));
  auto status = [&] {
    Result<control::ControlResponse> s = control::remoteControl(Context::Background(), 0, config_, Command("status"));
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : control::ControlResponse{};
  };
  // Taken before the recover is sent; its updatedAt is compared below to show that the refused
  // request did not rewrite the journal.
  const manager::activation::Journal settled = status().journal;

  Result<control::ControlResponse> refused =
      control::remoteControl(Context::Background(), 0, config_, Command("recover"));
  ASSERT_TRUE(refused.ok()) << refused.status().text();
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->message, "no interrupted Rozoriz operation to recover");
  // Checks the refusal itself and a later status alike: the first proves the answer carries the
  // old cause, the second that the old cause is still what is published.
  for (const control::ControlResponse& answer : {*refused, status()}) {
    EXPECT_EQ(Line(answer.boot), "recovery_required/rozoriz_backend_lost");
    EXPECT_EQ(answer.boot.message, "Backend non raggiungibile");
    EXPECT_EQ(answer.journal.updatedAt, settled.updatedAt);
  }

  // An interrupted activation whose recovery cannot prove the stop.
  WriteJournal("stopping", true);
  services_->LeaveStopsUnproven(true);
  control::ControlRequest again = Command("recover");
  // A new id, because the first recover used kId. Sent again under that id it would count as a
  // retry of the refused request and not run.
  again.requestId = "4f0c8a9e-2b1d-4e6f-8a3c-5d7e9f1a2b3c";
  Result<control::ControlResponse> ran = control::remoteControl(Context::Background(), 0, config_, again);
  ASSERT_TRUE(ran.ok()) << ran.status().text();
  ASSERT_TRUE(ran->error);
  EXPECT_EQ(ran->error->code, "rozoriz_recovery_stop_unconfirmed");
  const control::ControlResponse after = status();
  EXPECT_EQ(Line(after.boot), "recovery_required/rozoriz_recovery_stop_unconfirmed");
  EXPECT_EQ(after.boot.message, "Recupero fermato: arresto del backend non confermato");
  // Two levels of detail on purpose: the published state names the exact reason, the unconfirmed
  // stop, while the journal records that recovery failed as a whole, under
  // rozoriz_recovery_failed.
  EXPECT_EQ(after.journal.phase, "recovery_failed");
  EXPECT_EQ(after.journal.failureCode, "rozoriz_recovery_failed");
}

TEST_F(DaemonTest, ConnectionsAreBoundedInSizeAndTime) {
  // Short enough for the endless input below to be cut off quickly, yet ample for the complete
  // requests before it.
  neighbours_.connectionLimit = 300ms;
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  // The padding below brings the message to the bound exactly: with n bytes of request, n + (limit
  // - n - 1) spaces and request + 1 newline = limit. Spaces after a JSON value are allowed, so
  // length alone decides whether it is read.
  std::string request = *control::EncodeControlRequest(Command("status"));
  // Exactly the bound, its newline included, is read; one byte more is not.
  std::string exact = request + std::string(control::kControlMessageLimit - request.size() - 1, ' ') + "\n";
  Result<control::ControlResponse> answer = control::DecodeControlResponse(RawExchange(config_, exact));
  ASSERT_TRUE(answer.ok()) << answer.status().text();
  EXPECT_EQ(answer->boot.state, "inactive");
  // One leading space makes the message limit + 1 bytes with the same JSON meaning, so the empty
  // answer can be put down to its size.
  EXPECT_EQ(RawExchange(config_, " " + exact), "");
  // Input that never ends is cut off at the limit without an answer.
  const auto start = Clock::now();
  EXPECT_EQ(RawExchange(config_, request + "\n", false), "");
  // Far above the 300 ms limit, to tolerate a slow machine, and far below the default 600 s, which
  // would apply if the configured limit were ignored.
  EXPECT_LT(Clock::now() - start, 20s);
  // Strictness: another member, or trailing content, closes without answer.
  EXPECT_EQ(RawExchange(config_, R"({"requestId":")" + kId + R"(","command":"status","x":1})"), "");
  EXPECT_EQ(RawExchange(config_, request + request), "");
}

TEST_F(DaemonTest, StopCutsBlockedConnectionsAtOnce) {
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  Result<win::Pipe> p = control::dialControl(Context::Background(), config_);
  ASSERT_TRUE(p.ok());
  // A lone brace is an unfinished request: the daemon has accepted the client and sits waiting for
  // the rest when the stop comes.
  ASSERT_TRUE(win::WriteFile(*p, "{", 1).ok());
  std::this_thread::sleep_for(50ms);
  const auto start = Clock::now();
  ASSERT_TRUE(StopDaemon().ok());
  EXPECT_LT(Clock::now() - start, 20s);  // not the 600 s connection limit
  // Read after the stop: the client finds a plain end of input with no bytes, not a partial answer
  // and not an error.
  Result<std::string> rest = control::readControlInput(*p, control::kControlMessageLimit, Context::Background());
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "");
}

TEST_F(DaemonTest, RefusedClientsGetNoAnswer) {
  // Stands in for the check of the connecting account and refuses each client, which the emulated
  // host would otherwise admit as the daemon's own account.
  pipe_->onAuthorize = [](const win::Pipe&, const manager::config::Config&) {
    return Error(std::string(control::kClientOtherAccount));
  };
  StartDaemon();
  Result<control::ControlResponse> answer =
      control::remoteControl(Context::Background(), 0, config_, Command("status"));
  ASSERT_FALSE(answer.ok());
  ASSERT_NE(FindOperationError(answer.status()), nullptr) << answer.status().text();
  // The client learns just that the connection was closed without an answer; the reason for the
  // refusal does not travel over the pipe.
  EXPECT_EQ(FindOperationError(answer.status())->code(), control::kClosedWithoutAnswerCode);
  EXPECT_EQ(RawExchange(config_, *control::EncodeControlRequest(Command("status")) + "\n"), "");
}

// Accepting goes on past clients that give up and instances that cannot be
// made; the failures are injected where the emulated host has none to give.
TEST_F(DaemonTest, AcceptingOutlivesClientsThatGiveUpAndInstancesThatFail) {
  // Set by the test and counted down on the daemon's accepting side, hence atomic. A value of n
  // makes the next n calls fail and lets later ones through.
  std::atomic<int> failing_makes{0}, failing_connects{0};
  pipe_->onListen = [&](const manager::config::Config& config) {
    control::PipeInstanceCalls calls;
    calls.make = [&](std::string_view name, std::string_view sddl) -> Result<win::Pipe> {
      // The first comparison keeps the counter from being lowered while it is zero; the second, on
      // the value before the decrement, decides whether this call takes one of the failures. Set
      // to 4, four calls fail and the fifth makes a real instance.
      if (failing_makes > 0 && failing_makes-- > 0) return Win32Error(1450, "CreateNamedPipe (injected)");
      return win::CreateNamedPipeWithSddl(
          name, win::kPipeAccessDuplex, win::kPipeTypeMessage | win::kPipeReadmodeMessage, win::kPipeUnlimitedInstances,
          control::kControlPipeBuffer, control::kControlPipeBuffer, 0, sddl);
    };
    // Windows answers ConnectNamedPipe with 232 for a client that came and went.
    calls.connect = [&](const win::Pipe& p, const Context& ctx) -> Status {
      // Waits for a real client first and only then swaps the success for an error, so the failure
      // hits a connected client, which loses its connection, and not an idle listener.
      Status connected = win::ConnectNamedPipe(p, ctx);
      if (connected.ok() && failing_connects > 0 && failing_connects-- > 0) {
        return Win32Error(win32::kNoData, "ConnectNamedPipe (injected)");
      }
      return connected;
    };
    return control::listenControl(config, calls);
  };
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  auto status = [&] {
    return CodeOf(
        control::remoteControl(Context::WithTimeout(Context::Background(), 30s), 0, config_, Command("status")));
  };
  const std::string request = *control::EncodeControlRequest(Command("status")) + "\n";

  // Real clients that give up: at once, in the middle of the request, and
  // before reading the answer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(control::dialControl(Context::Background(), config_).ok());
  for (int i = 0; i < 3; ++i) {
    Result<win::Pipe> p = control::dialControl(Context::Background(), config_);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(win::WriteFile(*p, request.data(), request.size() / 2).ok());
  }
  for (int i = 0; i < 3; ++i) {
    Result<win::Pipe> p = control::dialControl(Context::Background(), config_);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(win::WriteFile(*p, request.data(), request.size()).ok());
    ASSERT_TRUE(control::closeControlWrite(*p, Context::Background()).ok());
  }
  EXPECT_EQ(status(), "");
  // None of the nine clients that gave up counts as a failure of accepting, so nothing is logged
  // for them.
  EXPECT_EQ(Log(), std::vector<std::string>{});

  // A connection that fails under the listener: that client is lost, the
  // next one served.
  failing_connects = 1;
  {
    Result<control::ControlResponse> lost =
        control::remoteControl(Context::Background(), 0, config_, Command("status"));
    const OperationErrorNode* op = FindOperationError(lost.status());
    ASSERT_NE(op, nullptr) << CodeOf(lost);
    EXPECT_EQ(op->code(), control::kClosedWithoutAnswerCode) << op->cause().text();
  }
  EXPECT_EQ(status(), "");
  // While one client holds the waiting instance no further one can be made
  // for a while: the clients that come meanwhile wait, then are served.
  failing_makes = 4;
  // This connection occupies the waiting instance while the next makes fail. Should all four fail
  // in a row, the pauses after the second, third and fourth are 50, 100 and 200 ms, 350 ms
  // together, well within the 30 s each waiting client allows.
  Result<win::Pipe> holder = control::dialControl(Context::Background(), config_);
  ASSERT_TRUE(holder.ok());
  std::future<std::string> a = std::async(std::launch::async, status), b = std::async(std::launch::async, status);
  EXPECT_EQ(a.get(), "");
  EXPECT_EQ(b.get(), "");
  ASSERT_TRUE(holder->Close().ok());
  EXPECT_EQ(status(), "");

  const std::string failed = "Manager control pipe: accepting failed, going on: ";
  const std::vector<std::string> log = Log();
  // Two lines for each of the two outages: its first failure and the resumption. Further failures
  // within an outage are held back by kAcceptLogInterval, a minute, so the number of failed makes
  // does not change the count.
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
  // The text nests from the outside in: the step of the listener, the call that failed, then the
  // system's text for the error code.
  EXPECT_EQ(log[0], failed + "waiting for a Manager control pipe client: ConnectNamedPipe (injected): " +
                        Win32Text(win32::kNoData));
  EXPECT_EQ(log[1], "Manager control pipe: accepting again after 1 failures");
  EXPECT_EQ(log[2], failed + "making a Manager control pipe instance: CreateNamedPipe (injected): " + Win32Text(1450));
  // How many makes failed depends on when the served connections came back
  // as instances.
  EXPECT_EQ(log[3].rfind("Manager control pipe: accepting again after ", 0), 0u) << log[3];
  // Stopped here and not left to TearDown, because the injected calls refer to counters that end
  // with this function.
  ASSERT_TRUE(StopDaemon().ok());
}

TEST_F(DaemonTest, AcceptingThatNeverResumesStopsTheDaemon) {
  // Replaces the 15 minutes after which accepting without a single client makes the daemon give
  // up.
  neighbours_.acceptGiveUp = 300ms;
  // The first instance cannot take a client, and no further one can be made.
  pipe_->onListen = [](const manager::config::Config& config) {
    control::PipeInstanceCalls calls;
    calls.make = [](std::string_view, std::string_view) -> Result<win::Pipe> {
      return Win32Error(1450, "CreateNamedPipe (injected)");
    };
    calls.connect = [](const win::Pipe&, const Context&) { return Win32Error(win32::kNoData, "ConnectNamedPipe (injected)"); };
    return control::listenControl(config, calls);
  };
  StartDaemon();
  // The context is not cancelled in this test, so Serve returning at all is the proof that the
  // daemon ended by itself.
  ASSERT_TRUE(WaitServed(20s));
  // Makes result_ readable without the lock and turns the later StopDaemon in TearDown into a
  // plain return of that result.
  thread_.join();
  // A prefix test: rfind from position 0 matches at the start alone. The fixed reason comes first
  // and the latest failure follows it, so whoever reads Serve's result sees why accepting did not
  // resume.
  EXPECT_EQ(result_.text().rfind(std::string(kAcceptGaveUp) + ": making a Manager control pipe instance", 0), 0u)
      << result_.text();
  // The orderly stop ran: the Rozoriz stopped and the state root is free.
  EXPECT_EQ(Events(), (std::vector<std::string>{"starting", "inactive", "stopping", "inactive"}));
  EXPECT_TRUE(control::DirectControlLock(config_).ok());
  const std::vector<std::string> log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("; the Manager stops: making a Manager control pipe instance"), std::string::npos)
      << log.back();
  EXPECT_TRUE(IsNotFound(control::remoteControl(Context::Background(), 0, config_, Command("status")).status()));
}

// Fifty clients looping `status` while idle connections are held beyond the
// 255 instances the emulated host once allowed: every request is answered.
TEST_F(DaemonTest, ThePipeServesABurstBesideThreeHundredIdleConnections) {
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  // Holds the connections open until it is cleared; without an owner each pipe would close at the
  // end of its loop turn and nothing would be idle.
  std::vector<win::Pipe> idle;
  for (int i = 0; i < 300; ++i) {
    Result<win::Pipe> p = control::dialControl(Context::WithTimeout(Context::Background(), 30s), config_);
    ASSERT_TRUE(p.ok()) << i << ": " << p.status().text();
    idle.push_back(std::move(*p));
  }
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        Context limited = Context::WithTimeout(Context::Background(), 120s);
        // Two hundred requests under one id are fine here, because status is read-only and writes
        // no receipt.
        Result<control::ControlResponse> r = control::remoteControl(limited, 0, config_, Command("status"));
        if (CodeOf(r) == "") {
          ++answered;
        } else {
          // ADD_FAILURE records the problem and lets the loop go on. A fatal assertion in a thread
          // would just return from this lambda, and the test would carry on regardless.
          const OperationErrorNode* op = FindOperationError(r.status());
          ADD_FAILURE() << CodeOf(r) << " / " << (op ? op->cause().text() : "");
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // 50 clients with 4 requests each. The requests after clearing the idle connections then show
  // that the pipe still serves once 300 clients leave together.
  EXPECT_EQ(answered.load(), 200);
  idle.clear();
  EXPECT_EQ(CodeOf(control::remoteControl(Context::Background(), 0, config_, Command("status"))), "");
  EXPECT_EQ(Log(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Request execution

using testing::SigningTrust;

TEST_F(DaemonTest, MutationsRunOnceAndRetriesGetTheirReceipt) {
  std::atomic<int> stops{0};
  // Counts the calls and then performs the real stop, so the answers and the journal are those of
  // a true operation while the count tells runs from replays.
  steps_->onStop = [&](const manager::activation::Manager& m, const Context& ctx) {
    ++stops;
    return Stop(m, ctx);
  };
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  // A second view of the receipts the daemon keeps for this enrollment, used both to read what it
  // stored and to plant a receipt.
  ReceiptStore receipts(config_);

  control::ControlRequest stop = Command("stop");
  Result<control::ControlResponse> first = control::remoteControl(Context::Background(), 0, config_, stop);
  ASSERT_EQ(CodeOf(first), "");
  EXPECT_EQ(first->boot.state, "inactive");
  EXPECT_EQ(first->managerProtocol, 1);
  EXPECT_EQ(stops.load(), 1);
  Result<control::ControlResponse> again = control::remoteControl(Context::Background(), 0, config_, stop);
  ASSERT_EQ(CodeOf(again), "");
  // Compares the encoded answers whole, so a retry that recomputed even one field, such as a time
  // in the journal, would show.
  EXPECT_EQ(*control::EncodeControlResponse(*again), *control::EncodeControlResponse(*first));
  EXPECT_EQ(stops.load(), 1);
  auto stored = receipts.Read(kId);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE((*stored)->complete);

  // The same id with other content, or in another of its forms, runs nothing.
  control::ControlRequest start = Command("start");
  EXPECT_EQ(CodeOf(control::remoteControl(Context::Background(), 0, config_, start)),
            "rozoriz_control_identity_conflict");
  control::ControlRequest braced = stop;
  // The same GUID in its braced form. It is recognised as the id already used, not taken as a
  // fresh one, but its different spelling makes it a conflict instead of a retry.
  braced.requestId = "{" + kId + "}";
  EXPECT_EQ(CodeOf(control::remoteControl(Context::Background(), 0, config_, braced)),
            "rozoriz_control_identity_conflict");
  EXPECT_EQ(stops.load(), 1);

  // A receipt left pending is never completed by a retry.
  control::ControlRequest pending = Command("stop");
  pending.requestId = "1b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  // Plants the state left by a daemon that ended between writing the receipt and finishing the
  // work. The digest is that of this very request, so the identity check passes and the pending
  // state alone decides the answer.
  ASSERT_TRUE(receipts
                  .Write(pending.requestId,
                         controlReceipt::Pending(pending, control::controlRequestDigest(pending), config_, ""))
                  .ok());
  Result<control::ControlResponse> uncertain = control::remoteControl(Context::Background(), 0, config_, pending);
  EXPECT_EQ(CodeOf(uncertain), "rozoriz_control_outcome_uncertain");
  EXPECT_EQ(uncertain->error->message, "Esito precedente non confermato; verificare lo stato prima di riprovare");
  EXPECT_EQ(stops.load(), 1);

  // Read-only words write no receipt.
  control::ControlRequest status = Command("status");
  status.requestId = "2b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  ASSERT_EQ(CodeOf(control::remoteControl(Context::Background(), 0, config_, status)), "");
  EXPECT_TRUE(receipts.Read(status.requestId).ok() && !receipts.Read(status.requestId)->has_value());
  EXPECT_TRUE(StopDaemon().ok());  // the final stop still counts
}

TEST_F(DaemonTest, TheSoftwareFenceLetsOnlyStopThrough) {
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  ASSERT_TRUE(
      manager::testing::WriteSoftwareState(config_, manager::testing::SampleSoftwareState(config_, "selecting")).ok());
  // The three words share kId, which works only because the fence comes before the receipt: a
  // refused word leaves no receipt. Were one written, the second word would meet the first one's
  // id with other content and get rozoriz_control_identity_conflict.
  for (const std::string word : {"start", "rollback", "recover"}) {
    control::ControlRequest r = Command(word);
    EXPECT_EQ(CodeOf(control::remoteControl(Context::Background(), 0, config_, r)), "manager_software_update_pending")
        << word;
  }
  control::ControlRequest stop = Command("stop");
  stop.requestId = "3b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  EXPECT_EQ(CodeOf(control::remoteControl(Context::Background(), 0, config_, stop)), "");
}

TEST_F(DaemonTest, StatusAnswersWhileAMutationWorks) {
  std::promise<void> release;
  // A gate for the stop hook. It stays open once the promise is set, so the daemon's final stop
  // passes through the same hook without waiting.
  std::shared_future<void> released = release.get_future().share();
  steps_->onStop = [&](const manager::activation::Manager& m, const Context& ctx) {
    released.wait();
    return Stop(m, ctx);
  };
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  // On its own thread, because remoteControl returns only with the answer, and the stop handler is
  // held back until the gate opens.
  std::thread slow([&] { (void)control::remoteControl(Context::Background(), 0, config_, Command("stop")); });
  // "working" is published before the handler runs, so from here on the operation is known to be
  // under way.
  ASSERT_TRUE(WaitLast("working"));
  std::this_thread::sleep_for(50ms);  // ticks publish nothing meanwhile
  control::ControlRequest status = Command("status");
  status.requestId = "4b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  Result<control::ControlResponse> answer = control::remoteControl(Context::Background(), 0, config_, status);
  ASSERT_EQ(CodeOf(answer), "");
  EXPECT_EQ(answer->boot.state, "working");
  // While an operation works, the message names the command in progress.
  EXPECT_EQ(answer->boot.message, "stop");
  // The gate opens before the join; the other way round the join would wait for a handler that
  // waits for this line.
  release.set_value();
  slow.join();
  EXPECT_TRUE(WaitLast("inactive"));
  EXPECT_TRUE(StopDaemon().ok());  // the final stop still calls the hook above
}

TEST_F(DaemonTest, SigningTrustAddsOnlyAReviewedEd25519Key) {
  const std::string added =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEASvbO9I19Vat3VcWn1gZte4ojMJOgq1YX6RnqIocHvRM=\n-----END PUBLIC KEY-----\n";
  const std::string rsa = testing::kRsaPublicKey;
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  // The revision read here is what an addition must quote. Starting from exactly one key lets the
  // test tell an added key from a replaced set.
  Result<managerwire::SigningTrustStatus> before = signingTrustStatus(config_);
  ASSERT_TRUE(before.ok()) << before.status().text();
  ASSERT_EQ(before->keys.size(), 1u);
  EXPECT_EQ(before->keys[0].keyId, "company");

  // The key is acceptable, but the request quotes a revision other than the current one, so it is
  // refused: an addition applies only to the key set its sender has seen.
  control::ControlRequest stale = SigningTrust("5b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88", added, std::string(64, '0'));
  EXPECT_EQ(CodeOf(control::remoteControl(Context::Background(), 0, config_, stale)), "signing_trust_revision_changed");
  // Quotes the current revision, so the key's type is the sole ground for refusal; checked the
  // other way round from the request before it.
  control::ControlRequest wrong_type = SigningTrust("6b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88", rsa, before->revision);
  Result<control::ControlResponse> refused = control::remoteControl(Context::Background(), 0, config_, wrong_type);
  EXPECT_EQ(refused->error->message, "project package signing requires Ed25519, not application-update RSA keys");
  EXPECT_EQ(signingTrustStatus(config_)->revision, before->revision);  // nothing changed

  // The same key and the right revision together. It has its own id, as the requests before it do,
  // so it is judged afresh and not answered from the receipt of a refused one.
  control::ControlRequest add = SigningTrust("7b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88", added, before->revision);
  Result<control::ControlResponse> ok = control::remoteControl(Context::Background(), 0, config_, add);
  ASSERT_EQ(CodeOf(ok), "") << ok->error->message;
  ASSERT_TRUE(ok->signingTrust.has_value());
  EXPECT_EQ(ok->signingTrust->keys.size(), 2u);
  EXPECT_NE(ok->signingTrust->revision, before->revision);
  EXPECT_EQ(signingTrustStatus(config_)->revision, ok->signingTrust->revision);
  // Read-only status over the pipe shows the same keys.
  control::ControlRequest status = Command("signing-trust");
  status.requestId = "8b5d2a4c-8f1e-4c3b-9a7d-2e6f1c0b9a88";
  // The word needs its part filled in even for reading: "status" as the action asks for the keys
  // and changes nothing.
  status.signingTrust = managerwire::ManagerSigningTrust{};
  status.signingTrust->action = "status";
  Result<control::ControlResponse> listed = control::remoteControl(Context::Background(), 0, config_, status);
  ASSERT_TRUE(listed.ok() && listed->signingTrust.has_value());
  EXPECT_EQ(listed->signingTrust->revision, ok->signingTrust->revision);
}

// A pipe server of the test's own: a permissive descriptor, so that any
// client reaches it, answering each connection with `answer`.
class RawServer {
 public:
  // Makes its single instance at once, so a client can reach the pipe as soon as the object
  // exists, before Serve's thread waits for it. With one instance it has one client at a time, and
  // a second server of the same name cannot exist beside it.
  RawServer(const manager::config::Config& config, std::string answer) : answer_(std::move(answer)) {
    auto p = win::CreateNamedPipeWithSddl(control::controlPipe(config), win::kPipeAccessDuplex,
                                          win::kPipeTypeMessage | win::kPipeReadmodeMessage, 1, 65536, 65536, 0,
                                          "D:P(A;;GA;;;WD)");
    EXPECT_TRUE(p.ok()) << p.status().text();
    pipe_ = std::move(*p);
  }
  // Accepts one client and hands its connection to `check`, then answers.
  void Serve(std::function<void(const win::Pipe&)> check = nullptr) {
    // Call Join before the next Serve: assigning to a std::thread that is still joinable ends the
    // process.
    thread_ = std::thread([this, check] {
      if (!win::ConnectNamedPipe(pipe_, ctx_).ok()) return;
      // Runs on the server's thread with the client connected and before its request is read, so
      // what it writes may be read by the test only after Join.
      if (check) check(pipe_);
      Result<std::string> in = control::readControlInput(pipe_, control::kControlMessageLimit, ctx_);
      received_ = in.ok() ? *in : "";
      // An empty answer_ selects the silent close. Otherwise the flush below waits until the
      // client has read the answer, since disconnecting a named pipe discards what is still
      // unread.
      if (answer_.empty()) {
        (void)win::DisconnectNamedPipe(pipe_);  // closes without an answer
        return;
      }
      (void)win::WriteFile(pipe_, answer_.data(), answer_.size());
      (void)win::FlushFileBuffers(pipe_, ctx_);
      (void)win::DisconnectNamedPipe(pipe_);
    });
  }
  std::string Join() {
    if (thread_.joinable()) {
      // A client that never connects: stop waiting.
      std::this_thread::sleep_for(10ms);
      thread_.join();
    }
    return received_;
  }
  ~RawServer() {
    // Ends a wait for a client or for input that is still going on, so that the join returns
    // without sitting out the 20 s.
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // One limit for the server's whole life and not per client: the waits of every Serve share these
  // 20 s, counted from construction.
  Context ctx_ = Context::WithTimeout(Context::Background(), 20s);
  std::string answer_;
  win::Pipe pipe_;
  std::thread thread_;
  std::string received_;
};

TEST_F(DaemonTest, ClientsCheckTheServerBeforeSending) {
  // The least the client accepts as an answer; what is under test is the checks made before the
  // request leaves.
  control::ControlResponse canned;
  canned.managerProtocol = 1;
  canned.boot.state = "inactive";
  const std::string answer = *control::EncodeControlResponse(canned) + "\n";
  RawServer server(config_, answer);

  server.Serve();
  Result<control::ControlResponse> ok = control::remoteControl(Context::Background(), 0, config_, Command("status"));
  ASSERT_TRUE(ok.ok()) << ok.status().text();
  EXPECT_NE(server.Join(), "");

  server.Serve();
  Result<control::ControlResponse> other =
      control::remoteControl(Context::Background(), 1234, config_, Command("status"));
  EXPECT_EQ(other.status().text(), control::kServerOtherProcess);
  // The client did connect, so the server read its input to the end and found it empty: the
  // process check came before the first byte was sent.
  EXPECT_EQ(server.Join(), "");  // nothing was sent

  server.Serve();
  // A production client insists on a server running as the system account, which this test process
  // is not. The shared pipe name is what brings it to this server at all.
  manager::config::Config production = Enrollment("production");  // the same pipe name
  Result<control::ControlResponse> not_system =
      control::remoteControl(Context::Background(), 0, production, Command("status"));
  EXPECT_EQ(not_system.status().text(), control::kServerNotSystem);
  EXPECT_EQ(server.Join(), "");

  // Zero is the value by which remoteControl skips the process check, so the call that promises an
  // exact process has to refuse it.
  EXPECT_EQ(control::RemoteControlFromProcess(Context::Background(), 0, config_, Command("status")).status().text(),
            "exact Manager process required");
  EXPECT_EQ(control::remoteControl(Context::Background(), 0, config_, Command("activate")).status().text(),
            control::kInvalidRequest);
  EXPECT_EQ(control::listenControl(production).status().text(), control::kListenerNotSystem);
}

TEST_F(DaemonTest, AServerThatClosesWithoutAnswerIsToldApartFromAGarbledAnswer) {
  {
    // In a block of its own, so that its only instance is gone before the next server makes one
    // under the same name.
    RawServer silent(config_, "");
    silent.Serve();
    Result<control::ControlResponse> closed =
        control::remoteControl(Context::Background(), 0, config_, Command("status"));
    EXPECT_NE(silent.Join(), "");  // the request arrived
    ASSERT_NE(FindOperationError(closed.status()), nullptr) << closed.status().text();
    // A silent close is an operation error with a code callers can test. The garbled answer below
    // has none and gives the decoder's own error unchanged, so the two cannot be confused.
    EXPECT_EQ(FindOperationError(closed.status())->code(), control::kClosedWithoutAnswerCode);
    EXPECT_EQ(closed.status().text(), control::kClosedWithoutAnswer);
  }
  const std::string garbled_answer = "{\"boot\":\n";
  RawServer garbled(config_, garbled_answer);
  garbled.Serve();
  Result<control::ControlResponse> bad = control::remoteControl(Context::Background(), 0, config_, Command("status"));
  garbled.Join();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(FindOperationError(bad.status()), nullptr) << bad.status().text();
  EXPECT_EQ(bad.status().text(), control::DecodeControlResponse(garbled_answer).status().text());
}

TEST(ControlPipeNameTest, OnePipePerStateRootAndProject) {
  manager::config::Config a = Enrollment("development");
  manager::config::Config b = a;
  // The root spelled in another letter case: it names the same directory on Windows, so it must
  // lead to the same pipe, or a client and a daemon configured with different spellings would miss
  // each other.
  b.stateRoot = "C:\\PROGRAMDATA\\pexo\\State";
  EXPECT_EQ(control::controlPipe(a), control::controlPipe(b));
  EXPECT_EQ(control::controlPipe(a).size(), control::kControlPipePrefix.size() + 32);
  EXPECT_EQ(control::controlPipe(a).rfind(control::kControlPipePrefix, 0), 0u);
  b.projectId = "plant-2";
  EXPECT_NE(control::controlPipe(a), control::controlPipe(b));
  // Back to the first enrollment, so that the profile is the sole difference in the last
  // comparison.
  b = a;
  b.profileId = "line-b";
  EXPECT_NE(control::controlPipe(a), control::controlPipe(b));
}

// Runs the probe under `token` against the enrollment's pipe; its report.
std::string Probe(const manager::config::Config& config, const win::Token& token, const std::string& request) {
  // Uses a separate process because the account the server sees is that of the connecting process.
  // A directory per call keeps the reports of successive cases apart.
  char dir[] = "/tmp/pexo-probe-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp";
  const std::string report = std::string(dir) + "/report", input = std::string(dir) + "/request";
  // The temporary stream closes at the end of this statement, so the request is complete on disk
  // before the probe starts.
  std::ofstream(input, std::ios::binary) << request;
  const char* build = std::getenv("PEXO_BUILD_DIR");
  const std::string probe = std::string(build != nullptr ? build : PEXO_BUILD_DIR) + "/bin/pexo_daemon_probe";
  Result<pid_t> pid = win::emulated::SpawnWithToken({probe, report, control::controlPipe(config), input}, token);
  if (!pid.ok()) return pid.status().text();
  int status = 0;
  // The report is read after the probe has ended. It was put in place by a rename, so it is whole
  // or absent, and an absent one reads as "".
  waitpid(*pid, &status, 0);
  std::ifstream in(report);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove_all(dir);
  return ss.str();
}

TEST_F(DaemonTest, TheDaemonAdmitsSystemElevatedAdministratorsOrItsOwnAccount) {
  auto operator_sid = win::LookupAccountName(host_.operator_name());
  ASSERT_TRUE(operator_sid.ok());
  const manager::config::Config production = Enrollment("production");
  struct Case {
    std::string name;
    win::Token token;
    std::string development, production;  // "" admitted
  };
  // The filtered administrator tells the two rules apart: it is the operator's own account, which
  // development accepts, but without elevation, which production demands. The local service fails
  // both, with a different reason in each.
  const Case cases[] = {
      {"system", win::LocalSystemToken(), "", ""},
      {"elevated administrator", win::UserToken(operator_sid->sid, true, true), "", ""},
      {"filtered administrator", win::UserToken(operator_sid->sid, true, false), "",
       std::string(control::kClientNotAdmin)},
      {"local service", win::LocalServiceToken(), std::string(control::kClientOtherAccount),
       std::string(control::kClientNotAdmin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(config_, "{}\n");
    Status dev, prod;
    // Both enrollments are judged on the same connection, so the production rule can be tested
    // without a production listener, which this process may not open.
    server.Serve([&](const win::Pipe& p) {
      dev = control::authorizeControlPeer(p, config_);
      prod = control::authorizeControlPeer(p, production);
    });
    // The server answers whatever the verdicts were, so this line proves that the probe connected
    // under its token; without it an empty verdict could also mean that the check did not run.
    EXPECT_EQ(Probe(config_, c.token, "{}\n"), "answer\n{}\n");
    server.Join();
    EXPECT_EQ(dev.text(), c.development);
    EXPECT_EQ(prod.text(), c.production);
  }
}

// ---------------------------------------------------------------------------
// First Rozoriz initialization

TEST_F(DaemonTest, InitializationIsDispatchedAndItsPasswordStaysOutOfAnswersAndReceipts) {
  StartDaemon();
  ASSERT_TRUE(WaitLast("inactive"));
  // A distinctive text, so that searching the encoded answer for it cannot match by chance.
  const std::string password = "password-mai-registrata";
  control::ControlRequest status = Command("initialize-rozoriz");
  managerwire::ManagerInitialization init;
  init.action = "status";
  init.releaseName = SampleRelease().name;
  // The release name is the right one, but the build id is not "build-1" and the manifest digest
  // differs too, so the selection is found and then refused as not matching.
  init.buildId = "another-build";
  init.manifestSha256 = std::string(64, 'a');
  status.initialization = init;
  Result<control::ControlResponse> seen = control::remoteControl(Context::Background(), 0, config_, status);
  ASSERT_TRUE(seen.ok()) << seen.status().text();
  ASSERT_TRUE(seen->error);
  EXPECT_EQ(seen->error->message, "initialization selection differs from the signed staged release");

  // A request carrying the administrator's password needs the keyed request
  // digest, which this build does not have yet: refused before anything runs.
  control::ControlRequest initialize = status;
  // Its own id, so that the missing receipt checked below can be told from the one the status
  // request left under kId.
  initialize.requestId = "1c6f0e2a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  initialize.initialization->action = "initialize";
  initialize.initialization->confirmed = true;
  initialize.initialization->administrator = managerwire::InitialAccount{"Admin", "admin", "", password};
  initialize.initialization->panelName = "Pannello";
  Result<control::ControlResponse> refused = control::remoteControl(Context::Background(), 0, config_, initialize);
  ASSERT_TRUE(refused.ok()) << refused.status().text();
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->message, "private Rozoriz initialization controller required");
  // Searches the answer as it goes over the wire, so the password would be found in whichever
  // field it had slipped into, the error message included.
  EXPECT_EQ(control::EncodeControlResponse(*refused)->find(password), std::string::npos);
  ReceiptStore receipts(config_);
  auto none = receipts.Read(initialize.requestId);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The word is a recorded one even when its action is "status", and a refusal still completes it:
  // the first request left a finished receipt, so a retry under its id gets the same refusal
  // again.
  auto kept = receipts.Read(kId);
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_TRUE((*kept)->complete);
}

}  // namespace
}  // namespace pexo::daemon
