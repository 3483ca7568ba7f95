/*
 * Exercises the pruning of old backups against a pinned clock and a window of three days. At
 * writes real backups, dated by moving the clock for one snapshot, and keeps the returned records
 * in snaps_; the two journal writers build their files from those records, so they work only for
 * an id that At has returned. Prune reports which ids went and Backups lists what the directory
 * still holds, so a test can check both sides of a removal.
 */
#include <gtest/gtest.h>

#include "core/base/uuid.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/testing/backup.h"

namespace pexo::manager::state {
namespace {

using testing::BackupFixture;
using testing::WriteFile;

using Clock = std::chrono::system_clock;

// 2026-12-15T10:00:00Z
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1797328800));

class RetentionTest : public BackupFixture {
 protected:
  // The window is set before the base SetUp runs, so that whatever it derives from config_ already
  // sees three days.
  void SetUp() override {
    config_.backupDays = 3;
    BackupFixture::SetUp();
  }

  // A backup written at `offset` from now.
  std::string At(Clock::duration offset, SQLiteState* by = nullptr) {
    SQLiteState* s = by != nullptr ? by : state_.get();
    // The offset is applied to the clock of the state that writes the backup. Only state_ is put
    // back to kNow afterwards; a state passed as `by` keeps its shifted clock.
    s->setClock([offset] { return kNow + offset; });
    auto snap = s->SnapshotLive(ctx_, nullptr);
    EXPECT_TRUE(snap.ok()) << snap.status().text();
    state_->setClock([] { return kNow; });
    snaps_[snap.ok() ? snap->id : ""] = snap.ok() ? *snap : manager::services::Snapshot{};
    return snap.ok() ? snap->id : "";
  }

  // With `st` the caller judges the outcome itself, which the refusal cases need; without it a
  // failed prune fails the test.
  std::vector<std::string> Prune(Status* st = nullptr) {
    std::vector<std::string> removed;
    Status got = state_->Prune(ctx_, &removed);
    if (st != nullptr) {
      *st = got;
    } else {
      EXPECT_TRUE(got.ok()) << got.text();
    }
    return removed;
  }

  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    auto entries = win::ReadDirectory(config::StateBackupsDir(config_));
    EXPECT_TRUE(entries.ok());
    for (const auto& e : *entries) out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  void WriteActivationJournal(const std::string& id) {
    activation::Journal j;
    j.formatVersion = 1;
    j.phase = "active";
    j.snapshot = snaps_.at(id);
    auto text = json::EncodeFile(j);
    ASSERT_TRUE(text.ok());
    WriteFile(activation::JournalPath(config_), *text);
  }

  // The journal must carry the table digests and file list of the backup it names, so the backup
  // is verified first to get its manifest, and the scratch directory that leaves is removed at
  // once.
  void WriteRestoreJournal(const std::string& id) {
    auto v = state_->verify(ctx_, id, snaps_.at(id).sha256, 1);
    ASSERT_TRUE(v.ok()) << v.status().text();
    ASSERT_TRUE(removeAll(v->scratch).ok());
    auto snapshot = json::EncodeCompact(snaps_.at(id));
    auto tables = json::EncodeCompact(v->manifest.tables);
    auto files = json::EncodeCompact(v->manifest.files);
    ASSERT_TRUE(snapshot.ok() && tables.ok() && files.ok());
    WriteFile(winpath::Join(config::StateDataDir(config_), "state-restore.json"),
              R"({"formatVersion":2,"projectId":")" + config_.projectId + R"(","profileId":")" + config_.profileId +
                  R"(","id":")" + *NewUuidString() + R"(","snapshot":)" + *snapshot +
                  R"(,"phase":"complete","tables":)" + *tables + R"(,"files":)" + *files + "}");
  }

  std::map<std::string, manager::services::Snapshot> snaps_;
};

using std::chrono::hours;

