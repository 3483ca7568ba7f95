// What the `serve` command needs to run the daemon in this build: the daemon
// itself, the platform checks before a
// production start and a stand-in for the process services while their
// subsystem is not built (its operations answer "not available").
#pragma once

#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::daemon {

// Runs the daemon over `manager` until `ctx` ends.
Status ServeManager(const Context& ctx, std::shared_ptr<manager::Manager> manager,
                    const manager::DaemonOptions& options);

inline constexpr std::string_view kNotSystemService = "production Windows Manager must start through its SYSTEM SCM service";
inline constexpr std::string_view kReceiptRequired = "prepared Windows installation receipt required";
// Nothing in development. In production: the process is the LocalSystem
// service, its private settings are the installer's strict record, and the
// installation receipt exists.
Status PreparePlatformServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                            const manager::Config& config);

// The backend supervisor of the enrollment (the process services).
Result<std::shared_ptr<manager::Services>> NewBackendSupervisor(const manager::Config& config,
                                                                const manager::ProcessOptions& options);

}  // namespace pexo::daemon
