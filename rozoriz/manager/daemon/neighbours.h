// What the daemon calls of subsystems built elsewhere, one interface per
// concern, each with the implementation this build has. A subsystem that is
// not built yet answers with the coded "not available" error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/pipe.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/control/pipe.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon {

// What the host-control worker may ask of the running daemon.
class HostDaemon {
 public:
  virtual ~HostDaemon() = default;
  virtual const manager::activation::Manager& hostManager() const = 0;
  // Takes the operation lock without waiting: its release, or an empty
  // function when it is busy.
  virtual std::function<void()> tryOperation() = 0;
  // Stops the Rozoriz before a power action (the operation lock held): the
  // stopped state is published, a failure reported as recovery_required.
  virtual Status stopForHostPower(const Context& ctx) = 0;
};

// The host-control worker.
class HostControl {
 public:
  using StopFn = std::function<void()>;
  virtual ~HostControl() = default;
  // Starts the worker; the stop function cancels it and waits.
  virtual Result<StopFn> start(const Context& ctx, HostDaemon& daemon) const = 0;
};

// Where host control is not built: nothing to start when the enrollment has
// no host control, otherwise not available.
class UnavailableHostControl : public HostControl {
 public:
  Result<StopFn> start(const Context& ctx, HostDaemon& daemon) const override;
};

// The daily automatic backup.
class AutomaticBackups {
 public:
  virtual ~AutomaticBackups() = default;
  // Settles an interrupted automatic backup.
  virtual Status recover(const Context& ctx, const manager::activation::Manager& m) const = 0;
  // Its status; none when backups are not kept here.
  virtual std::optional<control::AutomaticBackupStatus> status(const manager::activation::Manager& m) const = 0;
  // Whether a backup is due now.
  virtual bool due(const manager::activation::Manager& m) const = 0;
  // One attempt, with the wait after a failure.
  virtual Status run(const Context& ctx, const manager::activation::Manager& m, Clock::duration retry) const = 0;
};

// The backups through the state controller's backup store and the schedule
// file beside it.
class StoreBackups : public AutomaticBackups {
 public:
  Status recover(const Context& ctx, const manager::activation::Manager& m) const override;
  std::optional<control::AutomaticBackupStatus> status(const manager::activation::Manager& m) const override;
  bool due(const manager::activation::Manager& m) const override;
  Status run(const Context& ctx, const manager::activation::Manager& m, Clock::duration retry) const override;
};

// The operations on the selected release.
class ReleaseOperations {
 public:
  virtual ~ReleaseOperations() = default;
  virtual Result<manager::services::BootStatus> boot(const manager::activation::Manager& m,
                                                     const Context& ctx) const = 0;
  virtual Result<manager::services::BootStatus> observe(const manager::activation::Manager& m,
                                                        const Context& ctx) const = 0;
  virtual Result<manager::services::BootStatus> stop(const manager::activation::Manager& m,
                                                     const Context& ctx) const = 0;
  // The abnormal recovery plan; never fails.
  virtual managerwire::AbnormalRecoveryPlan abnormalRecoveryPlan(const manager::activation::Manager& m,
                                                                 const Context& ctx) const = 0;
  // The acknowledged abnormal recovery.
  virtual manager::activation::JournalOutcome recoverAbnormal(const manager::activation::Manager& m, const Context& ctx,
                                                              std::string_view requestId,
                                                              const managerwire::AbnormalRecovery& request) const = 0;
};

// Boot, Observe and Stop of the release control, and the Manager's abnormal
// recovery.
class ManagerReleaseOperations : public ReleaseOperations {
 public:
  Result<manager::services::BootStatus> boot(const manager::activation::Manager& m, const Context& ctx) const override;
  Result<manager::services::BootStatus> observe(const manager::activation::Manager& m,
                                                const Context& ctx) const override;
  Result<manager::services::BootStatus> stop(const manager::activation::Manager& m, const Context& ctx) const override;
  managerwire::AbnormalRecoveryPlan abnormalRecoveryPlan(const manager::activation::Manager& m,
                                                         const Context& ctx) const override;
  manager::activation::JournalOutcome recoverAbnormal(const manager::activation::Manager& m, const Context& ctx,
                                                      std::string_view requestId,
                                                      const managerwire::AbnormalRecovery& request) const override;
};

// The Manager's software update as the daemon sees it.
class SoftwareUpdater {
 public:
  virtual ~SoftwareUpdater() = default;
  // The Manager software words; their refusal when not served here.
  virtual Status control(const manager::activation::Manager& m, const Context& ctx,
                         const control::ControlRequest& request) const = 0;
  // The task words with what they fill of the answer (the task view and its
  // result); the error is the answer's, and what was filled stays beside it.
  virtual Status task(const manager::activation::Manager& m, const Context& ctx,
                      const control::ControlRequest& request, control::ControlResponse& answer) const {
    (void)answer;
    return control(m, ctx, request);
  }
  // Fills the software members of the status answer (`software`, and the
  // current task's `softwareTask` and `softwareResult`); its error is the
  // answer's, and what was filled stays beside it.
  virtual Status status(const manager::activation::Manager& m, const Context& ctx,
                        control::ControlResponse& answer) const = 0;
  // Whether a Manager software operation fences project changes.
  virtual Result<bool> pending(const manager::config::Config& config) const = 0;
};

// Until the updater is built: its words are not available, and a software
// operation left on the device still fences project changes.
class UnavailableSoftwareUpdater : public SoftwareUpdater {
 public:
  Status control(const manager::activation::Manager& m, const Context& ctx,
                 const control::ControlRequest& request) const override;
  Status status(const manager::activation::Manager& m, const Context& ctx,
                control::ControlResponse& answer) const override;
  Result<bool> pending(const manager::config::Config& config) const override;
};

// The compiled presentation request ("presentation").
class CompiledPresentation {
 public:
  virtual ~CompiledPresentation() = default;
  // Fills the answer's `presentation` (beside an error too) and returns the
  // request's error.
  virtual Status request(const manager::activation::Manager& m, const Context& ctx,
                         const control::ControlRequest& request, control::ControlResponse& answer) const = 0;
};

// Until the handler is wired: not available.
class UnavailableCompiledPresentation : public CompiledPresentation {
 public:
  Status request(const manager::activation::Manager& m, const Context& ctx, const control::ControlRequest& request,
                 control::ControlResponse& answer) const override;
};

// The control pipe and its client check.
class ControlEndpoint {
 public:
  virtual ~ControlEndpoint() = default;
  virtual Result<std::unique_ptr<control::ControlListener>> listen(const manager::config::Config& config) const = 0;
  virtual Status authorize(const win::Pipe& client, const manager::config::Config& config) const = 0;
};

// The named control pipe with its peer checks.
class PipeEndpoint : public ControlEndpoint {
 public:
  Result<std::unique_ptr<control::ControlListener>> listen(const manager::config::Config& config) const override;
  Status authorize(const win::Pipe& client, const manager::config::Config& config) const override;
};

}  // namespace pexo::daemon
