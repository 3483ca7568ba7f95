// The Rozoriz state controller: the one object through which the Manager
// touches the project database, the Rozoriz's private files and the state
// backups. It validates and prepares release changes (the history
// migration included), writes, verifies, prunes and restores backups.
// Despite its name it serves both providers the backend environment may
// name, SQLite and MySQL; the name is the one the design gives it.
//
//   PEXO_ASSIGN_OR_RETURN(auto state, NewSQLiteState(options, config));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/state.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/owner_lock.h"

namespace pexo::manager::state {

inline constexpr std::string_view kPassphraseRequired = "private portable backup passphrase required";
inline constexpr std::string_view kOwnerLockRefused = "Rozoriz must be verified stopped before state snapshot/restore";
inline constexpr std::string_view kCandidateContract =
    "explicit matching database provider and schema-1 composition required; unknown migrations refused";
inline constexpr std::string_view kCurrentContract = "storage/schema transition needs its explicit migration procedure";
inline constexpr std::string_view kIrregularEntry = "state entry must be regular, never link/device/socket";
inline constexpr std::string_view kSQLiteFileOutside =
    "backend SQLite file must be an absolute path inside the Rozoriz data directory";
inline constexpr std::string_view kMySQLURL = "explicit private MySQL URL required";
inline constexpr std::string_view kMySQLTLS = "only verified MySQL TLS option is supported";
inline constexpr std::string_view kMySQLAdmin = "Manager-only MySQL administration credential required for shadow restore";
inline constexpr std::string_view kMySQLDistinct =
    "distinct backend/admin MySQL accounts on the same endpoint and TLS policy required";
inline constexpr std::string_view kMySQLUnavailable = "private MySQL state database unavailable";
inline constexpr std::string_view kHistoryDatabaseRequired = "history database required";
inline constexpr std::string_view kIncompleteHistory = "incomplete history mapping schema; automatic rollback refused";

inline constexpr std::string_view kDefaultSQLiteName = "archive.sqlite";

// "mysql" exactly when PEXO_GO_DATABASE_URL holds a value, else "sqlite".
std::string stateProvider(const config::BackendEnvironment& environment);

// The SQLite file the environment names as it stands: PEXO_GO_SQLITE_FILE,
// else archive.sqlite in the Rozoriz data directory.
std::string namedSQLitePath(const config::Config& config, const config::BackendEnvironment& environment);

// The SQLite database the backend uses: namedSQLitePath, which must lie
// inside the Rozoriz data directory.
Result<std::string> stateSQLitePath(const config::Config& config, const config::BackendEnvironment& environment);

// The private MySQL URL rule: an account, a host, a database and no
// option but tls=true.
Status checkStateMySQLURL(std::string_view url);

// The backend and administration MySQL URLs, checked to be distinct
// accounts of one endpoint under one TLS policy.
Result<std::pair<std::string, std::string>> mysqlURLs(const config::BackendEnvironment& environment,
                                                      std::string_view adminURL);

// Size and SHA-256 (lower-case hex) of a regular, non-linked file; the
// context is checked before every read.
Result<std::pair<uint64_t, std::string>> fileHashContext(const Context& ctx, std::string_view path);

// One of the Rozoriz's live files at the top of its data directory.
bool volatileStateName(std::string_view name);

// Whether `name` may be a member of a state backup.
bool validStateName(std::string_view name);
// The same rule with the live SQLite file `liveSQLite` (relative to the data
// directory, "/" separators) skipped in place of archive.sqlite.
bool validStateName(std::string_view name, std::string_view liveSQLite);

// The history tables are all present or all absent, the database holds
// nothing foreign and every present table has its columns.
Status CheckHistoryMigrationSchema(const Context& ctx, database::Handle* db);

class SQLiteState final : public services::TransactionalState, public services::BackupStore {
 public:
  SQLiteState(config::Config config, SQLiteStateOptions options);

