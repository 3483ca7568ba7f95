#include "core/database/project.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/database/inventory.h"
#include "core/database/schema.h"

namespace pexo::database {
namespace {

// Tables a project replacement keeps with their rows.
const std::set<std::string, std::less<>>& KeptTables() {
  static const std::set<std::string, std::less<>> kept = {
      "users",         "panel_profiles",         "auth_groups",         "auth_users",           "auth_users_details",
      "auth_permissions", "auth_group_permissions", "history_mappings_v1", "telemetry_history_v2", "logger_samples_v2"};
  return kept;
}

constexpr uint32_t kPositionCandidates = 65537;

Result<std::optional<Row>> Lookup(const Context& ctx, Runner& tx, std::string_view sql, const Params& params) {
  return tx.QueryRow(ctx, sql, params);
}

int64_t IntegerOf(const Value& v) {
  if (v.kind() == ValueKind::kUint64) return static_cast<int64_t>(v.uint64());
  return v.int64();
}

Status SyncLines(const Context& ctx, Runner& tx, DateTime now, const runtimecatalog::Catalog& catalog) {
  for (const runtimecatalog::Line& line : catalog.lines) {
    PEXO_ASSIGN_OR_RETURN(auto row, Lookup(ctx, tx, "SELECT id FROM production_lines WHERE id=?", {Value::Text(line.id)}));
    Result<ExecResult> written =
        row ? tx.Exec(ctx, "UPDATE production_lines SET name=?,description=?,updated_at=? WHERE id=?",
                      {Value::Text(line.name), Value::Text(line.description), Value::Time(now), Value::Text(line.id)})
            : tx.Exec(ctx,
                      "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
                      "VALUES (?,?,?,'{}',?,?)",
                      {Value::Text(line.id), Value::Text(line.name), Value::Text(line.description), Value::Time(now),
                       Value::Time(now)});
    if (!written.ok()) return written.status();
  }
  return Status();
}

Status EnsureCompiledConnection(const Context& ctx, Runner& tx, DateTime now) {
  PEXO_ASSIGN_OR_RETURN(auto row, Lookup(ctx, tx, "SELECT endpoint_url FROM opcua_connections WHERE id=?",
                                         {Value::Text(std::string(kCompiledConnectionId))}));
  if (row) {
    if (!row->empty() && !(*row)[0].str().empty()) {
      return Error("reserved compiled archive registry identity is already in use");
    }
    return Status();
  }
  return tx
      .Exec(ctx,
            "INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES (?,?,'',?,?)",
            {Value::Text(std::string(kCompiledConnectionId)), Value::Text(std::string(kCompiledConnectionName)),
             Value::Time(now), Value::Time(now)})
      .status();
}

// The first free position on `lineId` from `start` on (this machine's own
// place counts as free).
Result<uint32_t> FreePosition(const Context& ctx, Runner& tx, std::string_view machineId, std::string_view lineId,
                              uint32_t start) {
  uint32_t candidate = start;
  for (uint32_t tried = 0; tried < kPositionCandidates; ++tried, ++candidate) {
    PEXO_ASSIGN_OR_RETURN(auto row, Lookup(ctx, tx, "SELECT id FROM machines WHERE line_id=? AND position=?",
                                           {Value::Text(std::string(lineId)), Value::Int64(candidate)}));
    if (!row || (!row->empty() && (*row)[0].str() == machineId)) return candidate;
  }
  return Error("compiled archive position capacity exceeded");
}

Status SyncMachine(const Context& ctx, Runner& tx, DateTime now, const runtimecatalog::Machine& m) {
  PEXO_ASSIGN_OR_RETURN(auto stored,
                        Lookup(ctx, tx, "SELECT line_id,position FROM machines WHERE id=?", {Value::Text(m.id)}));
  uint32_t position = 0;
  if (stored && stored->size() == 2 && (*stored)[0].str() == m.lineId) {
    position = static_cast<uint32_t>(IntegerOf((*stored)[1]));
  } else {
    PEXO_ASSIGN_OR_RETURN(position, FreePosition(ctx, tx, m.id, m.lineId, m.position));
  }
  Result<ExecResult> written =
      stored ? tx.Exec(ctx,
                       "UPDATE machines SET line_id=?,name=?,module_type=?,position=?,enabled=?,revision=?,updated_at=? "
                       "WHERE id=?",
                       {Value::Text(m.lineId), Value::Text(m.name), Value::Text(m.moduleType), Value::Int64(position),
                        Value::Int64(m.enabled ? 1 : 0), Value::Int64(m.revision), Value::Time(now), Value::Text(m.id)})
             : tx.Exec(ctx,
                       "INSERT INTO machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,"
                       "revision,config_json,created_at,updated_at) VALUES (?,?,?,?,'compiled',?,?,?,?,'{}',?,?)",
                       {Value::Text(m.id), Value::Text(m.lineId), Value::Text(std::string(kCompiledConnectionId)),
                        Value::Text(m.moduleType), Value::Text(m.name), Value::Int64(position),
                        Value::Int64(m.enabled ? 1 : 0), Value::Int64(m.revision), Value::Time(now), Value::Time(now)});
  if (!written.ok()) return Annotate("synchronize compiled archive machine", written.status());
  return Status();
}

// "SELECT 1 FROM <table> LIMIT 0" answers whether a history table exists.
Result<bool> MissingHistoryTable(const Context& ctx, Handle& db, std::string_view table) {
  Result<Rows> probe = db.Query(ctx, "SELECT 1 FROM " + QuoteIdentifier(table) + " LIMIT 0");
  if (probe.ok()) {
    bool row = probe->Next();
    PEXO_RETURN_IF_ERROR(probe->Close());
    if (row) return Error("bounded history metadata probe returned rows");
    return false;
  }
  const DatabaseErrorNode* e = FindDatabaseError(probe.status());
  if (e != nullptr && db.sqlite() && (e->code() & 0xff) == 1) {
    PEXO_ASSIGN_OR_RETURN(int64_t n, QueryCount(ctx, db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name=?",
                                                {Value::Text(std::string(table))}));
    if (n == 0) return true;
  }
  if (e != nullptr && !db.sqlite() && e->code() == 1146) return true;
  return probe.status();
}

}  // namespace

DateTime ToDateTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --seconds;
  }
  return DateTime{seconds, static_cast<uint32_t>(rest)};
}

