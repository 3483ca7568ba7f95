#include "rozoriz/manager/services/state.h"

#include "core/platform/winpath.h"

namespace pexo::manager {

std::string StateOperationLockPath(const Config& config) {
  return winpath::Join(StateDataDir(config), kStateOperationLock);
}

}  // namespace pexo::manager
