/*
 * Runs the process either as a console command or as one of three Windows service roles. In a
 * service run the first argument picks a table entry, its flags fill a handler, and the platform's
 * dispatcher call drives that handler's control loop. Control requests, timer events, readiness
 * and the role's result come from different threads into one locked queue, and a single thread
 * takes them out, so the loop's own state needs no lock. A stop only cancels the role's context;
 * the loop goes on until the role's result arrives. Failures of the dispatcher, the loop and the
 * role end up joined in the returned status.
 */
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "rozoriz/manager/services/services.h"

namespace pexo::cli {

// ---------------------------------------------------------------------------
// The loop's queue

struct ChangeRequests::Inbox {
  enum class Kind { kRequest, kClosed, kTick, kReadinessLimit, kReady, kRoleDone };
  // The request is filled only for kRequest and the result only for kRoleDone; the other kinds
  // carry defaults.
  struct Event {
    Kind kind;
    ChangeRequest request;
    Status result;
  };

  // Does not look at closed: the role's end must still get through after Close, or the loop would
  // wait forever.
  void Post(Event e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      q.push_back(std::move(e));
    }
    cv.notify_one();
  }

  // Waits without a time limit, so the loop relies on the role thread posting kRoleDone.
  Event Next() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !q.empty(); });
    Event e = std::move(q.front());
    q.pop_front();
    return e;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> q;
  bool closed = false;  // guarded by mu
};

// Shared ownership lets a late ready call post to a live queue even after Execute has returned.
ChangeRequests::ChangeRequests() : inbox_(std::make_shared<Inbox>()) {}

void ChangeRequests::Push(ChangeRequest request) {
  {
    std::lock_guard<std::mutex> lock(inbox_->mu);
    // Tested under the same lock as the push, so no request can land behind the kClosed event.
    if (inbox_->closed) return;
    inbox_->q.push_back({Inbox::Kind::kRequest, request, Status()});
  }
  inbox_->cv.notify_one();
}

void ChangeRequests::Close() {
  {
    std::lock_guard<std::mutex> lock(inbox_->mu);
    if (inbox_->closed) return;
    inbox_->closed = true;
    inbox_->q.push_back({Inbox::Kind::kClosed, {}, Status()});
  }
  inbox_->cv.notify_one();
}

// ---------------------------------------------------------------------------
// Real timers

namespace {

class SteadyTimers final : public ServiceTimers {
 public:
  SteadyTimers(Clock::duration tick, Clock::duration limit) : tick_(tick), limit_(limit) {}
  ~SteadyTimers() override { Stop(); }

  void Start(std::function<void(Event)> deliver) override {
    // The thread uses this object, so it must be joined before the object goes; the destructor
    // does that through Stop. Start may run once only, since assigning to a joinable thread ends
    // the process.
    thread_ = std::thread([this, deliver = std::move(deliver)] {
      const auto start = Clock::now();
      auto next_tick = start + tick_;
      const auto limit_at = start + limit_;
      bool limit_pending = true;
      std::unique_lock<std::mutex> lock(mu_);
      while (!stopped_) {
        // With a 1 s tick and a 90 s limit both fall due together at 90 s; the tick is then
        // delivered first.
        auto wake = limit_pending ? std::min(next_tick, limit_at) : next_tick;
        if (cv_.wait_until(lock, wake, [&] { return stopped_; })) break;
        auto now = Clock::now();
        // Delivered without the lock so that Stop never waits on the loop.
        if (now >= next_tick) {
          // Counted from the planned time, not from now, so ticks do not drift. After a delay the
          // missed ones follow without waiting.
          next_tick += tick_;
          lock.unlock();
          deliver(Event::kTick);
          lock.lock();
        }
        if (limit_pending && now >= limit_at) {
          limit_pending = false;
          lock.unlock();
          deliver(Event::kReadinessLimit);
          lock.lock();
        }
      }
    });
  }

