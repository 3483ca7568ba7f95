/*
 * Tells whether a release kept by the activation journal carries a provider qualification: it
 * reads the journal's entries, validates each by name again and compares the fresh manifest digest
 * with the recorded one. The two-argument form runs the same scan over the real journal and
 * validator. An error from either source ends the scan and takes the place of an answer.
 */
#include "rozoriz/manager/software/retained_provider.h"

#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::software {

RetainedReleaseSources DefaultRetainedReleaseSources() {
  RetainedReleaseSources s;
  s.journalReleases = [](const config::Config& config) -> Result<std::vector<RetainedRelease>> {
    // Only the enrollment is needed to read the journal.
    const activation::Manager reader = activation::Manager::Reader(config, config::DefaultPathRules());
    activation::Journal journal;
    PEXO_RETURN_IF_ERROR(reader.readJournal(journal));
    std::vector<RetainedRelease> out;
    // This order is also the order of validation, so it decides which failure is reported first.
    for (const std::optional<format::Release>* r : {&journal.current, &journal.previous, &journal.candidate}) {
      if (r->has_value()) out.push_back({(*r)->name, (*r)->manifestSha256});
    }
    return out;
  };
  s.validateRelease = [](const Context& ctx, std::string_view name,
                         const config::Config& config) -> Result<RevalidatedRelease> {
    PEXO_ASSIGN_OR_RETURN(format::Release release, release::ValidateRelease(ctx, name, config));
    return RevalidatedRelease{release.manifestSha256, release.manifest.rozoriz};
  };
  return s;
}

Result<bool> requiresRetainedProviderProfile(const Context& ctx, const config::Config& config) {
  return requiresRetainedProviderProfile(ctx, config, DefaultRetainedReleaseSources());
}

Result<bool> requiresRetainedProviderProfile(const Context& ctx, const config::Config& config,
                                             const RetainedReleaseSources& sources) {
  PEXO_ASSIGN_OR_RETURN(std::vector<RetainedRelease> retained, sources.journalReleases(config));
  bool needed = false;
  for (const RetainedRelease& r : retained) {
    PEXO_ASSIGN_OR_RETURN(RevalidatedRelease release, sources.validateRelease(ctx, r.name, config));
    // Compared before the contract is read, so the answer cannot rest on a manifest other than the
    // recorded one.
    if (release.manifestSha256 != r.manifestSha256) {
      return Error("retained signed provider contract changed before Manager replacement");
    }
    // No early return: a qualification found here must not hide a changed or invalid release later
    // in the list.
    if (release.contract && !release.contract->providerQualificationId.empty()) needed = true;
  }
  return needed;
}

}  // namespace pexo::manager::software
