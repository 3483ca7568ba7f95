/*
 * Works out which feature words the stored history demands of a reader, and migrates the history
 * schema under the protection of a verified backup. The words come from table probes and row
 * checks, never from a stored version number: a table must be found present before its rows are
 * queried. CheckRozorizFeatures holds the resulting words against those a release offers. For the
 * migration, prepareHistoryMappings takes the locks, opens the store, verifies the snapshot and
 * hands its table digests to MigrateHistoryFromVerifiedBackup, which compares them with the live
 * data before and after the schema change.
 */
#include "rozoriz/manager/state/history.h"

#include <algorithm>

#include "core/database/schema.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::state {
namespace {

// The order matters: historyRozorizFeatures reads the first three entries by index as one set,
// while the last is probed on its own. The list is also the whitelist for missingHistoryTable.
const char* const kHistoryTables[] = {"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2",
                                      "rozoriz_internal_values_v1"};

// SQLITE_ERROR, the primary code of a missing table.
constexpr int kSQLiteError = 1;
// ER_NO_SUCH_TABLE.
constexpr int kMySQLNoSuchTable = 1146;

// Only the presence of a row counts, not its value, so callers select a constant with LIMIT 1.
Result<bool> anyRow(const Context& ctx, database::Runner& runner, std::string_view sql) {
  PEXO_ASSIGN_OR_RETURN(std::optional<database::Row> row, runner.QueryRow(ctx, sql));
  return row.has_value();
}

}  // namespace

// Probes by selecting from the table and reading the error. Only an error proven to mean absence
// gives true; every other failure is passed on, so a broken connection is not mistaken for a
// database without history.
Result<bool> missingHistoryTable(const Context& ctx, database::Handle& db, std::string_view table) {
  if (std::none_of(std::begin(kHistoryTables), std::end(kHistoryTables), [&](const char* t) { return table == t; })) {
    return Error(std::string(kClosedHistoryTable));
  }
  // A table name cannot be a bound parameter, so it is joined into the text; the list check above
  // keeps it to four fixed names. LIMIT 0 makes the database resolve the table without reading a
  // row.
  Result<database::Rows> rows = db.Query(ctx, "SELECT 1 FROM " + std::string(table) + " LIMIT 0");
  if (rows.ok()) {
    const bool returned = rows->Next();
    Status closed = rows->Close();
    if (returned) return Error(std::string(kHistoryProbeRows));
    PEXO_RETURN_IF_ERROR(closed);
    return false;
  }
  const database::DatabaseErrorNode* e = database::FindDatabaseError(rows.status());
  // SQLite keeps the primary code in the low byte of an extended one, so 257 & 0xff gives 1. That
  // code covers many SQL errors besides a missing table, hence the count in sqlite_schema: 0
  // confirms absence, otherwise the original error is returned.
  if (e != nullptr && db.sqlite() && (e->code() & 0xff) == kSQLiteError) {
    PEXO_ASSIGN_OR_RETURN(int64_t n, database::QueryCount(ctx, db,
                                                          "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND "
                                                          "name=?",
                                                          {database::Value::Text(std::string(table))}));
    if (n == 0) return true;
    return rows.status();
  }
  // MySQL has a code of its own for a missing table, so no second query is needed.
  if (e != nullptr && !db.sqlite() && e->code() == kMySQLNoSuchTable) return true;
  return rows.status();
}

// The three mapping tables count as a unit: 3 missing means no history and no words, 1 or 2
// missing is an error, 0 missing leads on to the row check. Empty tables demand nothing of a
// reader.
Result<compat::FeatureList> historyRozorizFeatures(const Context& ctx, database::Handle* db) {
  if (db == nullptr || !db->valid()) return Error(std::string(kHistoryDatabaseRequired));
  int missing = 0;
  for (int i = 0; i < 3; ++i) {
    PEXO_ASSIGN_OR_RETURN(bool m, missingHistoryTable(ctx, *db, kHistoryTables[i]));
    if (m) ++missing;
  }
  if (missing == 3) return compat::FeatureList{};
  if (missing != 0) return Error(std::string(kIncompleteHistory));
  PEXO_ASSIGN_OR_RETURN(bool mapped, anyRow(ctx, *db, "SELECT 1 FROM history_mappings_v1 LIMIT 1"));
  if (!mapped) return compat::FeatureList{};
  return compat::FeatureList{std::string(compat::kHistoryMappingFeature)};
}

// One matching row, by data type or by identifier prefix, is enough for version 2. The table must
// exist, which the caller has checked by then.
Result<int> internalVariableDataVersion(const Context& ctx, database::Runner& runner) {
  PEXO_ASSIGN_OR_RETURN(bool composite,
                        anyRow(ctx, runner,
                               "SELECT 1 FROM rozoriz_internal_values_v1 WHERE data_type='ShapeV1' OR variable_id "
                               "LIKE 'internal-leaf-%' LIMIT 1"));
  return composite ? 2 : 1;
}

