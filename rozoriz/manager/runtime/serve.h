// The backend supervisor and the daemon as this build wires them.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager {

// The backend supervisor of the enrollment: releases re-read from the release
// root, and no backend start over a state restore that has not finished.
Result<std::shared_ptr<Services>> NewBackendSupervisor(const Config& config, const ProcessOptions& options);

// Runs the daemon over `manager` with this build's neighbours until `ctx` ends.
Status ServeManager(const Context& ctx, std::shared_ptr<Manager> manager, const DaemonOptions& options);

}  // namespace pexo::manager