  // The join is what guarantees that nothing is delivered afterwards. A second call finds no
  // joinable thread and does nothing. It must not be called from within deliver, where the thread
  // would join itself.
  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Clock::duration tick_;
  Clock::duration limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// Check points start at 1, and no controls are accepted while a start or stop is pending.
ServiceReport Pending(uint32_t state) { return ServiceReport{state, 0, 1, kPendingWaitHintMs}; }

constexpr ServiceRoleEntry kServiceRoles[] = {
    {"serve", kManagerServiceName, false, true},
    {"backend-host", kBackendServiceName, true, false},
    {"software-recovery-windows", kRecoveryServiceName, false, false},
};

bool IsUnavailable(const Status& st) {
  const auto* op = FindOperationError(st);
  return op != nullptr && op->code() == manager::services::kOperationUnavailableCode;
}

}  // namespace

std::unique_ptr<ServiceTimers> SteadyServiceTimers(Clock::duration tick, Clock::duration limit) {
  return std::make_unique<SteadyTimers>(tick, limit);
}

// ---------------------------------------------------------------------------
// The control loop

uint32_t windowsManagerService::AcceptedControls() const {
  // 0x1 and 0x4 give 5; with the pre-shutdown bit 0x100 the sum is 261.
  uint32_t accepted = kAcceptStop | kAcceptShutdown;
  if (preShutdownOwner) accepted |= kAcceptPreshutdown;
  return accepted;
}

ExecuteOutcome windowsManagerService::Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                                              const StatusSink& sink) {
  using Inbox = ChangeRequests::Inbox;
  std::shared_ptr<Inbox> inbox = requests.inbox_;

  Context role_ctx = Context::WithCancel(Context::Background());
  ServiceRoleValues values;
  // Shared because the role gets a copy of values; the atomic exchange lets one kReady through,
  // however many threads call.
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  values.ready = [inbox, signalled] {
    if (!signalled->exchange(true)) inbox->Post({Inbox::Kind::kReady, {}, Status()});
  };
  // An empty args has no begin() + 1, hence the check. {"Name", "a"} gives {"a"}, and {"Name"}
  // gives an empty list.
  if (!args.empty()) values.arguments = std::vector<std::string>(args.begin() + 1, args.end());

  ServiceReport current = Pending(kServiceStartPending);
  // Keeps current equal to the last report sent, which ticks and interrogation build on.
  auto report = [&](const ServiceReport& r) {
    current = r;
    if (sink) sink(current);
  };
  report(current);

  // Posts kRoleDone even when run is empty, because no other event ends the loop.
  std::thread role([this, inbox, role_ctx, values] {
    Status result = run ? run(role_ctx, values) : Error("service role missing");
    inbox->Post({Inbox::Kind::kRoleDone, {}, std::move(result)});
  });

  std::unique_ptr<ServiceTimers> clock = timers ? timers() : SteadyServiceTimers();
  clock->Start([inbox](ServiceTimers::Event e) {
    inbox->Post({e == ServiceTimers::Event::kTick ? Inbox::Kind::kTick : Inbox::Kind::kReadinessLimit, {}, Status()});
  });

  bool stopping = false;
  bool timer_armed = true;
  Status role_result;
  // Only the first call acts, so a stop followed by a shutdown gives one stop-pending report and
  // the check point does not fall back to 1.
  auto stop = [&] {
    if (!stopping) {
      role_ctx.Cancel();
      report(Pending(kServiceStopPending));
      timer_armed = false;
    }
    stopping = true;
  };

  for (bool done = false; !done;) {
    Inbox::Event e = inbox->Next();
    switch (e.kind) {
      case Inbox::Kind::kTick:
        if (current.state == kServiceStartPending || current.state == kServiceStopPending) {
          ServiceReport next = current;
          ++next.checkPoint;
          report(next);
        }
        break;
      case Inbox::Kind::kReadinessLimit:
        // A limit event may already be queued behind a readiness or a stop; the flag makes it
        // count for nothing.
        if (!timer_armed) break;
        err = Error(std::string(kServiceReadyTimeoutText));
        stop();
        break;
      case Inbox::Kind::kRequest:
        switch (e.request.control) {
          case kControlStop:
          case kControlShutdown:
            stop();
            break;
          case kControlPreshutdown:
            if (preShutdownOwner) stop();
            break;
          case kControlInterrogate:
            // Repeats the last report as it was, without raising the check point.
            report(current);
            break;
          default:
            break;
        }
        break;
      case Inbox::Kind::kClosed:  // arrives once; later requests are dropped
        stop();
        break;
      case Inbox::Kind::kReady:
        // Readiness that arrives after a stop must not turn stop pending back into running.
        if (!stopping) report(ServiceReport{kServiceRunning, AcceptedControls(), 0, 0});
        timer_armed = false;
        break;
      case Inbox::Kind::kRoleDone:
        role_result = std::move(e.result);
        done = true;
        break;
    }
  }

  // A timeout also sets stopping, so this text is never added to the timeout's.
  if (role_result.ok() && !stopping && !allowWorkerExit) role_result = Error(std::string(kServiceExitedText));
  err = Join(err, role_result);

  // The timers stop before the queue is cleared, so no tick can land in it afterwards. The role
  // thread uses this object and must be joined before the return.
  clock->Stop();
  role_ctx.Cancel();
  role.join();
  // Events that arrived after the role's end concern nobody.
  {
    std::lock_guard<std::mutex> lock(inbox->mu);
    inbox->q.clear();
  }
  if (!err.ok()) return ExecuteOutcome{true, 1};
  return ExecuteOutcome{false, 0};
}

