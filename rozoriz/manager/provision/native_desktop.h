// The operator's desktop as installation sees it: the logon task that starts
// the viewer and the public viewer policy beside it.
#pragma once

#include <memory>

#include "core/base/status.h"
#include "rozoriz/manager/provision/provision_plan.h"

namespace pexo::manager::provision {

class NativeDesktop {
 public:
  virtual ~NativeDesktop() = default;
  // Registers or confirms the desktop logon task of the plan's enrollment and
  // writes the viewer policy once; nothing to do without an enrolled desktop.
  virtual Status ensure(const WindowsProvisionPlan& plan) const = 0;
};

// Until the desktop task exists: a plan with an enrolled desktop is refused
// as unavailable; a plan without one passes.
std::shared_ptr<const NativeDesktop> UnavailableNativeDesktop();

}  // namespace pexo::manager::provision
