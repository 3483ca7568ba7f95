// The compiled activation's state-controller layers, served by the install
// commands' own credential, frame-policy and project-replacement layers.
#pragma once

#include <memory>

#include "rozoriz/manager/compiled/layers.h"

namespace pexo::manager::runtime {

std::shared_ptr<const compiled::ActivationLayers> CompiledActivationLayers();

}  // namespace pexo::manager::runtime
