/*
 * Locates the launch pointer in the release root and reads it under a size limit, accepting only
 * format 1.
 */
#include "rozoriz/manager/activation/launch_pointer.h"

#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::activation {

std::string LaunchPointerPath(const config::Config& config) {
  return winpath::Join(config.releaseRoot, "current.json");
}

Result<LaunchPointer> ReadLaunchPointer(const config::Config& config) {
  LaunchPointer p;
  PEXO_RETURN_IF_ERROR(config::readBoundedJSON(LaunchPointerPath(config), kLaunchPointerReadLimit, p));
  // The field defaults to 0, so a pointer whose format was never set is refused too.
  if (p.formatVersion != 1) return Error("launch pointer invalid");
  return p;
}

}  // namespace pexo::manager::activation
