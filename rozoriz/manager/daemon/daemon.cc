#include "rozoriz/manager/daemon/daemon.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>

#include "core/json/json.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/system.h"
#include "rozoriz/manager/activation/abnormal_recovery.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/release/debris.h"
#include "rozoriz/manager/state/restore.h"

namespace pexo::daemon {

using control::AutomaticBackupStatus;
using control::ControlError;
using control::ControlListener;
using control::ControlRequest;
using control::ControlResponse;
using control::Identity;

namespace {

using namespace std::chrono_literals;

// Runs a function when the scope ends, on every way out.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> f_;
};

bool SameStatus(const BootStatus& a, const BootStatus& b) {
  return a.state == b.state && a.releaseName == b.releaseName && a.buildId == b.buildId &&
         a.processId == b.processId && a.failureCode == b.failureCode && a.message == b.message;
}

BootStatus StateOnly(std::string_view state) {
  BootStatus s;
  s.state = std::string(state);
  return s;
}

// Zero takes the default; the value must then lie in [lo, hi].
std::string BootIdentifierOrEmpty() {
  Result<std::string> boot = win::QueryBootIdentifier();
  return boot.ok() ? *boot : std::string();
}

bool Complete(Clock::duration& d, Clock::duration def, Clock::duration lo, Clock::duration hi) {
  if (d == Clock::duration::zero()) d = def;
  return d >= lo && d <= hi;
}

}  // namespace

// Connection tasks run on reusable workers: a client is handed to a worker
// that waits idle when there is one, else a new worker starts. At most
// kIdleWorkers wait, each for kIdleFor, so a burst leaves no crowd behind.
// Serve waits for every task before its stop, then for the workers.
struct Daemon::Connections : std::enable_shared_from_this<Daemon::Connections> {
  static constexpr int kIdleWorkers = 4;
  static constexpr std::chrono::seconds kIdleFor{30};

  std::mutex mu;
  std::condition_variable changed;  // a task ended or a worker left
  std::condition_variable work;     // a task for an idle worker, or closing
  std::deque<std::function<void()>> tasks;
  int running = 0;  // tasks handed over and not yet ended
  int idle = 0;     // workers waiting for a task
  int workers = 0;  // worker threads alive
  bool closing = false;

  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    closing = false;
  }

  // Fails when no worker could be started; the task is then dropped.
  pexo::Status Run(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++running;
      if (static_cast<size_t>(idle) > tasks.size()) {
        tasks.push_back(std::move(task));
        work.notify_one();
        return pexo::Status();
      }
      ++workers;
    }
    try {
      std::thread([self = shared_from_this(), first = std::move(task)]() mutable { self->Work(std::move(first)); })
          .detach();
    } catch (const std::system_error& e) {
      std::lock_guard<std::mutex> lock(mu);
      --running;
      --workers;
      changed.notify_all();
      return Error(std::string("no task for a Manager control client: ") + e.what());
    }
    return pexo::Status();
  }

  void Work(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mu);
    while (task) {
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      --running;
      changed.notify_all();
      if (closing || idle >= kIdleWorkers) break;
      ++idle;
      work.wait_for(lock, kIdleFor, [this] { return closing || !tasks.empty(); });
      --idle;
      if (!tasks.empty()) {
        task = std::move(tasks.front());
        tasks.pop_front();
      }
    }
    --workers;
    changed.notify_all();
  }

  // Waits for every task handed over, then sends the idle workers away and
  // waits until they are gone.
  void Close() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [this] { return running == 0; });
    closing = true;
    work.notify_all();
    changed.wait(lock, [this] { return workers == 0; });
  }
};

DaemonNeighbours DefaultDaemonNeighbours() {
  DaemonNeighbours n;
  n.hostControl = std::make_shared<UnavailableHostControl>();
  n.backups = std::make_shared<StoreBackups>();
  n.releases = std::make_shared<ManagerReleaseOperations>();
  n.software = std::make_shared<UnavailableSoftwareUpdater>();
  n.endpoint = std::make_shared<PipeEndpoint>();
  n.presentation = std::make_shared<UnavailableCompiledPresentation>();
  return n;
}

Daemon::Daemon(std::shared_ptr<manager::activation::Manager> manager, manager::services::DaemonOptions options,
               DaemonNeighbours neighbours, Handlers handlers)
    : manager_(std::move(manager)),
      options_(std::move(options)),
      n_(std::move(neighbours)),
      handlers_(std::move(handlers)),
      handlersChecked_(handlers_.Check()),
      bootId_(BootIdentifierOrEmpty()),
      connections_(std::make_shared<Connections>()) {}

