/*
 * Checks the payloads of the migration and original-copy steps before they are acted on. A payload
 * builds a scope from the caller's project and profile and its own ids, then holds the receipt or
 * proof it carries to that scope. Receipts check their metadata first and the possession proof
 * second. A key challenge is bound to one saved copy by the digest of that copy's metadata, and to
 * a ten-minute window by its two times.
 */
#include "core/managerwire/conversion.h"

#include "core/base/sha256.h"
#include "core/managerwire/forms.h"
#include "core/managerwire/pem.h"
#include "core/managerwire/rfc3339.h"
#include "core/webframes/origins.h"

namespace pexo::managerwire {

namespace recoverycopy {

Status Scope::Validate() const {
  if (!Identifier(projectId) || !Identifier(profileId) || !Uuid(migrationId) || !Uuid(legacyRequestId)) {
    return Error("exact recovery copy project/profile/migration scope required");
  }
  return Status();
}

Status Metadata::Validate(const Scope& expected) const {
  // The expected scope is validated as well as compared; otherwise two equally malformed scopes
  // would match and pass. The size may be 1 up to and including kMaxCopyBytes.
  if (!expected.Validate().ok() || !(expected == scope) || formatVersion != 1 || !Uuid(snapshotId) ||
      !Digest(sha256) || !Digest(challenge) || bytes < 1 || bytes > kMaxCopyBytes) {
    return Error("bounded scoped encrypted recovery copy metadata required");
  }
  return Status();
}

Status Receipt::Validate(const Scope& scope) const {
  PEXO_RETURN_IF_ERROR(metadata.Validate(scope));
  if (!Digest(proof)) return Error("saved recovery copy possession proof required");
  return Status();
}

}  // namespace recoverycopy

namespace originalcopy {
namespace {

// One headerless "PUBLIC KEY" PEM block holding an Ed25519 key, with only
// white space around it.
bool Ed25519Pem(std::string_view pem) {
  std::string_view trimmed = webframes::TrimSpace(pem);
  // The 26 characters of the label must open the trimmed text, so a comment line ahead of the
  // block is refused even if the block itself is good.
  if (trimmed.substr(0, 26) != "-----BEGIN PUBLIC KEY-----") return false;
  auto block = DecodePem(trimmed);
  // A second block would be left in `rest`, so two keys pasted together are refused, as is a block
  // with headers.
  return block && block->type == "PUBLIC KEY" && !block->headers && webframes::TrimSpace(block->rest).empty() &&
         IsEd25519SubjectPublicKeyInfo(block->bytes);
}

// The issue and expiry instants: a parsable, non-zero issue time and an
// expiry exactly ten minutes later.
Result<std::pair<Timestamp, Timestamp>> Times(const Challenge& c) {
  std::optional<Timestamp> issued = ParseRfc3339(c.issuedAt);
  if (!issued) return Error("valid recovery-key issue time required");
  std::optional<Timestamp> expires = ParseRfc3339(c.expiresAt);
  // Instants are compared, not text: 10:00:00Z and 12:10:00+02:00 are 600 s apart and pass. The
  // int64_t factor matters, because 600 * 1'000'000'000 does not fit a 32-bit int.
  if (!expires || issued->IsZeroTime() || expires->NanosSince(*issued) != int64_t{600} * 1'000'000'000) {
    return Error("bounded recovery-key expiry required");
  }
  return std::pair(*issued, *expires);
}

// Backspace and form feed as \b and \f in place of their \u00XX forms.
std::string ShortEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain characters are copied, and so is a lone backslash at the very end, which has no
    // partner to look at.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == 'u' && i + 6 <= text.size()) {
      const std::string_view code = text.substr(i + 2, 4);
      if (code == "0008" || code == "000c") {
        out += code == "0008" ? "\\b" : "\\f";
      } else {
        out.append(text.substr(i, 6));
      }
      i += 5;
    } else {
      out.append(text.substr(i, 2));
      i += 1;
    }
  }
  return out;
}

}  // namespace

Status Scope::Validate() const {
  if (!Identifier(projectId) || !Identifier(profileId) || !Uuid(captureId)) {
    return Error("exact original-copy project/profile/capture scope required");
  }
  return Status();
}

Status Metadata::Validate(const Scope& expected) const {
  const Reference& r = reference;
  // The reference names project and profile again, and both must equal the scope's; a reference to
  // another profile's copy fails here.
  bool ok = expected.Validate().ok() && expected == scope && formatVersion == 1 && r.formatVersion == 1 &&
            r.projectId == scope.projectId && r.profileId == scope.profileId && Uuid(r.id) && Identifier(r.buildId) &&
            !r.protocolVersion.empty() && r.protocolVersion.size() <= 32 && !HasNulOrLineEnd(r.protocolVersion) &&
            r.bytes >= 1 && r.bytes <= kMaxOriginalCopyBytes && Digest(r.sha256) && Digest(challenge) &&
            !trustedKeys.empty() && trustedKeys.size() <= 32;
  if (!ok) return Error("bounded original-copy reference and challenge required");
  for (const auto& [id, pem] : trustedKeys) {
    // The size limit comes before the PEM check, so an oversized text is refused without being
    // parsed. Keys are visited in id order, and the first bad one decides the message.
    if (!Identifier(id) || pem.size() > 4096) return Error("bounded original public signing keys required");
    if (!Ed25519Pem(pem)) return Error("original copy accepts only public Ed25519 SPKI keys");
  }
  return Status();
}

Status Receipt::Validate(const Scope& scope) const {
  PEXO_RETURN_IF_ERROR(metadata.Validate(scope));
  if (!Digest(proof)) return Error("saved original-copy possession proof required");
  return Status();
}