// historyRozorizFeatures must run first, since it refuses a null or invalid handle before the
// dereferences below. Words are appended in the order mapping, variables, composites, and
// composites never appear without variables.
Result<compat::FeatureList> RequiredRozorizFeatures(const Context& ctx, database::Handle* db) {
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList words, historyRozorizFeatures(ctx, db));
  PEXO_ASSIGN_OR_RETURN(bool missing, missingHistoryTable(ctx, *db, "rozoriz_internal_values_v1"));
  if (missing) return words;
  PEXO_ASSIGN_OR_RETURN(bool any, anyRow(ctx, *db, "SELECT 1 FROM rozoriz_internal_values_v1 LIMIT 1"));
  if (!any) return words;
  words.emplace_back(compat::kInternalVariablesFeature);
  PEXO_ASSIGN_OR_RETURN(int version, internalVariableDataVersion(ctx, *db));
  if (version == 2) words.emplace_back(compat::kInternalCompositesFeature);
  return words;
}

// Stops at the first required word that is not offered, so the message names just that one even
// when several are lacking. Extra offered words do no harm.
Status CheckRozorizFeatures(const Context& ctx, database::Handle* db, const compat::FeatureList& offered) {
  PEXO_ASSIGN_OR_RETURN(compat::FeatureList required, RequiredRozorizFeatures(ctx, db));
  for (const std::string& word : required) {
    if (!compat::HasFeature(offered, word)) {
      return Error("preserved database requires " + word + "; incompatible rollback reader refused");
    }
  }
  return Status();
}

// Empty digests are refused because they would prove nothing about the data. A mismatch in the
// first comparison returns before Migrate runs; a mismatch in the second is found with the schema
// already changed.
Status MigrateHistoryFromVerifiedBackup(const Context& ctx, database::Handle* db,
                                        const std::vector<database::TableDigest>& backup) {
  if (db == nullptr || !db->valid() || backup.empty()) return Error(std::string(kHistoryDigestsRequired));
  PEXO_ASSIGN_OR_RETURN(std::vector<database::TableDigest> before, database::Fingerprint(ctx, *db));
  if (!database::Compare(backup, before).ok()) return Error(std::string(kHistoryChanged));
  PEXO_RETURN_IF_ERROR(database::Migrate(ctx, *db));
  PEXO_ASSIGN_OR_RETURN(std::vector<database::TableDigest> after, database::Fingerprint(ctx, *db));
  if (!database::Compare(backup, after).ok()) return Error(std::string(kHistoryNotPreserved));
  return Status();
}

Result<bool> prepareHistoryMappings(const Context& ctx, SQLiteState& state, const format::Release* current,
                                    const manager::services::Snapshot& snapshot, const format::Release& candidate) {
  // Only a candidate that reads history mappings without the internal
  // variable words needs the history schema made current first.
  const compat::FeatureList features = candidate.manifest.RozorizFeatures();
  if (!compat::HasFeature(features, compat::kHistoryMappingFeature) ||
      (compat::HasFeature(features, compat::kInternalVariablesFeature) &&
       compat::HasFeature(features, compat::kInternalCompositesFeature))) {
    return false;
  }
  // These two are declared before the database and scratch guards, so they are destroyed after
  // them: the handle is closed and the scratch removed while both are still held.
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, state.operationLock());
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr owner, state.ownerLock());
  PEXO_RETURN_IF_ERROR(state.stateRestoreComplete());
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment env,
                        config::loadBackendEnvironment(state.privateEnvironment(), state.enrollment()));
  PEXO_ASSIGN_OR_RETURN(database::Handle db, state.openStateHandle(ctx, env));
  struct CloseDB {
    database::Handle& h;
    ~CloseDB() { h.Close(); }
  } closeDB{db};
  PEXO_RETURN_IF_ERROR(CheckHistoryMigrationSchema(ctx, &db));
  // A schema that already passes needs no migration, and returning here spares the full
  // verification of the snapshot.
  if (database::Check(ctx, db).ok()) return false;

  PEXO_ASSIGN_OR_RETURN(VerifiedBackup backup, state.verify(ctx, snapshot.id, snapshot.sha256, snapshot.schemaVersion));
  struct DropScratch {
    std::string path;
    ~DropScratch() { (void)removeAll(path); }
  } dropScratch{backup.scratch};
  // A first activation has no current release, and its snapshot must then carry the build name
  // "initial". The manifest omits the provider for SQLite, so an empty one is read as "sqlite"
  // before it is compared with the environment's.
  const std::string build = current != nullptr ? current->manifest.buildId : "initial";
  const std::string provider = backup.manifest.storageProvider.empty() ? "sqlite" : backup.manifest.storageProvider;
  if (backup.manifest.sourceBuildId != build || provider != stateProvider(env)) {
    return Error(std::string(kHistoryBackupDiffers));
  }
  Status migrated = MigrateHistoryFromVerifiedBackup(ctx, &db, backup.manifest.tables);
  if (!migrated.ok()) {
    // The store may have changed: the caller must restore the snapshot.
    return Result<bool>(migrated);
  }
  return true;
}

}  // namespace pexo::manager::state
