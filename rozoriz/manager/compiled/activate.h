// The activation of a staged compiled transfer: nothing to do, a
// presentation-only switch inside the running backend, or the full journalled
// activation followed by the presentation pointer.
#pragma once

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/presentation.h"
#include "core/presentation/manifest.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/compiled/layers.h"
#include "rozoriz/manager/compiled/records.h"

namespace pexo::manager::compiled {

// Under the activation lock, for a transfer in phase "staged"; writes the
// transfer record itself. Without `layers`, a request that needs the
// credential, frame-policy or project replacement layer is refused as
// unavailable before anything changes.
Status activateCompiledTransfer(const Context& ctx, const activation::Manager& m,
                                const activation::ActivationLock& lock, CompiledTransfer& transfer,
                                const format::Manifest& manifest, const presentation::Manifest& graph,
                                const managerwire::PresentationRequest& request,
                                const ActivationLayers* layers = nullptr);

}  // namespace pexo::manager::compiled
