// The Manager software words: served by the software updater's neighbour,
// which refuses them while the updater is not part of this build.
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"

namespace pexo::daemon {
namespace {

control::ControlResponse Software(Daemon& d, const Context& ctx, const control::ControlRequest& request) {
  return OnlyError(d.neighbours().software->control(d.manager(), ctx, request));
}

}  // namespace

void AddSoftwareHandlers(Handlers& h) {
  h.Answer("software-status", Software);
  h.Answer("software-task-status", Software);
  h.Answer("software-update", Software);
  h.Answer("software-recover", Software);
  h.Answer("software-refresh-recovery", Software);
}

}  // namespace pexo::daemon