Daemon::~Daemon() { JoinBackup(); }

void OperationLock::lock() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [this] { return !held_; });
  held_ = true;
}

bool OperationLock::try_lock() {
  std::lock_guard<std::mutex> l(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

void OperationLock::unlock() {
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

std::unique_lock<OperationLock> Daemon::lockOperation() {
  std::lock_guard<std::mutex> backup(backupMu_);
  if (backupTask_) backupTask_->Cancel();
  // The cancelled task releases the lock before it takes backupMu_.
  return std::unique_lock<OperationLock>(operation_);
}

void Daemon::scheduleBackup(const Context& ctx) {
  if (ctx.Done() || Clock::now() < startedAt_ + options_.BackupWarmup) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_.state != "active") return;
  }
  // Busy: an operation is waiting for the lock, so no backup starts now.
  std::unique_lock<std::mutex> backup(backupMu_, std::try_to_lock);
  if (!backup.owns_lock() || backupTask_ || Clock::now() < backupRetryAt_) return;
  std::unique_lock<OperationLock> op(operation_, std::try_to_lock);
  if (!op.owns_lock() || !n_.backups->due(*manager_)) return;
  JoinBackup();  // the last task is past its last lock
  backupTask_ = std::make_shared<Context>(Context::WithTimeout(ctx, options_.BackupTimeout));
  op.release();  // the task owns the lock now
  backupThread_ = std::thread([this, task = backupTask_] { RunBackup(task); });
}

void Daemon::RunBackup(std::shared_ptr<Context> task) {
  pexo::Status attempt = n_.backups->run(*task, *manager_, options_.BackupRetryInterval);
  task->Cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    backupFailure_ = attempt.ok() ? "" : std::string(kBackupOutcomeUnconfirmed);
  }
  operation_.unlock();
  std::lock_guard<std::mutex> backup(backupMu_);
  if (backupTask_ == task) {
    backupTask_.reset();
    if (!attempt.ok()) backupRetryAt_ = Clock::now() + options_.BackupRetryInterval;
  }
}

void Daemon::JoinBackup() {
  if (backupThread_.joinable()) backupThread_.join();
}

pexo::Status Daemon::CompleteOptions() {
  manager::services::DaemonOptions& o = options_;
  // Every duration gets its default first; then the bounds are judged.
  const bool warmup = Complete(o.BackupWarmup, kDefaultBackupWarmup, 10ms, 1h);
  const bool timeout = Complete(o.BackupTimeout, kDefaultBackupTimeout, 1s, 1h);
  const bool retry = Complete(o.BackupRetryInterval, kDefaultBackupRetryInterval, 1s, 24h);
  const bool poll = Complete(o.PollInterval, kDefaultPollInterval, 10ms, 60s);
  const bool shutdown = Complete(o.ShutdownTimeout, kDefaultShutdownTimeout, 1s, 600s);
  if (!warmup || !timeout || !retry) return Error("bounded automatic backup timing required");
  if (!poll || !shutdown) return Error("bounded daemon timing required");
  return pexo::Status();
}

void Daemon::set(const BootStatus& status) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    changed = !SameStatus(state_, status);
    state_ = status;
  }
  if (changed && options_.StateChanged) options_.StateChanged(status);
}

void Daemon::fail(const pexo::Status& error) {
  BootStatus s = StateOnly("recovery_required");
  if (std::optional<ControlError> f = control::controlFailure(error)) {
    s.failureCode = f->code;
    s.message = f->message;
  }
  set(s);
}

void Daemon::observe(const Context& ctx) {
  std::unique_lock<OperationLock> op(operation_, std::try_to_lock);
  if (!op.owns_lock() || !monitor_) return;
  manager::activation::Journal j;
  pexo::Status read = manager_->readJournal(j);
  if (!read.ok()) {
    fail(read);
    return;
  }
  if (j.phase == manager::activation::phase::kInactive && !j.current) {
    set(StateOnly("inactive"));
    return;
  }
  if (j.phase == manager::activation::phase::kActive && j.current) {
    auto* inspector = manager_->services()->bootServices();
    if (inspector == nullptr) {
      fail(Error("boot controller unavailable"));
      return;
    }
    Result<manager::services::BackendState> b = inspector->Inspect(ctx, *j.current);
    if (!b.ok()) {
      fail(b.status());
      return;
    }
    BootStatus s = StateOnly(ObservedState(*b));
    s.releaseName = j.current->name;
    s.buildId = j.current->manifest.buildId;
    s.processId = b->processId;
    set(s);
    return;
  }
  monitor_ = false;
  fail(
      OperationError(std::string(manager::activation::code::kRecoveryRequired), std::string(kRecoveryRequiredMessage)));
}

