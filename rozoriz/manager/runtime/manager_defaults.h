// The Manager as this build wires it: release validation, project
// replacement, and the subsystems not built yet as unavailable; and the
// constructor that checks the enrollment and prepares its layout.
//
//   PEXO_ASSIGN_OR_RETURN(Manager m, New(services, state, config));
#pragma once

#include <memory>

#include "core/base/status.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::runtime {

// The parts of this build around `services`, `state` and `config`.
activation::ManagerParts DefaultManagerParts(
    std::shared_ptr<services::Services> services, std::shared_ptr<services::StateController> state,
    const config::Config& config, std::shared_ptr<const config::PathRules> rules = config::DefaultPathRules());

// Builds the Manager: both interfaces required, the enrollment validated and
// its layout prepared.
Result<activation::Manager> New(activation::ManagerParts parts);
Result<activation::Manager> New(std::shared_ptr<services::Services> services,
                                std::shared_ptr<services::StateController> state, const config::Config& config);
Result<activation::Manager> New(std::shared_ptr<services::Services> services,
                                std::shared_ptr<services::StateController> state, const config::Config& config,
                                std::shared_ptr<const config::PathRules> rules);

}  // namespace pexo::manager::runtime
