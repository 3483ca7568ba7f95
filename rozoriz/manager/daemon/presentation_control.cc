// Compiled presentation over the control pipe. The compiled path is
// qualified on "linux-amd64" only; every other platform refuses the word
// before anything is locked or read.
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"

namespace pexo::daemon {

inline constexpr std::string_view kCompiledPlatform = "linux-amd64";

void AddPresentationHandlers(Handlers& h) {
  h.Change("presentation",
           [](Daemon& d, const Context& ctx, const control::ControlRequest& r,
              control::ControlResponse& answer) -> Result<manager::services::BootStatus> {
             if (d.manager().config().platform != kCompiledPlatform) {
               return OperationError("rozoriz_manager_upgrade_required",
                                     "Moduli compilati non qualificati su questa piattaforma");
             }
             PEXO_RETURN_IF_ERROR(d.neighbours().presentation->request(d.manager(), ctx, r, answer));
             return d.neighbours().releases->observe(d.manager(), ctx);
           });
}

Status UnavailableCompiledPresentation::request(const manager::activation::Manager&, const Context&,
                                                const control::ControlRequest& r, control::ControlResponse&) const {
  return manager::services::OperationUnavailable("control command " + r.command);
}

}  // namespace pexo::daemon
