// History features and the history migration: the feature words a
// database's preserved history requires of any Rozoriz reading it, and the
// schema migration that adds the history tables, allowed only while the
// data still equals a verified backup and proven not to change it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/fingerprint.h"
#include "core/database/sql.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::state {

class SQLiteState;

inline constexpr std::string_view kClosedHistoryTable = "closed history table required";
inline constexpr std::string_view kHistoryProbeRows = "bounded history metadata probe returned rows";
inline constexpr std::string_view kHistoryDigestsRequired = "verified history backup table digests required";
inline constexpr std::string_view kHistoryChanged = "database changed during history backup; migration refused";
inline constexpr std::string_view kHistoryNotPreserved = "history migration data preservation verification failed";
inline constexpr std::string_view kHistoryBackupDiffers = "history migration backup differs from preserved owner/provider";

// Whether a history table is absent.
Result<bool> missingHistoryTable(const Context& ctx, database::Handle& db, std::string_view table);
// "history-mapping-v1" when the mapping tables exist and hold a mapping.
Result<compat::FeatureList> historyRozorizFeatures(const Context& ctx, database::Handle* db);
// 2 when the internal variables hold a composite, else 1.
Result<int> internalVariableDataVersion(const Context& ctx, database::Runner& runner);
// The words a Rozoriz given this database must support, in a fixed order.
Result<compat::FeatureList> RequiredRozorizFeatures(const Context& ctx, database::Handle* db);
// Every required word must be among `offered`.
Status CheckRozorizFeatures(const Context& ctx, database::Handle* db, const compat::FeatureList& offered);
// Fingerprints equal to `backup`, migrate, fingerprints still equal.
Status MigrateHistoryFromVerifiedBackup(const Context& ctx, database::Handle* db,
                                        const std::vector<database::TableDigest>& backup);

// The history step of Prepare: migrates the history schema from the
// verified `snapshot` when the candidate needs history mappings the
// database lacks. True when the database may have changed.
Result<bool> prepareHistoryMappings(const Context& ctx, SQLiteState& state, const format::Release* current,
                                    const manager::services::Snapshot& snapshot, const format::Release& candidate);

}  // namespace pexo::manager::state
