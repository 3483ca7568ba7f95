// The MySQL restore: the backup is imported into a new shadow schema made
// by the Manager-only administration account, granted to the backend
// account and verified there; the swap of the restore journal then points
// the backend environment at the shadow. The schema in use is never written
// nor dropped. The workspace record "mysql-restore-workspace.json" marks a
// shadow from before its creation until the switch is complete.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/services/state.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/owner_lock.h"

namespace pexo::manager::state {

class SQLiteState;
struct StateRestoreJournal;

inline constexpr std::string_view kMySQLWorkspaceFile = "mysql-restore-workspace.json";
inline constexpr std::string_view kMySQLWorkspacePending = "MySQL restore workspace pending; explicit recovery required";
inline constexpr std::string_view kMySQLWorkspaceInvalid = "invalid MySQL restore workspace";
inline constexpr std::string_view kMySQLWorkspaceDiffers = "MySQL restore workspace identity differs";
inline constexpr std::string_view kStagedMySQLInvalid = "invalid staged MySQL environment";
inline constexpr std::string_view kStagedMySQLOutside = "staged MySQL restore points outside its shadow schema";
inline constexpr std::string_view kBackendAccountAmbiguous = "unambiguous MySQL backend account required";
inline constexpr std::string_view kRestoreAdminUnavailable = "private MySQL restore administration unavailable";
inline constexpr std::string_view kShadowCreateFailed = "MySQL shadow creation failed; recover the recorded workspace";
inline constexpr std::string_view kShadowGrantFailed = "MySQL shadow grant failed; recover the recorded workspace";
inline constexpr std::string_view kInvalidBackupEnvironment = "invalid backup environment";
inline constexpr std::string_view kShadowImportFailed =
    "MySQL shadow import/verification failed; active database unchanged, explicit recovery required";
inline constexpr std::string_view kRefuseSelectedSchema = "refusing to discard selected MySQL schema";
inline constexpr std::string_view kShadowOutcomeUncertain =
    "MySQL shadow creation outcome is uncertain; inspect the recorded workspace before recovery";
inline constexpr std::string_view kRecoveryAdminUnavailable = "MySQL restore recovery administration unavailable";
inline constexpr std::string_view kShadowCleanupFailed = "MySQL shadow cleanup failed; recovery remains pending";

struct MySQLRestoreWorkspace {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  bool created = false;  // omitted while false

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &MySQLRestoreWorkspace::formatVersion),
      json::Field("projectId", &MySQLRestoreWorkspace::projectId),
      json::Field("profileId", &MySQLRestoreWorkspace::profileId), json::Field("id", &MySQLRestoreWorkspace::id),
      json::Field("created", &MySQLRestoreWorkspace::created, json::kOmitEmpty));
};

std::string MySQLWorkspacePath(const config::Config& config);

// "pexos" + 8 hex digits of the identity's digest + the id without dashes.
std::string mysqlShadowSchema(const config::Config& config, std::string_view id);

// Whether `schema` is the shadow schema of some restore of this enrollment.
bool isShadowSchema(const config::Config& config, std::string_view schema);
// The schema the environment's MySQL URL selects; "" without one.
std::string selectedSchema(const config::BackendEnvironment& environment);

// Drops `schemas` (shadow schemas of earlier restores) through the
// administration account of the `current` environment; `dropped` gets each
// one gone, also when a later one fails.
Status dropShadowSchemas(const Context& ctx, SQLiteState& state, const config::BackendEnvironment& current,
                         const std::vector<std::string>& schemas, std::set<std::string>* dropped);

// The workspace record, validated; none when there is none.
Result<std::optional<MySQLRestoreWorkspace>> loadMySQLWorkspace(const config::Config& config);
// Removes the record of restore `id`; no record is fine.
Status completeMySQLWorkspace(const config::Config& config, std::string_view id);

// The staged environment of restore `id`, which must name its shadow schema.
Result<config::BackendEnvironment> mysqlRestoreEnvironment(SQLiteState& state, std::string_view id);

// The MySQL branch of the restore, with the current environment, the
// verified extraction and the held owner lock.
Status restoreMySQL(const Context& ctx, SQLiteState& state, const manager::services::Snapshot& snapshot,
                    const config::BackendEnvironment& current, const VerifiedBackup& backup,
                    std::unique_ptr<WindowsStateOwnerLock> owner);

// Settles a workspace left without a journal (or after a complete one).
Status recoverMySQLWorkspace(const Context& ctx, SQLiteState& state,
                             const std::optional<StateRestoreJournal>& journal);

}  // namespace pexo::manager::state
