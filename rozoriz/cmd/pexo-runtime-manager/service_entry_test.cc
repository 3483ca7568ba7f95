// The service control loop driven directly: a change-request queue, a
// recording status sink and manual timers (one Advance = one second).
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_failure.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/runtime/neighbours.h"

namespace pexo::cli {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits on another thread: a report that never comes fails the test instead of
// hanging it.
constexpr auto kHangGuard = 60s;

// Manual time: nothing moves until the test advances it.
class ManualTimers {
 public:
  // The limit counts ticks, so 90 means the readiness limit follows the 90th tick. The state is
  // shared because the test keeps this object while Execute owns and destroys the handle.
  explicit ManualTimers(int limit_seconds = 90) : s_(std::make_shared<State>()) { s_->limit = limit_seconds; }

  // The function captures the state, not this object. Its flags are never reset, so one
  // ManualTimers serves one Execute.
  std::function<std::unique_ptr<ServiceTimers>()> Factory() {
    auto s = s_;
    return [s] { return std::unique_ptr<ServiceTimers>(std::make_unique<Handle>(s)); };
  }

  // Delivers one tick per second and the readiness limit when it is reached.
  void Advance(int seconds) {
    // Execute runs on another thread, so the first call may have to wait for Start. The lock is
    // then held through all deliveries, which makes Stop wait for them; deliver only posts to the
    // loop's queue, so this cannot block the loop for good.
    std::unique_lock<std::mutex> lock(s_->mu);
    ASSERT_TRUE(s_->cv.wait_for(lock, kHangGuard, [&] { return s_->started; }));
    // The stopped test matters when Execute has ended before this call; during the loop the lock
    // keeps the flag from changing.
    for (int i = 0; i < seconds && !s_->stopped; ++i) {
      s_->deliver(ServiceTimers::Event::kTick);
      // The tick goes first and then the limit, the same order as with the real timers. Comparing
      // for equality delivers the limit once, even when the test advances far past it.
      if (++s_->elapsed == s_->limit) s_->deliver(ServiceTimers::Event::kReadinessLimit);
    }
  }

  bool stopped() {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->stopped;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void(ServiceTimers::Event)> deliver;
    bool started = false;
    bool stopped = false;
    int elapsed = 0;
    int limit = 90;
  };
  // Destroyed together with Execute's timers, while the state lives on so that the test can still
  // ask whether Stop was called.
  struct Handle final : ServiceTimers {
    explicit Handle(std::shared_ptr<State> s) : s(std::move(s)) {}
    void Start(std::function<void(Event)> deliver) override {
      std::lock_guard<std::mutex> lock(s->mu);
      s->deliver = std::move(deliver);
      s->started = true;
      // Wakes an Advance that was called before the loop had started its timers.
      s->cv.notify_all();
    }
    void Stop() override {
      std::lock_guard<std::mutex> lock(s->mu);
      s->stopped = true;
    }
    std::shared_ptr<State> s;
  };
  std::shared_ptr<State> s_;
};

// Collects reports on the loop's thread and hands them to the test's thread, hence the lock around
// every access.
class RecordingSink {
 public:
  StatusSink Sink() {
    // Captures this, so the sink object must outlive the Execute call that reports to it.
    return [this](const ServiceReport& r) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(r);
      cv_.notify_all();
    };
  }
  // Waits until `n` reports have arrived.
  void WaitFor(size_t n) {
    // The count is the total since the start, not the number of new reports, so each step of a
    // test waits for a higher number. On a timeout the assertion leaves only this function, and
    // the test itself goes on.
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kHangGuard, [&] { return reports_.size() >= n; }))
        << "only " << reports_.size() << " reports";
  }
  // Returns a copy made under the lock, since the loop may still be adding reports.
  std::vector<ServiceReport> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceReport> reports_;
};

// A role the test steers: it signals readiness when told, then waits for
// its cancellation (or for `finish`), and returns `result`.
struct ScriptedRole {
  // Guards the fields below while the role runs. Tests set some of them without it before Start,
  // when the role's thread does not exist yet, and read them after Join.
  std::mutex mu;
  std::condition_variable cv;
  bool readyNow = false;
  bool finish = false;
  // Without this the role would end soon after a stop, and the loop would leave stop pending
  // before a test could send it ticks.
  bool ignoreCancel = false;  // keep running after cancellation until Finish
  bool sawCancel = false;
  Status result;
  std::optional<std::vector<std::string>> arguments;
  std::function<void()> ready;

  ServiceRole Role() {
    return [this](const Context& ctx, const ServiceRoleValues& values) -> Status {
      std::unique_lock<std::mutex> lock(mu);
      arguments = values.arguments;
      ready = values.ready;
      for (;;) {
        // Looked at before finish, so when both are set the readiness event still reaches the
        // queue ahead of the role's end.
        if (readyNow) {
          readyNow = false;
          // The callback takes the queue's lock; mu is let go meanwhile so that the two are never
          // held together.
          lock.unlock();
          values.ready();
          lock.lock();
        }
        if (finish || (ctx.Done() && !ignoreCancel)) {
          // Noted at the moment of return, which tells a role that was cancelled from one that
          // ended by itself.
          sawCancel = ctx.Done();
          return result;
        }
        // Cancelling the context does not notify this condition variable, so the wait is cut to 5
        // ms and the context is looked at again.
        cv.wait_for(lock, 5ms);
      }
    };
  }
  void SignalReady() {
    std::lock_guard<std::mutex> lock(mu);
    readyNow = true;
    cv.notify_all();
  }
  // Result and flag change under one lock, so the role cannot see finish with the old result.
  void Finish(Status st) {
    std::lock_guard<std::mutex> lock(mu);
    result = std::move(st);
    finish = true;
    cv.notify_all();
  }
};

