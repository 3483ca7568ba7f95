// Default hooks: nothing is applied and every access is granted.
#include "core/platform/emulated/security_hooks.h"

namespace pexo::win::emulated {

Status ApplyCreationSecurity(const SecurityObject&, const SecurityAttributes*) { return Status::Ok(); }

Result<uint32_t> CheckAccess(const SecurityObject&, uint32_t desired_access, bool) {
  if (desired_access & kMaximumAllowed) return (desired_access & ~kMaximumAllowed) | kFileAllAccess;
  return desired_access;
}

}  // namespace pexo::win::emulated
