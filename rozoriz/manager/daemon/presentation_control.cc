// Compiled presentation over the control pipe: not served until its
// subsystem is part of this build.
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"

namespace pexo::daemon {

void AddPresentationHandlers(Handlers& h) {
  h.Change("presentation",
           [](Daemon&, const Context&, const control::ControlRequest& r,
              control::ControlResponse&) -> Result<manager::services::BootStatus> {
             return manager::services::OperationUnavailable("control command " + r.command);
           });
}

}  // namespace pexo::daemon
