// What the `serve` command reads and checks before the daemon runs: the
// private settings and the platform checks before a production start.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon {

inline constexpr std::string_view kPrivateSettingsBounded = "owner-only private settings required";
inline constexpr std::string_view kPrivateSettingsStrict = "strict bounded private settings required";
// The private settings: a regular non-linked file of 1..65,536 bytes that
// only the current account and SYSTEM own and may reach, holding strict JSON.
Result<manager::PrivateSettings> ReadPrivateSettings(std::string_view path);

inline constexpr std::string_view kNotSystemService = "production Windows Manager must start through its SYSTEM SCM service";
inline constexpr std::string_view kReceiptRequired = "prepared Windows installation receipt required";
// Nothing in development. In production: the process is the LocalSystem
// service, its private settings are the installer's strict record, and the
// installation receipt exists.
Status PreparePlatformServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                            const manager::Config& config);

}  // namespace pexo::daemon
