/*
 * Decides whether a manifest claims the reviewed provider and, if so, whether it claims it
 * exactly; separately, scans retained releases for such a claim. The validator works on the
 * manifest alone and compares it with a built-in profile. The scan gets its list of releases and
 * their validation through two functions, so the same loop runs on the real journal or on other
 * sources. Each retained release is validated again and its digest compared with the journal's
 * before its contract counts.
 */
#include "rozoriz/manager/provider_contract.h"

#include <algorithm>

#include "rozoriz/manager/feature_catalog.h"
#include "rozoriz/manager/manager.h"
#include "rozoriz/manager/native34_profile.h"
#include "rozoriz/manager/release.h"

namespace pexo::manager {
namespace {

// The first reviewed profile: only the fields every reviewed profile shares
// are read from it.
constexpr std::string_view kReferenceVersion = "0.47.11";

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Status validateRozorizProviderContract(const Manifest& m) {
  if (!m.rozoriz) return Error("explicit Rozoriz contract required");
  auto [ref, decoded] = DecodeNative34ProviderProfile(BuiltInNative34ProfileDocument(kReferenceVersion));
  if (!decoded.ok()) return decoded;
  const RozorizContract& c = *m.rozoriz;
  const FeatureList& req = c.requiredManagerFeatures;
  const bool composites = HasFeature(req, "rozoriz-internal-composites-v1");
  const bool indexed = HasFeature(req, "rozoriz-internal-indexed-arrays-v1");
  const bool variables = HasFeature(req, "rozoriz-internal-variables-v1");
  const std::string& reviewedVersion = ref.rozorizVersion;  // a lambda may not capture a structured binding
  const bool reviewedApp = std::any_of(m.artifacts.begin(), m.artifacts.end(), [&](const Artifact& a) {
    return a.component == "rozoriz" && a.applicationVersion == reviewedVersion;
  });
  // One sign is enough to make a release qualified, even a lone provider field. The variables word
  // is the exception: it counts only together with an artifact of the reviewed App version.
  const bool qualified = c.nativeProtocol == ref.nativeProtocol || composites || indexed ||
                         (variables && reviewedApp) || !c.providerQualificationId.empty() ||
                         !c.providerRozorizVersion.empty();
  if (!qualified) return Status::Ok();
  const bool internalWord = composites || indexed || variables;
  // All parts must hold at once. Native protocol 0 is accepted only beside an internal word;
  // another value that differs from the profile's fails even with one.
  const bool exact =
      c.providerQualificationId == ref.qualificationId && c.providerRozorizVersion == ref.rozorizVersion &&
      c.managerFeatureCatalogVersion == ref.managerFeatureCatalogVersion &&
      (c.nativeProtocol == ref.nativeProtocol || (c.nativeProtocol == 0 && internalWord)) &&
      endsWith(m.target, "-" + ref.platform) && m.artifacts.size() == 1 && m.artifacts[0].component == "rozoriz" &&
      m.artifacts[0].applicationVersion == ref.rozorizVersion;
  if (!exact) return Error("exact signed Rozoriz provider qualification, App version and platform required");
  // Checked after the exact match, so a release that fails both gets the qualification error, not
  // this one.
  if (!HasFeature(req, kCatalogV2Word) || !HasFeature(req, kCatalogV3Word)) {
    return Error("qualified Rozoriz provider requires signed Manager catalog V2 and V3 markers");
  }
  return Status::Ok();
}

RetainedReleaseSources DefaultRetainedReleaseSources() {
  RetainedReleaseSources s;
  s.journalReleases = [](const Config& config) -> Result<std::vector<RetainedRelease>> {
    // Only the enrollment is needed to read the journal.
    Manager reader;
    reader.config = config;
    reader.neighbours = DefaultManagerNeighbours();
    Journal journal;
    // With no journal on disk the read succeeds and leaves the three releases unset, so the list
    // comes out empty.
    PEXO_RETURN_IF_ERROR(reader.readJournal(journal));
    std::vector<RetainedRelease> out;
    // This order is the order of the scan, and so decides which release's error is reported first.
    for (const std::optional<Release>* r : {&journal.current, &journal.previous, &journal.candidate}) {
      if (r->has_value()) out.push_back({(*r)->name, (*r)->manifestSha256});
    }
    return out;
  };
  s.validateRelease = [](const Context& ctx, std::string_view name,
                         const Config& config) -> Result<RevalidatedRelease> {
    PEXO_ASSIGN_OR_RETURN(Release release, ValidateRelease(ctx, name, config));
    return RevalidatedRelease{release.manifestSha256, release.manifest.rozoriz};
  };
  return s;
}

Result<bool> requiresRetainedProviderProfile(const Context& ctx, const Config& config) {
  return requiresRetainedProviderProfile(ctx, config, DefaultRetainedReleaseSources());
}

Result<bool> requiresRetainedProviderProfile(const Context& ctx, const Config& config,
                                             const RetainedReleaseSources& sources) {
  PEXO_ASSIGN_OR_RETURN(std::vector<RetainedRelease> retained, sources.journalReleases(config));
  bool needed = false;
  for (const RetainedRelease& r : retained) {
    PEXO_ASSIGN_OR_RETURN(RevalidatedRelease release, sources.validateRelease(ctx, r.name, config));
    // Compared before the contract is looked at, so a changed manifest is an error whether or not
    // it names a qualification.
    if (release.manifestSha256 != r.manifestSha256) {
      return Error("retained signed provider contract changed before Manager replacement");
    }
    // The loop goes on after a hit: a later release that fails validation must still turn the
    // answer into an error.
    if (release.contract && !release.contract->providerQualificationId.empty()) needed = true;
  }
  return needed;
}

}  // namespace pexo::manager
