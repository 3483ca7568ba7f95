#include "rozoriz/manager/original/conversion_features.h"

#include <algorithm>
#include <set>

#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/original/retained_records.h"
#include "rozoriz/manager/state/history_admission.h"
#include "rozoriz/manager/state/migration_journal.h"

namespace pexo::manager::original {
namespace {

constexpr std::string_view kLegacyJournalName = "legacy-cutover.json";
constexpr std::string_view kEnrollmentName = "original-source.json";
constexpr std::string_view kEnrollmentProtected = "protected regular original source enrollment required";

// The id between `prefix` and ".json", when `name` has both.
std::optional<std::string_view> recordId(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
}

}  // namespace

Status loadLegacyControllerForStatus(const config::Config& config) {
  // Outside production an enrollment in the state's configuration would
  // hold the policy; no Windows file shows the owner-only bits it needs.
  if (config.production()) return Error(std::string(kMigrationFileAbsolute));
  const std::string enrollment = winpath::Join(winpath::Join(config.stateRoot, "config"), kEnrollmentName);
  Result<win::FileStat> st = win::Lstat(enrollment);
  if (st.ok() || !IsNotFound(st.status())) return Error(std::string(kEnrollmentProtected));
  return Error(std::string(kMigrationFileAbsolute));
}

Result<compat::FeatureList> conversionProjectFeatures(const Context& ctx, const config::Config& config,
                                              const config::BackendEnvironment& environment) {
  std::set<std::string> words;
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList history, state::preservedHistoryRequirements(ctx, environment, config));
  for (const std::string& w : history) {
    words.insert(w);
    if (w == compat::kHistoryMappingFeature || w == compat::kInternalVariablesFeature) words.insert(std::string(compat::kCatalogV2Word));
    if (w == compat::kInternalVariablesFeature) words.insert(std::string(compat::kCatalogV3Word));
  }

  Result<std::vector<std::string>> names = win::ReadDirectoryNames(config::StateDataDir(config));
  if (!names.ok() && !IsNotFound(names.status())) return names.status();
  std::vector<std::string> entries = names.ok() ? *names : std::vector<std::string>{};
  std::sort(entries.begin(), entries.end());
  for (const std::string& name : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (name == kLegacyJournalName) {
      // Reading the journal needs the status-only controller first.
      PEXO_RETURN_IF_ERROR(loadLegacyControllerForStatus(config));
      return Error(std::string(kLegacyHandoverUnverified));
    }
    if (std::optional<std::string_view> id = recordId(name, kCutoverPrefix)) {
      Result<std::optional<OriginalCutoverRecord>> r = loadOriginalCutover(*id, config);
      if (!r.ok()) return Wrap(r.status(), std::string(kCutoverUnverified));
      if (!r->has_value()) return Error(std::string(kCutoverUnverified));
      words.insert("original-recovery-gate-v1");
    } else if (std::optional<std::string_view> id = recordId(name, kInspectionPrefix)) {
      Result<std::optional<SourceInspectionRecord>> r = loadSourceInspection(*id, config);
      if (!r.ok()) return Wrap(r.status(), std::string(kInspectionUnverified));
      if (!r->has_value()) return Error(std::string(kInspectionUnverified));
      words.insert("legacy-source-preflight-v1");
    }
  }

  PEXO_ASSIGN_OR_RETURN(std::optional<state::MigrationJournal> migration, state::loadMigration(config));
  if (migration && migration->phase != "aborted") {
    for (const char* w : {"initial-migration-v2", "initial-recovery-copy-v1", "sql-archive-sequences-v2"}) {
      words.insert(w);
    }
  }
  return compat::FeatureList(words.begin(), words.end());
}

}  // namespace pexo::manager::original
