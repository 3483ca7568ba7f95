/*
 * Checks how the words a store requires follow from its rows, and when its history schema may be
 * migrated. The fixture migrates a fresh archive to the current schema and keeps one handle open
 * on it, through which the tests insert rows, drop the newest tables to get an old schema and take
 * digests. The migration tests compare such digests from before and after, so a row may not change
 * in between unless the test wants a refusal. The last test drives the same rules through the
 * state controller's prepare step, on the same archive file.
 */
#include "rozoriz/manager/state/history.h"

#include <gtest/gtest.h>

#include "core/database/schema.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state {
namespace {

using database::Value;
using testing::DataDir;
using testing::Options;
using testing::PreparedConfig;

const char* const kNewestTables[] = {"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2",
                                     "rozoriz_internal_values_v1", "recipe_combinations"};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::OpenSQLite(ctx_, Archive(), true);
    ASSERT_TRUE(db.ok()) << db.status().text();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(ctx_, db_).ok());
    // Gives the store a row from before the history tables, so the digests cover some real data
    // and not just empty tables.
    Exec("INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
         "VALUES ('l1','Line','','{}','2024-01-01 00:00:00','2024-01-01 00:00:00')");
  }
  void TearDown() override { db_.Close(); }

  std::string Archive() const { return winpath::Join(DataDir(config_), "archive.sqlite"); }
  void Exec(const std::string& sql) {
    Status st = db_.Exec(ctx_, sql).status();
    ASSERT_TRUE(st.ok()) << sql << ": " << st.text();
  }
  // The database as a release from before the history tables left it.
  void MakeOld() {
    // There is no IF EXISTS: a table already gone fails the test, so this runs once on a full
    // schema.
    for (const char* t : kNewestTables) Exec(std::string("DROP TABLE ") + t);
  }
  compat::FeatureList Required() {
    auto words = RequiredRozorizFeatures(ctx_, &db_);
    EXPECT_TRUE(words.ok()) << words.status().text();
    // An error becomes a list with a made-up word, so it cannot match an expected empty list.
    return words.ok() ? *words : compat::FeatureList{"<error>"};
  }
  std::vector<database::TableDigest> Digests() {
    auto d = database::Fingerprint(ctx_, db_);
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? *d : std::vector<database::TableDigest>{};
  }

  // Declared first, so it is set up before PreparedConfig() runs and taken down after the handle
  // and the config.
  win::testing::TempHost host_;
  config::Config config_ = PreparedConfig();
  const Context ctx_ = Context::Background();
  database::Handle db_;
};

TEST_F(HistoryTest, RequiredFeaturesFollowTheStoredHistory) {
  // All tables exist at this point: it is the rows and not the tables that call for a word.
  EXPECT_EQ(Required(), compat::FeatureList{});
  Exec("INSERT INTO history_mappings_v1 VALUES ('m1','p1','m-9','signal','s1','{}')");
  EXPECT_EQ(Required(), compat::FeatureList{"history-mapping-v1"});
  Exec("INSERT INTO rozoriz_internal_values_v1 VALUES ('p1','m-9','speed','Float','1')");
  EXPECT_EQ(Required(), (compat::FeatureList{"history-mapping-v1", "rozoriz-internal-variables-v1"}));
  EXPECT_EQ(CheckRozorizFeatures(ctx_, &db_, {"history-mapping-v1"}).text(),
            "preserved database requires rozoriz-internal-variables-v1; incompatible rollback reader refused");
  // Two ways to need the composites word: the first row by its type ShapeV1, the second by its id
  // internal-leaf-1, as its type Float is the one the plain 'speed' row has.
  for (const char* row : {"('p1','m-9','shape','ShapeV1','{}')", "('p1','m-9','internal-leaf-1','Float','2')"}) {
    // Takes away the row of the round before but keeps 'speed'. Otherwise the second round would
    // pass because of the shape row.
    Exec("DELETE FROM rozoriz_internal_values_v1 WHERE variable_id <> 'speed'");
    Exec(std::string("INSERT INTO rozoriz_internal_values_v1 VALUES ") + row);
    EXPECT_EQ(Required(), (compat::FeatureList{"history-mapping-v1", "rozoriz-internal-variables-v1",
                                               "rozoriz-internal-composites-v1"}))
        << row;
  }
  // The words are offered in another order than they are required in, which must not matter.
  EXPECT_TRUE(CheckRozorizFeatures(ctx_, &db_,
                                   {"rozoriz-internal-composites-v1", "history-mapping-v1",
                                    "rozoriz-internal-variables-v1"})
                  .ok());

  // Two of the three mapping tables: refused; none: no word.
  Exec("DROP TABLE logger_samples_v2");
  // A partly present set cannot tell whether history was stored, so it is an error and not an
  // empty list.
  EXPECT_EQ(RequiredRozorizFeatures(ctx_, &db_).status().text(), kIncompleteHistory);
  EXPECT_EQ(CheckHistoryMigrationSchema(ctx_, &db_).text(), kIncompleteHistory);
  Exec("DROP TABLE history_mappings_v1");
  Exec("DROP TABLE telemetry_history_v2");
  Exec("DROP TABLE rozoriz_internal_values_v1");
  EXPECT_EQ(Required(), compat::FeatureList{});
  EXPECT_TRUE(CheckRozorizFeatures(ctx_, &db_, {}).ok());

  // The table exists, but the lookup takes history tables alone and answers other names with an
  // error.
  EXPECT_EQ(missingHistoryTable(ctx_, db_, "production_lines").status().text(), kClosedHistoryTable);
  EXPECT_EQ(RequiredRozorizFeatures(ctx_, nullptr).status().text(), kHistoryDatabaseRequired);
}

