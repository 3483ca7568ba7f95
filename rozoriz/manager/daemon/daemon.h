// The Manager daemon: the long-running loop of the Manager service. It owns
// the Manager for its life, holds the Manager owner lock, listens on the
// control pipe, boots (or only observes) the selected release once, keeps the
// published Rozoriz state current every poll tick, and on cancellation stops
// everything in order.
//
//   Daemon d(manager, options);
//   Status st = d.Serve(ctx);   // returns once ctx ends and the stop is done
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/pipe.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/control/commands.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/control/pipe.h"
#include "rozoriz/manager/daemon/handlers.h"
#include "rozoriz/manager/daemon/neighbours.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon {

using manager::services::BootStatus;

inline constexpr std::string_view kAlreadyRunningMessage = "Manager gia avviato";
inline constexpr std::string_view kBackupRecoveryFailed = "rozoriz_backup_recovery_failed";
// The fixed limit of one periodic observation.
inline constexpr std::chrono::seconds kObserveLimit{3};

// The daemon's neighbours (neighbours.h) and its two time limits.
// DefaultDaemonNeighbours wires this build's implementations.
struct DaemonNeighbours {
  std::shared_ptr<const HostControl> hostControl;
  std::shared_ptr<const AutomaticBackups> backups;
  std::shared_ptr<const ReleaseOperations> releases;
  std::shared_ptr<const SoftwareUpdater> software;
  std::shared_ptr<const ControlEndpoint> endpoint;
  std::shared_ptr<const CompiledPresentation> presentation;
  // How long one connection may take from its acceptance.
  Clock::duration connectionLimit = std::chrono::seconds(600);
  // How long accepting may fail without a single client accepted before the
  // daemon gives up and stops; longer than connectionLimit, so that clients
  // holding every connection the system allows have been cut off by then.
  Clock::duration acceptGiveUp = std::chrono::minutes(15);
};
DaemonNeighbours DefaultDaemonNeighbours();

// The operation lock. Unlike a std::mutex it may be released by another
// thread than the one that took it: the backup task takes over the lock the
// scheduler took for it.
class OperationLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class Daemon final : public HostDaemon {
 public:
  Daemon(std::shared_ptr<manager::activation::Manager> manager, manager::services::DaemonOptions options,
         DaemonNeighbours neighbours = DefaultDaemonNeighbours(), Handlers handlers = DaemonHandlers());
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs until `ctx` ends; success after an orderly stop whose Rozoriz stop
  // succeeded.
  pexo::Status Serve(const Context& ctx);

  // Publishes a state; StateChanged hears of it only when it differs.
  void set(const BootStatus& status);
  // Publishes recovery_required with the error's code and message.
  void fail(const pexo::Status& error);
  // One line of the service log (DaemonOptions::Log), when there is one.
  void log(std::string_view line) const {
    if (options_.Log) options_.Log(line);
  }
  // One periodic observation; skipped while an operation runs.
  void observe(const Context& ctx);
  // The status answer.
  control::ControlResponse Status();
  // One control request; every failure is the answer's `error`.
  control::ControlResponse execute(const Context& ctx, const control::ControlRequest& request);
  // Takes the operation lock for an explicit operation or the final stop;
  // a running automatic backup is cancelled first.
  std::unique_lock<OperationLock> lockOperation();
  // Starts the automatic backup task when it is due; called every tick.
  void scheduleBackup(const Context& ctx);

  // The options as completed by Serve (defaults in place of zeros).
  const manager::services::DaemonOptions& options() const { return options_; }
  // What the handlers act on.
  manager::activation::Manager& manager() { return *manager_; }
  const DaemonNeighbours& neighbours() const { return n_; }
  // Host control's part (host_daemon.cc).
  const manager::activation::Manager& hostManager() const override { return *manager_; }
  std::function<void()> tryOperation() override;
  pexo::Status stopForHostPower(const Context& ctx) override;

  // The state the selected release is observed in once `done` succeeded;
  // else `done`.
  Result<BootStatus> observed(const Context& ctx, const pexo::Status& done);

 private:
  struct Connections;  // the wait group of connection tasks

  pexo::Status CompleteOptions();
  // A read-only request: its scope checked, then its handler.
  control::ControlResponse Answer(const Context& ctx, const control::Command& command,
                                  const control::ControlRequest& request);
  // A recorded request: fence, receipt, scope, publication around its handler.
  control::ControlResponse Record(const Context& ctx, const control::Command& command,
                                  const control::ControlRequest& request);
  // Accepts until the listener is closed; fails only when accepting has
  // failed for acceptGiveUp without a client accepted.
  pexo::Status Accept(control::ControlListener& listener, const Context& ctx);
  void Handle(const win::Pipe& connection, const Context& ctx);
  // The backup task; it owns the operation lock until it ends.
  void RunBackup(std::shared_ptr<Context> task);
  // Waits for the thread of the last backup task.
  void JoinBackup();

  std::shared_ptr<manager::activation::Manager> manager_;
  manager::services::DaemonOptions options_;
  DaemonNeighbours n_;
  Handlers handlers_;
  pexo::Status handlersChecked_;  // handlers_.Check() at construction
  // The host's boot this daemon runs in (a process never outlives its
  // boot), read at construction; empty when it could not be read then.
  const std::string bootId_;

  OperationLock operation_;
  bool monitor_ = false;  // under operation_

  std::mutex mu_;
  BootStatus state_;
  std::string backupFailure_;

  // The running backup task's context (its cancel function and identity),
  // null when none runs; the earliest next start after a failure.
  std::mutex backupMu_;
  std::shared_ptr<Context> backupTask_;
  Clock::time_point backupRetryAt_{};
  std::thread backupThread_;

  Clock::time_point startedAt_{};
  std::shared_ptr<Connections> connections_;
};

// The default durations and their accepted ranges.
inline constexpr std::chrono::seconds kDefaultPollInterval{1};
inline constexpr std::chrono::seconds kDefaultShutdownTimeout{90};
inline constexpr std::chrono::seconds kDefaultBackupWarmup{60};
inline constexpr std::chrono::minutes kDefaultBackupTimeout{30};
inline constexpr std::chrono::minutes kDefaultBackupRetryInterval{15};

// The pause after a second failure of accepting in a row, doubled after each
// further one up to the last.
inline constexpr std::chrono::milliseconds kAcceptPauseFirst{50};
inline constexpr std::chrono::seconds kAcceptPauseLast{5};
// While accepting keeps failing, one log line at most this often.
inline constexpr std::chrono::minutes kAcceptLogInterval{1};
inline constexpr std::string_view kAcceptGaveUp = "Manager control pipe cannot accept clients";

}  // namespace pexo::daemon
