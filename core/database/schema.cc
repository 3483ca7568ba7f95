/*
 * Turns the embedded schema texts into one list of table statements and uses that list to create,
 * check and identify a database. Definition decodes the list once, and Migrate then follows the
 * SQLite or the MySQL path: create tables, check columns, record the digest. SQLite tables come
 * from a script of their own but are checked against the MySQL statements, so column names must
 * agree in both. CheckStatements does the comparison, taking the wanted names from
 * StatementColumns. Archive sources go through CheckArchiveSourceSchema, which drops missing
 * legacy tables from the list before the same check.
 */
#include "core/database/schema.h"

#include <openssl/evp.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/base/sha256.h"
#include "core/base/text.h"

namespace pexo::database {

namespace embedded {
// A const at namespace scope has internal linkage by default, so extern is what lets these names
// refer to definitions in another source file.
extern const std::string_view mysql_json;
extern const std::string_view sqlite_sql;
extern const std::string_view sqlite_internal_values_sql;
extern const std::string_view mysql_internal_values_sql;
extern const std::string_view mysql_recipe_combinations_sql;
}  // namespace embedded

namespace {

// The document holds 28 statements and DecodeDefinition appends two, which gives the 30 of
// kSchemaStatementCount. A table added to the document needs both numbers raised.
constexpr int kDocumentStatements = 28;

// The JSON library reports bad syntax, absent keys and wrong types by throwing; the catch turns
// these into an Error, so no exception reaches the callers.
Result<SchemaDefinition> DecodeDefinition() {
  SchemaDefinition def;
  try {
    nlohmann::json doc = nlohmann::json::parse(embedded::mysql_json);
    if (!doc.is_object()) return Error("embedded database schema is invalid");
    const auto& version = doc.at("formatVersion");
    const auto& statements = doc.at("statements");
    // is_number_integer turns away a version written as 1.0, which get<int> would otherwise
    // convert to 1.
    if (!version.is_number_integer() || !statements.is_array()) return Error("embedded database schema is invalid");
    def.format_version = version.get<int>();
    for (const auto& s : statements) {
      def.statements.push_back({s.at("table").get<std::string>(), s.at("sql").get<std::string>()});
    }
  } catch (const std::exception& e) {
    return Error(std::string("decoding embedded database schema: ") + e.what());
  }
  if (def.format_version != 1 || static_cast<int>(def.statements.size()) != kDocumentStatements) {
    return Error("embedded database schema is invalid");
  }
  // The order of these two calls fixes their places as the last two statements, at indexes 28 and
  // 29.
  def.statements.push_back({"rozoriz_internal_values_v1", std::string(embedded::mysql_internal_values_sql)});
  def.statements.push_back({"recipe_combinations", std::string(embedded::mysql_recipe_combinations_sql)});
  return def;
}

Status TableReadError(std::string_view table, const Status& cause) {
  return Wrap(cause, "incompatible database table " + std::string(table) + ": " + cause.text());
}

// GET_LOCK yields 1 when the lock is obtained, 0 when another session holds it and NULL on an
// error. Both integer kinds are accepted, and anything but 1 counts as not obtained.
bool IsOne(const Value& v) {
  return (v.kind() == ValueKind::kInt64 && v.int64() == 1) || (v.kind() == ValueKind::kUint64 && v.uint64() == 1);
}

// Each return before Commit leaves the transaction uncommitted, a refusal by CheckStatements
// included. SQLite rolls back table creation too, so tables made by the scripts a moment earlier
// disappear again.
Status MigrateSQLite(const Context& ctx, Handle& db) {
  PEXO_ASSIGN_OR_RETURN(Tx tx, db.BeginTx(ctx, TxOptions{}));
  auto script = tx.Exec(ctx, embedded::sqlite_sql);
  if (!script.ok()) return Wrap(script.status(), "prepare SQLite schema: " + script.status().text());
  auto internal = tx.Exec(ctx, embedded::sqlite_internal_values_sql);
  if (!internal.ok()) {
    return Wrap(internal.status(), "prepare internal variable schema: " + internal.status().text());
  }
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  PEXO_RETURN_IF_ERROR(CheckStatements(ctx, tx, def.format_version, def.statements));
  // Repeating a migration with the same texts keeps the existing row. Changed texts give another
  // digest and so an additional row.
  PEXO_RETURN_IF_ERROR(tx.Exec(ctx, "INSERT INTO pexo_go_schema(digest) VALUES (?) ON CONFLICT(digest) DO NOTHING",
                               {Value::Text(SQLiteSchemaDigest())})
                           .status());
  return tx.Commit(ctx);
}

// Needs the named lock held on this same connection. MySQL commits each CREATE and ALTER by
// itself, so a failure keeps the tables made so far, and a rerun passes over them through IF NOT
// EXISTS.
Status MigrateMySQLLocked(const Context& ctx, Conn& conn, const SchemaDefinition& def) {
  for (const Statement& s : def.statements) {
    auto r = conn.Exec(ctx, s.sql);
    if (!r.ok()) return Wrap(r.status(), "prepare table " + s.table + ": " + r.status().text());
  }
  // ADD COLUMN fails when the column exists, hence the count first. This has to come before
  // CheckStatements, which would refuse a table without group_id.
  PEXO_ASSIGN_OR_RETURN(int64_t has_group,
                        QueryCount(ctx, conn,
                                "SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND "
                                "table_name = 'alarm_catalog' AND column_name = 'group_id'",
                                {}));
  if (has_group == 0) {
    PEXO_RETURN_IF_ERROR(conn.Exec(ctx,
                                   "ALTER TABLE alarm_catalog ADD COLUMN group_id VARCHAR(120) NOT NULL DEFAULT "
                                   "'default' AFTER alarm_index")
                             .status());
  }
  PEXO_RETURN_IF_ERROR(CheckStatements(ctx, conn, def.format_version, def.statements));
  PEXO_RETURN_IF_ERROR(conn.Exec(ctx,
                                 "CREATE TABLE IF NOT EXISTS pexo_go_schema (digest CHAR(64) PRIMARY KEY, applied_at "
                                 "DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)) ENGINE=InnoDB")
                           .status());
  // Written last, so a digest is recorded only after the tables were created and their columns
  // checked.
  return conn.Exec(ctx, "INSERT IGNORE INTO pexo_go_schema(digest) VALUES (?)", {Value::Text(MySQLSchemaDigest())})
      .status();
}

Status MigrateMySQL(const Context& ctx, Handle& db) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  // A MySQL named lock belongs to its session, so locking, migrating and releasing must share one
  // connection.
  PEXO_ASSIGN_OR_RETURN(Conn conn, db.Connection(ctx));
  PEXO_ASSIGN_OR_RETURN(auto row, conn.QueryRow(ctx, "SELECT DATABASE()"));
  if (!row || row->empty()) return Error("reading current database: no result");
  const Value& name = (*row)[0];
  // DATABASE() is NULL when the session has no default database. The lock name and the
  // information_schema filter both depend on it.
  if (name.is_null()) return Error("reading current database: NULL name");
  if (name.str().empty()) return Error("explicit database required");
  // MySQL limits lock names to 64 characters. The prefix has 12 and the shortened hash 32, so the
  // name is 44 long whatever the database is called, and databases on one server do not block each
  // other.
  std::string lock = "pexo-schema-" + Sha256Hex(name.str()).substr(0, 32);
  // A timeout of 0 makes a second migration fail at once instead of waiting.
  PEXO_ASSIGN_OR_RETURN(auto got, conn.QueryRow(ctx, "SELECT GET_LOCK(?, 0)", {Value::Text(lock)}));
  if (!got || got->empty() || !IsOne((*got)[0])) return Error("database migration already running");

