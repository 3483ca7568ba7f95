// Restore and history migration through real backups: snapshots written,
// verified and read back by the state controller itself.
#include <gtest/gtest.h>

#include "core/database/schema.h"
#include "rozoriz/manager/state/history.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/testing/backup.h"

namespace pexo::manager::state {
namespace {

using testing::BackupFixture;
using testing::WriteFile;

// Drives a real backup, restore and history migration against the fixture's live data directory
// and SQLite database, and judges each by comparing state captured before and after. Files are
// compared as a map from liveStateFiles, rows as table digests from Fingerprint. Each database
// helper opens and closes its own connection, so the tests hold none open while `state_` works.
// Helpers that return a value record a failure with EXPECT and return an empty or false result,
// since ASSERT needs a void function.
class RestoreEndToEndTest : public BackupFixture {
 protected:
  std::map<std::string, StateFile> LiveFiles() {
    auto root = openLiveRoot(testing::DataDir(config_));
    EXPECT_TRUE(root.ok());
    if (!root.ok()) return {};
    auto files = liveStateFiles(ctx_, *root);
    EXPECT_TRUE(files.ok()) << files.status().text();
    return files.ok() ? *files : std::map<std::string, StateFile>{};
  }
  std::vector<database::TableDigest> Digests() {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    EXPECT_TRUE(db.ok()) << db.status().text();
    if (!db.ok()) return {};
    auto d = database::Fingerprint(ctx_, *db);
    // Closed before the result is checked, so a failed fingerprint leaves no open connection
    // either.
    db->Close();
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? *d : std::vector<database::TableDigest>{};
  }
  void Exec(const std::string& sql) {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    ASSERT_TRUE(db.ok()) << db.status().text();
    // Only the status is kept, so the connection can be closed before ASSERT_TRUE may return
    // early.
    Status st = db->Exec(ctx_, sql).status();
    db->Close();
    ASSERT_TRUE(st.ok()) << sql << ": " << st.text();
  }
  bool SchemaCurrent() {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return false;
    // Any failed check counts as not current, whatever its cause.
    const bool ok = database::Check(ctx_, *db).ok();
    db->Close();
    return ok;
  }
};

TEST_F(RestoreEndToEndTest, RestoreOfAVerifiedBackupBringsBackExactlyItsRowsAndFiles) {
  auto snap = state_->Snapshot(ctx_, nullptr);
  ASSERT_TRUE(snap.ok()) << snap.status().text();
  // The baseline must be read before the edits below; the restore is measured against it.
  const auto files = LiveFiles();
  const auto digests = Digests();

  // The live state moves on: a row, a changed, an added and a removed file.
  Exec("INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
       "VALUES ('late','Late','','{}','2024-01-01 00:00:00','2024-01-01 00:00:00')");
  WriteFile(Data("recipes\\line\\r1.json"), R"({"speed":4})");
  WriteFile(Data("new.json"), "{}");
  ASSERT_TRUE(win::DeleteFile(Data("sub\\app.lock")).ok());
  // Proves the edits show up in the map; otherwise the equality after the restore would prove
  // nothing.
  ASSERT_NE(LiveFiles(), files);

  // A reference that does not match the file restores nothing.
  manager::services::Snapshot bad = *snap;
  // Changes one character and keeps the length: a leading 'a' becomes 'b', anything else becomes
  // 'a', so the checksum always differs.
  bad.sha256[0] = bad.sha256[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(state_->Restore(ctx_, bad).text(), "state snapshot checksum mismatch");
  // No journal means the refusal came before the restore recorded any phase.
  EXPECT_FALSE(loadStateRestore(config_)->has_value());

  Status st = state_->Restore(ctx_, *snap);
  ASSERT_TRUE(st.ok()) << st.text();
  // Whole maps are compared, so new.json must be gone and app.lock back, not just r1.json
  // reverted.
  EXPECT_EQ(LiveFiles(), files);
  EXPECT_EQ(Digests(), digests);
  auto journal = loadStateRestore(config_);
  ASSERT_TRUE(journal.ok() && journal->has_value());
  // The journal file outlives the restore; the gate checked below passes with it present because
  // its phase is complete.
  EXPECT_EQ((*journal)->phase, kPhaseComplete);
  EXPECT_EQ((*journal)->snapshot.id, snap->id);
  // The extraction is gone; the backup is kept.
  EXPECT_EQ(Leftovers(), std::vector<std::string>{snap->id + std::string(kBackupSuffix)});
  EXPECT_TRUE(state_->stateRestoreComplete().ok());
}

TEST_F(RestoreEndToEndTest, AnOldDatabaseGainsItsHistoryTablesOnlyWhileItEqualsTheBackup) {
  for (const char* t : {"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2",
                        "rozoriz_internal_values_v1", "recipe_combinations"}) {
    // Dropped before the snapshot, so the backup lacks these tables as well and the live rows can
    // equal it.
    Exec(std::string("DROP TABLE ") + t);
  }
  format::Release candidate = testing::ContractRelease("sqlite");
  candidate.manifest.rozoriz->requiredManagerFeatures = {"history-mapping-v1"};
  auto snap = state_->Snapshot(ctx_, nullptr);
  ASSERT_TRUE(snap.ok()) << snap.status().text();
  const auto before = Digests();

  // One row more than the backup: refused, nothing migrated.
  Exec("INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
       "VALUES ('late','Late','','{}','2024-01-01 00:00:00','2024-01-01 00:00:00')");
  const auto changed = Digests();
  auto prepared = state_->Prepare(ctx_, nullptr, candidate, *snap);
  EXPECT_EQ(prepared.status().text(), kHistoryChanged);
  EXPECT_FALSE(SchemaCurrent());
  EXPECT_EQ(Digests(), changed);

  // A backup of another source build is refused too.
  format::Release current = testing::ContractRelease("sqlite");
  // The extra row is still there, yet the error names the backup: the source mismatch is reported
  // ahead of the row difference.
  prepared = state_->Prepare(ctx_, &current, candidate, *snap);
  EXPECT_EQ(prepared.status().text(), kHistoryBackupDiffers);

  // Removing the row makes the live data equal the backup again, which lets the same call succeed.
  Exec("DELETE FROM production_lines WHERE id='late'");
  prepared = state_->Prepare(ctx_, nullptr, candidate, *snap);
  ASSERT_TRUE(prepared.ok()) << prepared.status().text();
  // True reports that a migration ran; the repeated call below succeeds with false.
  EXPECT_TRUE(*prepared);
  EXPECT_TRUE(SchemaCurrent());
  // Compare is used instead of equality because the database has gained tables that `before`, read
  // after the drops, does not list.
  EXPECT_TRUE(database::Compare(before, Digests()).ok());
  // Now current: nothing more to do.
  prepared = state_->Prepare(ctx_, nullptr, candidate, *snap);
  ASSERT_TRUE(prepared.ok()) << prepared.status().text();
  EXPECT_FALSE(*prepared);
}

}  // namespace
}  // namespace pexo::manager::state