TEST_F(HistoryTest, MigrationRunsOnlyOnTheBackedUpDataAndKeepsIt) {
  MakeOld();
  const std::vector<database::TableDigest> backup = Digests();
  ASSERT_EQ(backup.size(), 30u);

  // An empty digest list is refused by itself, so a forgotten backup cannot count as one that
  // matches.
  EXPECT_EQ(MigrateHistoryFromVerifiedBackup(ctx_, &db_, {}).text(), kHistoryDigestsRequired);

  // One row more than the backup: refused before anything is migrated.
  Exec("INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
       "VALUES ('l2','Late','','{}','2024-01-01 00:00:00','2024-01-01 00:00:00')");
  EXPECT_EQ(MigrateHistoryFromVerifiedBackup(ctx_, &db_, backup).text(), kHistoryChanged);
  // The refusal must come before the first schema change: the check still fails and the first
  // history table is still missing.
  EXPECT_FALSE(database::Check(ctx_, db_).ok());
  auto missing = missingHistoryTable(ctx_, db_, "history_mappings_v1");
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(*missing);

  // Removing the row brings the contents back to those of the backup, and the same digests are now
  // accepted.
  Exec("DELETE FROM production_lines WHERE id='l2'");
  Status st = MigrateHistoryFromVerifiedBackup(ctx_, &db_, backup);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_TRUE(database::Check(ctx_, db_).ok());
  EXPECT_EQ(database::Compare(backup, Digests()).ok(), true);
}

TEST_F(HistoryTest, PrepareMigratesOnlyForAHistoryCandidateOnAnOldDatabase) {
  auto state = NewSQLiteState(Options(), config_);
  ASSERT_TRUE(state.ok()) << state.status().text();
  format::Release candidate = testing::ContractRelease("sqlite");
  candidate.manifest.rozoriz->requiredManagerFeatures = {"history-mapping-v1"};

  // A current database needs nothing.
  auto prepared = (*state)->Prepare(ctx_, nullptr, candidate, manager::services::Snapshot{});
  ASSERT_TRUE(prepared.ok()) << prepared.status().text();
  // false means that nothing was migrated. The empty snapshot passes because a current schema
  // gives no reason to verify it.
  EXPECT_FALSE(*prepared);

  // An old one is migrated only from a verified snapshot: a reference that
  // does not verify changes nothing.
  MakeOld();
  prepared = (*state)->Prepare(ctx_, nullptr, candidate, manager::services::Snapshot{"x", "y", 1});
  EXPECT_FALSE(prepared.ok());
  EXPECT_FALSE(database::Check(ctx_, db_).ok());

  // A candidate without the history word leaves the database alone.
  candidate.manifest.rozoriz->requiredManagerFeatures = {};
  // The schema is still old and the snapshot empty, yet this succeeds: without the history word
  // neither is looked at as a reason to migrate.
  prepared = (*state)->Prepare(ctx_, nullptr, candidate, manager::services::Snapshot{});
  ASSERT_TRUE(prepared.ok()) << prepared.status().text();
  EXPECT_FALSE(*prepared);
}

}  // namespace
}  // namespace pexo::manager::state