// One control loop with everything it needs. The loop's thread and the role hold pointers into
// this object, so it must stay where it is, and Join must come before its destruction, because
// destroying a joinable thread ends the process.
struct Loop {
  windowsManagerService svc;
  ChangeRequests requests;
  RecordingSink sink;
  ManualTimers timers;
  ScriptedRole role;
  std::thread thread;
  ExecuteOutcome outcome;

  explicit Loop(const ServiceRoleEntry& entry, int limit_seconds = 90) : timers(limit_seconds) {
    svc.allowWorkerExit = entry.allowWorkerExit;
    svc.preShutdownOwner = entry.preShutdownOwner;
    svc.run = role.Role();
    svc.timers = timers.Factory();
  }
  void Start(std::vector<std::string> args = {"Service"}) {
    // The arguments are copied into the thread. The outcome is written there and read only after
    // the join, so it needs no lock.
    thread = std::thread([this, args] { outcome = svc.Execute(args, requests, sink.Sink()); });
  }
  ExecuteOutcome Join() {
    thread.join();
    return outcome;
  }
  void Control(uint32_t code) { requests.Push({code, 0}); }
};

// The expected values spell out the 10000 ms wait hint instead of using the constant, so a change
// of the constant shows up here.
const ServiceReport kStartPending1{kServiceStartPending, 0, 1, 10000};
const ServiceReport kStopPending1{kServiceStopPending, 0, 1, 10000};
ServiceReport Pending(uint32_t state, uint32_t cp) { return {state, 0, cp, 10000}; }
ServiceReport Running(uint32_t accepted) { return {kServiceRunning, accepted, 0, 0}; }

// The word must be in the role table, as the null result for an unknown one would be dereferenced.
const ServiceRoleEntry& Role(std::string_view word) { return *FindServiceRole(word); }

TEST(ServiceLoopTest, EachRoleGoesThroughPendingRunningStopPendingWithItsControls) {
  struct Case {
    std::string_view word;
    uint32_t accepted;
  };
  // 261 is 1 + 4 + 256: stop, shutdown and pre-shutdown. The other two roles leave out the 256 and
  // accept 5.
  for (const Case& c : {Case{"serve", 261}, Case{"backend-host", 5}, Case{"software-recovery-windows", 5}}) {
    SCOPED_TRACE(c.word);
    Loop loop(Role(c.word));
    // Keeps the role alive after the stop, so that the tick sent in stop pending can still raise
    // the check point.
    loop.role.ignoreCancel = true;
    loop.Start({"Name", "--launch-file", "C:\\x"});
    loop.sink.WaitFor(1);
    loop.timers.Advance(2);  // check point 2, 3
    // One initial report and two ticks make three. Waiting here before readiness fixes the order,
    // since the role signals from its own thread.
    loop.sink.WaitFor(3);
    loop.role.SignalReady();
    loop.sink.WaitFor(4);
    loop.timers.Advance(3);            // no report while running
    loop.Control(kControlInterrogate);  // repeats running
    // The three ticks were queued before the interrogation, so the fifth report being a repeat of
    // running shows that they reported nothing.
    loop.sink.WaitFor(5);
    loop.Control(kControlStop);
    loop.sink.WaitFor(6);
    loop.timers.Advance(1);
    loop.sink.WaitFor(7);
    loop.role.Finish(Status());
    ExecuteOutcome out = loop.Join();

    // Comparing the whole list also catches extra reports. The check point starts again at 1 when
    // the stop begins, and the running reports carry 0 for both check point and wait hint.
    EXPECT_EQ(loop.sink.reports(),
              (std::vector<ServiceReport>{kStartPending1, Pending(kServiceStartPending, 2),
                                          Pending(kServiceStartPending, 3), Running(c.accepted), Running(c.accepted),
                                          kStopPending1, Pending(kServiceStopPending, 2)}));
    EXPECT_FALSE(out.serviceSpecific);
    EXPECT_EQ(out.exitCode, 0u);
    EXPECT_TRUE(loop.svc.err.ok()) << loop.svc.err.text();
    EXPECT_TRUE(loop.role.sawCancel);
    // "Name", the service name in the first place, is not passed on to the role.
    EXPECT_EQ(loop.role.arguments, (std::vector<std::string>{"--launch-file", "C:\\x"}));
    EXPECT_TRUE(loop.timers.stopped());
  }
}

