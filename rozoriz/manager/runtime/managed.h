// The managed Windows installation as this build wires it: the completion
// at service start reaches the operator's desktop through this build's
// desktop task.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/provision/native_desktop.h"

namespace pexo::manager::runtime {

// The desktop logon task of this build.
std::shared_ptr<const provision::NativeDesktop> DefaultNativeDesktop();

// The checks before a production `serve`, and the installation's completion.
Status PrepareManagedServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                           const config::Config& config);

}  // namespace pexo::manager::runtime
