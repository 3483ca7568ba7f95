// The managed password hash where the build has no bcrypt provider.
#include "core/security/auth.h"

namespace pexo::security {

Result<std::string> HashManagedPassword(std::string_view) {
  return NotImplementedOnThisPlatform("bcrypt password hashing");
}

}  // namespace pexo::security
