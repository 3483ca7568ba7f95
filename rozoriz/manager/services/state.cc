/*
 * Derives the state operation lock's path from the configured data directory; it opens nothing.
 */
#include "rozoriz/manager/services/state.h"

#include "core/platform/winpath.h"

namespace pexo::manager::services {

std::string StateOperationLockPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kStateOperationLock);
}

}  // namespace pexo::manager::services