// ---------------------------------------------------------------------------
// The entry point

void nativeServiceReady(const Invocation& invocation) {
  if (invocation.serviceReady) invocation.serviceReady();
}

// The match is exact, including case. The pointer leads into a static table and stays valid.
const ServiceRoleEntry* FindServiceRole(std::string_view word) {
  for (const auto& r : kServiceRoles) {
    if (r.word == word) return &r;
  }
  return nullptr;
}

Status StandInServiceRole(const Context& ctx, const ServiceRoleValues& values) {
  if (values.ready) values.ready();
  while (!ctx.Done()) (void)ctx.Sleep(std::chrono::hours(1));
  return Status();
}

Status nativeServiceEntrypoint(const Invocation& invocation, const Neighbours& neighbours,
                               const ServicePlatform& platform) {
  // A failed query returns its error here and is not taken for a console run.
  PEXO_ASSIGN_OR_RETURN(bool service, platform.isService());
  if (!service) return runWithContext(Context::Background(), invocation, neighbours);

  const ServiceRoleEntry* role = invocation.args.size() >= 2 ? FindServiceRole(invocation.args[1]) : nullptr;
  if (role == nullptr) return Error(std::string(kServiceRoleRefusal));

  windowsManagerService handler;
  handler.allowWorkerExit = role->allowWorkerExit;
  handler.preShutdownOwner = role->preShutdownOwner;
  handler.timers = platform.timers;
  auto dispatch = platform.dispatch;
  if (!dispatch) dispatch = runWithContext;
  // The captured references hold because runDispatcher returns only after the role has ended.
  handler.run = [&invocation, &neighbours, dispatch, role, &platform](const Context& ctx,
                                                                      const ServiceRoleValues& values) -> Status {
    auto readied = std::make_shared<std::atomic<bool>>(false);
    Invocation inv = invocation;
    inv.serviceReady = [readied, ready = values.ready] {
      readied->store(true);
      if (ready) ready();
    };
    inv.serviceArguments = values.arguments;
    Status st = dispatch(ctx, inv, neighbours);
    // Once the role was ready or has been cancelled, "not available" is returned as its result
    // instead of being replaced by a wait.
    if (IsUnavailable(st) && !readied->load() && !ctx.Done()) return StandInServiceRole(ctx, values);
    // The backend's record is read by the Manager once the service stops:
    // it is written before the role returns.
    if (!st.ok() && role->serviceName == kBackendServiceName && platform.recordFailure) {
      platform.recordFailure(role->serviceName, st);
    }
    return st;
  };

  Status dispatched = platform.runDispatcher(role->serviceName, handler);
  Status failure = Join(dispatched, handler.err);
  // Called for success too. A failed backend role has by then been recorded once already, with its
  // own status alone.
  if (platform.recordFailure) platform.recordFailure(role->serviceName, failure);
  return failure;
}

Status nativeServiceEntrypoint(const Invocation& invocation, const Neighbours& neighbours) {
  return nativeServiceEntrypoint(invocation, neighbours, DefaultServicePlatform());
}

}  // namespace pexo::cli
