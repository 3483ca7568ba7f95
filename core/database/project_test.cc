/*
 * Exercises project replacement and catalog sync against both SQLite and MySQL, and the making of
 * activation codes without a database. The database tests seed rows, run an operation, then judge
 * it by row counts or by comparing table digests taken before and after. Equal digests stand for
 * untouched rows, which is how a refused replacement is shown to have changed nothing. NewCatalog
 * supplies the incoming project and At the fixed instant, so expected positions and times stay
 * constant. Tests that call SyncRozorizCatalog open the transaction themselves, while
 * ReplaceRozorizProject is handed the database.
 */
#include "core/database/project.h"

#include <gtest/gtest.h>

#include <map>

#include "core/database/archive_testing.h"
#include "core/database/fingerprint.h"

namespace pexo::database {
namespace {

using testing::I;
using testing::T;

// M1 and M2 both ask for position 9 on L1, so one of them has to move, and M2 is disabled so that
// a false flag is carried through as well. Changing a line, machine or position here changes the
// counts and positions expected below.
runtimecatalog::Catalog NewCatalog() {
  runtimecatalog::Catalog c;
  c.formatVersion = 1;
  c.lines = {{"L1", "Line one", "first"}, {"L2", "Line two", ""}};
  c.machines = {{"M1", "L1", "Press", "press", 9, 1, true},
                {"M2", "L1", "Oven", "oven", 9, 2, false},
                {"M3", "L2", "Saw", "saw", 0, 3, true}};
  return c;
}

// With 15 minutes added, this instant gives the 08:15:00Z expected in the activation test.
DateTime At() { return DateTime::FromCivil(2026, 1, 31, 8, 0, 0).value(); }

class ProjectDatabaseTest : public testing::ProviderTest {
 protected:
  // ASSERT_TRUE needs a function returning void, and on failure it leaves this helper, not the
  // calling test. The SQL goes into the message because one test issues many statements.
  void Exec(const std::string& sql, const Params& params = {}) {
    auto r = db_.Exec(ctx_, sql, params);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.status().text();
  }
  // Keyed by table name, so a table can be compared with its own earlier state whatever order
  // Digests returns.
  std::map<std::string, TableDigest> DigestMap() {
    std::map<std::string, TableDigest> out;
    for (auto& d : Digests()) out[d.table] = d;
    return out;
  }

