// The backend supervisor and the daemon as this build wires them.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::runtime {

// The backend supervisor of the enrollment: releases re-read from the release
// root, and no backend start over a state restore that has not finished.
Result<std::shared_ptr<services::Services>> NewBackendSupervisor(const config::Config& config,
                                                                 const services::ProcessOptions& options);

// Runs the daemon over `manager` with this build's neighbours until `ctx` ends.
Status ServeManager(const Context& ctx, std::shared_ptr<activation::Manager> manager,
                    const services::DaemonOptions& options);

}  // namespace pexo::manager::runtime
