/*
 * Holds one built-in provider document per listed Manager version, decodes and checks such
 * documents, and derives the growing word lists of Native34 projects. A built-in document is
 * looked up by version and then goes through the same decoder as outside bytes, so it must satisfy
 * the same rules. Decoding checks size, then strict JSON, then the version list, then the fixed
 * contract. The documents are the only shared state; they are built on first use and stay
 * unchanged afterwards.
 */
#include "rozoriz/manager/compat/native34_profile.h"

#include <algorithm>
#include <map>

#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::compat {
namespace {

const char* const kContractFailure = "exact reviewed Native34 provider contract required";
// Covers oversized input and failed JSON decoding; a decoded record with wrong values gets the
// contract message or the version message.
const char* const kDeclarationFailure = "closed bounded Native34 provider declaration required";

// Kept in byte order and compared by position, so a profile with the same words in another order
// is refused. The document text below repeats the list, and both must change together.
constexpr std::string_view kProfileWords[] = {
    "manager-native-state-compatibility-v1",
    "native-protocol-34-v1",
    "rozoriz-internal-composites-v1",
    "rozoriz-internal-indexed-arrays-v1",
};

// Every reviewed document is this text with its own version between the two
// halves.
constexpr std::string_view kDocumentHead =
    "{\n"
    "  \"formatVersion\": 1,\n"
    "  \"qualificationId\": \"builder-local-live-internal-native34-abi2-source-profile-2026-11-02\",\n"
    "  \"managerVersion\": \"";
// These values are repeated in validateContract. If one side changes alone, every built-in
// document stops decoding.
constexpr std::string_view kDocumentTail =
    "\",\n"
    "  \"rozorizVersion\": \"0.11.13\",\n"
    "  \"platform\": \"linux-amd64\",\n"
    "  \"backendProtocol\": \"3.11\",\n"
    "  \"managerProtocol\": 1,\n"
    "  \"nativeProtocol\": 34,\n"
    "  \"nativePresentationABI\": 2,\n"
    "  \"compiledPresentationABI\": 1,\n"
    "  \"managerFeatureCatalogVersion\": 3,\n"
    "  \"features\": [\n"
    "    \"manager-native-state-compatibility-v1\",\n"
    "    \"native-protocol-34-v1\",\n"
    "    \"rozoriz-internal-composites-v1\",\n"
    "    \"rozoriz-internal-indexed-arrays-v1\"\n"
    "  ]\n"
    "}\n";

const std::map<std::string_view, std::string>& builtInDocuments() {
  // Built once, with initialisation that is safe across threads, and never freed, so views into
  // the documents stay valid until the process ends.
  static const std::map<std::string_view, std::string>* docs = [] {
    auto* m = new std::map<std::string_view, std::string>();
    for (std::string_view v : ReviewedNative34ManagerVersions()) {
      std::string doc;
      doc.reserve(kDocumentHead.size() + v.size() + kDocumentTail.size());
      doc.append(kDocumentHead).append(v).append(kDocumentTail);
      m->emplace(v, std::move(doc));
    }
    return m;
  }();
  return *docs;
}

FeatureList sorted(FeatureList list) {
  std::sort(list.begin(), list.end());
  return list;
}

// Sorts but does not remove repeats: a word already in `base` would appear twice and make
// validateProjectFeatures fail.
FeatureList plus(FeatureList base, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) base.emplace_back(w);
  return sorted(std::move(base));
}

}  // namespace

const std::vector<std::string_view>& ReviewedNative34ManagerVersions() {
  // The list has gaps (0.47.13, 0.47.14 and 0.47.16), so membership is a lookup and not a range
  // test. Adding a version here also creates its document. If kBuildManagerVersion were not
  // listed, reviewedNative34ProviderForPlatform would return nothing.
  static const std::vector<std::string_view> kVersions = {
      "0.47.11", "0.47.12", "0.47.15", "0.47.17", "0.47.18", "0.47.19", "0.47.20", "0.47.21", "0.47.22",
      "0.47.23", "0.47.24", "0.47.25", "0.47.26", "0.47.27", "0.47.28", "0.47.29", "0.47.30",
  };
  return kVersions;
}

bool IsReviewedNative34ManagerVersion(std::string_view version) {
  const auto& v = ReviewedNative34ManagerVersions();
  return std::find(v.begin(), v.end(), version) != v.end();
}

// An unknown version gives an empty view, which callers test for.
std::string_view BuiltInNative34ProfileDocument(std::string_view managerVersion) {
  const auto& docs = builtInDocuments();
  auto it = docs.find(managerVersion);
  return it == docs.end() ? std::string_view() : std::string_view(it->second);
}

