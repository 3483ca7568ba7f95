// The plain transactional state controller and its SQL database, as the
// installation layers (credentials, frame policy, project replacement) use
// them. The state subsystem implements TransactionalState; the SQL layer
// implements StateDatabase.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"
#include "core/runtimecatalog/catalog.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager {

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

using BackendEnvironment = std::map<std::string, std::string>;

// The plain transactional state controller.
class TransactionalState : public StateController {
 public:
  virtual const Config& enrollment() const = 0;
  // The private settings' backend environment.
  virtual const BackendEnvironment& privateEnvironment() const = 0;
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
                                                                   const BackendEnvironment& environment) = 0;
};

}  // namespace pexo::manager
