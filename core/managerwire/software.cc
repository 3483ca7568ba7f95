/*
 * Decides whether a software or signing-trust payload is well formed, before anything acts on it.
 * Each Validate stops at the first broken rule and returns that rule's text, so the order of the
 * checks decides which message a sender sees. The checks use only the payload's own fields;
 * nothing is compared with installed files or the current trust state.
 */
#include "core/managerwire/software.h"

#include "core/json/value.h"
#include "core/managerwire/forms.h"
#include "core/managerwire/pem.h"

namespace pexo::managerwire {

Status ManagerSoftwareUpdate::Validate() const {
  // The size limit comes before json::Parse, so an oversized envelope is never parsed.
  bool ok = Digest(sha256) && package == "update-" + sha256 + ".zip" && Digest(expectedBinarySha256) &&
            !envelope.data.empty() && envelope.data.size() <= kMaxSoftwareEnvelopeBytes &&
            json::Parse(envelope.data).ok();
  if (!ok) return Error("content-addressed signed Manager update and expected current binary required");
  return Status();
}

Status ManagerRecoveryRefresh::Validate() const {
  if (!Digest(expectedBinarySha256) || !(expectedRecoverySha256.empty() || Digest(expectedRecoverySha256))) {
    return Error("expected current/recovery binary identities required; empty recovery means absent");
  }
  return Status();
}

Status ManagerServiceRefresh::Validate() const {
  if (!Digest(expectedBinarySha256) || !Digest(expectedUnitSha256) || !Digest(expectedTemplateSha256)) {
    return Error("expected signed Manager, existing unit and generated template identities required");
  }
  if (enableHostControl) {
    // Both digests go with the flag: required when it is set, and required to be empty when it is
    // not.
    if (!Digest(expectedConfigSha256) || !Digest(expectedPrivateSha256)) {
      return Error("reviewed host enrollment and private-settings identities required");
    }
  } else if (!expectedConfigSha256.empty() || !expectedPrivateSha256.empty()) {
    return Error("unexpected host-control enrollment data");
  }
  return Status();
}

Status ManagerSigningTrust::Validate() const {
  if (action == "status") {
    // A status query changes nothing, so leftovers of an addition are refused instead of ignored.
    if (!keyId.empty() || !publicKey.empty() || !fingerprint.empty() || !expectedRevision.empty() || confirmed) {
      return Error("unexpected signing-trust status data");
    }
    return Status();
  }
  if (action != "add" || !confirmed || publicKey.empty() || publicKey.size() > kMaxSigningKeyPemBytes ||
      !Digest(expectedRevision)) {
    return Error("explicit reviewed signing-key addition required");
  }
  auto block = DecodePem(publicKey);
  // Nothing may follow the block, not even a blank line.
  if (!block || block->type != "PUBLIC KEY" || block->headers || !block->rest.empty()) {
    return Error("canonical public signing key required");
  }
  PEXO_RETURN_IF_ERROR(CheckSubjectPublicKeyInfo(block->bytes));
  // Hashes the PEM text, not the decoded key, so a changed line end gives another fingerprint.
  std::string sum = Sha256Hex(publicKey);
  if (fingerprint != sum || keyId != sum.substr(0, 24)) return Error("signing-key fingerprint/identity mismatch");
  return Status();
}

}  // namespace pexo::managerwire