TEST(ServiceLoopTest, ShutdownStopsEveryRolePreShutdownOnlyTheManager) {
  struct Case {
    std::string_view word;
    uint32_t control;
    bool stops;
  };
  // Pre-shutdown stops only the role that owns it, shutdown also stops one that does not, and the
  // last two codes are ones the loop does not handle.
  for (const Case& c : {Case{"serve", kControlPreshutdown, true}, Case{"backend-host", kControlPreshutdown, false},
                        Case{"software-recovery-windows", kControlPreshutdown, false},
                        Case{"backend-host", kControlShutdown, true}, Case{"serve", 2 /* pause */, false},
                        Case{"serve", 0x40 /* param change */, false}}) {
    SCOPED_TRACE(std::string(c.word) + " control " + std::to_string(c.control));
    Loop loop(Role(c.word));
    loop.Start();
    loop.role.SignalReady();
    loop.sink.WaitFor(2);
    loop.Control(c.control);
    // Makes a third report certain in every case: stop pending if the control counted as a stop,
    // otherwise running once more.
    loop.Control(kControlInterrogate);
    loop.sink.WaitFor(3);
    auto reports = loop.sink.reports();
    if (c.stops) {
      EXPECT_EQ(reports[2], kStopPending1);
    } else {
      EXPECT_EQ(reports[2].state, kServiceRunning);
      // The control was ignored, so the role still needs a real stop, or Join would wait forever.
      loop.Control(kControlStop);
    }
    ExecuteOutcome out = loop.Join();
    EXPECT_EQ(out.exitCode, 0u);
    EXPECT_TRUE(loop.role.sawCancel);
  }
}

TEST(ServiceLoopTest, StopDuringStartPendingCancelsAtOnceAndLateReadinessReportsNothing) {
  Loop loop(Role("serve"));
  loop.role.ignoreCancel = true;
  loop.Start();
  loop.timers.Advance(1);
  loop.sink.WaitFor(2);
  loop.Control(kControlStop);
  // Start pending with check points 1 and 2, then stop pending: the stop did not have to wait for
  // readiness.
  loop.sink.WaitFor(3);
  loop.timers.Advance(2);
  loop.sink.WaitFor(5);
  // The role notices its cancellation only later; its readiness then counts for nothing.
  {
    // Set directly, without a wake-up, so the role may find it together with the finish below. In
    // either case readiness is queued before the role's end.
    std::lock_guard<std::mutex> lock(loop.role.mu);
    loop.role.readyNow = true;
  }
  loop.role.Finish(Status());
  ExecuteOutcome out = loop.Join();
  // No running report appears, although the role did signal readiness before it returned.
  EXPECT_EQ(loop.sink.reports(),
            (std::vector<ServiceReport>{kStartPending1, Pending(kServiceStartPending, 2), kStopPending1,
                                        Pending(kServiceStopPending, 2), Pending(kServiceStopPending, 3)}));
  // A stop before readiness is no failure when the role returns success.
  EXPECT_EQ(out.exitCode, 0u);
  EXPECT_TRUE(loop.svc.err.ok());
}

TEST(ServiceLoopTest, NoReadinessWithinTheLimitFailsTheService) {
  struct Case {
    Status roleResult;
    std::string text;
  };
  const std::string timeout(kServiceReadyTimeoutText);
  // The loop's own failure comes first and the role's follows after a line break. A role that
  // returns success adds nothing, because the timeout already counts as a stop.
  for (const Case& c : {Case{Status(), timeout}, Case{Error("role broke"), timeout + "\nrole broke"}}) {
    Loop loop(Role("software-recovery-windows"));
    // The role returns this once the timeout cancels it; Finish is not needed.
    loop.role.result = c.roleResult;
    loop.Start();
    loop.timers.Advance(90);
    // The first report, 90 ticks and the stop caused by the limit: 1 + 90 + 1 = 92.
    loop.sink.WaitFor(92);
    ExecuteOutcome out = loop.Join();
    auto reports = loop.sink.reports();
    ASSERT_EQ(reports.size(), 92u);
    // Index 90 is the 91st report. The check point began at 1 and 90 ticks raised it to 91, so the
    // last tick was handled before the limit.
    EXPECT_EQ(reports[90], Pending(kServiceStartPending, 91));
    EXPECT_EQ(reports[91], kStopPending1);
    for (const auto& r : reports) EXPECT_NE(r.state, kServiceRunning);
    EXPECT_TRUE(loop.role.sawCancel);
    EXPECT_TRUE(out.serviceSpecific);
    EXPECT_EQ(out.exitCode, 1u);
    EXPECT_EQ(loop.svc.err.text(), c.text);
  }
}

TEST(ServiceLoopTest, ReadinessJustBeforeTheLimitDisarmsIt) {
  // A limit of three seconds lets the test reach the edge with few ticks.
  Loop loop(Role("serve"), 3);
  loop.Start();
  loop.timers.Advance(2);
  loop.sink.WaitFor(3);
  loop.role.SignalReady();
  loop.sink.WaitFor(4);
  // The limit is delivered with the first of these five ticks, after readiness, and must be
  // ignored. The other ticks report nothing while running.
  loop.timers.Advance(5);
  loop.Control(kControlStop);
  loop.sink.WaitFor(5);
  ExecuteOutcome out = loop.Join();
  EXPECT_EQ(loop.sink.reports().back(), kStopPending1);
  // The exit code and the error are what prove the point: had the limit fired, the last report
  // would be the same stop pending.
  EXPECT_EQ(out.exitCode, 0u);
  EXPECT_TRUE(loop.svc.err.ok()) << loop.svc.err.text();
}

