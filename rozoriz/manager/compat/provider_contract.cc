/*
 * Decides whether a release falls under the reviewed Native34 provider and, if so, holds its
 * manifest to that provider's exact values. The expected values are read from a built-in profile
 * document, so they are not repeated here. Control runs in two stages: any single sign of the
 * provider makes a release qualified, and a qualified release must then match on all points and
 * carry both catalog markers.
 */
#include "rozoriz/manager/compat/provider_contract.h"

#include <algorithm>

#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/compat/native34_profile.h"

namespace pexo::manager::compat {
namespace {

// The first reviewed profile: only the fields every reviewed profile shares
// are read from it.
constexpr std::string_view kReferenceVersion = "0.47.11";

// The size test must come first: with a longer suffix the subtraction would wrap and substr would
// throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Status validateRozorizProviderContract(const format::Manifest& m) {
  if (!m.rozoriz) return Error("explicit Rozoriz contract required");
  auto [ref, decoded] = DecodeNative34ProviderProfile(BuiltInNative34ProfileDocument(kReferenceVersion));
  if (!decoded.ok()) return decoded;
  const format::RozorizContract& c = *m.rozoriz;
  const FeatureList& req = c.requiredManagerFeatures;
  const bool composites = HasFeature(req, "rozoriz-internal-composites-v1");
  const bool indexed = HasFeature(req, "rozoriz-internal-indexed-arrays-v1");
  const bool variables = HasFeature(req, "rozoriz-internal-variables-v1");
  const std::string& reviewedVersion = ref.rozorizVersion;  // a lambda may not capture a structured binding
  const bool reviewedApp = std::any_of(m.artifacts.begin(), m.artifacts.end(), [&](const format::Artifact& a) {
    return a.component == "rozoriz" && a.applicationVersion == reviewedVersion;
  });
  // The variables word counts only together with an artifact of the reviewed App; the composites
  // or indexed-arrays word is enough alone.
  const bool qualified = c.nativeProtocol == ref.nativeProtocol || composites || indexed ||
                         (variables && reviewedApp) || !c.providerQualificationId.empty() ||
                         !c.providerRozorizVersion.empty();
  if (!qualified) return Status::Ok();
  const bool internalWord = composites || indexed || variables;
  // Protocol 0 passes only beside an internal word, while 33 fails either way. The platform is
  // matched with its hyphen, as in "native-linux-amd64". The artifact count is tested before the
  // first artifact is read, which keeps an empty list from being indexed.
  const bool exact =
      c.providerQualificationId == ref.qualificationId && c.providerRozorizVersion == ref.rozorizVersion &&
      c.managerFeatureCatalogVersion == ref.managerFeatureCatalogVersion &&
      (c.nativeProtocol == ref.nativeProtocol || (c.nativeProtocol == 0 && internalWord)) &&
      endsWith(m.target, "-" + ref.platform) && m.artifacts.size() == 1 && m.artifacts[0].component == "rozoriz" &&
      m.artifacts[0].applicationVersion == ref.rozorizVersion;
  if (!exact) return Error("exact signed Rozoriz provider qualification, App version and platform required");
  if (!HasFeature(req, kCatalogV2Word) || !HasFeature(req, kCatalogV3Word)) {
    return Error("qualified Rozoriz provider requires signed Manager catalog V2 and V3 markers");
  }
  return Status::Ok();
}

}  // namespace pexo::manager::compat
