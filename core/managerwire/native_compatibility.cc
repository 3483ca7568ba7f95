/*
 * Checks the input of a native compatibility change as one condition, so missing restart consent,
 * a target other than 0, 33 or 34 and a malformed hash share one error text.
 */
#include "core/managerwire/native_compatibility.h"

#include "core/managerwire/forms.h"

namespace pexo::managerwire {

Status ManagerNativeCompatibility::Validate() const {
  bool target_ok = targetProtocol == 0 || targetProtocol == 33 || targetProtocol == 34;
  if (!allowRozorizRestart || !target_ok || !Digest(expectedEnrollmentSha256) || !Digest(expectedViewerSha256) ||
      !Digest(expectedManagerSha256) || !Digest(expectedRecoverySha256)) {
    return Error(
        "reviewed enrollment, Viewer, signed Manager/recovery hashes and explicit Rozoriz restart consent required");
  }
  return Status();
}

}  // namespace pexo::managerwire