TEST(ServiceLoopTest, RoleEndingOnItsOwn) {
  struct Case {
    std::string_view word;
    Status result;
    uint32_t exitCode;
    std::string text;
  };
  // Ending with success fails the two roles that must keep running, but not the backend, which may
  // end on its own. An error fails every role tried here. The text of an operation error is its
  // message without its code.
  for (const Case& c : {Case{"serve", Status(), 1, std::string(kServiceExitedText)},
                        Case{"software-recovery-windows", Status(), 1, std::string(kServiceExitedText)},
                        Case{"backend-host", Status(), 0, ""},
                        Case{"backend-host", Error("child failed"), 1, "child failed"},
                        Case{"serve", OperationError("rozoriz_manager_already_running", "Manager gia avviato"), 1,
                             "Manager gia avviato"}}) {
    SCOPED_TRACE(std::string(c.word) + " " + c.text);
    Loop loop(Role(c.word));
    loop.Start();
    loop.role.SignalReady();
    // Waits until running is reported, so the role's end is not mixed up with a failed start.
    loop.sink.WaitFor(2);
    loop.role.Finish(c.result);
    ExecuteOutcome out = loop.Join();
    EXPECT_EQ(out.exitCode, c.exitCode);
    EXPECT_EQ(out.serviceSpecific, c.exitCode != 0);
    EXPECT_EQ(loop.svc.err.text(), c.text);
    // Start pending and running only: a role that ends by itself leads to no stop-pending report
    // from the loop.
    EXPECT_EQ(loop.sink.reports().size(), 2u);
  }
}

TEST(ServiceLoopTest, ClosedRequestStreamStopsAndLaterRequestsAreDropped) {
  Loop loop(Role("serve"));
  loop.role.ignoreCancel = true;
  loop.Start();
  loop.role.SignalReady();
  loop.sink.WaitFor(2);
  loop.requests.Close();
  // Comes after Close and must be dropped. If it were handled, stop pending would appear twice
  // with check point 1 and the list below would have five entries.
  loop.Control(kControlInterrogate);
  loop.sink.WaitFor(3);
  loop.timers.Advance(1);
  loop.sink.WaitFor(4);
  loop.role.Finish(Status());
  loop.Join();
  EXPECT_EQ(loop.sink.reports(), (std::vector<ServiceReport>{kStartPending1, Running(261), kStopPending1,
                                                             Pending(kServiceStopPending, 2)}));
}

TEST(ServiceLoopTest, ReadinessFromManyThreadsReportsRunningOnce) {
  Loop loop(Role("backend-host"));
  // Replaces the scripted role that the constructor set. Eight threads signal at the same time,
  // and one more call follows after the cancellation.
  loop.svc.run = [](const Context& ctx, const ServiceRoleValues& values) -> Status {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([&] { values.ready(); });
    for (auto& t : callers) t.join();
    while (!ctx.Done()) (void)ctx.Sleep(1s);
    values.ready();
    return Status();
  };
  loop.Start();
  loop.sink.WaitFor(2);
  loop.Control(kControlInterrogate);
  loop.Control(kControlStop);
  loop.sink.WaitFor(4);
  loop.Join();
  // Two running reports are expected: one from readiness and one from the interrogation. A second
  // readiness event would add a third.
  EXPECT_EQ(loop.sink.reports(),
            (std::vector<ServiceReport>{kStartPending1, Running(5), Running(5), kStopPending1}));
}

TEST(ServiceLoopTest, StartArgumentsAfterTheServiceName) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> want;
  };
  // A list that is present but empty differs from an absent one: the first means only the service
  // name was passed, the second that not even that came.
  for (const Case& c : {Case{{"PexoRozorizBackend", "a", "b c"}, std::vector<std::string>{"a", "b c"}},
                        Case{{"PexoRozorizBackend"}, std::vector<std::string>{}}, Case{{}, std::nullopt}}) {
    Loop loop(Role("backend-host"));
    loop.Start(c.args);
    // The role ends without ever being ready. For the backend that is no failure, and the
    // arguments were stored before it looks at finish.
    loop.role.Finish(Status());
    loop.Join();
    EXPECT_EQ(loop.role.arguments, c.want);
  }
}

// ---------------------------------------------------------------------------
// The entry point with its platform calls replaced.

struct FakePlatform {
  bool service = true;
  // An error here is what isService returns, whatever the service flag says.
  Status query;
  // Returned after Execute has run to its end, so a test can combine it with the role's own
  // failure.
  Status dispatcherFailure;
  std::vector<std::string> dispatched;
  std::vector<std::pair<std::string, Status>> recorded;
  RecordingSink sink;
  ExecuteOutcome outcome;
  bool acceptedControls = false;
  uint32_t accepted = 0;

  ServicePlatform Platform() {
    ServicePlatform p;
    p.isService = [this]() -> Result<bool> {
      if (!query.ok()) return query;
      return service;
    };
    // Plays the SCM: starts the service, stops it once it runs.
    p.runDispatcher = [this](std::string_view name, windowsManagerService& handler) -> Status {
      // Noted before anything else, so an empty list proves that the entry point never got as far
      // as the dispatcher.
      dispatched.emplace_back(name);
      // Shows whether the entry point copied the role's flags into the handler.
      accepted = handler.AcceptedControls();
      // These timers are never advanced, so there are no ticks and no readiness limit, and the
      // reports depend on the role alone.
      ManualTimers timers;
      handler.timers = timers.Factory();
      ChangeRequests requests;
      auto record = sink.Sink();
      outcome = handler.Execute({std::string(name)}, requests, [&](const ServiceReport& r) {
        record(r);
        // Called on the loop's thread while the queue's lock is free, so pushing from inside the
        // sink does not block. The stop is handled after this report is done.
        if (r.state == kServiceRunning) requests.Push({kControlStop, 0});
      });
      return dispatcherFailure;
    };
    p.recordFailure = [this](std::string_view name, const Status& failure) {
      recorded.emplace_back(std::string(name), failure);
    };
    return p;
  }
};

