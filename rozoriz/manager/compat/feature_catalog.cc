/*
 * Extends a platform's base word list into the V2 and V3 lists, validates catalogs that carry such
 * lists, and checks a contract's required words against one. A contract first goes through
 * validateProjectFeatureCatalogVersion, and the version it declares then picks the list and the
 * gate. Catalog validation for either version ends in validateWithProvider, which stops at the
 * first broken rule. Lists have to be sorted by byte order, because both the validation and the
 * catalog gates refuse unsorted ones.
 */
#include "rozoriz/manager/compat/feature_catalog.h"

#include <algorithm>
#include <set>

#include "core/json/writer.h"
#include "rozoriz/manager/format/signing.h"

namespace pexo::manager::compat {
namespace {

constexpr std::string_view kEndpointWord = "rozoriz-api-endpoint-v1";
constexpr std::string_view kFramePolicyWord = "rozoriz-frame-origin-policy-v1";
// Each of these three in a contract forces catalog version 3; the first is also added by name to
// the linux-amd64 V3 list.
constexpr std::string_view kInternalVariables = "rozoriz-internal-variables-v1";
constexpr std::string_view kInternalComposites = "rozoriz-internal-composites-v1";
constexpr std::string_view kInternalIndexedArrays = "rozoriz-internal-indexed-arrays-v1";
// Used in two places that have to agree: the V2 list offers these on linux-amd64, and a contract
// that requires one has to declare catalog version 2 or 3.
constexpr std::string_view kGuardedWords[] = {"typed-list-write-limits-v1", "typed-resource-dispatch-v1",
                                              "history-mapping-v1", "transactional-recipe-dispatch-v1"};

bool managedOS(std::string_view os) { return os == "windows" || os == "linux"; }

void sortList(FeatureList& list) { std::sort(list.begin(), list.end()); }

// ^(linux-(amd64|arm64|arm)|windows-(amd64|arm64))$
bool catalogPlatform(std::string_view p) {
  return p == "linux-amd64" || p == "linux-arm64" || p == "linux-arm" || p == "windows-amd64" ||
         p == "windows-arm64";
}

// Reviewed provider word groups, in the order they are judged.
struct ProviderGroup {
  // A provider in the group's range has to list each word, and one outside it none; the two
  // messages below tell these failures apart.
  std::vector<std::string_view> words;
  std::string_view firstVersion;  // reviewed versions from here up to 0.47.30
  const char* missing;
  const char* outside;
};

const std::vector<ProviderGroup>& providerGroups() {
  static const std::vector<ProviderGroup> kGroups = {
      {{"native-runtime-variables-v1"},
       "0.47.30",
       "native runtime variables provider is missing its explicit capability",
       "native runtime variables require the reviewed Manager provider"},
      {{"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"},
       "0.47.21",
       "native widget layout provider requires both explicit source capabilities",
       "native widget layout requires its exact reviewed Manager provider"},
      {{"native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
        "native-project-global-pages-v1", "native-builder-auth-actions-v1"},
       "0.47.22",
       "native operator presentation provider is missing an explicit capability",
       "native operator presentation requires its exact reviewed Manager provider"},
      {{"native-variable-list-member-tree-v1"},
       "0.47.24",
       "native variable tree provider is missing its explicit metadata capability",
       "native variable tree requires its reviewed Manager metadata validator"},
      {{"extended-native-capacity-v1"},
       "0.47.25",
       "extended native capacity provider requires its explicit capability",
       "extended native capacity requires its reviewed Manager25 source provider"},
      {{"rozoriz-frame-origin-policy-v1"},
       "0.47.28",
       "Manager28 frame policy provider is missing an explicit capability",
       "historical provider cannot advertise frame origin policy"},
      {{"native-telemetry-monitoring-v1"},
       "0.47.26",
       "native telemetry monitoring provider requires its explicit capability",
       "native telemetry monitoring requires its reviewed Manager26 source provider"},
  };
  return kGroups;
}

// Whether `version` is exactly one of the reviewed version texts from
// `first` on (text equality, never a numeric comparison).
bool inReviewedRange(std::string_view version, std::string_view first) {
  const auto& reviewed = ReviewedNative34ManagerVersions();
  // Works on positions in the reviewed list, so its order is what defines the range. If first is
  // not in the list, the second search starts at the end and no version is in range.
  auto from = std::find(reviewed.begin(), reviewed.end(), first);
  return std::find(from, reviewed.end(), version) != reviewed.end();
}

// Sorted (non-decreasing) by byte order.
bool nonDecreasing(const FeatureList& list) { return std::is_sorted(list.begin(), list.end()); }

// Sorting lets equal neighbours pass, so repeats are caught here. The set holds views into the
// list's own strings and is gone before they are.
bool wordsUnique(const FeatureList& list) {
  std::set<std::string_view> seen;
  for (const std::string& w : list) {
    if (!IsFeatureWord(w) || !seen.insert(w).second) return false;
  }
  return true;
}

}  // namespace

// Windows gains two words over the base list, the catalog word and the endpoint; linux-amd64 gains
// those and the four guarded words, six in all.
FeatureList projectFeaturesV2ForPlatform(std::string_view os, std::string_view arch) {
  FeatureList out = projectFeaturesForPlatform(os, arch);
  out.emplace_back(kCatalogV2Word);
  if (managedOS(os)) out.emplace_back(kEndpointWord);
  if (os == "linux" && arch == "amd64") {
    for (std::string_view w : kGuardedWords) out.emplace_back(w);
  }
  sortList(out);
  return out;
}

FeatureList projectFeaturesV3ForPlatform(std::string_view os, std::string_view arch) {
  FeatureList out = projectFeaturesV2ForPlatform(os, arch);
  out.emplace_back(kCatalogV3Word);
  if (managedOS(os)) out.emplace_back(kFramePolicyWord);
  if (os == "linux" && arch == "amd64") {
    // A catalog with a provider profile is refused without this word, so it has to be offered
    // whenever the provider's words are.
    out.emplace_back(kInternalVariables);
    if (reviewedNative34ProviderForPlatform(os, arch)) {
      for (std::string& w : Native34RozorizVariablesProjectFeatures()) out.push_back(std::move(w));
    }
  }
  sortList(out);
  return out;
}

// The digest covers the exact JSON bytes, so a changed word, order or spacing gives another value.
// Words added for V2 and V3 are left out, so extending those lists does not change it.
std::string LegacyCatalogSha256(std::string_view os, std::string_view arch) {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginArray();
  for (const std::string& word : projectFeaturesForPlatform(os, arch)) w.String(word);
  w.EndArray();
  return format::manifestDigest(w.text());
}

// Judges identity first, then the shape of the word list, then the catalog's own words and last
// the provider profile. Later steps lean on earlier ones: the provider's version and platform are
// compared with fields that the identity step has already checked.
Status FeatureCatalogRecord::validateWithProvider(std::string_view expectedPlatform, std::string_view expectedDigest,
                                                  int64_t expectedVersion, std::string_view expectedWord,
                                                  ProfileCheck check, bool forUpdate) const {
  // One message covers every part. expectedPlatform and expectedDigest are checked too, so a
  // caller's malformed value is refused even when the catalog repeats it. The two flags have to be
  // present before they are read, which makes an absent flag fail just like true. The legacy
  // digest is checked for its form alone.
  const bool identity = catalogPlatform(expectedPlatform) && format::DigestHex(expectedDigest) &&
                        catalogVersion == expectedVersion && feature == expectedWord && managerProtocol == 1 &&
                        format::VersionText(managerVersion) && platform == expectedPlatform &&
                        managerSha256 == expectedDigest && format::DigestHex(legacyCatalogSha256) &&
                        servicesStarted.has_value() && !*servicesStarted && plcContacted.has_value() && !*plcContacted;
  if (!identity) return Error("explicit Manager catalog v2 binary/platform/protocol identity required");
  if (features.empty() || features.size() > kMaxCatalogFeatures || !nonDecreasing(features)) {
    return Error("bounded sorted Manager catalog v2 required");
  }
  if (!wordsUnique(features)) return Error("invalid or duplicate Manager catalog v2 feature");
  if (!HasFeature(features, kCatalogV2Word)) return Error("Manager catalog v2 capability missing");
  if (expectedVersion == 3 && !HasFeature(features, kCatalogV3Word)) {
    return Error("Manager catalog v3 capability missing");
  }
  const FeatureList native = Native34RozorizVariablesProjectFeatures();
  const bool nativeWords =
      std::any_of(native.begin(), native.end(), [&](const std::string& w) { return HasFeature(features, w); });
  if (expectedVersion == 2 && (providerProfile.has_value() || nativeWords)) {
    return Error("Native34 provider declarations require catalog V3");
  }
  // Native words and the profile come together: the words alone are refused, and a catalog with
  // neither is complete at this point.
  if (!providerProfile) {
    if (nativeWords) return Error("Native34 and compound Internal features require the reviewed provider declaration");
    return Status::Ok();
  }
  const Native34ProviderProfile& profile = *providerProfile;
  if (!CheckNative34Profile(profile, check).ok() || profile.managerVersion != managerVersion ||
      profile.platform != platform) {
    return Error("Native34 provider declaration differs from the authenticated Manager identity");
  }
  FeatureList prerequisites = profile.features;
  for (std::string_view w : {"native-protocol-33-v1", "compiled-presentation-abi2-v1", "rozoriz-internal-variables-v1"}) {
    prerequisites.emplace_back(w);
  }
  for (const std::string& w : prerequisites) {
    if (!HasFeature(features, w)) return Error("Native34 provider is missing a declared prerequisite or source feature");
  }
  // A newer provider, one this Manager has not reviewed, may advertise words
  // outside the reviewed ranges during a software update.
  const bool outsideAllowed = forUpdate && !profile.Validate().ok();
  // For example, a reviewed 0.47.24 that stands between 0.47.22 and 0.47.25 in the list has to
  // carry the groups starting at 0.47.21, 0.47.22 and 0.47.24, and may not carry those starting at
  // 0.47.25, 0.47.26, 0.47.28 or 0.47.30.
  for (const ProviderGroup& group : providerGroups()) {
    const bool inRange = inReviewedRange(profile.managerVersion, group.firstVersion);
    for (std::string_view w : group.words) {
      const bool listed = HasFeature(features, w);
      if (inRange && !listed) return Error(group.missing);
      // The exemption needs both an update and a profile that fails Validate, so a reviewed
      // provider stays bound to its ranges even in an update. It covers surplus words alone; a
      // word missing inside a range is still an error.
      if (!inRange && listed && !outsideAllowed) return Error(group.outside);
    }
  }
  return Status::Ok();
}

Status ProjectFeatureCatalogV2::Validate(std::string_view expectedPlatform, std::string_view expectedDigest) const {
  return validateWithProvider(expectedPlatform, expectedDigest, 2, kCatalogV2Word, ProfileCheck::kStrict, false);
}

Status ProjectFeatureCatalogV3::Validate(std::string_view expectedPlatform, std::string_view expectedDigest) const {
  return validateWithProvider(expectedPlatform, expectedDigest, 3, kCatalogV3Word, ProfileCheck::kStrict, false);
}

Status ProjectFeatureCatalogV3::ValidateForSoftwareUpdate(std::string_view expectedPlatform,
                                                          std::string_view expectedDigest,
                                                          std::string_view signedVersion) const {
  // Ties the catalog to the signed version before anything else; validateWithProvider has no
  // expected version of its own to compare.
  if (managerVersion != signedVersion || !format::VersionText(signedVersion)) {
    return Error("catalog differs from signed software version");
  }
  return validateWithProvider(expectedPlatform, expectedDigest, 3, kCatalogV3Word, ProfileCheck::kContractOnly, true);
}

Status requireProjectFeaturesV2(const FeatureList& required, const FeatureList& supported) {
  PEXO_RETURN_IF_ERROR(validateProjectFeatures(required));
  if (supported.size() > kMaxCatalogFeatures || !nonDecreasing(supported)) {
    return Error("bounded sorted supported Manager catalog v2 required");
  }
  if (!wordsUnique(supported)) return Error("invalid or duplicate supported Manager catalog v2 feature");
  // An empty supported list passes the size, order and repeat checks and is stopped here.
  if (!HasFeature(supported, kCatalogV2Word)) return Error("explicit supported Manager catalog v2 capability required");
  std::set<std::string_view> have(supported.begin(), supported.end());
  // Follows the contract's order, so with several words missing the first one it lists is named.
  for (const std::string& w : required) {
    if (have.count(w) == 0) return MissingFeatureError(w);
  }
  return Status::Ok();
}

Status requireProjectFeaturesV3(const FeatureList& required, const FeatureList& supported) {
  if (!HasFeature(supported, kCatalogV3Word)) return Error("explicit supported Manager catalog v3 capability required");
  return requireProjectFeaturesV2(required, supported);
}

Status validateProjectFeatureCatalogVersion(const format::RozorizContract* contract) {
  if (contract == nullptr) return Error("explicit Rozoriz contract required");
  const FeatureList& req = contract->requiredManagerFeatures;
  const int64_t version = contract->managerFeatureCatalogVersion;
  // Comes first so that native 34 under version 0 or 2 gets this message and not one about the
  // words.
  if (contract->nativeProtocol == 34 && version != 3) {
    return Error("Native34 requires the reviewed provider's signed Manager catalog V3");
  }
  if (version == 3) {
    if (HasFeature(req, kCatalogV2Word) && HasFeature(req, kCatalogV3Word)) return Status::Ok();
    return Error("internal Rozoriz variables require explicit signed Manager feature catalog v3 and v2 contracts");
  }
  for (std::string_view w : {kCatalogV3Word, kInternalVariables, kInternalComposites, kInternalIndexedArrays}) {
    if (HasFeature(req, w)) return Error("internal Rozoriz variables require explicit signed Manager feature catalog v3");
  }
  const char* const guarded =
      "new guarded writes and history mappings require an explicit signed Manager feature catalog v2 contract";
  const bool v2Word = HasFeature(req, kCatalogV2Word);
  // Word and version have to agree both ways: version 2 without the word is refused, and so is the
  // word with version 0. A number such as 4 fails the first half.
  if ((version != 0 && version != 2) || v2Word != (version == 2)) return Error(guarded);
  for (std::string_view w : kGuardedWords) {
    if (HasFeature(req, w) && !v2Word) return Error(guarded);
  }
  return Status::Ok();
}

Status requireRozorizContractFeaturesWithSupport(const format::RozorizContract* contract,
                                                 const std::optional<FeatureList>& supported) {
  // Also refuses a null contract, which is why the next line may read it.
  PEXO_RETURN_IF_ERROR(validateProjectFeatureCatalogVersion(contract));
  const FeatureList& required = contract->requiredManagerFeatures;
  switch (contract->managerFeatureCatalogVersion) {
    case 2:
      return requireProjectFeaturesV2(required,
                                      supported ? *supported : projectFeaturesV2ForPlatform(kBuildOS, kBuildArch));
    case 3:
      return requireProjectFeaturesV3(required,
                                      supported ? *supported : projectFeaturesV3ForPlatform(kBuildOS, kBuildArch));
    // Only version 0 gets here, since the check above lets through 0, 2 and 3.
    default:
      return requireProjectFeatures(required, supported ? *supported : projectFeaturesForPlatform(kBuildOS, kBuildArch));
  }
}

}  // namespace pexo::manager::compat
