/*
 * Checks one handover request in two settings that share a common core. Validate applies the rules
 * on identity, action, prior state and authentication, and stops at the first failure.
 * ValidateIntent and ValidateExecution run it first and then differ only on the password.
 */
#include "core/managerwire/handover.h"

#include "core/managerwire/forms.h"

namespace pexo::managerwire {

bool ManagerHandover::NeedsRozorizAuth() const { return action == "stop" || action == "resume"; }

Status ManagerHandover::Validate() const {
  // The limits of 64 and 256 are in bytes, as std::string::size counts them.
  if (!Uuid(legacyRequestId) || !Identifier(releaseName) || !Identifier(buildId) || rozorizUser.size() > 64 ||
      rozorizPassword.size() > 256 || HasNulOrLineEnd(rozorizUser) || HasNulOrLineEnd(rozorizPassword)) {
    return Error("exact signed initial handover and bounded Rozoriz authentication required");
  }
  bool known = false;
  for (const char* a : {"status", "check-candidate", "stop", "prepare-data", "abort-data", "install-data",
                        "complete-stop", "resume"}) {
    known = known || action == a;
  }
  if (!known) return Error("unsupported initial handover action");
  // A status request must leave the digest empty; any other action must name the state it was
  // decided on.
  if (action == "status") {
    if (!expectedStateSha256.empty()) return Error("status cannot claim prior handover state");
  } else if (!Digest(expectedStateSha256)) {
    return Error("reviewed initial handover state required");
  }
  // Only the user name is demanded here. An empty password has to pass, or ValidateIntent could
  // never accept "stop" or "resume".
  if (NeedsRozorizAuth()) {
    if (rozorizUser.empty()) return Error("explicit Rozoriz administrator required");
  } else if (!rozorizUser.empty() || !rozorizPassword.empty()) {
    return Error("unexpected Rozoriz authentication for initial handover");
  }
  return Status();
}

// "stop" with a user and no password passes here and fails ValidateExecution; adding the password
// reverses both results.
Status ManagerHandover::ValidateIntent() const {
  PEXO_RETURN_IF_ERROR(Validate());
  if (!rozorizPassword.empty()) return Error("Rozoriz password must be entered only on the operator PC");
  return Status();
}

Status ManagerHandover::ValidateExecution() const {
  PEXO_RETURN_IF_ERROR(Validate());
  // Actions without authentication need no test here, since Validate has already refused a
  // password for them.
  if (NeedsRozorizAuth() && rozorizPassword.empty()) {
    return Error("Rozoriz administrator password required on the operator PC");
  }
  return Status();
}

}  // namespace pexo::managerwire