Invocation Args(std::vector<std::string> words) {
  Invocation inv;
  // The first argument is the program's path, as in a real command line; the entry point looks for
  // the role's word in second place.
  inv.args = {"C:\\Program Files\\Pexo\\pexo-runtime-manager.exe"};
  inv.args.insert(inv.args.end(), words.begin(), words.end());
  return inv;
}

TEST(ServiceEntrypointTest, ConsoleRunGoesStraightToTheDispatcher) {
  FakePlatform fake;
  fake.service = false;
  std::ostringstream out;
  Invocation inv = Args({"version"});
  inv.out = &out;
  EXPECT_TRUE(nativeServiceEntrypoint(inv, manager::runtime::DefaultNeighbours(), fake.Platform()).ok());
  // The output shows that the command itself ran, on the caller's own stream.
  EXPECT_EQ(out.str(), "Pexo Rozoriz Manager 0.47.30\n");
  EXPECT_TRUE(fake.dispatched.empty());
  // No readiness function in a console run: nothing happens.
  nativeServiceReady(inv);

  // With a failed query the answer is neither yes nor no: the error comes back as it is and no
  // dispatcher is contacted.
  fake.query = Win32Error(win32::kAccessDenied, "service query");
  Status st = nativeServiceEntrypoint(inv, manager::runtime::DefaultNeighbours(), fake.Platform());
  EXPECT_TRUE(IsWin32(st, win32::kAccessDenied)) << st.text();
  EXPECT_TRUE(fake.dispatched.empty());
}

TEST(ServiceEntrypointTest, ServiceAcceptsOnlyTheThreeRolesWithoutContactingTheScm) {
  // No word at all, two commands that are not service roles, and a role's word in the wrong case.
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"version"}, {"status"}, {"Serve"}}) {
    FakePlatform fake;
    Status st = nativeServiceEntrypoint(Args(words), manager::runtime::DefaultNeighbours(), fake.Platform());
    EXPECT_EQ(st.text(), kServiceRoleRefusal);
    EXPECT_TRUE(fake.dispatched.empty());
    // The refusal comes before the recorder is used, so it is seen only in the returned status.
    EXPECT_TRUE(fake.recorded.empty());
  }
}

TEST(ServiceEntrypointTest, EachRoleRegistersItsServiceAndRunsUntilStopped) {
  struct Case {
    std::vector<std::string> words;
    std::string name;
    uint32_t accepted;
  };
  // The serve role is left to the next test, where it fails for lack of an enrollment.
  for (const Case& c :
       {Case{{"backend-host", "--launch-file", "C:\\ProgramData\\launch.json"}, "PexoRozorizBackend", 5},
        Case{{"software-recovery-windows"}, "PexoRozorizManagerRecovery", 5}}) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    // The backend host needs a real launch; here it only waits for its stop.
    class WaitingHost final : public manager::runtime::DaemonSupervision {
     public:
      Status runWindowsBackendHost(const Context& ctx, const std::string&,
                                   std::function<void()> ready) const override {
        // Signals readiness at once, which makes the fake platform send its stop.
        ready();
        // Ends when the sleep returns an error, which the cancellation brings about; the stop thus
        // leads to a successful return.
        while (ctx.Sleep(std::chrono::milliseconds(10)).ok()) {
        }
        return Status();
      }
    };
    // So does the recovery service, which needs an installation to boot.
    class WaitingRecovery final : public manager::runtime::SignedSoftwareUpdate {
     public:
      Status runWindowsSoftwareRecovery(const Context& ctx, std::string_view,
                                        std::function<void()> ready) const override {
        ready();
        while (ctx.Sleep(std::chrono::milliseconds(10)).ok()) {
        }
        return Status();
      }
    };
    Neighbours n = manager::runtime::DefaultNeighbours();
    // Only these two neighbours are replaced; the others keep their defaults.
    n.supervision = std::make_shared<WaitingHost>();
    n.software = std::make_shared<WaitingRecovery>();
    Status st = nativeServiceEntrypoint(Args(c.words), n, fake.Platform());
    EXPECT_TRUE(st.ok()) << st.text();
    EXPECT_EQ(fake.dispatched, std::vector<std::string>{c.name});
    EXPECT_EQ(fake.accepted, c.accepted);
    auto reports = fake.sink.reports();
    // Start pending, running, stop pending. With no ticks the number is exact.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], Running(c.accepted));
    EXPECT_EQ(fake.outcome.exitCode, 0u);
    // The recorder is called once even after success, with an OK status. The backend's extra call
    // from inside the role happens only on failure.
    ASSERT_EQ(fake.recorded.size(), 1u);
    EXPECT_EQ(fake.recorded[0].first, c.name);
    EXPECT_TRUE(fake.recorded[0].second.ok());
  }
}

