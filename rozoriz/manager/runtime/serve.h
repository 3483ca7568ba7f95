// The backend supervisor and the daemon as this build wires them.
#pragma once

#include <memory>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::runtime {

// The backend supervisor of the enrollment: releases re-read from the release
// root, and no backend start over a state restore that has not finished.
Result<std::shared_ptr<services::Services>> NewBackendSupervisor(const config::Config& config,
                                                                 const services::ProcessOptions& options);

// The same supervisor with its type, for the neighbours that need it.
Result<std::shared_ptr<process::ProcessServices>> NewProcessServices(const config::Config& config,
                                                                     const services::ProcessOptions& options);

// Runs the daemon over `manager` with this build's neighbours until `ctx`
// ends; `processes` are the Manager's process services when this root built
// them (host control's owner check needs them).
Status ServeManager(const Context& ctx, std::shared_ptr<activation::Manager> manager,
                    const services::DaemonOptions& options,
                    std::shared_ptr<process::ProcessServices> processes = nullptr);

}  // namespace pexo::manager::runtime
