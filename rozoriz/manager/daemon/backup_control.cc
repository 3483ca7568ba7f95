// Backup retention on request.
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"

namespace pexo::daemon {

void AddBackupHandlers(Handlers& h) {
  h.Change("backup-prune",
           [](Daemon& d, const Context& ctx, const control::ControlRequest&, control::ControlResponse& answer) {
             const manager::activation::Manager& m = d.manager();
             // The ids removed before a failure are reported with it.
             std::vector<std::string> removed;
             Status pruned =
                 m.state() ? PruneBackups(ctx, *m.state(), &removed) : Error(std::string(kRetentionControllerUnavailable));
             answer.removedBackupIds = std::move(removed);
             return d.observed(ctx, pruned);
           });
}

}  // namespace pexo::daemon
