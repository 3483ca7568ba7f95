/*
 * Answers `ensure` without registering or writing anything: a plan with no renderer SID passes,
 * and one with a SID is refused as an unavailable operation.
 */
#include "rozoriz/manager/provision/native_desktop.h"

#include "rozoriz/manager/services/services.h"

namespace pexo::manager::provision {
namespace {

class Unavailable final : public NativeDesktop {
 public:
  Status ensure(const WindowsProvisionPlan& plan) const override {
    if (plan.privateSettings.windowsRendererSid.empty()) return Status::Ok();
    return services::OperationUnavailable("desktop logon task");
  }
};

}  // namespace

std::shared_ptr<const NativeDesktop> UnavailableNativeDesktop() { return std::make_shared<Unavailable>(); }

}  // namespace pexo::manager::provision
