/*
 * Checks the decoded schema definition and what a migration makes of an SQLite database. The
 * SchemaDefinition tests need no database: they compare statement order, parsed column names and
 * digests with expected values. The SQLiteSchema tests open a database through the fixture,
 * usually call Migrate, then probe it with SQL. Where a call must change nothing, Dump is taken
 * before and after and the two texts are compared. Refusals are checked by their message, whole or
 * by its beginning, and broken table rules by the failed statement.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/base/text.h"
#include "core/database/inventory.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/database/testing/test_hosts.h"

namespace pexo::database {
namespace {

using testing::ScratchHost;

// The context is static so that the returned reference stays valid, and the tests share it.
const Context& Bg() {
  static Context ctx = Context::Background();
  return ctx;
}

// Calls OpenSSL directly instead of Sha256Hex, so the digest tests do not check that helper
// against itself. The 32 digest bytes become 64 hex digits.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The 30 tables in the order Definition must return them; the last two are those DecodeDefinition
// appends to the document. The order matters below, since index 24 is used for history_alarms and
// CheckStatements reports the first missing table it meets.
const char* const kSchemaOrder[] = {
    "rozoriz_maintenance",  "users",                  "production_lines",
    "line_media_assets",    "opcua_connections",      "machines",
    "panel_profiles",       "configuration_revisions", "panel_line_access",
    "panel_machine_access", "panel_activation_codes", "command_audit",
    "telemetry_history",    "logger_samples",         "define_snapshots",
    "recipe_snapshots",     "machine_recipe_storage", "auth_groups",
    "auth_users",           "auth_users_tokens",      "auth_users_details",
    "auth_permissions",     "auth_group_permissions", "alarm_catalog",
    "history_alarms",       "history_mappings_v1",    "telemetry_history_v2",
    "logger_samples_v2",    "rozoriz_internal_values_v1", "recipe_combinations",
};

// Every object of the schema with its SQL text, and every row of the digest table.
std::string Dump(Handle& db) {
  // The sorting gives equal schemas equal text. Rows of other tables are not included, so a test
  // that cares about them has to count them itself.
  std::string out;
  auto rows = db.Query(Bg(), "SELECT type, name, sql FROM sqlite_schema ORDER BY type, name");
  EXPECT_TRUE(rows.ok());
  while (rows->Next()) out += rows->row()[0].str() + " " + rows->row()[1].str() + " " + rows->row()[2].str() + "\n";
  auto digests = db.Query(Bg(), "SELECT digest, applied_at FROM pexo_go_schema");
  // Before the first migration there is no pexo_go_schema, so a failing query here is normal and
  // adds nothing. applied_at is included so that a rewritten digest row would show up.
  if (digests.ok()) {
    while (digests->Next()) out += "digest " + digests->row()[0].str() + " " + digests->row()[1].time().FormatUtc() + "\n";
  }
  return out;
}

// GoogleTest builds a new fixture object for each test. host_ is declared before db_, so it is
// constructed first and destroyed last, after the database handle.
class SQLiteSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenSQLite(Bg(), "C:\\data\\archive.sqlite", true);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(db.ok()) << db.status().text();
    db_ = std::move(db).value();
  }
  // Hands the status back instead of asserting on it, because many statements below are meant to
  // be refused.
  Status Run(const std::string& sql) { return db_.Exec(Bg(), sql).status(); }
  // Returns -1 when the query fails or gives no row, a value no COUNT can produce, so a comparison
  // with an expected count fails too.
  int64_t Count(const std::string& sql) {
    auto row = db_.QueryRow(Bg(), sql);
    EXPECT_TRUE(row.ok() && row->has_value()) << sql;
    return row.ok() && row->has_value() ? (**row)[0].int64() : -1;
  }

  ScratchHost host_;
  Handle db_;
};

TEST(SchemaDefinition, ThirtyStatementsInSchemaOrder) {
  auto def = Definition();
  ASSERT_TRUE(def.ok()) << def.status().text();
  EXPECT_EQ(def->format_version, 1);
  ASSERT_EQ(def->statements.size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    EXPECT_EQ(def->statements[i].table, kSchemaOrder[i]);
    // rfind with position 0 is a prefix test. The " (" at the end of the prefix keeps auth_users
    // from matching the statement of auth_users_tokens.
    EXPECT_EQ(def->statements[i].sql.rfind("CREATE TABLE IF NOT EXISTS " + def->statements[i].table + " (", 0), 0u);
  }
}

TEST(SchemaDefinition, StatementColumnsSkipsKeysAndConstraints) {
  const char* auth_groups =
      "CREATE TABLE IF NOT EXISTS auth_groups (\n"
      "\tid INT NOT NULL AUTO_INCREMENT,\n"
      "\tname VARCHAR(64) NOT NULL,\n"
      "\terasable TINYINT(1) NOT NULL DEFAULT 1,\n"
      "\teditable TINYINT(1) NOT NULL DEFAULT 1,\n"
      "\tPRIMARY KEY (id),\n"
      "\tunique KEY name (name),\n"
      "\tCONSTRAINT c FOREIGN KEY (id)\n"
      "\t\tREFERENCES x (id),\n"
      "\tx\n"
      ")ENGINE=InnoDB";
  // Covers the skipped kinds of line: the lower-case "unique KEY", a constraint with REFERENCES on
  // a line of its own, the single word x, and the closing line. Four column lines remain.
  EXPECT_EQ(StatementColumns(auth_groups), (std::vector<std::string>{"id", "name", "erasable", "editable"}));
  auto def = Definition();
  ASSERT_TRUE(def.ok());
  // Index 24 is history_alarms, which gives a real statement to parse after the made-up one.
  EXPECT_EQ(StatementColumns(def->statements[24].sql),
            (std::vector<std::string>{"id", "machine_id", "alarm_id", "label_snapshot", "type_snapshot", "time_on",
                                      "time_off", "active"}));
}

TEST(SchemaDefinition, DocumentHashesMatchTheEmbeddedTexts) {
  // The schema document records digests of the texts kept beside it; a text
  // edited without the document is caught here.
  auto doc = nlohmann::json::parse(EmbeddedMySQLSchemaDocument());
  // DecodeDefinition does not look at the hashes member, so a mismatch would not stop a migration.
  EXPECT_EQ(doc["hashes"]["sqlite"], Sha256(EmbeddedSQLiteScript()));
  EXPECT_EQ(doc["hashes"]["mysqlInternalValues"], Sha256(EmbeddedMySQLInternalValues()));
  EXPECT_EQ(doc["hashes"]["mysqlRecipeCombinations"], Sha256(EmbeddedMySQLRecipeCombinations()));
  // Rebuilds the digest input by hand: the parts in this order with a single newline between them.
  // The MySQL text below has three parts, the schema document first.
  std::string sqlite_text = std::string(EmbeddedSQLiteScript()) + "\n" + std::string(EmbeddedSQLiteInternalValues());
  EXPECT_EQ(SQLiteSchemaDigest(), Sha256(sqlite_text));
  std::string mysql_text = std::string(EmbeddedMySQLSchemaDocument()) + "\n" +
                           std::string(EmbeddedMySQLInternalValues()) + "\n" +
                           std::string(EmbeddedMySQLRecipeCombinations());
  EXPECT_EQ(MySQLSchemaDigest(), Sha256(mysql_text));
}

TEST_F(SQLiteSchema, MigrateCreatesEverythingOnceAndTheProvidersAgree) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  // The 30 schema tables and pexo_go_schema make 31. The GLOB leaves out SQLite's internal tables.
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT GLOB 'sqlite_*'"), 31);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM pexo_go_schema"), 1);
  auto digest = db_.QueryRow(Bg(), "SELECT digest FROM pexo_go_schema");
  EXPECT_EQ((**digest)[0].str(), SQLiteSchemaDigest());

  // Both providers carry the same columns in the same order.
  auto def = Definition();
  ASSERT_TRUE(def.ok());
  for (const Statement& s : def->statements) {
    auto rows = db_.Query(Bg(), "SELECT name FROM pragma_table_xinfo(?) ORDER BY cid", {Value::Text(s.table)});
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> sqlite_columns;
    while (rows->Next()) sqlite_columns.push_back(rows->row()[0].str());
    // Stricter than CheckStatements, which accepts columns in a different order and additional
    // ones. Here both lists must be equal, so a column added for one provider fails until the
    // other has it in the same place.
    EXPECT_EQ(sqlite_columns, StatementColumns(s.sql)) << s.table;
  }

  std::string before = Dump(db_);
  // The second run must leave the schema and the digest row as they are, applied_at included.
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  EXPECT_EQ(Dump(db_), before);
  EXPECT_TRUE(Check(Bg(), db_).ok());
}

TEST_F(SQLiteSchema, MissingColumnIsRefusedAndChangesNothing) {
  // An alarm_catalog without group_id. The MySQL path adds this column, while the SQLite path
  // refuses the database.
  ASSERT_TRUE(Run("CREATE TABLE alarm_catalog (machine_id TEXT NOT NULL, alarm_id TEXT NOT NULL, alarm_index INTEGER "
                  "NOT NULL, label TEXT NOT NULL DEFAULT '', translations_json TEXT NOT NULL, enabled INTEGER NOT "
                  "NULL DEFAULT 1, PRIMARY KEY (machine_id, alarm_id))")
                  .ok());
  ASSERT_TRUE(Run("INSERT INTO alarm_catalog VALUES ('m','a',1,'l','{}',1)").ok());
  std::string before = Dump(db_);
  Status st = Migrate(Bg(), db_);
  EXPECT_EQ(st.text(), "incompatible database: alarm_catalog.group_id missing; automatic destructive migration refused");
  // The dump taken before holds little more than this one table, so equality shows that the tables
  // created during the failed migration are gone again.
  EXPECT_EQ(Dump(db_), before);
  // Dump does not cover rows of this table, so the existing row is counted separately.
  EXPECT_EQ(Count("SELECT count(*) FROM alarm_catalog"), 1);
}

TEST_F(SQLiteSchema, ExtraColumnsAreKept) {
  // Created before the migration with the columns the schema wants plus colour. Migrate must
  // accept it and leave the additional column in place.
  ASSERT_TRUE(Run("CREATE TABLE panel_profiles (id TEXT NOT NULL PRIMARY KEY, name TEXT NOT NULL, enrolled INTEGER "
                  "NOT NULL DEFAULT 0, credential_hash TEXT NULL UNIQUE, created_at DATETIME NOT NULL, updated_at "
                  "DATETIME NOT NULL, colour TEXT)")
                  .ok());
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM pragma_table_info('panel_profiles') WHERE name='colour'"), 1);
}

TEST_F(SQLiteSchema, OlderDatabaseWithoutLegacyTables) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  // Dropped in reverse schema order, so that later tables go before earlier ones they may refer
  // to.
  for (const char* t : {"recipe_combinations", "rozoriz_internal_values_v1", "logger_samples_v2",
                        "telemetry_history_v2", "history_mappings_v1"}) {
    ASSERT_TRUE(Run(std::string("DROP TABLE ") + t).ok());
  }
  Status st = Check(Bg(), db_);
  // Five tables are missing, and history_mappings_v1 is the first of them in schema order. The
  // text after the prefix comes from the database, so it is not compared.
  EXPECT_EQ(st.text().rfind("incompatible database table history_mappings_v1: ", 0), 0u) << st.text();

  for (const char* t : kSchemaOrder) {
    // Asked with sqlite set to true, so rozoriz_maintenance has to come out as not missing along
    // with the ordinary tables.
    auto missing = LegacyEmptyArchiveTable(Bg(), db_, t, true);
    ASSERT_TRUE(missing.ok());
    bool legacy = std::string(t) == "recipe_combinations" || std::string(t) == "rozoriz_internal_values_v1" ||
                  std::string(t) == "logger_samples_v2" || std::string(t) == "telemetry_history_v2" ||
                  std::string(t) == "history_mappings_v1";
    EXPECT_EQ(*missing, legacy) << t;
  }
  auto source = CheckArchiveSourceSchema(Bg(), db_, true);
  ASSERT_TRUE(source.ok()) << source.status().text();
  // 25 tables are checked, but the full definition of 30 is returned.
  EXPECT_EQ(source->statements.size(), 30u);
  EXPECT_TRUE(CheckArchiveInventory(Bg(), db_).ok());

  // A table that is not legacy still fails the source check when missing.
  ASSERT_TRUE(Run("DROP TABLE history_alarms").ok());
  auto broken = CheckArchiveSourceSchema(Bg(), db_, true);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.status().text().rfind("incompatible database table history_alarms: ", 0), 0u);
}

TEST_F(SQLiteSchema, IntegerColumns) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  auto cols = SqliteIntegerColumns(Bg(), db_, "history_alarms");
  ASSERT_TRUE(cols.ok());
  // An empty set is a valid answer for an existing table, here one without an ordinary column
  // declared INTEGER.
  EXPECT_TRUE(cols->empty());
  auto users = SqliteIntegerColumns(Bg(), db_, "auth_users");
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(*users, (std::set<std::string>{"id", "group_id", "erasable", "editable"}));
}

// Tries the constraints and triggers with real statements, each refused one close to an accepted
// one, so the refusal points to a single rule. Later steps build on rows from earlier ones, so
// their order matters.
TEST_F(SQLiteSchema, TableRulesHold) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  ASSERT_TRUE(Run("INSERT INTO alarm_catalog (machine_id, alarm_id, alarm_index, translations_json) VALUES "
                  "('m','a',1,'{}')")
                  .ok());
  // time_off is left out, which makes h1 an open occurrence. That is why h2 is refused until h1
  // has been closed.
  ASSERT_TRUE(Run("INSERT INTO history_alarms (id, machine_id, alarm_id, type_snapshot, time_on) VALUES "
                  "('h1','m','a','alarm','2024-01-01 00:00:00')")
                  .ok());
  // One open occurrence per alarm; closing it admits a new one.
  EXPECT_FALSE(Run("INSERT INTO history_alarms (id, machine_id, alarm_id, type_snapshot, time_on) VALUES "
                   "('h2','m','a','alarm','2024-01-02 00:00:00')")
                   .ok());
  ASSERT_TRUE(Run("UPDATE history_alarms SET time_off='2024-01-01 01:00:00' WHERE id='h1'").ok());
  EXPECT_TRUE(Run("INSERT INTO history_alarms (id, machine_id, alarm_id, type_snapshot, time_on) VALUES "
                  "('h2','m','a','alarm','2024-01-02 00:00:00')")
                  .ok());
  // Foreign keys are enforced.
  EXPECT_FALSE(Run("INSERT INTO history_alarms (id, machine_id, alarm_id, type_snapshot, time_on) VALUES "
                   "('h3','m','zz','alarm','2024-01-02 00:00:00')")
                   .ok());

  // Panel, line, connection and machine are inserted parents first, because foreign keys are
  // enforced.
  ASSERT_TRUE(Run("INSERT INTO panel_profiles (id, name, created_at, updated_at) VALUES ('p','P','2024-01-01',"
                  "'2024-01-01')")
                  .ok());
  ASSERT_TRUE(Run("INSERT INTO production_lines VALUES ('l','L','','{}','2024-01-01','2024-01-01')").ok());
  ASSERT_TRUE(Run("INSERT INTO opcua_connections (id,name,endpoint_url,created_at,updated_at) VALUES "
                  "('c','C','opc.tcp://x','2024-01-01','2024-01-01')")
                  .ok());
  ASSERT_TRUE(Run("INSERT INTO machines (id,line_id,connection_id,module_type,module_version,name,position,revision,"
                  "config_json,created_at,updated_at) VALUES ('m','l','c','t','1','M',1,1,'{}','2024-01-01',"
                  "'2024-01-01')")
                  .ok());
  // The last two values are visible and controllable: control without visibility is refused, and
  // the same row with both set is accepted.
  EXPECT_FALSE(Run("INSERT INTO panel_machine_access VALUES ('p','m',0,1)").ok());
  EXPECT_TRUE(Run("INSERT INTO panel_machine_access VALUES ('p','m',1,1)").ok());
  // Apart from its ID, this row differs from the accepted line above in the broken JSON alone.
  EXPECT_FALSE(Run("INSERT INTO production_lines VALUES ('l2','L','','{not json','2024-01-01','2024-01-01')").ok());

  // Usernames are unique without ASCII case.
  ASSERT_TRUE(Run("INSERT INTO users (id,username,display_name,role,password_hash,updated_at) VALUES "
                  "('u1','Admin','A','admin','h','2000-01-01 00:00:00')")
                  .ok());
  EXPECT_FALSE(Run("INSERT INTO users (id,username,display_name,role,password_hash) VALUES "
                   "('u2','aDMIN','B','viewer','h')")
                   .ok());
  // updated_at follows an update that leaves it alone, and keeps a value set by the update.
  ASSERT_TRUE(Run("UPDATE users SET display_name='AA' WHERE id='u1'").ok());
  // The row was inserted with a date in 2000, so a value later than 2020 can come only from the
  // refresh.
  auto refreshed = db_.QueryRow(Bg(), "SELECT updated_at FROM users WHERE id='u1'");
  ASSERT_EQ((**refreshed)[0].kind(), ValueKind::kDateTime);
  EXPECT_GT((**refreshed)[0].time().seconds, DateTime::FromCivil(2020, 1, 1, 0, 0, 0)->seconds);
  ASSERT_TRUE(Run("UPDATE users SET display_name='AB', updated_at='2001-02-03 04:05:06' WHERE id='u1'").ok());
  auto kept = db_.QueryRow(Bg(), "SELECT updated_at FROM users WHERE id='u1'");
  EXPECT_EQ((**kept)[0].time().FormatUtc(), "2001-02-03 04:05:06");

  ASSERT_TRUE(Run("INSERT INTO auth_groups (name) VALUES ('g')").ok());
  // Group 1 is the row just inserted, the first in a new table. modified starts in 2000 for the
  // same reason as updated_at above.
  ASSERT_TRUE(Run("INSERT INTO auth_users (name,username,email,password,group_id,modified) VALUES "
                  "('n','u','e@x','p',1,'2000-01-01 00:00:00')")
                  .ok());
  ASSERT_TRUE(Run("UPDATE auth_users SET name='m'").ok());
  EXPECT_EQ(Count("SELECT count(*) FROM auth_users WHERE modified > '2020'"), 1);
}

TEST_F(SQLiteSchema, InventoryRefusesForeignObjects) {
  ASSERT_TRUE(Migrate(Bg(), db_).ok());
  EXPECT_TRUE(CheckArchiveInventory(Bg(), db_).ok());  // the two schema triggers are allowed

  // Each object is dropped again after its case, so the next one starts from an inventory that is
  // accepted and its error cannot come from an earlier case.
  struct Case {
    const char* create;
    const char* drop;
    const char* error;
  } cases[] = {
      {"CREATE TABLE notes (x TEXT)", "DROP TABLE notes",
       "unsupported SQL object notes; archive/migration would omit data, refused"},
      {"CREATE VIEW users_view AS SELECT id FROM users", "DROP VIEW users_view",
       "unsupported SQL object users_view; archive/migration would omit data, refused"},
      {"CREATE TRIGGER machines_touch AFTER UPDATE ON machines BEGIN SELECT 1; END", "DROP TRIGGER machines_touch",
       "custom SQLite triggers require explicit archive/migration support"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Run(c.create).ok()) << c.create;
    // Taken after the object is created, so the comparison shows that the refused check itself
    // alters nothing.
    std::string before = Dump(db_);
    Status st = CheckArchiveInventory(Bg(), db_);
    EXPECT_EQ(st.text(), c.error);
    EXPECT_EQ(Dump(db_), before);
    ASSERT_TRUE(Run(c.drop).ok());
  }
  // Indexes of its own are never refused.
  ASSERT_TRUE(Run("CREATE INDEX my_index ON users(display_name)").ok());
  EXPECT_TRUE(CheckArchiveInventory(Bg(), db_).ok());
}

}  // namespace
}  // namespace pexo::database
