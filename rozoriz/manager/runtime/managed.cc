/*
 * Supplies the desktop implementation for this build and runs the checks before a production serve
 * by passing the caller's paths, version and config on together with that desktop.
 */
#include "rozoriz/manager/runtime/managed.h"

#include "rozoriz/manager/desktop/native_desktop.h"
#include "rozoriz/manager/managed/service_start.h"

namespace pexo::manager::runtime {

std::shared_ptr<const provision::NativeDesktop> DefaultNativeDesktop() { return desktop::WindowsNativeDesktop(); }

Status PrepareManagedServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                           const config::Config& config) {
  // The temporary shared_ptr lasts until this call returns, so the reference passed here is
  // covered by it only that long.
  return managed::PreparePlatformServe(configPath, privatePath, version, config, *DefaultNativeDesktop());
}

}  // namespace pexo::manager::runtime
