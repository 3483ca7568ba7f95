/*
 * Decides whether a database may be archived or migrated, by looking for objects that such a copy
 * would leave out. On MySQL and MariaDB it first proves that the account can see those objects,
 * since a catalogue query silently hides what an account has no rights to. Then it compares the
 * tables with the schema definition and counts triggers, routines and events. The checks only
 * read, and the first finding ends them with an error.
 */
#include "core/database/inventory.h"

#include <set>
#include <string>

#include "core/database/schema.h"

namespace pexo::database {

namespace {

constexpr const char* kVisibilityAccount =
    "complete MySQL metadata visibility requires reviewed direct grants without active roles or partial revokes";
constexpr const char* kVisibilityGrants =
    "insufficient MySQL metadata visibility: direct SELECT, TRIGGER, EVENT and routine coverage required before "
    "archive/migration";

// 'user'@'host' as information_schema writes grantees.
std::string Grantee(std::string_view user, std::string_view host) {
  // Doubles each quote inside the name: o'brien becomes 'o''brien'.
  auto quote = [](std::string_view s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  };
  return quote(user) + "@" + quote(host);
}

// The server variable may arrive as a number or as text, depending on server and protocol. NULL
// and other kinds count as not off, so an unclear answer leads to refusal.
bool IsOff(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kInt64: return v.int64() == 0;
    case ValueKind::kUint64: return v.uint64() == 0;
    case ValueKind::kText:
    case ValueKind::kBytes: return v.str() == "0" || v.str() == "OFF";
    default: return false;
  }
}

}  // namespace

// Works in two steps: the first query settles which account is in force and that no role or
// partial revoke alters its rights, the second collects the privileges granted to exactly that
// account. An answer that does not fit the expected form is refused.
Status CheckMySQLInventoryVisibility(const Context& ctx, Runner& runner) {
  // MariaDB has no partial revokes, and CURRENT_ROLE() answers NULL (not
  // "NONE") when no role is active.
  bool mariadb = runner.flavor() == Flavor::kMariaDB;
  // The variable has to be left out on MariaDB, which does not know it and would fail the whole
  // statement.
  PEXO_ASSIGN_OR_RETURN(auto who, runner.QueryRow(ctx, mariadb ? "SELECT CURRENT_USER(),CURRENT_ROLE()"
                                                               : "SELECT CURRENT_USER(),CURRENT_ROLE(),"
                                                                 "@@GLOBAL.partial_revokes"));
  if (!who || who->size() < 2) return Error(kVisibilityAccount);
  const std::string& account = (*who)[0].str();
  size_t at = account.find('@');
  // The account must hold exactly one "@", as the split below depends on it: app@localhost gives
  // user app and host localhost. With a second "@" the border between user and host would be
  // unclear.
  if (at == std::string::npos || account.find('@', at + 1) != std::string::npos) return Error(kVisibilityAccount);
  const Value& role = (*who)[1];
  bool no_role = mariadb ? role.is_null() : (!role.is_null() && role.str() == "NONE");
  if (!no_role) return Error(kVisibilityAccount);
  if (!mariadb && (who->size() < 3 || !IsOff((*who)[2]))) return Error(kVisibilityAccount);

  std::string grantee = Grantee(std::string_view(account).substr(0, at), std::string_view(account).substr(at + 1));
  // The schema name in a grant can be a pattern with % and _, so the current database is matched
  // against it with LIKE rather than by equality. CHAR(92) is the backslash, written this way so
  // that it does not depend on how the server reads backslashes in literals. The binary casts make
  // the match exact to the byte.
  PEXO_ASSIGN_OR_RETURN(
      Rows rows,
      runner.Query(ctx,
                   "SELECT PRIVILEGE_TYPE,'global' FROM information_schema.USER_PRIVILEGES WHERE GRANTEE=? "
                   "UNION ALL "
                   "SELECT PRIVILEGE_TYPE,'schema' FROM information_schema.SCHEMA_PRIVILEGES WHERE GRANTEE=? AND "
                   "CAST(DATABASE() AS BINARY) LIKE CAST(TABLE_SCHEMA AS BINARY) ESCAPE CHAR(92)",
                   {Value::Text(grantee), Value::Text(grantee)}));
  // Global and schema grants are merged, as either level will do for SELECT, TRIGGER and EVENT.
  // Only a global SELECT is noted separately.
  std::set<std::string> names;
  bool global_select = false;
  while (rows.Next()) {
    const Row& r = rows.row();
    if (r.size() < 2) continue;
    names.insert(r[0].str());
    if (r[0].str() == "SELECT" && r[1].str() == "global") global_select = true;
  }
  PEXO_RETURN_IF_ERROR(rows.Close());
  // Global SELECT is enough to see routines, while SELECT on the schema is not; without the global
  // one, a privilege on routines is needed.
  bool routines = global_select || names.count("EXECUTE") || names.count("CREATE ROUTINE") ||
                  names.count("ALTER ROUTINE");
  if (!names.count("SELECT") || !names.count("TRIGGER") || !names.count("EVENT") || !routines) {
    return Error(kVisibilityGrants);
  }
  return Status();
}

