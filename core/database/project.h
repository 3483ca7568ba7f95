// The project content the Manager writes into the Rozoriz database: the
// runtime catalog (lines, the compiled connection record, machines), operator
// panel grants and activation codes, and the replacement of one project by
// another.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"
#include "core/runtimecatalog/catalog.h"

namespace pexo::database {

inline constexpr std::string_view kCompiledConnectionId = "pexo-runtime-compiled";
inline constexpr std::string_view kCompiledConnectionName = "Compiled Rozoriz archive";
inline constexpr std::string_view kNotEmptyArchive =
    "authorization archive is not empty; existing accounts must not be replaced";

// The instant of a clock reading, in UTC.
DateTime ToDateTime(std::chrono::system_clock::time_point t);
// RFC 3339 UTC with whole seconds: "2026-01-31T08:15:00Z".
std::string RFC3339Seconds(DateTime t);

// 64 lower-case hex digits of the SHA-256 of `text`.
std::string CredentialHash(std::string_view text);

struct Activation {
  std::string id;  // random UUID
  std::string panelId;
  std::string codeHash;  // CredentialHash of the code
  DateTime expiresAt;
  DateTime createdAt;
};

// A fresh activation: eight upper-case hex digits from the secure random
// source, valid `minutes` from `now`. The plain code goes to `code`.
Result<Activation> NewActivation(std::string_view panelId, int minutes, DateTime now, std::string& code);

// Inserts or updates the catalog's lines and machines inside `tx` (which it
// neither begins nor ends). Nothing is deleted.
Status SyncRozorizCatalog(const Context& ctx, Runner& tx, DateTime now, const runtimecatalog::Catalog& catalog);

// Grants `panelId` visibility of every catalog line and visibility and control
// of every catalog machine.
Status GrantPanelCatalog(const Context& ctx, Runner& tx, std::string_view panelId,
                         const runtimecatalog::Catalog& catalog);

// Fails with kNotEmptyArchive when one of `tables` holds rows.
Status RequireEmptyTables(const Context& ctx, Runner& tx, std::initializer_list<std::string_view> tables);

// Within one serializable transaction: empties every schema table outside the
// kept set (accounts, panel profiles, preserved history), writes the new
// catalog and grants the device panel access to it; or changes nothing.
// `beforeCommit`, when set, runs last inside the transaction (tests inject
// failures there).
Status ReplaceRozorizProject(const Context& ctx, Handle& db, std::string_view panelId, DateTime now,
                             const runtimecatalog::Catalog& catalog,
                             const std::function<Status(Runner&)>& beforeCommit = nullptr);

// Whether the preserved history of `db` can be carried over: nothing outside
// the schema, every present table complete, and the three history-mapping
// tables all present or all absent.
Status CheckHistoryCarryOver(const Context& ctx, Handle& db);

}  // namespace pexo::database
