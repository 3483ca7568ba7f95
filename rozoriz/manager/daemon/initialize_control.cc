// First Rozoriz initialization over the control pipe.
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"
#include "rozoriz/manager/initialize/initialize.h"

namespace pexo::daemon {

void AddInitializeHandlers(Handlers& h) {
  h.Change("initialize-rozoriz",
           [](Daemon& d, const Context& ctx, const control::ControlRequest& r,
              control::ControlResponse& answer) -> Result<manager::services::BootStatus> {
             Result<managerwire::InitializationStatus> done =
                 manager::initialize::InitializeRozoriz(d.manager(), ctx, *r.initialization);
             if (!done.ok()) return done.status();
             answer.initialization = std::move(*done);
             // Initialization selects nothing: the state published after it
             // is the selected release's, observed again.
             return d.observed(ctx, pexo::Status::Ok());
           });
}

}  // namespace pexo::daemon