Status Native34ProviderProfile::validateContract() const {
  // The sizes are compared first because std::equal takes its length from `features` alone and
  // would read past the table if the profile had five words.
  const bool exactWords = features.size() == std::size(kProfileWords) &&
                          std::equal(features.begin(), features.end(), std::begin(kProfileWords));
  // The Manager version needs only a valid form here; every other field has one accepted value.
  if (formatVersion != 1 || qualificationId != kNative34QualificationId || !format::VersionText(managerVersion) ||
      rozorizVersion != "0.11.13" || platform != "linux-amd64" || backendProtocol != "3.11" || managerProtocol != 1 ||
      nativeProtocol != 34 || nativePresentationABI != 2 || compiledPresentationABI != 1 ||
      managerFeatureCatalogVersion != 3 || !exactWords) {
    return Error(kContractFailure);
  }
  return Status::Ok();
}

Status Native34ProviderProfile::Validate() const {
  // Tested before the contract, so an unlisted version gets this error whatever else is wrong.
  if (!IsReviewedNative34ManagerVersion(managerVersion)) {
    return Error("exact reviewed Native34 source provider declaration required");
  }
  return validateContract();
}

Status CheckNative34Profile(const Native34ProviderProfile& profile, ProfileCheck check) {
  // Any check other than kStrict skips the version list but still applies the whole contract.
  return check == ProfileCheck::kStrict ? profile.Validate() : profile.validateContract();
}

std::pair<Native34ProviderProfile, Status> DecodeNative34ProviderProfile(std::string_view bytes) {
  Native34ProviderProfile profile;
  // Tested before parsing, so the limit also bounds the work spent on the input.
  if (bytes.size() > kMaxNative34ProfileBytes) return {Native34ProviderProfile(), Error(kDeclarationFailure)};
  Status decoded = json::strictJSON(bytes, profile);
  // The profile comes back with whatever was decoded before the failure, and a record that fails
  // Validate is returned whole. Callers must look at the status before they use it.
  if (!decoded.ok()) return {profile, Wrap(decoded, kDeclarationFailure)};
  Status valid = profile.Validate();
  return {std::move(profile), std::move(valid)};
}

Result<Native34ProviderProfile> ReviewedNative34ProviderProfileForManagerVersion(std::string_view version) {
  std::string_view doc = BuiltInNative34ProfileDocument(version);
  if (doc.empty()) return Error("unreviewed Native34 Manager version");
  auto [profile, st] = DecodeNative34ProviderProfile(doc);
  if (!st.ok()) return st;
  return profile;
}

std::optional<Native34ProviderProfile> reviewedNative34ProviderForPlatform(std::string_view os,
                                                                          std::string_view arch) {
  Result<Native34ProviderProfile> profile = ReviewedNative34ProviderProfileForManagerVersion(kBuildManagerVersion);
  if (!profile.ok()) return std::nullopt;
  const std::string platform = std::string(os) + "-" + std::string(arch);
  // "linux" and "amd64" join to "linux-amd64" and match; "windows" gives no value. A failed decode
  // also gives no value, so the caller cannot tell the two apart.
  if (profile->platform != platform || profile->managerVersion != kBuildManagerVersion) return std::nullopt;
  return std::move(profile).value();
}

// The first of six lists, each built on the one before: 6 words here, then 10, 11, 12, 13 and 14.
// A word added here reaches all the later lists.
FeatureList Native34WidgetLayoutProjectFeatures() {
  FeatureList words(std::begin(kProfileWords), std::end(kProfileWords));
  return plus(std::move(words), {"native-builder-image-anchors-v1", "native-runtime-personal-widget-layout-v1"});
}

FeatureList Native34OperatorPresentationProjectFeatures() {
  return plus(Native34WidgetLayoutProjectFeatures(),
              {"native-alarm-configuration-widgets-v1", "native-history-mapping-selection-v1",
               "native-project-global-pages-v1", "native-builder-auth-actions-v1"});
}

FeatureList Native34VariableTreeProjectFeatures() {
  return plus(Native34OperatorPresentationProjectFeatures(), {"native-variable-list-member-tree-v1"});
}

FeatureList Native34ExtendedCapacityProjectFeatures() {
  return plus(Native34VariableTreeProjectFeatures(), {"extended-native-capacity-v1"});
}

FeatureList Native34TelemetryMonitoringProjectFeatures() {
  return plus(Native34ExtendedCapacityProjectFeatures(), {"native-telemetry-monitoring-v1"});
}

FeatureList Native34RozorizVariablesProjectFeatures() {
  return plus(Native34TelemetryMonitoringProjectFeatures(), {"native-runtime-variables-v1"});
}

}  // namespace pexo::manager::compat