  Status ValidateChange(const Context& ctx, const format::Release* current, const format::Release& candidate) override;
  Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                       const manager::services::Snapshot& snapshot) override;
  Result<manager::services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) override;
  Status Restore(const Context& ctx, const manager::services::Snapshot& snapshot) override;
  services::BackupStore* backups() override { return this; }

  const config::Config& enrollment() const override { return config_; }
  const config::BackendEnvironment& privateEnvironment() const override { return options_.PrivateEnvironment; }
  std::chrono::system_clock::time_point Now() const override { return now_(); }
  Result<services::HeldPtr> operationLock() override;
  Result<services::HeldPtr> ownerLock() override;
  // The same lock as its own type, for the restore's swap.
  Result<std::unique_ptr<WindowsStateOwnerLock>> windowsOwnerLock();
  Status setStateOwnership(std::string_view path) override;
  Status stateRestoreComplete() override;
  Result<std::unique_ptr<services::StateDatabase>> openStateDatabase(
      const Context& ctx, const config::BackendEnvironment& environment) override;

  // Online backup of the running Rozoriz (the automatic backup only).
  Result<manager::services::Snapshot> SnapshotLive(const Context& ctx, const format::Release* current) override;

  // Reads the stored backup id + ".pexostate" back in full, with the
  // state root's cache directory as scratch parent.
  Result<VerifiedBackup> verify(const Context& ctx, std::string_view id, std::string_view sha256,
                                int64_t schemaVersion);
  // The same for the backup at `path`, with the cache directory as scratch
  // parent.
  Result<VerifiedBackup> verifyFile(const Context& ctx, std::string_view id, std::string_view sha256,
                                    int64_t schemaVersion, std::string_view path);
  // The same for the backup at `path`, extracted under `scratchParent`.
  Result<VerifiedBackup> verifyFileAt(const Context& ctx, std::string_view id, std::string_view sha256,
                                      int64_t schemaVersion, std::string_view path, std::string_view scratchParent);

  // Retention: verifies every backup, then removes the ones neither kept
  // by a journal nor among the newest. `removed` gets the ids removed, in
  // order, also when an error ends the run.
  Status Prune(const Context& ctx, std::vector<std::string>* removed) override;
  // verify, then the scratch directory removed.
  Status VerifyBackup(const Context& ctx, std::string_view id, std::string_view sha256,
                      int64_t schemaVersion) override;

  // Finishes an interrupted restore or a pending MySQL restore workspace.
  Status RecoverRestore(const Context& ctx) override;

  // Under the operation lock: removes what an interrupted snapshot or
  // retention run left behind.
  Status RecoverBackupWorkspace() override;

  // The raw SQL handle of the state database the environment names.
  Result<database::Handle> openStateHandle(const Context& ctx, const config::BackendEnvironment& environment);

  const SQLiteStateOptions& options() const { return options_; }

  // Replaces the wall clock (tests).
  void setClock(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

  // Receives a line on what fails no answer in full: the cause of a failed
  // restore or restore recovery (the answer keeps its own message), and
  // earlier restores that could not all be removed. Unset: nothing. Set it
  // before the controller is shared between threads.
  std::function<void(std::string_view line)> note;
  void setNote(std::function<void(std::string_view line)> n) override { note = std::move(n); }
  // `what`, a colon and the whole chain of `error` on one line, with every
  // secret this controller can read taken out, passed to `note` when set.
  void noteFailure(std::string_view what, const Status& error);
  // The text noteFailure passes on.
  std::string failureNote(std::string_view what, const Status& error);

  // When set, called once per snapshot after the member inventory is
  // complete and before the backup file is created. Unset in normal use.
  std::function<void(const Context&)> beforeArchive;

 private:
  Result<manager::services::Snapshot> snapshot(const Context& ctx, const format::Release* current, bool live);
  Result<manager::services::Snapshot> writeSnapshot(const Context& ctx, const format::Release* current, bool live,
                                                    const std::string& workspace, const std::string& id);
  Result<VerifiedBackup> verifyInto(const Context& ctx, std::string_view id, std::string_view path,
                                    const std::string& scratch);

  config::Config config_;
  SQLiteStateOptions options_;
  std::function<std::chrono::system_clock::time_point()> now_;
};

// Checks the pass phrase (16..4096 bytes), the enrollment, the private
// environment and (production) the state account, then builds the controller.
Result<std::shared_ptr<SQLiteState>> NewSQLiteState(SQLiteStateOptions options, const config::Config& config);

}  // namespace pexo::manager::state
