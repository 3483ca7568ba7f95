// Native34 provider profiles: the reviewed combinations of Manager version,
// Rozoriz App version, platform, protocols and presentation ABIs under which
// a native protocol 34 project may run. The Manager carries one built-in
// document per reviewed Manager version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/compat/feature_words.h"

namespace pexo::manager::compat {

inline constexpr std::string_view kNative34QualificationId =
    "builder-local-live-internal-native34-abi2-source-profile-2026-11-02";
inline constexpr size_t kMaxNative34ProfileBytes = 16384;

struct Native34ProviderProfile {
  int64_t formatVersion = 0;
  std::string qualificationId;
  std::string managerVersion;
  std::string rozorizVersion;
  std::string platform;
  std::string backendProtocol;
  int64_t managerProtocol = 0;
  int64_t nativeProtocol = 0;
  int64_t nativePresentationABI = 0;
  int64_t compiledPresentationABI = 0;
  int64_t managerFeatureCatalogVersion = 0;
  std::vector<std::string> features;

  bool operator==(const Native34ProviderProfile&) const = default;

  // The strict check: a reviewed Manager version and the exact contract.
  Status Validate() const;
  // The contract only: any well-formed Manager version.
  Status validateContract() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Native34ProviderProfile::formatVersion),
      json::Field("qualificationId", &Native34ProviderProfile::qualificationId),
      json::Field("managerVersion", &Native34ProviderProfile::managerVersion),
      json::Field("rozorizVersion", &Native34ProviderProfile::rozorizVersion),
      json::Field("platform", &Native34ProviderProfile::platform),
      json::Field("backendProtocol", &Native34ProviderProfile::backendProtocol),
      json::Field("managerProtocol", &Native34ProviderProfile::managerProtocol),
      json::Field("nativeProtocol", &Native34ProviderProfile::nativeProtocol),
      json::Field("nativePresentationABI", &Native34ProviderProfile::nativePresentationABI),
      json::Field("compiledPresentationABI", &Native34ProviderProfile::compiledPresentationABI),
      json::Field("managerFeatureCatalogVersion", &Native34ProviderProfile::managerFeatureCatalogVersion),
      json::Field("features", &Native34ProviderProfile::features));
};

// Which profile check a caller applies.
enum class ProfileCheck { kStrict, kContractOnly };
Status CheckNative34Profile(const Native34ProviderProfile& profile, ProfileCheck check);

// The seventeen reviewed Manager versions, in ascending order.
const std::vector<std::string_view>& ReviewedNative34ManagerVersions();
bool IsReviewedNative34ManagerVersion(std::string_view version);

// The built-in document of a reviewed version; empty for any other text.
std::string_view BuiltInNative34ProfileDocument(std::string_view managerVersion);

// Decodes one bounded, closed profile document and applies the strict check.
// The decoded profile is returned also when the check fails.
std::pair<Native34ProviderProfile, Status> DecodeNative34ProviderProfile(std::string_view bytes);

// The decoded built-in profile of a reviewed version (exact text).
Result<Native34ProviderProfile> ReviewedNative34ProviderProfileForManagerVersion(std::string_view version);

// The Manager's own reviewed provider for a platform, if any.
std::optional<Native34ProviderProfile> reviewedNative34ProviderForPlatform(std::string_view os,
                                                                          std::string_view arch);

// The Native34 word sets of the reviewed providers, each sorted by byte order
// and holding the previous one.
FeatureList Native34WidgetLayoutProjectFeatures();
FeatureList Native34OperatorPresentationProjectFeatures();
FeatureList Native34VariableTreeProjectFeatures();
FeatureList Native34ExtendedCapacityProjectFeatures();
FeatureList Native34TelemetryMonitoringProjectFeatures();
FeatureList Native34RozorizVariablesProjectFeatures();

}  // namespace pexo::manager::compat
