// Payloads of the conversion steps around an earlier installation: the
// recovery copy of the initial migration and the original-copy helpers, with
// the receipts and key proofs they carry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/rfc3339.h"

namespace pexo::managerwire {

namespace recoverycopy {

// Ties a recovery copy to one migration. Equality compares all four ids, so a copy made for the
// same project under another migration does not match.
struct Scope {
  std::string projectId;
  std::string profileId;
  std::string migrationId;
  std::string legacyRequestId;

  Status Validate() const;
  friend bool operator==(const Scope&, const Scope&) = default;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("projectId", &Scope::projectId),
      json::Field("profileId", &Scope::profileId),
      json::Field("migrationId", &Scope::migrationId),
      json::Field("legacyRequestId", &Scope::legacyRequestId));
};

struct Metadata {
  int64_t formatVersion = 0;
  Scope scope;  // embedded: its members sit at the top level
  std::string snapshotId;
  std::string sha256;
  int64_t bytes = 0;
  std::string challenge;

  // Against the expected scope.
  Status Validate(const Scope& scope) const;
  friend bool operator==(const Metadata&, const Metadata&) = default;

  // Members are written in this order, with the scope's four between formatVersion and snapshotId.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Metadata::formatVersion),
      json::Embed(&Metadata::scope),
      json::Field("snapshotId", &Metadata::snapshotId),
      json::Field("sha256", &Metadata::sha256),
      json::Field("bytes", &Metadata::bytes),
      json::Field("challenge", &Metadata::challenge));
};

// 2,147,483,648 bytes, itself allowed. It is one more than a signed 32-bit integer holds, so sizes
// have to stay int64_t.
inline constexpr int64_t kMaxCopyBytes = int64_t{1} << 31;

// Carries the metadata under its own key, unlike the embedded scope, with a proof that has the
// form of a digest.
struct Receipt {
  Metadata metadata;
  std::string proof;

  Status Validate(const Scope& scope) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("metadata", &Receipt::metadata),
      json::Field("proof", &Receipt::proof));
};

}  // namespace recoverycopy

namespace originalcopy {

// A type apart from recoverycopy::Scope, with a capture id in place of the migration and legacy
// request ids.
struct Scope {
  std::string projectId;
  std::string profileId;
  std::string captureId;

  Status Validate() const;
  friend bool operator==(const Scope&, const Scope&) = default;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("projectId", &Scope::projectId),
      json::Field("profileId", &Scope::profileId),
      json::Field("captureId", &Scope::captureId));
};

// What the saved original copy is.
struct Reference {
  // Separate from the metadata's format version; both must be 1.
  int64_t formatVersion = 0;
  // Project and profile repeat the scope's and must agree with it, which Metadata::Validate
  // checks.
  std::string projectId;
  std::string profileId;
  std::string id;
  std::string buildId;
  // 1 to 32 characters without NUL or line ends; other control characters such as a tab pass.
  std::string protocolVersion;
  int64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const Reference&, const Reference&) = default;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Reference::formatVersion),
      json::Field("projectId", &Reference::projectId),
      json::Field("profileId", &Reference::profileId),
      json::Field("id", &Reference::id),
      json::Field("buildId", &Reference::buildId),
      json::Field("protocolVersion", &Reference::protocolVersion),
      json::Field("bytes", &Reference::bytes),
      json::Field("sha256", &Reference::sha256));
};

// 33 * 2^30 bytes, itself allowed; well beyond what 32 bits can count.
inline constexpr int64_t kMaxOriginalCopyBytes = 35'433'480'192;

struct Metadata {
  int64_t formatVersion = 0;
  Scope scope;  // embedded
  Reference reference;
  // Between 1 and 32 entries of at most 4096 characters each. The map sorts by id, so the order in
  // which keys arrive does not change the transfer digest.
  std::map<std::string, std::string> trustedKeys;  // key id -> PEM
  std::string challenge;

  // Against the expected scope.
  Status Validate(const Scope& scope) const;
  friend bool operator==(const Metadata&, const Metadata&) = default;

  // TransferDigest hashes the text this table produces. Renaming, adding or moving an entry
  // changes the digest of every copy, and challenges issued before the change no longer match.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Metadata::formatVersion),
      json::Embed(&Metadata::scope),
      json::Field("reference", &Metadata::reference),
      json::Field("trustedKeys", &Metadata::trustedKeys),
      json::Field("challenge", &Metadata::challenge));
};

struct Receipt {
  Metadata metadata;
  std::string proof;

  Status Validate(const Scope& scope) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("metadata", &Receipt::metadata),
      json::Field("proof", &Receipt::proof));
};

