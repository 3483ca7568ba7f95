// The daemon's software neighbour of this build: the software status with
// the current task, through the Windows software updater; the other
// software words are not served yet.
#pragma once

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/daemon/neighbours.h"

namespace pexo::manager::runtime {

class WindowsSoftwareUpdater : public daemon::UnavailableSoftwareUpdater {
 public:
  Status status(const activation::Manager& m, const Context& ctx, control::ControlResponse& answer) const override;
};

}  // namespace pexo::manager::runtime
