// Feature catalogs V2 and V3: the Manager's description of itself (its
// feature words bound to its executable's SHA-256, version and platform),
// their validation, the catalog word lists, the gates against a catalog list
// and the rule that decides which catalog version a runtime contract needs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/compat/native34_profile.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::compat {

inline constexpr std::string_view kCatalogV2Word = "manager-project-feature-catalog-v2";
inline constexpr std::string_view kCatalogV3Word = "manager-project-feature-catalog-v3";
// Largest Manager executable a catalog hashes.
inline constexpr uint64_t kMaxManagerExecutableBytes = 268435456;

// The members both catalog versions share, in their written order.
struct FeatureCatalogRecord {
  int64_t catalogVersion = 0;
  std::string feature;
  int64_t managerProtocol = 0;
  std::string managerVersion;
  std::string platform;
  std::string managerSha256;
  std::string legacyCatalogSha256;
  FeatureList features;
  std::optional<Native34ProviderProfile> providerProfile;
  // Absent and false differ: a valid catalog has both present and false.
  std::optional<bool> servicesStarted;
  std::optional<bool> plcContacted;

  // Every catalog rule, in order (the first failing rule decides).
  Status validateWithProvider(std::string_view expectedPlatform, std::string_view expectedDigest,
                              int64_t expectedVersion, std::string_view expectedWord, ProfileCheck check,
                              bool forUpdate) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("catalogVersion", &FeatureCatalogRecord::catalogVersion),
      json::Field("feature", &FeatureCatalogRecord::feature),
      json::Field("managerProtocol", &FeatureCatalogRecord::managerProtocol),
      json::Field("managerVersion", &FeatureCatalogRecord::managerVersion),
      json::Field("platform", &FeatureCatalogRecord::platform),
      json::Field("managerSha256", &FeatureCatalogRecord::managerSha256),
      json::Field("legacyCatalogSha256", &FeatureCatalogRecord::legacyCatalogSha256),
      json::Field("features", &FeatureCatalogRecord::features),
      json::Field("providerProfile", &FeatureCatalogRecord::providerProfile, json::kOmitEmpty),
      json::Field("servicesStarted", &FeatureCatalogRecord::servicesStarted),
      json::Field("plcContacted", &FeatureCatalogRecord::plcContacted));
};

struct ProjectFeatureCatalogV2 : FeatureCatalogRecord {
  Status Validate(std::string_view expectedPlatform, std::string_view expectedDigest) const;
};

struct ProjectFeatureCatalogV3 : FeatureCatalogRecord {
  Status Validate(std::string_view expectedPlatform, std::string_view expectedDigest) const;
  // A candidate Manager's catalog: bound to the signed software version; a
  // provider of a version this Manager has not reviewed may list every word.
  Status ValidateForSoftwareUpdate(std::string_view expectedPlatform, std::string_view expectedDigest,
                                   std::string_view signedVersion) const;
};

// The catalog word lists of a platform, sorted by byte order.
FeatureList projectFeaturesV2ForPlatform(std::string_view os, std::string_view arch);
FeatureList projectFeaturesV3ForPlatform(std::string_view os, std::string_view arch);

// Lower-case hex SHA-256 of the compact JSON array of the platform's base set.
std::string LegacyCatalogSha256(std::string_view os, std::string_view arch);

// Gates against a catalog list (at most 64 words, sorted, with the catalog's
// own word); a missing word is the operator error of the plain gate.
Status requireProjectFeaturesV2(const FeatureList& required, const FeatureList& supported);
Status requireProjectFeaturesV3(const FeatureList& required, const FeatureList& supported);

// The catalog version a runtime contract must declare, judged from its words.
Status validateProjectFeatureCatalogVersion(const format::RozorizContract* contract);

// The contract's required words against `supported`, or, when none is given,
// against this Manager's own list of the contract's catalog version.
Status requireRozorizContractFeaturesWithSupport(const format::RozorizContract* contract,
                                                 const std::optional<FeatureList>& supported);

// A catalog and the result of its final validation: the catalog is filled in
// also when that validation failed.
template <class C>
using CatalogOutcome = std::pair<C, Status>;

// Observes hashing; lets tests change the executable while it is read.
struct ExecutableHashObserver {
  std::function<void(uint64_t hashedSoFar)> afterRead;
};

// The version-2 catalog of the executable at `path` (a Windows path).
CatalogOutcome<ProjectFeatureCatalogV2> projectFeatureCatalogForExecutable(
    const Context& ctx, std::string_view managerVersion, std::string_view os, std::string_view arch,
    std::string_view path, const ExecutableHashObserver* observer = nullptr);

// The version-3 catalog made from a version-2 catalog of the same platform.
CatalogOutcome<ProjectFeatureCatalogV3> projectFeatureCatalogV3From(const ProjectFeatureCatalogV2& v2,
                                                                    std::string_view os, std::string_view arch);

// The running Manager's catalogs (this build's platform, windows/amd64).
CatalogOutcome<ProjectFeatureCatalogV2> ProjectFeatureCatalog(const Context& ctx, std::string_view managerVersion);
CatalogOutcome<ProjectFeatureCatalogV3> BuildProjectFeatureCatalogV3(const Context& ctx,
                                                                     std::string_view managerVersion);

}  // namespace pexo::manager::compat
