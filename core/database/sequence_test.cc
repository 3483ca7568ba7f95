/*
 * Checks the automatic-key inventory, the number format and the sequence readers against real
 * databases. The expected tables are listed by hand, so a schema change that adds or drops an
 * automatic key has to be repeated here. The SQLite tests then damage the recorded sequences or
 * the set of tables and compare the exact error text; the last test covers the MySQL reading of
 * the next ID.
 */
#include "core/database/sequence.h"

#include <gtest/gtest.h>

#include "core/database/archive_testing.h"

namespace pexo::database {
namespace {

// logger_samples has to stay last: RequiresEveryAutomaticKeyTable drops the final entry and
// creates that table by name without AUTOINCREMENT.
const std::vector<std::string> kAutomatic = {"auth_group_permissions", "auth_groups",       "auth_permissions",
                                             "auth_users",             "auth_users_details", "auth_users_tokens",
                                             "logger_samples"};

// The inventory expected of a database in which no automatic ID has been used yet.
SequenceInventory Zeros() {
  SequenceInventory inv;
  for (const auto& t : kAutomatic) inv[t] = "0";
  return inv;
}

TEST(Sequences, AutomaticKeyInventoryComesFromTheSchema) {
  auto autos = automaticColumns();
  ASSERT_TRUE(autos.ok()) << autos.status().text();
  AutomaticKeyInventory want;
  for (const auto& t : kAutomatic) want[t] = "id";
  EXPECT_EQ(*autos, want);
}

TEST(Sequences, CanonicalNumbers) {
  for (auto [text, value] : {std::pair<const char*, int64_t>{"0", 0}, {"7", 7}, {"9223372036854775807", INT64_MAX}}) {
    auto n = sequenceNumber(text);
    ASSERT_TRUE(n.ok()) << text;
    EXPECT_EQ(*n, value);
  }
  // "07", "+7", "-0" and "-7" are numbers to the parser and fail on the later checks; the others
  // already fail to parse. Both routes must give the same message.
  for (const char* bad : {"", "07", "+7", "-7", "-0", " 7", "7 ", "9223372036854775808", "1e3", "x"}) {
    EXPECT_EQ(sequenceNumber(bad).status().text(), "canonical nonnegative signed-64 sequence required") << bad;
  }

  EXPECT_TRUE(validateSequences(Zeros()).ok());
  auto missing = Zeros();
  missing.erase("auth_users");
  EXPECT_EQ(validateSequences(missing).text(), "complete automatic key inventory required");
  // One table is swapped for another, so the count stays at seven and the lookup by name has to
  // find the difference.
  auto foreign = missing;
  foreign["notes"] = "0";
  EXPECT_EQ(validateSequences(foreign).text(), "complete automatic key inventory required");
  auto bad = Zeros();
  bad["logger_samples"] = "-1";
  EXPECT_EQ(validateSequences(bad).text(),
            "invalid sequence for logger_samples: canonical nonnegative signed-64 sequence required");
}

class SQLiteSequences : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  win::testing::TempHost host_;
};

// Shows that the sequence remembers deleted IDs, then breaks sqlite_sequence in several ways and
// expects a specific refusal for each.
TEST_F(SQLiteSequences, ReadsTheLargestIDEverUsed) {
  auto db = testing::NewSQLite(ctx_, "seq.sqlite");
  ASSERT_TRUE(db.ok()) << db.status().text();
  auto fresh = sequences(ctx_, *db, true);
  ASSERT_TRUE(fresh.ok()) << fresh.status().text();
  EXPECT_EQ(*fresh, Zeros());

  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO auth_groups(name) VALUES ('a'),('b'),('c')").ok());
  // Leaves id 1 as the largest stored key while IDs 2 and 3 stay used, so the expected "3" can't
  // come from MAX(id).
  ASSERT_TRUE(db->Exec(ctx_, "DELETE FROM auth_groups WHERE id>1").ok());
  auto after = sequences(ctx_, *db, true);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->at("auth_groups"), "3");

