// The daemon's compiled presentation neighbour: the request handler of the
// compiled path with the enrollment's compatibility check.
#pragma once

#include "rozoriz/manager/daemon/neighbours.h"

namespace pexo::manager::runtime {

class CompiledPresentationRequests final : public daemon::CompiledPresentation {
 public:
  Status request(const activation::Manager& m, const Context& ctx, const control::ControlRequest& request,
                 control::ControlResponse& answer) const override;
};

}  // namespace pexo::manager::runtime