// Passes through three separate checks: its own form, its tie to a saved copy, and the clock. None
// of them stands in for the others.
struct Challenge {
  int64_t formatVersion = 0;
  Scope scope;  // embedded
  std::string id;
  // Must equal TransferDigest of the saved metadata; ValidateForm sees only that it has the form
  // of a digest.
  std::string transferSha256;
  std::string nonce;
  // Both times stay as text and are parsed at each check, so they may use different UTC offsets as
  // long as the instants are ten minutes apart.
  std::string issuedAt;
  std::string expiresAt;

  // The challenge's own form: scope, ids, digests and its ten minutes.
  Status ValidateForm() const;
  // Bound to exactly this saved original copy.
  Status Validate(const Metadata& saved) const;
  // Live at `now`: issued at or before it, expiring after it.
  Status ValidAt(const Timestamp& now) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Challenge::formatVersion),
      json::Embed(&Challenge::scope),
      json::Field("id", &Challenge::id),
      json::Field("transferSha256", &Challenge::transferSha256),
      json::Field("nonce", &Challenge::nonce),
      json::Field("issuedAt", &Challenge::issuedAt),
      json::Field("expiresAt", &Challenge::expiresAt));
};

// Returns the whole challenge with the proof, so the receiver can check form and scope without
// looking up what it issued.
struct KeyProof {
  Challenge challenge;
  std::string proof;

  // Form only; the proof's cryptographic check is the verifier's.
  Status Validate() const;
  // The form, then the challenge against the saved copy.
  Status ValidateStored(const Metadata& saved) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("challenge", &KeyProof::challenge),
      json::Field("proof", &KeyProof::proof));
};

using KeyChallenge = Challenge;

// The digest binding a challenge to one exact saved original copy: the
// SHA-256 of the metadata's canonical compact JSON.
Result<std::string> TransferDigest(const Metadata& metadata);

}  // namespace originalcopy

// Payload of "initial-migration".
struct ManagerMigration {
  std::string action;  // status, export, confirm-copy
  std::string migrationId;
  // Both ids are empty for a status query and required for the other two actions.
  std::string legacyRequestId;
  // Present for confirm-copy alone; the other actions refuse it.
  std::optional<recoverycopy::Receipt> recoveryCopy;

  // The payload does not name project or profile, so the caller supplies them and they become part
  // of what a receipt must match.
  recoverycopy::Scope Scope(const std::string& projectId, const std::string& profileId) const;
  Status Validate(const std::string& projectId, const std::string& profileId) const;

  // Empty members are left out, so a status payload is written with its action alone.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("action", &ManagerMigration::action),
      json::Field("migrationId", &ManagerMigration::migrationId, json::kOmitEmpty),
      json::Field("legacyRequestId", &ManagerMigration::legacyRequestId, json::kOmitEmpty),
      json::Field("recoveryCopy", &ManagerMigration::recoveryCopy, json::kOmitEmpty));
};

struct OriginalCutoverSelection {
  std::string legacyRequestId;
  std::string releaseName;

  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("legacyRequestId", &OriginalCutoverSelection::legacyRequestId),
      json::Field("releaseName", &OriginalCutoverSelection::releaseName));
};

// Payload of "original-recovery".
struct ManagerOriginal {
  // One of prepare-cutover, key-challenge, confirm-key, confirm-copy, export, status, verify or
  // capture.
  std::string action;
  // Required for all actions, status included, and so written without kOmitEmpty.
  std::string captureId;
  // Each of the four members from here on belongs to one action: originalCopy to confirm-copy,
  // keyRequestId to key-challenge, keyProof to confirm-key and cutover to prepare-cutover.
  // Validate refuses them with any other action.
  std::optional<originalcopy::Receipt> originalCopy;
  std::string keyRequestId;
  std::optional<originalcopy::KeyProof> keyProof;
  std::optional<OriginalCutoverSelection> cutover;

  originalcopy::Scope Scope(const std::string& projectId, const std::string& profileId) const;
  Status Validate(const std::string& projectId, const std::string& profileId) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("action", &ManagerOriginal::action),
      json::Field("captureId", &ManagerOriginal::captureId),
      json::Field("originalCopy", &ManagerOriginal::originalCopy, json::kOmitEmpty),
      json::Field("keyRequestId", &ManagerOriginal::keyRequestId, json::kOmitEmpty),
      json::Field("keyProof", &ManagerOriginal::keyProof, json::kOmitEmpty),
      json::Field("cutover", &ManagerOriginal::cutover, json::kOmitEmpty));
};

}  // namespace pexo::managerwire