Result<std::string> TransferDigest(const Metadata& metadata) {
  // Checked against its own scope, so malformed metadata gets an error instead of a digest.
  PEXO_RETURN_IF_ERROR(metadata.Validate(metadata.scope));
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(metadata));
  return Sha256Hex(ShortEscapes(text));
}

Status Challenge::ValidateForm() const {
  if (formatVersion != 1 || !scope.Validate().ok() || !Uuid(id) || !Digest(transferSha256) || !Digest(nonce)) {
    return Error("strict scoped recovery-key challenge required");
  }
  return Times(*this).status();
}

Status Challenge::Validate(const Metadata& saved) const {
  Result<std::string> digest = TransferDigest(saved);
  // Every cause ends in the same text. The digest is tested first because it is dereferenced last.
  if (!digest.ok() || !ValidateForm().ok() || !(scope == saved.scope) || transferSha256 != *digest) {
    return Error("recovery-key challenge differs from exact saved original copy");
  }
  return Status();
}

Status Challenge::ValidAt(const Timestamp& now) const {
  // Looks at the two times alone; ids, digests and scope are left to ValidateForm, so a live
  // challenge is not yet a well-formed one.
  auto times = Times(*this);
  if (!times.ok() || now.IsZeroTime() || now.NanosSince(times->first) < 0 || now.NanosSince(times->second) >= 0) {
    return Error("recovery-key challenge expired or device clock requires review; request a new challenge");
  }
  return Status();
}

Status KeyProof::Validate() const {
  PEXO_RETURN_IF_ERROR(challenge.ValidateForm());
  if (!Digest(proof)) return Error("recovery-key possession proof required");
  return Status();
}

Status KeyProof::ValidateStored(const Metadata& saved) const {
  // Form first, so a bad expiry or proof is reported by its own message and not as a mismatch with
  // the saved copy.
  PEXO_RETURN_IF_ERROR(Validate());
  return challenge.Validate(saved);
}

}  // namespace originalcopy

recoverycopy::Scope ManagerMigration::Scope(const std::string& projectId, const std::string& profileId) const {
  return recoverycopy::Scope{projectId, profileId, migrationId, legacyRequestId};
}

Status ManagerMigration::Validate(const std::string& projectId, const std::string& profileId) const {
  // Handled before the scope, since a status query has no migration to name and must leave both
  // ids empty.
  if (action == "status") {
    if (!migrationId.empty() || !legacyRequestId.empty() || recoveryCopy) {
      return Error("migration status cannot contain mutation or transfer data");
    }
    return Status();
  }
  // The ids are checked before the action, so an unknown action with a bad id reports the id.
  recoverycopy::Scope scope = Scope(projectId, profileId);
  if (!scope.Validate().ok()) return Error("exact migration and stopped old-owner identities required");
  if (action == "export") {
    if (recoveryCopy) return Error("migration export cannot confirm an existing receipt");
    return Status();
  }
  if (action == "confirm-copy") {
    if (!recoveryCopy || !recoveryCopy->Validate(scope).ok()) {
      return Error("verified saved recovery copy with the exact migration scope required");
    }
    return Status();
  }
  return Error("unsupported initial migration recovery action");
}

Status OriginalCutoverSelection::Validate() const {
  if (!Uuid(legacyRequestId) || !Identifier(releaseName)) {
    return Error("exact legacy operation UUID and signed release name required");
  }
  return Status();
}

originalcopy::Scope ManagerOriginal::Scope(const std::string& projectId, const std::string& profileId) const {
  return originalcopy::Scope{projectId, profileId, captureId};
}

Status ManagerOriginal::Validate(const std::string& projectId, const std::string& profileId) const {
  originalcopy::Scope scope = Scope(projectId, profileId);
  if (!scope.Validate().ok()) return Error("exact original-capture identity required");
  if (action == "prepare-cutover") {
    // Exactly one kind of data may come with this action; anything meant for another step is
    // refused, not ignored.
    if (originalCopy || keyProof || !keyRequestId.empty() || !cutover || !cutover->Validate().ok()) {
      return Error("exact original recovery preparation selection required");
    }
    return Status();
  }
  // From here on no action may carry a cutover. The checks further down narrow the payload in the
  // same way, so their order decides both which data is allowed and which message is given.
  if (cutover) return Error("unexpected original recovery preparation selection");
  if (action == "key-challenge") {
    if (originalCopy || keyProof || !Uuid(keyRequestId)) {
      return Error("exact original recovery-key challenge UUID required");
    }
    return Status();
  }
  if (action == "confirm-key") {
    // KeyProof::Validate checks form without knowing the payload, so the scope comparison is what
    // ties the proof to this project, profile and capture.
    if (originalCopy || !keyRequestId.empty() || !keyProof || !keyProof->Validate().ok() ||
        !(keyProof->challenge.scope == scope)) {
      return Error("exact issued original recovery-key proof required");
    }
    return Status();
  }
  if (keyProof || !keyRequestId.empty()) return Error("unexpected original recovery-key proof data");
  if (action == "confirm-copy") {
    if (!originalCopy || !originalCopy->Validate(scope).ok()) return Error("exact saved original-copy receipt required");
    return Status();
  }
  if (originalCopy) return Error("unexpected original-copy receipt");
  // Reached with no optional data left, so these four actions carry nothing but the capture id.
  if (action == "export" || action == "status" || action == "verify" || action == "capture") return Status();
  return Error("unsupported original recovery helper action");
}

}  // namespace pexo::managerwire
