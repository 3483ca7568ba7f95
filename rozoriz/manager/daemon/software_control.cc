// The Manager software words: served by the software updater's neighbour,
// which refuses what this build does not serve; the status also carries the
// daemon's own.
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"

namespace pexo::daemon {
namespace {

// The task words: the daemon's status with the task view beside it.
control::ControlResponse Software(Daemon& d, const Context& ctx, const control::ControlRequest& request) {
  control::ControlResponse answer = d.Status();
  answer.error = control::controlFailure(d.neighbours().software->task(d.manager(), ctx, request, answer));
  return answer;
}

// The daemon's status with the software status beside it; the status's
// error replaces the answer's own.
control::ControlResponse SoftwareStatus(Daemon& d, const Context& ctx, const control::ControlRequest&) {
  control::ControlResponse answer = d.Status();
  answer.error = control::controlFailure(d.neighbours().software->status(d.manager(), ctx, answer));
  return answer;
}

}  // namespace

void AddSoftwareHandlers(Handlers& h) {
  h.Answer("software-status", SoftwareStatus);
  h.Answer("software-task-status", Software);
  h.Answer("software-update", Software);
  h.Answer("software-recover", Software);
  h.Answer("software-refresh-recovery", Software);
}

}  // namespace pexo::daemon