ControlResponse Daemon::Status() {
  ControlResponse r;
  std::string backup_failure;
  {
    std::lock_guard<std::mutex> lock(mu_);
    r.boot = state_;
    backup_failure = backupFailure_;
  }
  manager::activation::Journal j;
  pexo::Status read = manager_->readJournal(j);
  if (read.ok()) {
    r.journal = std::move(j);
  } else {
    r.error = control::controlFailure(read);
  }
  r.automaticBackup = n_.backups->status(*manager_);
  if (r.automaticBackup && !backup_failure.empty() &&
      (r.automaticBackup->state == "running" || r.automaticBackup->state == "idle")) {
    r.automaticBackup->state = "failed";
    r.automaticBackup->failureCode = backup_failure;
  }
  r.identity = Identity{manager_->config().projectId, manager_->config().profileId};
  r.managerProtocol = 1;
  r.managerVersion = options_.Version;
  r.managerProcessId = control::CurrentProcessId();
  if (!bootId_.empty()) {
    r.hostBootId = bootId_;
  } else if (Result<std::string> boot = win::QueryBootIdentifier(); boot.ok()) {
    r.hostBootId = *boot;
  }
  return r;
}

void Daemon::Handle(const win::Pipe& connection, const Context& ctx) {
  // Blocked reads and writes end at the limit, or at once when the daemon stops.
  Context limited = Context::WithTimeout(ctx, n_.connectionLimit);
  Result<std::string> input = control::readControlInput(connection, control::kControlMessageLimit, limited);
  if (!input.ok()) return;
  Result<ControlRequest> request = control::DecodeControlRequest(*input);
  if (!request.ok()) return;
  ControlResponse answer = execute(ctx, *request);
  Result<std::string> text = control::EncodeControlResponse(answer);
  if (!text.ok()) return;
  text->push_back('\n');
  if (!win::WriteFile(connection, text->data(), text->size(), limited).ok()) return;
  (void)win::FlushFileBuffers(connection, limited);
}

pexo::Status Daemon::Accept(ControlListener& listener, const Context& ctx) {
  // A run of failures without a client accepted: the first is retried at
  // once, the following ones after a growing pause.
  int failures = 0;
  Clock::time_point failing_since{}, logged_at{};
  Clock::duration pause{};
  auto failed = [&](const pexo::Status& why) -> pexo::Status {
    const Clock::time_point now = Clock::now();
    if (failures++ == 0) {
      failing_since = logged_at = now;
      log("Manager control pipe: accepting failed, going on: " + why.text());
    } else if (now - failing_since >= n_.acceptGiveUp) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - failing_since).count();
      log("Manager control pipe: accepting failed " + std::to_string(failures) + " times in " +
             std::to_string(seconds) + " s; the Manager stops: " + why.text());
      return Wrap(why, std::string(kAcceptGaveUp) + ": " + why.text());
    } else if (now - logged_at >= kAcceptLogInterval) {
      logged_at = now;
      log("Manager control pipe: accepting still failing (" + std::to_string(failures) + " times): " + why.text());
    }
    if (failures > 1) pause = std::min<Clock::duration>(std::max<Clock::duration>(2 * pause, kAcceptPauseFirst),
                                                        kAcceptPauseLast);
    (void)ctx.Sleep(pause);
    return pexo::Status();
  };
  while (true) {
    Result<win::Pipe> connection = listener.Accept();
    if (!connection.ok()) {
      if (listener.closed()) return pexo::Status();
      PEXO_RETURN_IF_ERROR(failed(connection.status()));
      continue;
    }
    if (failures > 0) {
      log("Manager control pipe: accepting again after " + std::to_string(failures) + " failures");
      failures = 0;
      pause = {};
    }
    // Serve waits for every connection task before the listener goes. A
    // std::function needs a copyable callable, so the pipe rides in a
    // shared pointer; without a worker the connection closes unanswered.
    // The worker checks the client, so the next instance is made meanwhile.
    auto pipe = std::make_shared<win::Pipe>(std::move(*connection));
    pexo::Status handed = connections_->Run([this, &listener, pipe, ctx] {
      // A refused client is closed without an answer.
      if (n_.endpoint->authorize(*pipe, manager_->config()).ok()) Handle(*pipe, ctx);
      listener.Release(std::move(*pipe));
    });
    listener.MakeNext();
    if (!handed.ok()) PEXO_RETURN_IF_ERROR(failed(handed));
  }
}

