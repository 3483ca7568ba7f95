// Test support of the recovery service's admission: the feature readers of
// an installation that holds no project records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rozoriz/manager/software_recovery/admission.h"

namespace pexo::manager::software_recovery {

// Readers of an installation that holds no project records.
inline AdmissionSeams NoRecords() {
  // Seams handed to admission code under test. Each reader answers with an empty value, except the
  // release validation, which fails.
  AdmissionSeams seams;
  software::FeatureScanReaders& r = seams.readers;
  r.releases.journalReleases = [](const config::Config&) { return std::vector<software::RetainedRelease>{}; };
  // With no releases listed above, nothing should ask for one. A test that does gets an error
  // carrying the name, not an empty release that would pass as validated.
  r.releases.validateRelease = [](const Context&, std::string_view name,
                                  const config::Config&) -> Result<software::RevalidatedRelease> {
    return Error("release " + std::string(name) + " missing");
  };
  r.preservedHistory = [](const Context&, const config::BackendEnvironment&,
                          const config::Config&) -> Result<compat::FeatureList> { return compat::FeatureList{}; };
  r.initialOwner = [](const Context&, const config::Config&) -> Result<bool> { return false; };
  // A copy, so `initialOwner` must already be set here. Replacing one of the three readers later
  // leaves the other two unchanged.
  r.databaseProvider = r.initialOwner;
  r.originalSourceEnrollment = r.initialOwner;
  r.recoveryFeatures = [](const config::Config&) -> Result<compat::FeatureList> { return compat::FeatureList{}; };
  // The empty optional is a third answer, distinct from both true and false.
  r.legacyCutover = [](const config::Config&) -> Result<std::optional<bool>> { return std::optional<bool>(); };
  r.automaticBackup = [](const config::Config&) { return Status(); };
  r.snapshotWorkspace = r.automaticBackup;
  r.originalCutover = [](std::string_view, const config::Config&) -> Result<bool> { return false; };
  r.sourceInspection = r.originalCutover;
  r.initialCandidate = [](std::string_view, const config::Config&) -> Result<std::optional<bool>> {
    return std::optional<bool>();
  };
  r.migrationPhase = [](const config::Config&) -> Result<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  // `heartbeat` and `health` stay empty. Calling an empty std::function throws, so a test whose
  // path reaches either must set it first.
  return seams;
}

}  // namespace pexo::manager::software_recovery
