/*
 * Validates presentation requests, their delta descriptors and typed credentials. A request passes
 * the frame policy check first, then "status" is settled by itself, and the other actions share
 * the transfer, base and stray-field rules before their own branch. Callers see the first rule
 * broken, so reordering checks changes the reported error.
 */
#include "core/managerwire/presentation.h"

#include <set>
#include <string_view>

#include "core/managerwire/forms.h"

namespace pexo::managerwire {

// Each call returns the same object, which is what makes comparison by identity work.
const Status& DeltaUnavailable() {
  static const Status kUnavailable = Error("binary delta unavailable; transfer the full object");
  return kUnavailable;
}

Status BinaryDelta::Validate() const {
  // A malformed descriptor is a plain error, while a sound one that exceeds the limits below gets
  // DeltaUnavailable, which asks for the full object.
  if (formatVersion != 1 || algorithm != "zstd-raw-dictionary-v1" || !Digest(baseSha256) ||
      !Digest(outputSha256) || !Digest(patchSha256) || baseBytes <= 0 || outputBytes <= 0 || patchBytes <= 0) {
    return Error("invalid binary delta descriptor");
  }
  // A patch as large as its output saves nothing: 1000 bytes for a 1000-byte output is turned
  // down, 999 is not.
  if (baseBytes > kMaxDeltaObjectBytes || outputBytes > kMaxDeltaObjectBytes || patchBytes > kMaxDeltaPatchBytes ||
      patchBytes >= outputBytes) {
    return DeltaUnavailable();
  }
  return Status();
}

Status ValidateRozorizCredentials(const std::vector<RozorizCredential>& credentials) {
  if (credentials.size() > kMaxRozorizCredentials) return Error("too many typed Rozoriz credentials");
  // Holds views of the refs, which is fine while `credentials` outlives this call's set and is not
  // changed.
  std::set<std::string_view> refs;
  for (const RozorizCredential& c : credentials) {
    auto no_nul = [](const std::string& s) { return s.find('\0') == std::string::npos; };
    // insert().second is false for a ref seen before, which catches duplicates. Username and
    // password may be empty, but a CA is allowed only with "mysql".
    bool ok = Identifier(c.ref) && refs.insert(c.ref).second && (c.type == "opcua" || c.type == "mysql") &&
              c.username.size() <= 4096 && c.password.size() <= 8192 && c.ca.size() <= 65536 &&
              no_nul(c.username) && no_nul(c.password) && no_nul(c.ca) && (c.ca.empty() || c.type == "mysql");
    if (!ok) return Error("invalid or duplicate typed Rozoriz credentials");
  }
  return Status();
}

Status PresentationRequest::Validate() const {
  // Runs before the action is looked at, so a bad policy is reported even where no policy is
  // allowed.
  if (framePolicy) {
    PEXO_RETURN_IF_ERROR(ValidateFramePolicy(framePolicy));
    if (action != "prepare" && action != "activate") {
      return Error("frame policy is permitted only on preparation and activation");
    }
  }
  if (action == "status") {
    // Must return before the transfer id check below, since a status request has to leave that id
    // empty.
    bool empty = transferId.empty() && manifestSha256.empty() && signatureSha256.empty() && objectSha256.empty() &&
                 credentials.empty() && projectName.empty() && !delta && !replacement &&
                 base.releaseId.empty() && base.presentationId.empty() && base.generation == 0;
    if (!empty) return Error("presentation status accepts no mutation data");
    return Status();
  }
  if (!Uuid(transferId)) return Error("compiled presentation transfer UUID required");
  // Generation 3 needs both ids as digests; generation 0 needs both empty.
  if (base.generation != 0) {
    if (!Digest(base.releaseId) || !Digest(base.presentationId)) {
      return Error("exact compiled presentation base required");
    }
  } else if (!base.releaseId.empty() || !base.presentationId.empty()) {
    return Error("inactive presentation base must be empty");
  }
  // These three rules also cover unknown actions, so "upload" with a project name gets this error,
  // not the unsupported-action one.
  if (action != "activate" && (!credentials.empty() || !projectName.empty() || replacement)) {
    return Error("only presentation activation may provision scoped credentials");
  }
  if (action != "prepare" && (!manifestSha256.empty() || !signatureSha256.empty())) {
    return Error("unexpected presentation envelope metadata");
  }
  if (action != "object" && (!objectSha256.empty() || delta)) {
    return Error("unexpected presentation object metadata");
  }
  if (action == "stage" || action == "receipt") return Status();
  if (action == "object") {
    if (!Digest(objectSha256)) return Error("exact compiled presentation object required");
    if (!delta) return Status();
    PEXO_RETURN_IF_ERROR(delta->Validate());
    // Ties the patch result to the object the request declares; otherwise a valid delta could
    // describe a different object.
    if (delta->outputSha256 != objectSha256) return Error("delta output differs from declared object");
    return Status();
  }
  if (action == "prepare") {
    if (!Digest(manifestSha256) || !Digest(signatureSha256)) {
      return Error("exact signed compiled presentation envelope required");
    }
    return Status();
  }
  if (action == "activate") {
    if (!ProjectDisplayNameValid(projectName) || (replacement && !replacement->Validate().ok())) {
      return Error("invalid presentation project display/replacement scope");
    }
    return ValidateRozorizCredentials(credentials);
  }
  return Error("unsupported compiled presentation action");
}

}  // namespace pexo::managerwire
