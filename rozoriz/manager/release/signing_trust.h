// Package-signing trust: the keys added on this device (".signing-trust.json"
// in the release root) merged with the enrollment's trust anchors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::release {

inline constexpr std::string_view kSigningTrustFile = ".signing-trust.json";
inline constexpr uint64_t kSigningTrustReadLimit = 1048576;
inline constexpr size_t kMaxSigningKeys = 32;

struct signingTrustRecord {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::map<std::string, std::string> keys;  // key id -> PEM text

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &signingTrustRecord::formatVersion),
      json::Field("projectId", &signingTrustRecord::projectId),
      json::Field("profileId", &signingTrustRecord::profileId), json::Field("keys", &signingTrustRecord::keys));
};

// SHA-256 of the key text's exact bytes, 64 lower-case hex digits.
std::string keyFingerprint(std::string_view keyText);
// The first 24 digits of the fingerprint.
std::string keyIdentifier(std::string_view keyText);

// The enrollment's trustedKeys, then every key of the trust-list file, which
// must be intact, for this enrollment, and unable to replace an enrolled key.
Result<format::SigningKeys> effectiveSigningKeys(const config::PathCheck& pathCheck, const config::Config& config);

}  // namespace pexo::manager::release