  // With id 1 still stored, seq=0 is valid as a number and fails only the comparison with the
  // table. The text '3x' can't become an integer, so it fails the kind check. The two inserts add
  // an unknown table and a second row for a known one.
  struct Case {
    const char* sql;
    std::string want;
  } cases[] = {
      {"UPDATE sqlite_sequence SET seq=0 WHERE name='auth_groups'", "sequence below existing IDs: auth_groups"},
      {"UPDATE sqlite_sequence SET seq=-1 WHERE name='auth_groups'", "SQLite sequence must be a nonnegative integer"},
      {"UPDATE sqlite_sequence SET seq='3' || 'x' WHERE name='auth_groups'",
       "SQLite sequence must be a nonnegative integer"},
      {"INSERT INTO sqlite_sequence(name,seq) VALUES ('notes',1)", "invalid SQLite sequence inventory"},
      {"INSERT INTO sqlite_sequence(name,seq) VALUES ('auth_groups',4)", "invalid SQLite sequence inventory"},
  };
  for (const auto& c : cases) {
    // The damage is made and read inside one transaction, then rolled back, so that the next case
    // starts again from sequence 3.
    auto tx = db->BeginTx(ctx_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec(ctx_, c.sql).ok()) << c.sql;
    EXPECT_EQ(sequences(ctx_, *tx, true).status().text(), c.want) << c.sql;
    ASSERT_TRUE(tx->Rollback().ok());
  }
  db->Close();
}

// Builds databases whose tables differ from the schema by one, in each direction.
TEST_F(SQLiteSequences, RequiresEveryAutomaticKeyTable) {
  auto make = [&](std::string_view name, const std::vector<std::string>& withAutoincrement,
                  const std::vector<std::string>& plain) {
    auto db = testing::NewSQLite(ctx_, name, false);
    EXPECT_TRUE(db.ok());
    for (const auto& t : withAutoincrement) {
      EXPECT_TRUE(db->Exec(ctx_, "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY AUTOINCREMENT)").ok());
    }
    for (const auto& t : plain) EXPECT_TRUE(db->Exec(ctx_, "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY)").ok());
    return *db;
  };
  std::vector<std::string> six(kAutomatic.begin(), kAutomatic.end() - 1);
  // A plain INTEGER PRIMARY KEY has no AUTOINCREMENT in its SQL, so the reader finds six tables
  // where seven are required.
  Handle lacking = make("lacking.sqlite", six, {"logger_samples"});
  EXPECT_EQ(sequences(ctx_, lacking, true).status().text(), "incomplete SQLite automatic key inventory");
  lacking.Close();

  auto seven = kAutomatic;
  // The extra table is refused as soon as its name is looked up, before the counts are compared.
  seven.push_back("notes");
  Handle extra = make("extra.sqlite", seven, {});
  EXPECT_EQ(sequences(ctx_, extra, true).status().text(), "unexpected SQLite automatic key inventory");
  extra.Close();
}

TEST(MySQLSequences, NextIDMinusOne) {
  PEXO_REQUIRE_MYSQL(server);
  Context ctx = Context::Background();
  testing::ScratchSchema schema(server);
  auto db = testing::OpenScratch(ctx, schema);
  ASSERT_TRUE(db.ok()) << db.status().text();
  auto fresh = sequences(ctx, *db, false);
  ASSERT_TRUE(fresh.ok()) << fresh.status().text();
  EXPECT_EQ(*fresh, Zeros());
  // Moves the counter without inserting a row; a next ID of 42 must be reported as 41.
  ASSERT_TRUE(db->Exec(ctx, "ALTER TABLE auth_permissions AUTO_INCREMENT=42").ok());
  auto moved = sequences(ctx, *db, false);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->at("auth_permissions"), "41");
  // A table outside the schema has to fail the whole reading, not be left out of it.
  ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE notes (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY)").ok());
  EXPECT_EQ(sequences(ctx, *db, false).status().text(), "unexpected MySQL automatic key inventory");
  db->Close();
}

}  // namespace
}  // namespace pexo::database
