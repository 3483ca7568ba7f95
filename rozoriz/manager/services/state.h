// The state store beneath its users: the transactional state controller that
// the installation layers drive, the SQL database it opens, its backups, and
// the lock that serializes every state operation.
//
//   if (BackupStore* b = m.state->backups()) PEXO_RETURN_IF_ERROR(b->Prune(ctx, &removed));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::database {
class Handle;
}
namespace pexo::runtimecatalog {
struct Catalog;
}

namespace pexo::manager::services {

// The lock file in the state root's data directory that every state
// operation (snapshot, restore, retention, start, provisioning) holds.
inline constexpr std::string_view kStateOperationLock = "state-operation.lock";

// <stateRoot>\data\state-operation.lock
std::string StateOperationLockPath(const config::Config& config);

// The open Rozoriz state database (SQLite or MySQL).
class StateDatabase {
 public:
  virtual ~StateDatabase() = default;
  // "SELECT id FROM panel_profiles WHERE id=?": whether the row exists.
  virtual Result<bool> PanelProfileExists(const Context& ctx, std::string_view panelId) = 0;
  // In one serializable transaction: keeps users, panel profiles,
  // authorization and history tables, empties the other project tables,
  // writes the catalog's lines and machines at `at` and grants the panel
  // access to all of them; or changes nothing.
  virtual Status ReplaceRozorizProject(const Context& ctx, std::string_view panelId,
                                       std::chrono::system_clock::time_point at,
                                       const runtimecatalog::Catalog& catalog) = 0;
  virtual Status Close() = 0;
  // The SQL handle underneath, when the database is a real one.
  virtual database::Handle* sqlHandle() { return nullptr; }
};

// The plain transactional state controller.
class TransactionalState : public StateController, public std::enable_shared_from_this<TransactionalState> {
 public:
  // Itself, when a shared pointer owns it.
  std::shared_ptr<TransactionalState> transactionalState() override { return weak_from_this().lock(); }
  virtual const config::Config& enrollment() const = 0;
  // The private settings' backend environment.
  virtual const config::BackendEnvironment& privateEnvironment() const = 0;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // state-operation.lock in the state root's data directory.
  virtual Result<HeldPtr> operationLock() = 0;
  // The Rozoriz owner lock pair; refused unless the Rozoriz is proven stopped.
  virtual Result<HeldPtr> ownerLock() = 0;
  // Gives `path` (inside the Rozoriz data root) to SYSTEM and the backend
  // account; nothing in development.
  virtual Status setStateOwnership(std::string_view path) = 0;
  // Refuses while a state restore is unfinished.
  virtual Status stateRestoreComplete() = 0;
  virtual Result<std::unique_ptr<StateDatabase>> openStateDatabase(const Context& ctx,
                                                                   const config::BackendEnvironment& environment) = 0;
};

// The state store's backups beyond those activation takes: the automatic
// backup's live snapshot, retention, verification and the recovery of
// interrupted work.
class BackupStore {
 public:
  virtual ~BackupStore() = default;
  // Online backup of the running Rozoriz (the automatic backup only).
  virtual Result<manager::services::Snapshot> SnapshotLive(const Context& ctx, const format::Release* current) = 0;
  // Retention: verifies every backup, then removes the ones neither kept
  // by a journal nor among the newest. `removed` gets the ids removed, in
  // order, also when an error ends the run.
  virtual Status Prune(const Context& ctx, std::vector<std::string>* removed) = 0;
  // Reads the stored backup `id` back in full and checks it; leaves nothing.
  virtual Status VerifyBackup(const Context& ctx, std::string_view id, std::string_view sha256,
                              int64_t schemaVersion) = 0;
  // Under the operation lock: removes what an interrupted snapshot or
  // retention run left behind.
  virtual Status RecoverBackupWorkspace() = 0;
  // Finishes an interrupted restore or a pending MySQL restore workspace.
  virtual Status RecoverRestore(const Context& ctx) = 0;
  // Receives a line on each failure no answer shows in full; null: nothing.
  // Set it before the store is shared between threads.
  virtual void setNote(std::function<void(std::string_view line)> note) = 0;
};

}  // namespace pexo::manager::services
