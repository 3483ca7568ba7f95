// Host control as this build wires it into the daemon: the queues' worker
// over the host network transaction and the system actions, with the owner
// check on the process services the root built for the Manager.
#pragma once

#include <memory>

#include "rozoriz/manager/daemon/neighbours.h"
#include "rozoriz/manager/process/process_services.h"

namespace pexo::manager::runtime {

class WindowsHostControl final : public daemon::HostControl {
 public:
  // `processes`: the Manager's process services; none when the Manager was
  // built with another supervisor.
  explicit WindowsHostControl(std::shared_ptr<process::ProcessServices> processes)
      : processes_(std::move(processes)) {}
  Result<StopFn> start(const Context& ctx, daemon::HostDaemon& daemon) const override;

 private:
  std::shared_ptr<process::ProcessServices> processes_;
};

// The guard before a network change: the recovery service's heartbeat is
// fresh and clean, written by the executable the service is configured to
// run, and by the service's running process.
Status verifyWindowsHostRecovery(const Context& ctx, const config::Config& config);

}  // namespace pexo::manager::runtime