  // An old project: the shared seed rows, two panels with grants, a pending
  // activation code, a sign-in token, account details and preserved history.
  void SeedOldProject() {
    // The shared seed comes first because the grants and history below name line-1 and m-9, which
    // none of the following statements insert.
    ASSERT_TRUE(testing::Seed(ctx_, db_).ok());
    const char* now = "2025-06-01 00:00:00";
    Exec("INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES ('device-1','Device',1,?,?)",
         {T(now), T(now)});
    Exec("INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES ('other','Other',0,?,?)",
         {T(now), T(now)});
    // Both panels get grants, so a replacement has to remove those of the other panel as well as
    // the old ones of device-1.
    for (const char* panel : {"device-1", "other"}) {
      Exec("INSERT INTO panel_line_access(panel_id,line_id,visible) VALUES (?,'line-1',1)", {T(panel)});
      Exec("INSERT INTO panel_machine_access(panel_id,machine_id,visible,controllable) VALUES (?,'m-9',1,0)",
           {T(panel)});
    }
    Exec("INSERT INTO panel_activation_codes(id,panel_id,code_hash,expires_at,created_at) VALUES "
         "('a1','other','h',?,?)",
         {T(now), T(now)});
    Exec("INSERT INTO auth_users_tokens(user_id,token,created,expiring,data) VALUES (1,'tok',?,?,'{}')",
         {T(now), T(now)});
    Exec("INSERT INTO auth_users_details(user_id,language,data) VALUES (1,'it',NULL)");
    // The mapping goes in before the telemetry row that names it as map-1. The last row of this
    // seed has no mapping and lands in telemetry_history, which a replacement empties.
    Exec("INSERT INTO history_mappings_v1(mapping_id,project_id,machine_id,source_kind,source_id,descriptor_json) "
         "VALUES ('map-1','p1','m-9','signal','s1','{}')");
    Exec("INSERT INTO telemetry_history_v2(id,project_id,machine_id,signal_id,mapping_id,segment_id,value_json,"
         "quality,recorded_at) VALUES ('t1','p1','m-9','s1','map-1','seg','1','good',?)",
         {T(now)});
    Exec("INSERT INTO telemetry_history(id,machine_id,signal_id,value_json,quality,recorded_at) VALUES "
         "('old-t','m-9','s1','1','good',?)",
         {T(now)});
  }

};

// Ten of the 30 tables. Sign-in tokens are not among them, so auth_users_tokens is emptied
// although its accounts stay. A table added to the schema must be listed here, join the refilled
// group in the test below, or be expected empty.
const std::set<std::string> kKept = {"users",           "panel_profiles",      "auth_groups",
                                     "auth_users",      "auth_users_details",  "auth_permissions",
                                     "auth_group_permissions", "history_mappings_v1", "telemetry_history_v2",
                                     "logger_samples_v2"};

TEST_P(ProjectDatabaseTest, ReplacementClearsTheProjectAndKeepsAccountsPanelsAndHistory) {
  SeedOldProject();
  auto before = DigestMap();
  ASSERT_TRUE(ReplaceRozorizProject(ctx_, db_, "device-1", At(), NewCatalog()).ok());
  auto after = DigestMap();
  // Ten kept, five refilled and fifteen emptied tables make up the 30. Fixing the total first
  // keeps the loop from passing when a table is left out of the digests.
  ASSERT_EQ(after.size(), 30u);
  for (const auto& [table, digest] : after) {
    if (kKept.contains(table)) {
      EXPECT_EQ(digest, before[table]) << table << " must keep its rows";
    } else if (table == "production_lines" || table == "machines" || table == "opcua_connections" ||
               table == "panel_line_access" || table == "panel_machine_access") {
      EXPECT_GT(digest.rows, 0) << table;
    } else {
      EXPECT_EQ(digest.rows, 0) << table << " must be emptied";
    }
  }
  // Only the new catalog, only the device panel's grants.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM production_lines"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM panel_line_access WHERE panel_id='device-1' AND visible=1"), 2);
  // The count for device-1 and the total are both 2, which together show that the other panel has
  // no line grants left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM panel_line_access"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM panel_machine_access WHERE panel_id='device-1' AND visible=1 AND "
                  "controllable=1"),
            3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM panel_machine_access"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM opcua_connections WHERE id='pexo-runtime-compiled' AND endpoint_url=''"), 1);
  // Two machines asked for position 9 on L1: the second takes the next one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines WHERE id='M1' AND position=9 AND module_version='compiled'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines WHERE id='M2' AND position=10 AND enabled=0"), 1);
}

TEST_P(ProjectDatabaseTest, RefusedReplacementChangesNothing) {
  SeedOldProject();
  // Taken once and compared after each case, so a change that slipped in with one case would fail
  // the later ones too.
  auto before = Digests();
  // Passed as beforeCommit, it fails after the old rows are cleared and the new ones written, so
  // equal digests show that the rollback restores the old project.
  auto failing = [](Runner&) { return Error("injected failure"); };
  struct Case {
    std::string panel;
    std::function<Status(Runner&)> hook;
    std::string want;
  } cases[] = {
      {"unknown", nullptr, "device panel association is unavailable; existing project remains protected"},
      {".device", nullptr, "enrolled device panel identity required for project replacement"},
      {std::string(37, 'a'), nullptr, "enrolled device panel identity required for project replacement"},
      {"device-1", failing, "injected failure"},
  };
  for (const Case& c : cases) {
    Status st = ReplaceRozorizProject(ctx_, db_, c.panel, At(), NewCatalog(), c.hook);
    EXPECT_EQ(st.text(), c.want) << c.panel;
    EXPECT_EQ(Digests(), before) << c.panel;
  }
  runtimecatalog::Catalog bad = NewCatalog();
  // M1 now names a line the catalog does not define. The failure and the unchanged rows are
  // checked here, not the message.
  bad.machines[0].lineId = "nowhere";
  EXPECT_FALSE(ReplaceRozorizProject(ctx_, db_, "device-1", At(), bad).ok());
  EXPECT_EQ(Digests(), before);
}

TEST_P(ProjectDatabaseTest, ReplacementRefusesAPartialHistorySchema) {
  // Leaves two of the three history-mapping tables, which is neither the full set nor none.
  Exec("DROP TABLE logger_samples_v2");
  // The profile exists, so an unknown panel cannot be what stops the replacement.
  Exec("INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES ('device-1','D',0,?,?)",
       {T("2025-01-01 00:00:00"), T("2025-01-01 00:00:00")});
  EXPECT_EQ(ReplaceRozorizProject(ctx_, db_, "device-1", At(), NewCatalog()).text(),
            "incomplete history mapping schema; automatic rollback refused");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM production_lines"), 0);
}