std::string RFC3339Seconds(DateTime t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t.seconds)};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> time{at - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::string CredentialHash(std::string_view text) { return Sha256Hex(text); }

Result<Activation> NewActivation(std::string_view panelId, int minutes, DateTime now, std::string& code) {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error("secure random source failed");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string plain;
  for (unsigned char b : bytes) {
    plain += kHex[b >> 4];
    plain += kHex[b & 0xf];
  }
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  Activation a;
  a.id = std::move(id);
  a.panelId = std::string(panelId);
  a.codeHash = CredentialHash(plain);
  a.createdAt = now;
  a.expiresAt = DateTime{now.seconds + int64_t{minutes} * 60, now.nanos};
  code = std::move(plain);
  return a;
}

Status RequireEmptyTables(const Context& ctx, Runner& tx, std::initializer_list<std::string_view> tables) {
  for (std::string_view table : tables) {
    PEXO_ASSIGN_OR_RETURN(int64_t n, QueryCount(ctx, tx, "SELECT COUNT(*) FROM " + std::string(table)));
    if (n > 0) return Error(std::string(kNotEmptyArchive));
  }
  return Status();
}

Status SyncRozorizCatalog(const Context& ctx, Runner& tx, DateTime now, const runtimecatalog::Catalog& catalog) {
  PEXO_RETURN_IF_ERROR(SyncLines(ctx, tx, now, catalog));
  if (catalog.machines.empty()) return Status();
  PEXO_RETURN_IF_ERROR(EnsureCompiledConnection(ctx, tx, now));
  for (const runtimecatalog::Machine& m : catalog.machines) PEXO_RETURN_IF_ERROR(SyncMachine(ctx, tx, now, m));
  return Status();
}

Status GrantPanelCatalog(const Context& ctx, Runner& tx, std::string_view panelId,
                         const runtimecatalog::Catalog& catalog) {
  for (const runtimecatalog::Line& line : catalog.lines) {
    PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "INSERT INTO panel_line_access(panel_id,line_id,visible) VALUES (?,?,1)",
                                 {Value::Text(std::string(panelId)), Value::Text(line.id)})
                             .status());
  }
  for (const runtimecatalog::Machine& m : catalog.machines) {
    PEXO_RETURN_IF_ERROR(
        tx.Exec(ctx, "INSERT INTO panel_machine_access(panel_id,machine_id,visible,controllable) VALUES (?,?,1,1)",
                {Value::Text(std::string(panelId)), Value::Text(m.id)})
            .status());
  }
  return Status();
}

Status CheckHistoryCarryOver(const Context& ctx, Handle& db) {
  if (!db.valid()) return Error("history database required");
  PEXO_RETURN_IF_ERROR(CheckArchiveObjects(ctx, db, db.sqlite()));
  PEXO_RETURN_IF_ERROR(CheckArchiveSourceSchema(ctx, db, db.sqlite()).status());
  int missing = 0;
  for (std::string_view table : {"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2"}) {
    PEXO_ASSIGN_OR_RETURN(bool gone, MissingHistoryTable(ctx, db, table));
    if (gone) ++missing;
  }
  if (missing == 1 || missing == 2) return Error("incomplete history mapping schema; automatic rollback refused");
  return Status();
}

Status ReplaceRozorizProject(const Context& ctx, Handle& db, std::string_view panelId, DateTime now,
                             const runtimecatalog::Catalog& catalog,
                             const std::function<Status(Runner&)>& beforeCommit) {
  PEXO_RETURN_IF_ERROR(catalog.Validate());
  if (!runtimecatalog::CatalogIdentifier(panelId)) {
    return Error("enrolled device panel identity required for project replacement");
  }
  PEXO_RETURN_IF_ERROR(CheckHistoryCarryOver(ctx, db));
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition definition, Definition());
  PEXO_ASSIGN_OR_RETURN(Tx tx, db.BeginTx(ctx, TxOptions{false, Isolation::kSerializable}));
  Result<std::optional<Row>> panel =
      tx.QueryRow(ctx, "SELECT id FROM panel_profiles WHERE id=?", {Value::Text(std::string(panelId))});
  if (!panel.ok() || !panel->has_value()) {
    return Error("device panel association is unavailable; existing project remains protected");
  }
  for (auto it = definition.statements.rbegin(); it != definition.statements.rend(); ++it) {
    if (KeptTables().contains(it->table)) continue;
    PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "DELETE FROM " + QuoteIdentifier(it->table)).status());
  }
  PEXO_RETURN_IF_ERROR(SyncRozorizCatalog(ctx, tx, now, catalog));
  PEXO_RETURN_IF_ERROR(GrantPanelCatalog(ctx, tx, panelId, catalog));
  if (beforeCommit) PEXO_RETURN_IF_ERROR(beforeCommit(tx));
  return tx.Commit(ctx);
}

}  // namespace pexo::database
