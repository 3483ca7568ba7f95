#include "rozoriz/manager/runtime/managed.h"

#include "rozoriz/manager/desktop/native_desktop.h"
#include "rozoriz/manager/managed/service_start.h"

namespace pexo::manager {

std::shared_ptr<const NativeDesktop> DefaultNativeDesktop() { return desktop::WindowsNativeDesktop(); }

Status PrepareManagedServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                           const Config& config) {
  return managed::PreparePlatformServe(configPath, privatePath, version, config, *DefaultNativeDesktop());
}

}  // namespace pexo::manager