TEST_P(ProjectDatabaseTest, CatalogSyncUpdatesInPlaceAndSearchesFreePositions) {
  const char* now = "2025-06-01 00:00:00";
  // L1 and L2 are in the new catalog and get updated; KEEP is not and has to survive. L1 has a
  // recognisable config_json because the sync must leave that column alone.
  Exec("INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) VALUES "
       "('L1','old','old','{\"k\":1}',?,?),('L2','x','x','{}',?,?),('KEEP','k','k','{}',?,?)",
       {T(now), T(now), T(now), T(now), T(now), T(now)});
  Exec("INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
       "('pexo-runtime-compiled','Compiled Rozoriz archive','',?,?)",
       {T(now), T(now)});
  // M1 sits at 5 on L1 already; M3 moves from L1 to L2, whose 0..2 are taken.
  auto machine = [&](const char* id, const char* line, int pos) {
    Exec("INSERT INTO machines(id,line_id,connection_id,module_type,module_version,name,position,enabled,revision,"
         "config_json,created_at,updated_at) VALUES (?,?,'pexo-runtime-compiled','t','v1','n',?,1,1,'{\"c\":2}',?,?)",
         {T(id), T(line), I(pos), T(now), T(now)});
  };
  // The stored position 5 differs from the 9 in the catalog. As M1 stays at 5, position 9 is free
  // for M2, unlike in the replacement test, where M1 takes 9 and M2 gets 10.
  machine("M1", "L1", 5);
  machine("M3", "L1", 6);
  machine("X0", "L2", 0);
  machine("X1", "L2", 1);
  machine("X2", "L2", 2);
  auto tx = db_.BeginTx(ctx_, TxOptions{false, Isolation::kSerializable});
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(SyncRozorizCatalog(ctx_, *tx, At(), NewCatalog()).ok());
  ASSERT_TRUE(tx->Commit(ctx_).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM production_lines WHERE id='L1' AND name='Line one' AND "
                  "config_json='{\"k\":1}'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM production_lines WHERE id='KEEP' AND name='k'"), 1);
  // The name follows the catalog, while position and module_version stay as stored; a newly
  // inserted machine would carry module_version 'compiled'.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines WHERE id='M1' AND position=5 AND module_version='v1' AND "
                  "name='Press'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines WHERE id='M2' AND position=9"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machines WHERE id='M3' AND line_id='L2' AND position=3"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM opcua_connections"), 1);
}

TEST_P(ProjectDatabaseTest, CatalogSyncGuardsTheReservedConnection) {
  // Without machines no connection record is made.
  runtimecatalog::Catalog lines = NewCatalog();
  lines.machines.clear();
  {
    auto tx = db_.BeginTx(ctx_, TxOptions{false, Isolation::kSerializable});
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(SyncRozorizCatalog(ctx_, *tx, At(), lines).ok());
    ASSERT_TRUE(tx->Commit(ctx_).ok());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM opcua_connections"), 0);
  // Holds the reserved ID under another name and with an endpoint, so the sync must refuse it
  // instead of taking it over.
  Exec("INSERT INTO opcua_connections(id,name,endpoint_url,created_at,updated_at) VALUES "
       "('pexo-runtime-compiled','PLC','opc.tcp://plc:4840',?,?)",
       {T("2025-01-01 00:00:00"), T("2025-01-01 00:00:00")});
  auto tx = db_.BeginTx(ctx_, TxOptions{false, Isolation::kSerializable});
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(SyncRozorizCatalog(ctx_, *tx, At(), NewCatalog()).text(),
            "reserved compiled archive registry identity is already in use");
}

// Runs each TEST_P above once per provider. ActivationTest stays outside the suite because it
// needs no database.
INSTANTIATE_TEST_SUITE_P(Providers, ProjectDatabaseTest, ::testing::Values(Provider::kSQLite, Provider::kMySQL),
                         testing::ProviderName);

TEST(ActivationTest, CodeIsEightUpperHexDigitsAndOnlyItsDigestIsKept) {
  std::string code;
  auto a = NewActivation("panel-1", 15, At(), code);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(code.size(), 8u);
  EXPECT_EQ(code.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The record does not contain the plain code, so the code is checked by hashing it again and
  // comparing digests.
  EXPECT_EQ(a->codeHash, CredentialHash(code));
  EXPECT_EQ(a->codeHash.size(), 64u);
  EXPECT_EQ(a->expiresAt.seconds - a->createdAt.seconds, 15 * 60);
  EXPECT_EQ(RFC3339Seconds(a->expiresAt), "2026-01-31T08:15:00Z");
  EXPECT_EQ(a->panelId, "panel-1");
}

}  // namespace
}  // namespace pexo::database
