#include "rozoriz/manager/state/state_database.h"

#include <gtest/gtest.h>

#include "core/database/archive_testing.h"
#include "core/database/project.h"

namespace pexo::manager::state {
namespace {

namespace dbt = database::testing;

// The state database over a real handle of either provider: the panel probe
// and a replacement that lands in the database.
using SQLStateDatabaseTest = dbt::ProviderTest;

TEST_P(SQLStateDatabaseTest, ProbesThePanelAndReplacesTheProject) {
  ASSERT_TRUE(db_
                  .Exec(ctx_,
                        "INSERT INTO panel_profiles(id,name,enrolled,created_at,updated_at) VALUES "
                        "('device-1','D',1,'2025-01-01 00:00:00','2025-01-01 00:00:00')")
                  .ok());
  std::unique_ptr<services::StateDatabase> db = NewSQLStateDatabase(db_);
  ASSERT_NE(db->sqlHandle(), nullptr);
  EXPECT_EQ(db->PanelProfileExists(ctx_, "device-1").value(), true);
  EXPECT_EQ(db->PanelProfileExists(ctx_, "device-2").value(), false);

  runtimecatalog::Catalog catalog;
  catalog.formatVersion = 1;
  catalog.lines = {{"L1", "Line", ""}};
  catalog.machines = {{"M1", "L1", "Press", "press", 0, 1, true}};
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1769846400));
  ASSERT_TRUE(db->ReplaceRozorizProject(ctx_, "device-1", at, catalog).ok());
  auto grants = database::QueryCount(ctx_, *db->sqlHandle(),
                                     "SELECT COUNT(*) FROM panel_machine_access WHERE panel_id='device-1'");
  EXPECT_EQ(grants.value(), 1);
  EXPECT_EQ(db->ReplaceRozorizProject(ctx_, "device-2", at, catalog).text(),
            "device panel association is unavailable; existing project remains protected");

  ASSERT_TRUE(db->Close().ok());
  EXPECT_EQ(db->sqlHandle(), nullptr);
  EXPECT_FALSE(db->PanelProfileExists(ctx_, "device-1").ok());
}

INSTANTIATE_TEST_SUITE_P(Providers, SQLStateDatabaseTest,
                         ::testing::Values(database::Provider::kSQLite, database::Provider::kMySQL),
                         dbt::ProviderName);

}  // namespace
}  // namespace pexo::manager::state
