// What the `serve` command checks before the daemon runs: the platform checks
// before a production start.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon {

inline constexpr std::string_view kNotSystemService = "production Windows Manager must start through its SYSTEM SCM service";
inline constexpr std::string_view kReceiptRequired = "prepared Windows installation receipt required";
// Nothing in development. In production: the process is the LocalSystem
// service, its private settings are the installer's strict record, and the
// installation receipt exists.
Status PreparePlatformServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                            const manager::Config& config);

}  // namespace pexo::daemon
