// Payloads that replace or refresh the Manager's software and extend the
// package-signing trust, with the trust status answer.
#pragma once

#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/bytes.h"

namespace pexo::managerwire {

// Payload of "software-update".
struct ManagerSoftwareUpdate {
  std::string package;  // "update-" + sha256 + ".zip"
  // Lower-case hex digest; the package name must repeat it, so change both together.
  std::string sha256;
  std::string expectedBinarySha256;
  // Holds the decoded bytes; Base64 exists only in the JSON text.
  Bytes envelope;  // the signed update envelope (Base64 in JSON)

  // Accepts an envelope of 1 to kMaxSoftwareEnvelopeBytes bytes that parses as one JSON value.
  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("package", &ManagerSoftwareUpdate::package),
      json::Field("sha256", &ManagerSoftwareUpdate::sha256),
      json::Field("expectedBinarySha256", &ManagerSoftwareUpdate::expectedBinarySha256),
      json::Field("envelope", &ManagerSoftwareUpdate::envelope));
};

// Limits the decoded envelope. Its Base64 text in the request is longer: 32768 bytes take 43692
// characters.
inline constexpr size_t kMaxSoftwareEnvelopeBytes = 32768;

// Payload of "software-refresh-recovery".
struct ManagerRecoveryRefresh {
  std::string expectedBinarySha256;
  std::string expectedRecoverySha256;  // empty: no recovery executable installed

  // Lets an empty expectedRecoverySha256 through, but a non-empty one must be a full digest.
  Status Validate() const;
  bool operator==(const ManagerRecoveryRefresh&) const = default;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("expectedBinarySha256", &ManagerRecoveryRefresh::expectedBinarySha256),
      json::Field("expectedRecoverySha256", &ManagerRecoveryRefresh::expectedRecoverySha256));
};

// Payload of "software-refresh-service" and "software-recover-service".
struct ManagerServiceRefresh {
  std::string expectedBinarySha256;
  std::string expectedUnitSha256;
  std::string expectedTemplateSha256;
  // Decides the rule for the two digests below: both present when true, both empty when false.
  bool enableHostControl = false;
  std::string expectedConfigSha256;
  std::string expectedPrivateSha256;

  Status Validate() const;

  // The fields marked kOmitEmpty are the ones that a valid payload without host control leaves at
  // their defaults.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("expectedBinarySha256", &ManagerServiceRefresh::expectedBinarySha256),
      json::Field("expectedUnitSha256", &ManagerServiceRefresh::expectedUnitSha256),
      json::Field("expectedTemplateSha256", &ManagerServiceRefresh::expectedTemplateSha256),
      json::Field("enableHostControl", &ManagerServiceRefresh::enableHostControl, json::kOmitEmpty),
      json::Field("expectedConfigSha256", &ManagerServiceRefresh::expectedConfigSha256, json::kOmitEmpty),
      json::Field("expectedPrivateSha256", &ManagerServiceRefresh::expectedPrivateSha256, json::kOmitEmpty));
};

// Payload of "signing-trust": read the trust status or add one key.
struct ManagerSigningTrust {
  // Compared exactly, so "Add" is refused.
  std::string action;  // "status" or "add"
  // First 24 characters of fingerprint.
  std::string keyId;
  std::string publicKey;  // PEM text exactly as sent
  // Sha256Hex of publicKey as text, including its armor lines and final line end.
  std::string fingerprint;
  // Must be a digest for "add" and empty for "status".
  std::string expectedRevision;
  // Must be true for "add" and false for "status".
  bool confirmed = false;

  // Accepts two shapes: a bare "status", or an "add" whose key, fingerprint and keyId all agree.
  Status Validate() const;

  // Only action lacks kOmitEmpty; a valid "status" payload has all other fields at their defaults.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("action", &ManagerSigningTrust::action),
      json::Field("keyId", &ManagerSigningTrust::keyId, json::kOmitEmpty),
      json::Field("publicKey", &ManagerSigningTrust::publicKey, json::kOmitEmpty),
      json::Field("fingerprint", &ManagerSigningTrust::fingerprint, json::kOmitEmpty),
      json::Field("expectedRevision", &ManagerSigningTrust::expectedRevision, json::kOmitEmpty),
      json::Field("confirmed", &ManagerSigningTrust::confirmed, json::kOmitEmpty));
};

// Counts the whole PEM text, including any text before the block.
inline constexpr size_t kMaxSigningKeyPemBytes = 32768;

// Identifies one key in the answer by its id and fingerprint; the PEM text itself is not carried.
struct SigningKeyStatus {
  std::string keyId;
  std::string fingerprint;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("keyId", &SigningKeyStatus::keyId),
      json::Field("fingerprint", &SigningKeyStatus::fingerprint));
};

// Answer of "signing-trust".
struct SigningTrustStatus {
  std::string feature;  // "project-signing-trust-v1"
  std::string revision;
  std::vector<SigningKeyStatus> keys;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("feature", &SigningTrustStatus::feature),
      json::Field("revision", &SigningTrustStatus::revision),
      json::Field("keys", &SigningTrustStatus::keys));
};

}  // namespace pexo::managerwire
