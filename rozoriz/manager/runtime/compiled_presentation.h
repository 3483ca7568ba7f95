// The daemon's compiled presentation neighbour: the request handler of the
// compiled path with the enrollment's compatibility check.
#pragma once

#include <memory>

#include "rozoriz/manager/daemon/neighbours.h"
#include "rozoriz/manager/runtime/compiled_layers.h"

namespace pexo::manager::runtime {

class CompiledPresentationRequests final : public daemon::CompiledPresentation {
 public:
  Status request(const activation::Manager& m, const Context& ctx, const control::ControlRequest& request,
                 control::ControlResponse& answer) const override;

 private:
  std::shared_ptr<const compiled::ActivationLayers> layers_ = CompiledActivationLayers();
};

}  // namespace pexo::manager::runtime