TEST(ServiceEntrypointTest, FailuresAreJoinedDispatcherFirstAndRecorded) {
  // serve without an enrollment fails in the dispatcher before readiness.
  FakePlatform fake;
  fake.dispatcherFailure = Error("status report refused");
  Status st = nativeServiceEntrypoint(Args({"serve"}), manager::runtime::DefaultNeighbours(), fake.Platform());
  // The dispatcher's failure stands first although it was returned after the role had already
  // failed.
  EXPECT_EQ(st.text(), "status report refused\nexplicit --config required; unknown positional arguments rejected");
  EXPECT_EQ(fake.dispatched, std::vector<std::string>{"PexoRozorizManager"});
  EXPECT_EQ(fake.accepted, 261u);
  // Comes from the role's failure alone, since the dispatcher's is added after Execute has
  // returned.
  EXPECT_EQ(fake.outcome.exitCode, 1u);
  // One record although the role failed, because only the backend also records from inside the
  // role.
  ASSERT_EQ(fake.recorded.size(), 1u);
  EXPECT_TRUE(fake.recorded[0].second.same(st));
  // Neither of the joined errors carries an operation code, so the document falls back to the
  // general one. The line break between them is escaped in the JSON text.
  EXPECT_EQ(ErrorDocument(st),
            "{\"error\":{\"code\":\"rozoriz_manager_operation_failed\",\"message\":\"status report "
            "refused\\nexplicit --config required; unknown positional arguments rejected\"}}");
}

TEST(ServiceEntrypointTest, ErrorDocumentTakesTheFirstOperationCodeInTheChain) {
  // The first error has no code, so the search has to go on to the second and through its
  // wrapping. The message still holds both texts, with the wrapper's text in place of the wrapped
  // message.
  Status st = Join(Error("a <b> & c"),
                   Wrap(OperationError("rozoriz_manager_already_running", "Manager gia avviato"), "serve: x"));
  EXPECT_EQ(ErrorDocument(st),
            "{\"error\":{\"code\":\"rozoriz_manager_already_running\",\"message\":\"a \\u003cb\\u003e \\u0026 "
            "c\\nserve: x\"}}");
}

// ---------------------------------------------------------------------------
// The failure record.

TEST(ServiceFailureTest, RedactsLongestSecretsFirstAndCutsTo2000Bytes) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  // Longer than the limit of 2000 bytes, so the cut is seen both with and without a redaction
  // before it.
  const std::string big(5000, 'x');
  // A value of seven bytes stays in the text, while one of eight is taken out. In the third case
  // the shorter secret lies within the longer one; replacing it first would leave the rest of the
  // longer one readable. An empty secret matches nothing. In the last case the prefix with its
  // mark takes 12 bytes, which leaves 1988 for the filler, so the cut is made on the redacted
  // text.
  for (const Case& c : {
           Case{"pass=hunter22 again hunter22", {"hunter22"}, "pass=[redacted] again [redacted]"},
           Case{"short=1234567 long=12345678", {"1234567", "12345678"}, "short=1234567 long=[redacted]"},
           Case{"url=mysql://u:secretpw@h", {"secretpw", "mysql://u:secretpw@h"}, "url=[redacted]"},
           Case{"nothing here", {"", "absent-secret"}, "nothing here"},
           Case{big, {}, std::string(2000, 'x')},
           Case{"k=topsecret" + big, {"topsecret"}, "k=[redacted]" + std::string(2000 - 12, 'x')},
       }) {
    EXPECT_EQ(RedactServiceFailure(c.text, c.secrets), c.want);
  }
}

TEST(ServiceFailureTest, TimestampIsUtcWithTrailingZerosDropped) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1797264000));  // 2026-12-14T16:00:00Z
  // A whole second has no fraction and no decimal point.
  EXPECT_EQ(Rfc3339Utc(base), "2026-12-14T16:00:00Z");
  // 120 milliseconds give .12, as the trailing zeros go, while one nanosecond needs all nine
  // digits.
  EXPECT_EQ(Rfc3339Utc(base + milliseconds(120)), "2026-12-14T16:00:00.12Z");
  EXPECT_EQ(Rfc3339Utc(base + nanoseconds(1)), "2026-12-14T16:00:00.000000001Z");
}

// Gives each test its own host description whose answers the test can change. By default
// everything allows a record to be written, so a test changes only what it is about.
class ServiceFailureFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(manager::config::mkdirAllExact(kDir, 0700).ok());
    // Reads system_ at each call, so a test can change the account between two records.
    host_.isLocalSystem = [this]() -> Result<bool> { return system_; };
    host_.configDirectory = []() -> Result<std::string> { return std::string(kDir); };
    host_.trustedPath = [](std::string_view, bool) { return Status(); };
    // A fixed time makes the timestamp in the record predictable.
    host_.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797264000)); };
  }
  void WritePrivate(std::string_view text) {
    ASSERT_TRUE(manager::config::atomicWriteDurable(std::string(kDir) + "\\private.json", text, 0600).ok());
  }
  Result<std::string> Record() {
    // Reads at most 1 MiB. A missing file gives an error status, which the tests use to show that
    // nothing was written.
    return manager::config::readBoundedFile(std::string(kDir) + "\\service-failure.json", 1 << 20);
  }

  static constexpr std::string_view kDir = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config";
  win::testing::TempHost temp_;
  ServiceFailureHost host_;
  bool system_ = true;
};

