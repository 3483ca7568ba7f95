// The daemon's compiled presentation neighbour: the request handler of the
// compiled path with the enrollment's compatibility check; and the desktop
// viewer's: the release a presentation pointer shows and its renderer.
#pragma once

#include <memory>

#include "rozoriz/manager/daemon/neighbours.h"
#include "rozoriz/manager/runtime/compiled_layers.h"
#include "rozoriz/manager/view/view.h"

namespace pexo::manager::runtime {

class CompiledPresentationRequests final : public daemon::CompiledPresentation {
 public:
  Status request(const activation::Manager& m, const Context& ctx, const control::ControlRequest& request,
                 control::ControlResponse& answer) const override;

 private:
  std::shared_ptr<const compiled::ActivationLayers> layers_ = CompiledActivationLayers();
};

class CompiledViewerPresentation final : public view::CompiledPresentation {
 public:
  // The release the presentation pointer shows when it names `backend` as
  // the backend release, re-verified as the viewer sees releases; else
  // `backend` itself.
  Result<format::Release> presentationRelease(const Context& ctx, const viewer::ViewerEnrollment& enrollment,
                                              const format::Release& backend) const override;
  // The Web host or the native launcher of the compiled release.
  Result<view::RendererCommand> command(std::string_view stateDirectory, const viewer::ViewerEnrollment& enrollment,
                                        const format::Release& release) const override;
};

}  // namespace pexo::manager::runtime
