// Source inventory checks: before an export, a fingerprint or a history
// migration, prove the database holds nothing those would leave out.
#pragma once

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"

namespace pexo::database {

// checkArchiveObjects on a handle with its provider.
Status CheckArchiveInventory(const Context& ctx, Handle& db);

// Refuses tables outside the schema, views, custom triggers and, on MySQL,
// routines and events; on MySQL it first proves the account's metadata
// visibility.
Status CheckArchiveObjects(const Context& ctx, Runner& runner, bool sqlite);

// The account sees every object: a direct account without an active role or
// partial revokes, holding SELECT, TRIGGER, EVENT and routine coverage.
Status CheckMySQLInventoryVisibility(const Context& ctx, Runner& runner);

}  // namespace pexo::database