TEST_F(ServiceFailureFileTest, WritesTheRedactedRecordAndReplacesTheLastOne) {
  // One secret sits in the environment object and one in a field of its own; both have to be
  // found.
  WritePrivate(R"({"port":8080,"environment":{"PEXO_GO_AUTH_SECRET":"auth-secret-value"},)"
               R"("backupPassphrase":"passphrase!"})");
  // Left behind only if the second call failed to replace the file; the exact comparison below
  // would show it.
  RecordWindowsServiceFailure(kManagerServiceName, Error("first"), host_);
  RecordWindowsServiceFailure(kManagerServiceName,
                              Join(Error("backup with passphrase! failed"), Error("auth-secret-value refused")),
                              host_);
  auto text = Record();
  ASSERT_TRUE(text.ok()) << text.status().text();
  // The whole file is compared: keys in alphabetical order, two spaces of indent and a final line
  // break. The error type reflects that the failure was a joined one.
  EXPECT_EQ(*text,
            "{\n"
            "  \"errorType\": \"pexo.JoinedServiceFailure\",\n"
            "  \"formatVersion\": 1,\n"
            "  \"message\": \"backup with [redacted] failed\\n[redacted] refused\",\n"
            "  \"service\": \"PexoRozorizManager\",\n"
            "  \"timestamp\": \"2026-12-14T16:00:00Z\"\n"
            "}\n");
}

TEST_F(ServiceFailureFileTest, UnreadableSecretsKeepOnlyTheCodeAndAFixedText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // In the first case an unknown key keeps the settings from being decoded. In the second they can
  // be read, but the backend's secrets cannot. The order counts, because the second case leaves
  // its failing function in host_.
  const std::vector<Case> cases = {
      {"undecodable private settings", [this] { WritePrivate(R"({"backupPassphrase":"passphrase!","unknown":1})"); }},
      {"backend secrets unreadable",
       [this] {
         WritePrivate(R"({"port":8080,"environment":{},"backupPassphrase":"other-pass"})");
         host_.backendSecrets = []() -> Result<std::vector<std::string>> { return Error("unreadable"); };
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    // The text holds a value that cannot be recognized as secret in either case, so the message
    // must be withheld as a whole.
    RecordWindowsServiceFailure(kRecoveryServiceName, Error("passphrase! shown"), host_);
    auto text = Record();
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(text->find("passphrase!"), std::string::npos) << c.name << *text;
    EXPECT_NE(text->find(std::string(kServiceFailureWithheld)), std::string::npos) << c.name << *text;
    // An operation error keeps its code in front of the fixed text, so the record still tells the
    // kind of failure; its message is withheld too.
    RecordWindowsServiceFailure(kRecoveryServiceName,
                                OperationError("rozoriz_scm_start_failed", "secret passphrase! here"), host_);
    text = Record();
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"message\": \"rozoriz_scm_start_failed: " + std::string(kServiceFailureWithheld)),
              std::string::npos)
        << c.name << *text;
  }
}

TEST_F(ServiceFailureFileTest, BackendEnvironmentAndPerStartSecretAreRedacted) {
  WritePrivate(R"({"port":8080,"environment":{},"backupPassphrase":"passphrase!"})");
  // These two values do not appear in the private settings; they must be added to the passphrase
  // found there.
  host_.backendSecrets = []() -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"mysql://app:dbpass@db/x", "per-start-secret-0123456789abcdef"};
  };
  RecordWindowsServiceFailure(
      kManagerServiceName,
      Error("open mysql://app:dbpass@db/x with per-start-secret-0123456789abcdef and passphrase!"), host_);
  auto text = Record();
  ASSERT_TRUE(text.ok());
  // All three are replaced, whichever source they came from, and the words between them stay.
  EXPECT_NE(text->find("\"message\": \"open [redacted] with [redacted] and [redacted]\""), std::string::npos)
      << *text;
}

TEST(ServiceFailureTest, CutNeverSplitsAUtf8Sequence) {
  // 1999 ASCII bytes and then a three-byte character: only the ASCII stays.
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(RedactServiceFailure(std::string(1999, 'a') + euro + "tail", {}), std::string(1999, 'a'));
  // 1997 + 3 is exactly 2000, so the whole character still fits and only the tail is lost.
  EXPECT_EQ(RedactServiceFailure(std::string(1997, 'a') + euro + "tail", {}), std::string(1997, 'a') + euro);
  // 1998 + 3 is 2001, one byte too many, so the character goes as a whole and 1998 bytes remain.
  EXPECT_EQ(RedactServiceFailure(std::string(1998, 'a') + euro, {}), std::string(1998, 'a'));
}

