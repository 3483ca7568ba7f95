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

namespace pexo::manager {

// The parts of this build around `services`, `state` and `config`.
ManagerParts DefaultManagerParts(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                                 const Config& config,
                                 std::shared_ptr<const PathRules> rules = DefaultPathRules());

// Builds the Manager: both interfaces required, the enrollment validated and
// its layout prepared.
Result<Manager> New(ManagerParts parts);
Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    const Config& config);
Result<Manager> New(std::shared_ptr<Services> services, std::shared_ptr<StateController> state,
                    const Config& config, std::shared_ptr<const PathRules> rules);

}  // namespace pexo::manager
