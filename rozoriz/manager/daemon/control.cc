/*
 * Converts control requests and responses to and from JSON, and judges whether a request is well
 * formed. Decoding checks only the JSON, so the rules for ids, commands and payloads apply only
 * where validControl is called on the decoded request. There each command admits its own payloads,
 * and an unknown command is refused. On the way back, controlFailure turns a Status into the error
 * member of a response.
 */
#include "rozoriz/manager/daemon/control.h"

#include <initializer_list>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/managerwire/forms.h"

namespace pexo::daemon {
namespace {

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

// Parses as a UUID and prints back as itself.
bool CanonicalId(std::string_view text) {
  Result<std::string> canonical = CanonicalUuid(text);
  return canonical.ok() && *canonical == text;
}

bool IdentityValid(const Identity& id) {
  return managerwire::Identifier(id.projectId) && managerwire::Identifier(id.profileId);
}

// The wire contract's envelope rules applied to the payload members.
bool EnvelopeAdmits(const ControlRequest& r, bool software_words) {
  // The fixed ids only fill the envelope, so Validate says nothing about the request's real scope;
  // validControl checks that through IdentityValid.
  managerwire::ManagerRequest envelope;
  envelope.formatVersion = 1;
  envelope.projectId = "enrolled";
  envelope.profileId = "enrolled";
  envelope.requestId = r.requestId;
  envelope.operation = r.command;
  envelope.install = r.install;
  if (software_words) {
    envelope.software = r.software;
    envelope.recovery = r.recovery;
  }
  return envelope.Validate().ok();
}

}  // namespace

bool validControl(const ControlRequest& r) {
  if (!IsUuid(r.requestId)) return false;
  if (r.presentation && r.command != "presentation") return false;
  // Covers the release name and task id as well as the three optional payloads. Commands that take
  // one of these spell out the rest themselves.
  const bool no_release_payloads = r.release.empty() && !r.install && !r.software && !r.recovery && r.taskId.empty();
  if (r.command == "presentation") {
    return r.scope && r.presentation && r.presentation->Validate().ok() && no_release_payloads &&
           !r.signingTrust && !r.initialization && !r.abnormalRecovery;
  }
  if (r.scope && !IdentityValid(*r.scope)) return false;
  // Past this point each of these payloads can be present only with its own command, so the later
  // branches for other commands need not test them. A "stop" carrying signingTrust ends here.
  if ((r.signingTrust && r.command != "signing-trust") || (r.initialization && r.command != "initialize-rozoriz") ||
      (r.abnormalRecovery && r.command != "recover-abnormal")) {
    return false;
  }
  const std::string& c = r.command;
  if (c == "recover-abnormal") {
    return r.abnormalRecovery && no_release_payloads && !r.signingTrust && !r.initialization &&
           r.abnormalRecovery->Validate().ok();
  }
  if (c == "initialize-rozoriz") {
    return r.initialization && no_release_payloads && !r.signingTrust && r.initialization->Validate().ok();
  }
  if (c == "signing-trust") return r.signingTrust && no_release_payloads && r.signingTrust->Validate().ok();
  if (c == "software-task-status") {
    return CanonicalId(r.taskId) && r.release.empty() && !r.install && !r.software && !r.recovery &&
           CanonicalId(r.requestId);
  }
  // Install, software and recovery go into the envelope with the command, which leaves their fit
  // to Validate.
  if (OneOf(c, {"software-update", "software-recover", "software-status", "software-refresh-recovery"})) {
    return r.release.empty() && r.taskId.empty() && CanonicalId(r.requestId) && EnvelopeAdmits(r, true);
  }
  if (c == "stage" || c == "install") {
    return r.install && r.release.empty() && !r.software && !r.recovery && r.taskId.empty() &&
           EnvelopeAdmits(r, false);
  }
  if (c == "activate") {
    return !r.release.empty() && !r.install && !r.software && !r.recovery && r.taskId.empty() &&
           managerwire::Identifier(r.release);
  }
  // The plan needs a scope, whereas "recover-abnormal" itself may come without one.
  if (c == "recover-abnormal-plan") return r.scope.has_value() && no_release_payloads;
  if (OneOf(c, {"start", "stop", "recover", "rollback", "backup-prune", "status", "project-status",
                "rozoriz-endpoint", "project-feature-catalog-v2", "project-feature-catalog-v3"})) {
    return no_release_payloads;
  }
  // A new command stays refused until it gets a branch or a list entry above.
  return false;
}

Result<std::string> EncodeControlRequest(const ControlRequest& request) { return json::EncodeCompact(request); }

// Hashes the compact JSON, so any change in the encoded members changes the digest. An empty
// result means the encoding failed and must not be compared as a digest.
std::string controlRequestDigest(const ControlRequest& request) {
  Result<std::string> text = EncodeControlRequest(request);
  return text.ok() ? Sha256Hex(*text) : std::string();
}

Result<ControlRequest> DecodeControlRequest(std::string_view bytes) {
  ControlRequest r;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, r));
  return r;
}

Result<ControlResponse> DecodeControlResponse(std::string_view bytes) {
  ControlResponse r;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, r));
  return r;
}

Result<std::string> EncodeControlResponse(const ControlResponse& response) { return json::EncodeCompact(response); }

// The code comes from an operation error found in the Status, else the general failure code; the
// message is the text of the whole Status either way. An ok Status gives no error.
std::optional<ControlError> controlFailure(const Status& error) {
  if (error.ok()) return std::nullopt;
  const OperationErrorNode* op = FindOperationError(error);
  return ControlError{op != nullptr ? op->code() : std::string(kOperationFailedCode), error.text()};
}

}  // namespace pexo::daemon
