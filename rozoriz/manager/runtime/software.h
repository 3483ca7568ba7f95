// The daemon's software neighbour of this build: the software status with
// the current task, through the Windows software updater; the other
// software words are not served yet.
#pragma once

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/daemon/neighbours.h"
#include "rozoriz/manager/software/startup.h"
#include "rozoriz/manager/software_host/task_queue.h"
#include "rozoriz/manager/software_recovery/boot_path.h"

namespace pexo::manager::runtime {

// This build's seams of the software tasks: the running executable, the
// host network guard of host control, the project feature scan; this build
// keeps no recovery alignment checkpoint.
software_host::SoftwareTaskSeams WindowsSoftwareTaskSeams();

// This build's seams of the start-up decision of `serve`: the SYSTEM
// updater, the running executable, the alignment checkpoint and its worker.
software::StartupSeams WindowsSoftwareStartupSeams();

// This build's seams of the recovery service: the enrollment of the fixed
// layout, the running executable, the project feature scan and the host
// network recovery loop; no alignment host yet.
software_recovery::BootSeams WindowsSoftwareBootSeams();

class WindowsSoftwareUpdater : public daemon::UnavailableSoftwareUpdater {
 public:
  Status task(const activation::Manager& m, const Context& ctx, const control::ControlRequest& request,
              control::ControlResponse& answer) const override;
  Status status(const activation::Manager& m, const Context& ctx, control::ControlResponse& answer) const override;
};

}  // namespace pexo::manager::runtime