Status CheckArchiveObjects(const Context& ctx, Runner& runner, bool sqlite) {
  // Has to come first: for an account with too few rights the counts below could be 0 although
  // objects exist.
  if (!sqlite) PEXO_RETURN_IF_ERROR(CheckMySQLInventoryVisibility(ctx, runner));
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  // The bookkeeping table pexo_go_schema is allowed in addition to the tables named by the
  // schema's statements.
  std::set<std::string> allowed = {"pexo_go_schema"};
  for (const Statement& s : def.statements) allowed.insert(s.table);

  PEXO_ASSIGN_OR_RETURN(
      Rows rows, runner.Query(ctx, sqlite ? "SELECT name,type FROM sqlite_schema WHERE type IN ('table','view') AND "
                                            "name NOT GLOB 'sqlite_*'"
                                          : "SELECT table_name,table_type FROM information_schema.tables WHERE "
                                            "table_schema=DATABASE()"));
  std::string refused;
  bool have_refused = false;
  while (rows.Next()) {
    const Row& r = rows.row();
    if (r.size() < 2) continue;
    const std::string& name = r[0].str();
    const std::string& type = r[1].str();
    // The two spellings are those of MySQL and SQLite. A view is refused even when it bears the
    // name of an allowed table.
    bool table = type == "BASE TABLE" || type == "table";
    if (!allowed.count(name) || !table) {
      // Copied, because `name` refers into the current row, and the rows are closed before the
      // message is built.
      refused = name;
      have_refused = true;
      break;
    }
  }
  // The rows must be closed before the next query, as a MySQL connection cannot take a new command
  // while a streamed result is open.
  PEXO_RETURN_IF_ERROR(rows.Close());
  if (have_refused) return Error("unsupported SQL object " + refused + "; archive/migration would omit data, refused");

  if (sqlite) {
    // Only the two triggers named here may exist; they are told apart by name, not by their body.
    PEXO_ASSIGN_OR_RETURN(int64_t n, QueryCount(ctx, runner,
                                           "SELECT COUNT(*) FROM sqlite_schema WHERE type='trigger' AND name NOT IN "
                                           "('pexo_users_updated','pexo_auth_users_modified')"));
    if (n > 0) return Error("custom SQLite triggers require explicit archive/migration support");
    return Status();
  }
  for (const char* sql : {"SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema=DATABASE()",
                          "SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema=DATABASE()",
                          "SELECT COUNT(*) FROM information_schema.events WHERE event_schema=DATABASE()"}) {
    PEXO_ASSIGN_OR_RETURN(int64_t n, QueryCount(ctx, runner, sql));
    if (n > 0) return Error("custom SQL triggers/routines/events require explicit migration; automatic conversion refused");
  }
  return Status();
}

Status CheckArchiveInventory(const Context& ctx, Handle& db) { return CheckArchiveObjects(ctx, db, db.sqlite()); }

}  // namespace pexo::database