TEST_F(RetentionTest, PrunesByAgeKeepingJournalBackupsAndTheNewest) {
  state_->setClock([] { return kNow; });
  EXPECT_TRUE(Prune().empty());

  const std::string a = At(-hours(24 * 10));
  const std::string b = At(-hours(24 * 5));
  const std::string c = At(-hours(24 * 4));
  // Now is 15 December 10:00, so 58 hours earlier is 13 December 00:00. A backup exactly on the
  // cutoff is kept.
  const std::string edge = At(-hours(24 * 2 + 10));  // the cutoff itself: 2 days before today's midnight
  const std::string d = At(-hours(24));
  WriteActivationJournal(a);
  WriteRestoreJournal(b);
  const std::string pending = ".pending-" + *NewUuidString();
  WriteFile(winpath::Join(config::StateBackupsDir(config_), pending), "not a backup yet");
  WriteFile(winpath::Join(config::StateBackupsDir(config_), "notes.txt"), "ignored");

  // Backups a, b and c are all past the cutoff, but a and b are named by the journals, so only c
  // goes.
  EXPECT_EQ(Prune(), std::vector<std::string>{c});
  std::vector<std::string> want = {a + ".pexostate", b + ".pexostate", edge + ".pexostate", d + ".pexostate",
                                   pending, "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Backups(), want);
  EXPECT_FALSE(win::Lstat(WorkspaceRecordPath(config_)).ok());

  // Without the journals their backups go too; a month later only the
  // newest is left.
  ASSERT_TRUE(win::DeleteFile(activation::JournalPath(config_)).ok());
  ASSERT_TRUE(win::DeleteFile(winpath::Join(config::StateDataDir(config_), "state-restore.json")).ok());
  std::vector<std::string> aged = {a, b};
  std::sort(aged.begin(), aged.end());
  EXPECT_EQ(Prune(), aged);
  // Thirty days on, edge and d are both outside the window. Only edge is removed, since d is the
  // newest backup.
  state_->setClock([] { return kNow + hours(24 * 30); });
  std::vector<std::string> old = Prune();
  EXPECT_EQ(old.size(), 1u);
  want = {d + ".pexostate", "notes.txt", pending};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Backups(), want);
}

TEST_F(RetentionTest, TiesGoToTheGreaterIdAndOneBadBackupBlocksEveryRemoval) {
  state_->setClock([] { return kNow; });
  const std::string x = At(-hours(24 * 10));
  const std::string y = At(-hours(24 * 10));
  // Both are ten days old with the same creation time, and one must stay as the newest; the
  // greater id wins.
  EXPECT_EQ(Prune(), std::vector<std::string>{std::min(x, y)});
  const std::string kept = std::max(x, y);

  // Another pass phrase's backup, older than the window.
  SQLiteStateOptions other = testing::Options();
  other.Passphrase = std::string(20, 'z');
  auto foreign = NewSQLiteState(other, config_);
  ASSERT_TRUE(foreign.ok());
  const std::string f = At(-hours(24 * 20), foreign->get());
  // By age alone `kept` could now go, since z is newer, yet the prune must remove nothing while f
  // is present.
  const std::string z = At(-hours(24 * 9));
  Status st;
  EXPECT_TRUE(Prune(&st).empty());
  EXPECT_EQ(st.text(), kRetentionRefused);
  // The three are kept, f and z.
  EXPECT_EQ(Backups().size(), 3u);
  ASSERT_TRUE(win::DeleteFile(BackupPath(f)).ok());

  // A creation time beyond five minutes ahead of the clock.
  const std::string ahead = At(hours(1));
  EXPECT_TRUE(Prune(&st).empty());
  EXPECT_EQ(st.text(), kRetentionTime);
  ASSERT_TRUE(win::DeleteFile(BackupPath(ahead)).ok());
  // With both offending backups gone the same prune goes through.
  EXPECT_EQ(Prune(), std::vector<std::string>{kept});  // z is newer
}

}  // namespace
}  // namespace pexo::manager::state