  // Held in a variable because returning here on failure would skip the release.
  Status st = MigrateMySQLLocked(ctx, conn, def);
  // Released on every exit, whatever became of the caller's context; a
  // connection that cannot release is dropped, which frees the lock too.
  Context detached = Context::WithTimeout(Context::Detached(ctx), std::chrono::seconds(2));
  auto released = conn.QueryRow(detached, "SELECT RELEASE_LOCK(?)", {Value::Text(lock)});
  if (!released.ok()) conn.MarkBroken();
  return st;
}

}  // namespace

// The first call decodes and the result is kept, an error included, so a failed decode is not
// retried. The object is never deleted, and callers get copies.
Result<SchemaDefinition> Definition() {
  static std::once_flag once;
  static Result<SchemaDefinition>* cached = nullptr;
  std::call_once(once, [] { cached = new Result<SchemaDefinition>(DecodeDefinition()); });
  return *cached;
}

// Takes the first word of each line after the CREATE TABLE line: a line "name VARCHAR(64) NOT
// NULL," gives "name". The text must therefore keep one definition per line. An empty text gives
// an empty list.
std::vector<std::string> StatementColumns(std::string_view sql) {
  std::vector<std::string> out;
  bool first = true;
  size_t pos = 0;
  while (pos <= sql.size()) {
    size_t nl = sql.find('\n', pos);
    std::string_view line = sql.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Setting pos to size + 1 after the last line ends the loop; a trailing newline merely adds
    // one empty line, which has no fields.
    pos = nl == std::string_view::npos ? sql.size() + 1 : nl + 1;
    if (first) {
      first = false;
      continue;
    }
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' ||
                                 line[i] == '\f')) {
        ++i;
      }
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '\v' &&
             line[j] != '\f') {
        ++j;
      }
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    if (fields.size() < 2) continue;
    std::string head = AsciiUpper(fields[0]);
    // Compared in upper case, so "unique KEY" is skipped as well. Other leading words count as
    // columns: a line starting with CHECK would need its word added here, and a column cannot be
    // called key.
    if (head == ")" || head == "KEY" || head == "UNIQUE" || head == "FOREIGN" || head == "PRIMARY" ||
        head == "CONSTRAINT" || head == "REFERENCES" || head == ")ENGINE=INNODB" || fields[0].front() == ')') {
      continue;
    }
    out.emplace_back(fields[0]);
  }
  return out;
}

