// Default hooks: nothing is applied and every access is granted.
#include "core/platform/emulated/security_hooks.h"

#include "core/platform/emulated/host.h"

namespace pexo::win::emulated {

Status ApplyCreationSecurity(const SecurityObject&, const SecurityAttributes*) { return Status::Ok(); }

Result<uint32_t> CheckAccess(const SecurityObject&, uint32_t desired_access, bool) {
  if (desired_access & kMaximumAllowed) return (desired_access & ~kMaximumAllowed) | kFileAllAccess;
  return desired_access;
}

Status InitializeHostSecurity(const std::string&) { return Status::Ok(); }

Result<std::string> CurrentAccountProfile() {
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  return "C:\\Users\\" + settings.operator_name;
}

}  // namespace pexo::win::emulated
