/*
 * Judges, encodes and decodes the records of the control pipe, and turns errors into their coded
 * form. Decoding only settles whether bytes are a well-formed record; validControl then holds the
 * request against its word's row in the command table, and borrows the wire contract's own
 * envelope check for install and software payloads. The digest and the answer document both build
 * on the compact encoders, so they follow the field order declared with the records. The functions
 * keep no state between calls.
 */
#include "rozoriz/manager/control/control.h"

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/managerwire/forms.h"
#include "rozoriz/manager/control/commands.h"

namespace pexo::control {
namespace {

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
  // The pipe request carries no enrolled project of its own, so fixed identifiers fill the two
  // project members and the result depends on the request's id, word and payload.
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

// Runs from the cheapest refusal to the payload's own rules: id, word, foreign payload members,
// scope, then the member the word carries. The order matters, because the switch looks only at the
// word's own member and relies on the others being refused already.
bool validControl(const ControlRequest& r) {
  if (!IsUuid(r.requestId)) return false;
  const Command* command = findCommand(r.command);
  if (command == nullptr) return false;
  const Payload own = command->payload;
  // The payload members of other words.
  if ((!r.release.empty() && own != Payload::kRelease) || (!r.taskId.empty() && own != Payload::kTaskId) ||
      (r.install && own != Payload::kInstall && own != Payload::kSoftware) ||
      ((r.software || r.recovery) && own != Payload::kSoftware) || (r.signingTrust && own != Payload::kSigningTrust) ||
      (r.initialization && own != Payload::kInitialization) ||
      (r.abnormalRecovery && own != Payload::kAbnormalRecovery) || (r.presentation && own != Payload::kPresentation)) {
    return false;
  }
  if (command->scopeRequired && !r.scope) return false;
  // A presentation request skips this check, so a projectId of "-p" passes there and is refused on
  // status.
  if (r.scope && own != Payload::kPresentation && !IdentityValid(*r.scope)) return false;
  switch (own) {
    case Payload::kNone:
      return true;
    case Payload::kRelease:
      return !r.release.empty() && managerwire::Identifier(r.release);
    case Payload::kInstall:
      return r.install && EnvelopeAdmits(r, false);
    case Payload::kSoftware:
      // IsUuid above also takes braced, upper-case and urn spellings; software and task words need
      // the one printed form.
      return CanonicalId(r.requestId) && EnvelopeAdmits(r, true);
    case Payload::kTaskId:
      return CanonicalId(r.taskId) && CanonicalId(r.requestId);
    case Payload::kSigningTrust:
      return r.signingTrust && r.signingTrust->Validate().ok();
    case Payload::kInitialization:
      return r.initialization && r.initialization->Validate().ok();
    case Payload::kAbnormalRecovery:
      return r.abnormalRecovery && r.abnormalRecovery->Validate().ok();
    case Payload::kPresentation:
      return r.presentation && r.presentation->Validate().ok();
  }
  return false;
}

Result<std::string> EncodeControlRequest(const ControlRequest& request) { return json::EncodeCompact(request); }

std::string controlRequestDigest(const ControlRequest& request) {
  Result<std::string> text = EncodeControlRequest(request);
  // A failed encoding gives an empty digest, so callers must not take two empty digests for equal
  // requests.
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

Result<AnswerDocument> answerDocument(const ControlResponse& response) {
  PEXO_ASSIGN_OR_RETURN(std::string text, EncodeControlResponse(response));
  return AnswerDocument{std::move(text), response.error};
}

std::optional<ControlError> controlFailure(const Status& error) {
  if (error.ok()) return std::nullopt;
  const OperationErrorNode* op = FindOperationError(error);
  // The code may come from deep in the chain, while the message keeps the whole text with its
  // outer context.
  return ControlError{op != nullptr ? op->code() : std::string(kOperationFailedCode), error.text()};
}

}  // namespace pexo::control