TEST(ServiceFailureTest, RegisteredEnrollmentSecretsAreReadFromItsFiles) {
  win::testing::TempHost temp;
  manager::config::Config config = manager::testing::SampleEnrollment("development", 7);
  ASSERT_TRUE(manager::config::mkdirAllExact(manager::config::StateDataDir(config), 0700).ok());
  // The default host takes no argument, so this call is what tells it where to look for the files.
  RegisterServiceFailureEnrollment(config);
  // With neither file written yet the answer is an empty list and not an error. A failure here
  // would make the recorder withhold its text.
  auto none = DefaultServiceFailureHost().backendSecrets();
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(manager::config::atomicWriteDurable(manager::config::StateDataDir(config) + "\\backend-environment.json",
                                                  R"({"PEXO_GO_AUTH_SECRET":"auth-secret-value"})", 0600)
                  .ok());
  // Only the secret field matters to the result; the other fields are there to make a full process
  // record.
  ASSERT_TRUE(manager::config::atomicWriteDurable(manager::config::StateDataDir(config) + "\\backend-process.json",
                                                  R"({"releaseName":"r1","buildId":"b1","processId":7,"port":4000,)"
                                                  R"("secret":"per-start-secret-0123456789abcdef",)"
                                                  R"("startupOperationId":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
                                                  R"("admissionEnabled":false,"exitVerified":false})",
                                                  0600)
                  .ok());
  // Asked again after the files were written: the secrets are read at the time of the call, not at
  // registration.
  auto both = DefaultServiceFailureHost().backendSecrets();
  ASSERT_TRUE(both.ok()) << both.status().text();
  // The values come without their names, the environment's first and then the one from the process
  // record.
  EXPECT_EQ(*both, (std::vector<std::string>{"auth-secret-value", "per-start-secret-0123456789abcdef"}));
}

TEST_F(ServiceFailureFileTest, NothingIsWrittenWhenNotDue) {
  struct Case {
    std::string_view service;
    Status failure;
    bool system;
    bool trusted;
  };
  // One reason for each case: a service name that is not one of ours, a status without a failure,
  // an account that is not Local System, and a path that is not trusted.
  for (const Case& c : {Case{"Spooler", Error("x"), true, true}, Case{kManagerServiceName, Status(), true, true},
                        Case{kBackendServiceName, Error("x"), false, true},
                        Case{kManagerServiceName, Error("x"), true, false}}) {
    system_ = c.system;
    host_.trustedPath = [&c](std::string_view, bool production) {
      // The path must be judged by the production rules, even in a test.
      EXPECT_TRUE(production);
      return c.trusted ? Status() : Error("untrusted");
    };
    RecordWindowsServiceFailure(c.service, c.failure, host_);
    // Checked after each case, so a record written by one cannot be mistaken for that of another.
    EXPECT_TRUE(IsNotFound(Record().status()));
  }
}

TEST_F(ServiceFailureFileTest, BackendAccountRecordsInItsLogsWithTheLaunchSecretsTakenOut) {
  manager::config::Config config = manager::testing::SampleEnrollment("production", 3);
  const std::string logs = config.rozorizDataRoot + "\\logs";
  ASSERT_TRUE(manager::config::mkdirAllExact(logs, 0700).ok());
  system_ = false;
  // The host's functions refer to these locals, so later assignments change its answers without
  // setting the functions again.
  bool backend = true;
  std::optional<manager::process::BackendFailureScope> scope;
  host_.isBackendAccount = [&backend]() -> Result<bool> { return backend; };
  host_.backendScope = [&scope] { return scope; };
  // Holds two secrets and a line break, for the redaction and for the Manager's one-line reading
  // at the end.
  const Status failure = Error("child saw per-start-secret-0123456789abcdef and auth-secret-value\nthen died");

  // Before the launch is read there is nothing to place or redact.
  RecordWindowsServiceFailure(kBackendServiceName, failure, host_);
  EXPECT_FALSE(manager::process::ReadBackendServiceFailure(config).has_value());

  // From here on the place and the secrets are known. The next two calls each break one of the
  // other conditions: first the account is wrong, then the service.
  scope = manager::process::BackendFailureScope{manager::process::BackendServiceFailurePath(config),
                                                {"per-start-secret-0123456789abcdef", "auth-secret-value", "short"}};
  backend = false;
  RecordWindowsServiceFailure(kBackendServiceName, failure, host_);
  EXPECT_FALSE(manager::process::ReadBackendServiceFailure(config).has_value());
  backend = true;
  RecordWindowsServiceFailure(kManagerServiceName, failure, host_);
  EXPECT_FALSE(manager::process::ReadBackendServiceFailure(config).has_value());

  // Account, scope and service now all fit, so this is the first call that writes.
  RecordWindowsServiceFailure(kBackendServiceName, failure, host_);
  auto text = manager::config::readBoundedFile(manager::process::BackendServiceFailurePath(config), 1 << 20);
  ASSERT_TRUE(text.ok()) << text.status().text();
  // The word is part of both secret values, so either of them left in the text would be found.
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"service\": \"PexoRozorizBackend\""), std::string::npos) << *text;
  // The backend's record goes to its own place, and the Manager's file in the config directory
  // stays absent.
  EXPECT_TRUE(IsNotFound(Record().status()));
  // The Manager's reading: the redacted text, control characters flattened.
  EXPECT_EQ(manager::process::ReadBackendServiceFailure(config), "child saw [redacted] and [redacted] then died");
}

TEST_F(ServiceFailureFileTest, DefaultHostWritesOnlyForLocalSystem) {
  // Leaves out host_, so the default host decides and the fixture's system_ flag plays no part.
  RecordWindowsServiceFailure(kManagerServiceName, Error("as administrator"));
  EXPECT_TRUE(IsNotFound(Record().status()));
}

}  // namespace
}  // namespace pexo::cli
