// The daemon's side of host control: the operation lock taken without
// waiting, and the Rozoriz stop before a power action.
#include "rozoriz/manager/daemon/daemon.h"

namespace pexo::daemon {

std::function<void()> Daemon::tryOperation() {
  if (!operation_.try_lock()) return {};
  return [this] { operation_.unlock(); };
}

pexo::Status Daemon::stopForHostPower(const Context& ctx) {
  Result<BootStatus> stopped = n_.releases->stop(*manager_, ctx);
  if (!stopped.ok()) {
    fail(stopped.status());
    return stopped.status();
  }
  set(*stopped);
  return pexo::Status();
}

}  // namespace pexo::daemon