Status CheckStatements(const Context& ctx, Runner& runner, int format_version,
                       const std::vector<Statement>& statements) {
  (void)format_version;
  for (const Statement& s : statements) {
    // LIMIT 0 returns the column names without reading rows, and a missing table makes the query
    // itself fail.
    auto rows = runner.Query(ctx, "SELECT * FROM " + QuoteIdentifier(s.table) + " LIMIT 0");
    if (!rows.ok()) return TableReadError(s.table, rows.status());
    std::vector<std::string> have = rows->columns();
    Status closed = rows->Close();
    if (!closed.ok()) return TableReadError(s.table, closed);
    for (const std::string& want : StatementColumns(s.sql)) {
      bool found = false;
      // The comparison is exact, case included. Types and additional columns are not looked at.
      for (const std::string& h : have) found = found || h == want;
      if (!found) {
        return Error("incompatible database: " + s.table + "." + want +
                     " missing; automatic destructive migration refused");
      }
    }
  }
  return Status();
}

Status Migrate(const Context& ctx, Handle& db) {
  if (db.sqlite()) return MigrateSQLite(ctx, db);
  return MigrateMySQL(ctx, db);
}

Status Check(const Context& ctx, Handle& db) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  return CheckStatements(ctx, db, def.format_version, def.statements);
}

// Names outside the legacy list return false without a query. rozoriz_maintenance may be absent on
// MySQL alone, so on SQLite its absence fails the column check.
Result<bool> LegacyEmptyArchiveTable(const Context& ctx, Runner& runner, std::string_view table, bool sqlite) {
  bool both = table == "history_mappings_v1" || table == "telemetry_history_v2" || table == "logger_samples_v2" ||
              table == "rozoriz_internal_values_v1" || table == "recipe_combinations";
  bool mysql_only = table == "rozoriz_maintenance";
  if (!both && !(mysql_only && !sqlite)) return false;
  const char* sql = sqlite ? "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name=?"
                           : "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
                             "table_name=?";
  PEXO_ASSIGN_OR_RETURN(int64_t n, QueryCount(ctx, runner, sql, {Value::Text(std::string(table))}));
  return n == 0;
}

// The returned definition still lists the tables found missing, so a caller reading them must ask
// LegacyEmptyArchiveTable about each.
Result<SchemaDefinition> CheckArchiveSourceSchema(const Context& ctx, Runner& runner, bool sqlite) {
  PEXO_ASSIGN_OR_RETURN(SchemaDefinition def, Definition());
  std::vector<Statement> kept;
  for (const Statement& s : def.statements) {
    PEXO_ASSIGN_OR_RETURN(bool missing, LegacyEmptyArchiveTable(ctx, runner, s.table, sqlite));
    if (!missing) kept.push_back(s);
  }
  PEXO_RETURN_IF_ERROR(CheckStatements(ctx, runner, def.format_version, kept));
  return def;
}

Result<std::set<std::string>> SqliteIntegerColumns(const Context& ctx, Runner& runner, std::string_view table) {
  PEXO_ASSIGN_OR_RETURN(Rows rows, runner.Query(ctx,
                                                "SELECT name FROM pragma_table_xinfo(?) WHERE hidden=0 AND "
                                                "upper(type)='INTEGER'",
                                                {Value::Text(std::string(table))}));
  std::set<std::string> out;
  while (rows.Next()) out.insert(rows.row()[0].str());
  PEXO_RETURN_IF_ERROR(rows.Close());
  return out;
}

// Order and the newline between the texts are part of the digest; changing either would record a
// new digest for an unchanged schema.
std::string SQLiteSchemaDigest() {
  std::string text(embedded::sqlite_sql);
  text += '\n';
  text += embedded::sqlite_internal_values_sql;
  return Sha256Hex(text);
}

std::string MySQLSchemaDigest() {
  std::string text(embedded::mysql_json);
  text += '\n';
  text += embedded::mysql_internal_values_sql;
  text += '\n';
  text += embedded::mysql_recipe_combinations_sql;
  return Sha256Hex(text);
}

std::string_view EmbeddedMySQLSchemaDocument() { return embedded::mysql_json; }
std::string_view EmbeddedSQLiteScript() { return embedded::sqlite_sql; }
std::string_view EmbeddedSQLiteInternalValues() { return embedded::sqlite_internal_values_sql; }
std::string_view EmbeddedMySQLInternalValues() { return embedded::mysql_internal_values_sql; }
std::string_view EmbeddedMySQLRecipeCombinations() { return embedded::mysql_recipe_combinations_sql; }

}  // namespace pexo::database