pexo::Status Daemon::Serve(const Context& ctx) {
  if (manager_ == nullptr) return Error("Manager controller required");
  PEXO_RETURN_IF_ERROR(handlersChecked_);
  PEXO_RETURN_IF_ERROR(CompleteOptions());
  const manager::config::Config& config = manager_->config();

  Result<win::File> owner = lockfile::CreateLockFile(control::ManagerOwnerLockPath(config));
  if (!owner.ok()) {
    return OperationError(std::string(control::kAlreadyRunningCode), std::string(kAlreadyRunningMessage),
                          owner.status());
  }
  Defer release_owner([&owner] { (void)owner->Close(); });
  // Temporaries of stages that died with their process; what stays is swept
  // again by the next stage.
  (void)manager::release::SweepStagingDebris(config);

  PEXO_ASSIGN_OR_RETURN(HostControl::StopFn stop_host_control, n_.hostControl->start(ctx, *this));
  Defer host_control([&stop_host_control] { stop_host_control(); });

  if (!n_.backups->recover(ctx, *manager_).ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    backupFailure_ = std::string(kBackupRecoveryFailed);
  }
  // The state controller's notes (the cause of a failed restore, which the
  // answer does not show) go to the service log while the daemon serves.
  const std::shared_ptr<manager::services::StateController> state = manager_->state();
  manager::services::BackupStore* backups = state != nullptr ? state->backups() : nullptr;
  if (backups != nullptr && options_.Log) backups->setNote(options_.Log);
  Defer unnote([backups] {
    if (backups != nullptr) backups->setNote(nullptr);
  });
  // An interrupted state restore is finished before the first boot; when it
  // cannot be, the state gate refuses the boot and reports it.
  (void)manager::state::RecoverInterruptedRestore(ctx, *manager_);
  startedAt_ = Clock::now();

  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<ControlListener> listener, n_.endpoint->listen(config));
  connections_->Open();
  // The loop's context: it ends with `ctx`, when Serve leaves early, and
  // when accepting has failed for good, which stops the daemon. The closer
  // ends accepting when it ends.
  Context loop = Context::WithCancel(ctx);
  pexo::Status accept_failure;  // written by the acceptor before it ends
  std::thread acceptor([this, &listener, &accept_failure, loop] {
    accept_failure = Accept(*listener, loop);
    if (!accept_failure.ok()) loop.Cancel();
  });
  std::thread closer([&listener, loop] {
    while (!loop.Done()) (void)loop.Sleep(std::chrono::hours(1));
    listener->Close();
  });
  Defer join([&] {
    loop.Cancel();
    listener->Close();
    if (closer.joinable()) closer.join();
    if (acceptor.joinable()) acceptor.join();
    connections_->Close();
  });

  if (options_.ControlReady) options_.ControlReady();

  {
    std::lock_guard<OperationLock> op(operation_);
    set(StateOnly("starting"));
    Result<BootStatus> first =
        options_.InitialObserveOnly ? n_.releases->observe(*manager_, loop) : n_.releases->boot(*manager_, loop);
    if (first.ok()) {
      monitor_ = true;
      set(*first);
    } else {
      fail(first.status());
    }
  }

  Clock::time_point next = Clock::now() + options_.PollInterval;
  while (!loop.Done()) {
    const Clock::time_point now = Clock::now();
    if (now < next) {
      (void)loop.Sleep(next - now);
      continue;
    }
    observe(Context::WithTimeout(loop, kObserveLimit));
    scheduleBackup(loop);
    // Missed ticks are not made up: at most one follows at once.
    next = std::max(next + options_.PollInterval, Clock::now());
  }

  // The orderly stop, in this order.
  stop_host_control();
  stop_host_control = [] {};
  loop.Cancel();
  listener->Close();
  closer.join();
  acceptor.join();
  connections_->Close();
  std::unique_lock<OperationLock> op = lockOperation();
  JoinBackup();
  Context stopping = Context::WithTimeout(Context::Detached(ctx), options_.ShutdownTimeout);
  set(StateOnly("stopping"));
  Result<BootStatus> stopped = n_.releases->stop(*manager_, stopping);
  if (!stopped.ok()) {
    fail(stopped.status());
    return Join(accept_failure, stopped.status());
  }
  set(*stopped);
  return accept_failure;
}

}  // namespace pexo::daemon
