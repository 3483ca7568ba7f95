/*
 * Gathers feature words from four sources in turn: the preserved history, the source enrollment,
 * the records lying in the state data directory and the migration journal. The words go into one
 * set, which removes repeats and gives the sorted result. A source that is absent adds nothing,
 * while one that fails to load ends the scan, so a caller does not get a list that is silently too
 * short.
 */
#include "rozoriz/manager/original/conversion_features.h"

#include <algorithm>
#include <set>

#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/original/original_source.h"
#include "rozoriz/manager/original/retained_records.h"
#include "rozoriz/manager/state/history_admission.h"
#include "rozoriz/manager/state/migration_journal.h"

namespace pexo::manager::original {
namespace {

constexpr std::string_view kLegacyJournalName = "legacy-cutover.json";

// The id between `prefix` and ".json", when `name` has both.
std::optional<std::string_view> recordId(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kSuffix = ".json";
  // The length test keeps prefix and suffix from overlapping, so the subtraction below cannot
  // wrap. With prefix "ab-", the name "ab-7.json" has 9 characters, at least 3 + 5, and yields
  // "7". An empty id is returned as such, not as nullopt.
  if (name.size() < prefix.size() + kSuffix.size() || !name.starts_with(prefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
}

}  // namespace

Result<compat::FeatureList> conversionProjectFeatures(const Context& ctx, const config::Config& config,
                                              const config::BackendEnvironment& environment) {
  std::set<std::string> words;
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList history, state::preservedHistoryRequirements(ctx, environment, config));
  for (const std::string& w : history) {
    words.insert(w);
    // Some history words imply catalog words: history mapping adds V2, internal variables add both
    // V2 and V3.
    if (w == compat::kHistoryMappingFeature || w == compat::kInternalVariablesFeature) words.insert(std::string(compat::kCatalogV2Word));
    if (w == compat::kInternalVariablesFeature) words.insert(std::string(compat::kCatalogV3Word));
  }

  // An original source enrollment exists only on enrolled Linux hosts.
  if (config.platform.starts_with("linux-")) {
    PEXO_ASSIGN_OR_RETURN(std::optional<OriginalSourceEnrollment> enrollment, loadOriginalSourceEnrollment(config));
    if (enrollment) {
      PEXO_RETURN_IF_ERROR(requireNoSplitOriginalPolicies(config));
      words.insert("original-source-enrollment-v1");
    }
  }

  Result<std::vector<std::string>> names = win::ReadDirectoryNames(config::StateDataDir(config));
  // A missing directory means no records yet; any other failure must not pass for an empty one.
  if (!names.ok() && !IsNotFound(names.status())) return names.status();
  std::vector<std::string> entries = names.ok() ? *names : std::vector<std::string>{};
  // Sorted so that, with several bad records, the error returned does not depend on directory
  // order.
  std::sort(entries.begin(), entries.end());
  for (const std::string& name : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (name == kLegacyJournalName) {
      // Reading the journal needs the status-only controller first.
      PEXO_ASSIGN_OR_RETURN(std::unique_ptr<LegacyController> legacy, loadLegacyControllerForStatus(config));
      Result<std::optional<LegacyJournal>> journal = legacy->load();
      // The file was just listed, so a journal that loads as absent is as much a failure as one
      // that cannot be read.
      if (!journal.ok() || !journal->has_value()) return Error(std::string(kLegacyHandoverUnverified));
      if ((*journal)->unmanaged) words.insert("unmanaged-owner-readback-v1");
    }
    if (std::optional<std::string_view> id = recordId(name, kCutoverPrefix)) {
      Result<std::optional<OriginalCutoverRecord>> r = loadOriginalCutover(*id, config);
      if (!r.ok()) return Wrap(r.status(), std::string(kCutoverUnverified));
      // Listed a moment ago but not found by the loader: the word cannot be decided, so the scan
      // stops.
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
  // An aborted migration demands nothing; in any other phase, finished ones included, all three
  // words are needed.
  if (migration && migration->phase != "aborted") {
    for (const char* w : {"initial-migration-v2", "initial-recovery-copy-v1", "sql-archive-sequences-v2"}) {
      words.insert(w);
    }
  }
  return compat::FeatureList(words.begin(), words.end());
}

}  // namespace pexo::manager::original
