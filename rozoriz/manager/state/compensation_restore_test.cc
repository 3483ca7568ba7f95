// Activation compensation over the real state controller: a start that
// fails after the state changed puts back the snapshot taken before.
#include <gtest/gtest.h>

#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/testing/backup.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::state {
namespace {

using testing::BackupFixture;
using testing::WriteFile;

class CompensationRestoreTest : public BackupFixture {};

// Runs one activation whose start fails after both halves of the state have changed, a file in the
// data directory and rows in the database. File inventory and table digests taken beforehand are
// the yardstick for the restore.
TEST_F(CompensationRestoreTest, AFailedStartAfterAStateChangeRestoresTheSnapshotTakenBefore) {
  auto services = std::make_shared<manager::testing::FakeServices>(
      winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
  Result<activation::Manager> m = runtime::New(services, state_, config_, manager::testing::TrustingPathRules());
  ASSERT_TRUE(m.ok()) << m.status().text();
  format::Release release = testing::ContractRelease("sqlite");
  release.name = "b1-0000000000000001";
  // The fixture's store holds history, so the candidate reads it.
  release.manifest.rozoriz->requiredManagerFeatures = {"manager-project-feature-catalog-v2",
                                                       "manager-project-feature-catalog-v3", "history-mapping-v1",
                                                       "rozoriz-internal-variables-v1"};
  release.manifest.rozoriz->managerFeatureCatalogVersion = 3;
  *m = manager::testing::WithReleases(
      *m, [&](const Context&, std::string_view, const config::Config&) -> Result<format::Release> { return release; });

  auto root = openLiveRoot(testing::DataDir(config_));
  ASSERT_TRUE(root.ok());
  // Taken before Activate, so a later difference can only come from the candidate's writes or from
  // an incomplete restore.
  const auto filesBefore = liveStateFiles(ctx_, *root);
  ASSERT_TRUE(filesBefore.ok());
  // Opens and closes its own handle on every call, so the test holds no connection to the database
  // while Activate changes and restores it. A failed fingerprint yields an empty list after the
  // failure is recorded.
  auto digests = [&] {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    EXPECT_TRUE(db.ok());
    auto d = database::Fingerprint(ctx_, *db);
    db->Close();
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : std::vector<database::TableDigest>{};
  };
  const auto tablesBefore = digests();

  // The candidate changes the state as it starts, then fails.
  services->onCall = [&](const std::string& op) {
    // The hook sees every service operation by name; acting on this one alone leaves the state
    // untouched until the candidate starts, after the snapshot.
    if (op != "StartFenced") return;
    WriteFile(Data("written-by-candidate.json"), "{}");
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    // An ASSERT inside this lambda leaves only the lambda, so Activate still carries on to the
    // failing start.
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->Exec(ctx_, "DELETE FROM machines").ok());
    db->Close();
  };
  services->fail["StartFenced"] = Error("spawn failed");

  activation::JournalOutcome out = m->Activate(ctx_, release.name);
  ASSERT_FALSE(out.status.ok());
  // The caller must see why the start failed; a successful compensation does not replace that
  // code.
  EXPECT_EQ(manager::testing::CodeOf(out.status), "rozoriz_start_failed") << out.status.text();

  // The state is the snapshot's again, and a restore journal says so.
  auto after = liveStateFiles(ctx_, *openLiveRoot(testing::DataDir(config_)));
  ASSERT_TRUE(after.ok()) << after.status().text();
  EXPECT_EQ(*after, *filesBefore);
  EXPECT_EQ(digests(), tablesBefore);
  auto journal = loadStateRestore(config_);
  // Both tests are needed before the double dereference below: the load can fail, and it can
  // succeed with no journal.
  ASSERT_TRUE(journal.ok() && journal->has_value());
  EXPECT_EQ((*journal)->phase, kPhaseComplete);
  EXPECT_TRUE(state_->stateRestoreComplete().ok());
}

}  // namespace
}  // namespace pexo::manager::state
