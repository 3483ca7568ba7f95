// First Rozoriz initialization: on a Manager with no project yet, inspect the
// Rozoriz archive ("status") or give it the schema, the first administrator,
// the staged project's runtime catalog and the first operator panel
// ("initialize"). Starts no service and contacts no PLC.
#pragma once

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/initialization.h"
#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::initialize {

inline constexpr std::string_view kInitializationCompilerRequiredCode = "rozoriz_initialization_compiler_required";

// The answer never carries the administrator's password; only the plain
// activation code of a successful "initialize" leaves through it.
Result<managerwire::InitializationStatus> InitializeRozoriz(const activation::Manager& manager, const Context& ctx,
                                                            const managerwire::ManagerInitialization& request);

}  // namespace pexo::manager::initialize
