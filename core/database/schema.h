// The embedded project schema: its statement list, additive migration, the
// column check, and the legacy tables an older database may lack.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/sql.h"

namespace pexo::database {

// One schema table: its name and its MySQL CREATE TABLE IF NOT EXISTS text,
// laid out one definition per line.
struct Statement {
  std::string table;
  std::string sql;
};

struct SchemaDefinition {
  int format_version = 0;
  std::vector<Statement> statements;  // 30, in schema order
};

inline constexpr int kSchemaStatementCount = 30;

// The format version (1) and the 30 schema statements in schema order.
Result<SchemaDefinition> Definition();

// Brings the database to the schema: creates what is missing, adds
// alarm_catalog.group_id on MySQL, refuses a table lacking a column, and
// records the schema digest. SQLite runs in one IMMEDIATE transaction and
// changes nothing when it fails; MySQL takes a server-wide named lock per
// database ("database migration already running" when held).
Status Migrate(const Context& ctx, Handle& db);

// The column check of all 30 tables; a missing legacy table fails it.
Status Check(const Context& ctx, Handle& db);

// The column check of the given statements on any runner.
Status CheckStatements(const Context& ctx, Runner& runner, int format_version,
                       const std::vector<Statement>& statements);

// The column names of a schema statement, in order.
std::vector<std::string> StatementColumns(std::string_view sql);

// Whether a legacy table is missing from the database (and so counts as
// present and empty). Non-legacy tables are never missing.
Result<bool> LegacyEmptyArchiveTable(const Context& ctx, Runner& runner, std::string_view table, bool sqlite);

// The column check of every table that is not legacy-empty; returns the full
// definition (30 statements) on success.
Result<SchemaDefinition> CheckArchiveSourceSchema(const Context& ctx, Runner& runner, bool sqlite);

// The columns of an SQLite table declared INTEGER (generated and hidden
// columns excluded).
Result<std::set<std::string>> SqliteIntegerColumns(const Context& ctx, Runner& runner, std::string_view table);

// The schema digests a migration records (64 lower-case hex digits).
std::string SQLiteSchemaDigest();
std::string MySQLSchemaDigest();

// The raw embedded texts.
std::string_view EmbeddedMySQLSchemaDocument();
std::string_view EmbeddedSQLiteScript();
std::string_view EmbeddedSQLiteInternalValues();
std::string_view EmbeddedMySQLInternalValues();
std::string_view EmbeddedMySQLRecipeCombinations();

}  // namespace pexo::database
