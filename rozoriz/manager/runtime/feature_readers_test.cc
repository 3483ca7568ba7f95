// The feature scan with this build's readers on a production installation:
// the records on the host decide the words, and a record that cannot be
// proven here stops the scan until it is removed.
#include "rozoriz/manager/runtime/feature_readers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "core/platform/emulated/token_table.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/state/backup.h"
#include "rozoriz/manager/state/migration_journal.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/testing/software_state.h"

namespace pexo::manager::runtime {
namespace {

using compat::FeatureList;

// Runs the scan against records that the tests write into a temporary host. Each call of `Scan`
// builds a new reader table and reads the host again, so a record written or deleted between two
// calls changes the second result.
class ProductFeatureScanTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The LocalSystem token is recorded first, so the layout and all later records are created
    // with that identity in place.
    ASSERT_TRUE(win::emulated::RecordProcessToken(getpid(), win::LocalSystemToken()).ok());
    Result<config::Config> layout = testing::PrepareFixedSoftwareLayout();
    ASSERT_TRUE(layout.ok()) << layout.status().text();
    // `Data`, `Put` and `Scan` depend on this configuration, so they are usable only after it is
    // set.
    updater_.Config = *layout;
    updater_.CodeRoot = R"(C:\Program Files\Pexo Technology\Pexo Rozoriz Manager\releases)";
  }
  Result<FeatureList> Scan() {
    return software::requiredProjectFeatures(Context::Background(),
                                             software::FeatureScan{updater_, ProductFeatureScanReaders()});
  }
  std::string Data(std::string_view name) const {
    return winpath::Join(config::StateDataDir(updater_.Config), std::string(name));
  }
  // A failed ASSERT in this helper leaves only the helper; the calling test runs on with the
  // failure recorded.
  void Put(std::string_view name, std::string_view bytes) {
    ASSERT_TRUE(config::atomicWriteDurable(Data(name), bytes, 0600).ok()) << name;
  }

  // Declared before `updater_`, so the host is constructed first and destroyed last.
  win::testing::TempHost host_;
  software::SoftwareUpdater updater_;
};

TEST_F(ProductFeatureScanTest, RecordsOnTheHostDecideTheWords) {
  // The scan of a host without added records is the baseline: it must equal the enrolled host's
  // features, and each case below adds its words to it.
  Result<FeatureList> fresh = Scan();
  ASSERT_TRUE(fresh.ok()) << fresh.status().text();
  EXPECT_EQ(*fresh, compat::enrolledHostProjectFeatures(updater_.Config));

  struct Case {
    std::string name;
    // The lambdas capture nothing and get the fixture as an argument, through which they reach
    // `Put` and the configuration.
    std::function<void(ProductFeatureScanTest&)> arrange;
    FeatureList extra;
  };
  const std::vector<Case> cases = {
      {"initial-owner receipt",
       [](ProductFeatureScanTest& t) {
         ASSERT_TRUE(process::writeInitialOwner(t.updater_.Config, process::newInitialOwnerReceipt(t.updater_.Config))
                         .ok());
       },
       {"initial-owner-receipt-v1"}},
      {"database provider record",
       [](ProductFeatureScanTest& t) {
         // The identifiers come from the enrollment itself. The provider value matters as well as
         // the presence of the record: the next test writes the same fields with "sqlite" and
         // expects a refusal.
         t.Put(state::kDatabaseProviderRecord, R"({"formatVersion":1,"projectId":")" + t.updater_.Config.projectId +
                                                   R"(","profileId":")" + t.updater_.Config.profileId +
                                                   R"(","provider":"mysql"})");
       },
       {"mysql-shadow-state-v1"}},
      // Complete or not, an alignment's checkpoint binds every later Manager.
      {"recovery checkpoint",
       [](ProductFeatureScanTest& t) {
         ASSERT_TRUE(provision::writeWindowsProvisionJSON(
                         software::WindowsRecoveryRefreshPath(t.updater_.Config),
                         testing::SampleRecoveryCheckpoint(t.updater_.Config, "complete"))
                         .ok());
       },
       {"windows-recovery-refresh-v1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    Result<FeatureList> got = Scan();
    ASSERT_TRUE(got.ok()) << got.status().text();
    // The set sorts the words and drops duplicates, so the comparison also fixes the order of the
    // scan's result. A baseline of "b", "d" with the extra word "a" would have to come back as
    // "a", "b", "d".
    std::set<std::string> want(fresh->begin(), fresh->end());
    want.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(*got, FeatureList(want.begin(), want.end()));
    // Deleting the JSON records returns the directory to the baseline. A record left here would
    // add its word to the next case and make that comparison fail.
    for (const std::string& n : win::testing::Names(config::StateDataDir(updater_.Config))) {
      if (n.ends_with(".json")) {
        ASSERT_TRUE(win::DeleteFile(Data(n)).ok()) << n;
      }
    }
  }
}

// Each file is placed alone, must make the scan fail, and is then deleted, after which the scan
// must succeed again. This shows that the refusal comes from the record on disk and that nothing
// of it is remembered between scans.
TEST_F(ProductFeatureScanTest, AnUnprovableRecordStopsTheScanUntilItIsRemoved) {
  const std::string identity =
      R"("projectId":")" + updater_.Config.projectId + R"(","profileId":")" + updater_.Config.profileId + R"(")";
  struct Case {
    std::string file;
    std::string bytes;
    std::string error;
  };
  // Six of the bodies are an empty JSON object: the file exists and parses but has no fields, and
  // the scan must not take it for an absent record. The database provider record is complete and
  // carries the right identity, so its provider is what sets it apart from the accepted one above.
  const std::vector<Case> cases = {
      {"legacy-cutover.json", "{}", "absolute normalized root-private migration file required"},
      {std::string(state::kMigrationJournalName), "{}", std::string(state::kMigrationOwnerOnly)},
      {"original-cutover-0f8fad5b-d9cb-469f-a165-70867728950e.json", "{}",
       "retained original recovery preparation cannot be verified before Manager change"},
      {"legacy-source-inspection-0f8fad5b-d9cb-469f-a165-70867728950e.json", "{}",
       "retained source inspection cannot be verified before Manager change"},
      {std::string(state::kDatabaseProviderRecord),
       "{\"formatVersion\":1," + identity + ",\"provider\":\"sqlite\"}",
       std::string(state::kDatabaseProviderInvalid)},
      {"automatic-backup.json", "{}", ""},
      {"recovery-refresh.json", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Put(c.file, c.bytes);
    Result<FeatureList> refused = Scan();
    ASSERT_FALSE(refused.ok());
    // Where a case names no text, only the refusal itself is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(refused.status().text(), c.error);
    }
    // The deletion is asserted because a file left behind would also stop the scans of the cases
    // that follow.
    ASSERT_TRUE(win::DeleteFile(Data(c.file)).ok());
    Result<FeatureList> cleared = Scan();
    EXPECT_TRUE(cleared.ok()) << cleared.status().text();
  }
}

}  // namespace
}  // namespace pexo::manager::runtime
