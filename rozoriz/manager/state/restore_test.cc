/*
 * Exercises the swap of a verified SQLite backup into the live data directory, and the recovery
 * that finishes a swap cut short. The fixture builds extractions with matching manifests, restores
 * them through the same lock and gate sequence, then compares the live files and table
 * fingerprints with the manifest. The plain tests cover success, refusal and cleanup of earlier
 * restores. The crash tests kill a child process or cut the power at numbered points, and then
 * call RecoverRestore on what the disk still holds. The journal on disk links the two halves: its
 * phase tells recovery how far the swap got, and its id names the stage and the previous copies.
 */
#include "rozoriz/manager/state/restore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/database/archive_testing.h"
#include "core/database/archive_writer.h"
#include "core/platform/testing/calls.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/state/mysql_restore.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state {
namespace {

using testing::DataDir;
using testing::MakeDatabase;
using testing::Options;
using testing::PreparedConfig;
using testing::WriteFile;

// Builds verified extractions as verify leaves them: database.gz,
// private-environment.json and state\data\..., with their manifest.
class RestoreTest : public ::testing::Test {
 protected:
  // Leaves a live state to be replaced: a database, and an old.json that no backup contains. Tests
  // look for old.json afterwards to tell whether the old tree was moved aside or left alone.
  void SetUp() override {
    auto s = NewSQLiteState(Options(), config_);
    ASSERT_TRUE(s.ok()) << s.status().text();
    state_ = *s;
    MakeDatabase(Archive());
    WriteFile(Data("old.json"), "old");
  }

  // The live database lies inside the data directory, so swapping that directory swaps the
  // database with it.
  std::string Archive() const { return Data(kDefaultSQLiteName); }
  std::string Data(std::string_view rel) const { return winpath::Join(DataDir(config_), rel); }

  // A backup whose database holds the seeded rows plus `machines` lines,
  // and whose data directory holds `files` (relative path -> bytes).
  VerifiedBackup Backup(const std::map<std::string, std::string>& files, int lines = 0,
                        const config::BackendEnvironment& env = {}) {
    VerifiedBackup b;
    // Each call takes two numbers from next_, one for the extraction and one for the source
    // database: the first backup gets 0 and 1, the second 2 and 3. Several backups can therefore
    // exist side by side in one test.
    const std::string dir =
        winpath::Join(config::StateCacheDir(config_), ".restore-fixture-" + std::to_string(next_++));
    EXPECT_TRUE(config::mkdirAllExact(dir, 0700).ok());
    b.scratch = dir;
    const std::string source =
        winpath::Join(config::StateCacheDir(config_), "source-" + std::to_string(next_++) + ".sqlite");
    auto db = database::OpenSQLite(ctx_, source, true);
    EXPECT_TRUE(db.ok()) << db.status().text();
    EXPECT_TRUE(database::Migrate(ctx_, *db).ok());
    EXPECT_TRUE(database::testing::Seed(ctx_, *db).ok());
    // The extra rows x0, x1 and so on change the table fingerprints, so backups built with
    // different line counts can be told apart by their database alone.
    for (int i = 0; i < lines; ++i) {
      EXPECT_TRUE(db->Exec(ctx_,
                           "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
                           "VALUES (?,?,'','{}','2024-01-01 00:00:00','2024-01-01 00:00:00')",
                           {database::Value::Text("x" + std::to_string(i)), database::Value::Text("extra")})
                      .ok());
    }
    archive::StringWriter gz;
    // The export writes the compressed snapshot into gz and returns the table digests that become
    // the manifest's fingerprints, so both describe the same rows.
    auto digests = database::exportSnapshot(ctx_, *db, gz, true);
    EXPECT_TRUE(digests.ok()) << digests.status().text();
    db->Close();
    b.manifest.formatVersion = 2;
    b.manifest.kind = std::string(kStateKind);
    b.manifest.projectId = config_.projectId;
    b.manifest.profileId = config_.profileId;
    b.manifest.schemaVersion = 1;
    // EXPECT_TRUE does not stop the function, so a failed export falls back to an empty list
    // instead of dereferencing an error.
    b.manifest.tables = digests.ok() ? *digests : std::vector<database::TableDigest>{};
    // Writes one member and records it in the manifest. The manifest key keeps forward slashes
    // while the file goes to the backslash path: "state/data/top.json" is stored at
    // state\data\top.json under dir.
    auto add = [&](const std::string& name, const std::string& bytes) {
      std::string rel = name;
      for (char& c : rel) {
        if (c == '/') c = '\\';
      }
      const std::string path = winpath::Join(dir, rel);
      EXPECT_TRUE(config::mkdirAllExact(winpath::Dir(path), 0700).ok());
      WriteFile(path, bytes);
      // Size and digest come from the same bytes that were written, so a fixture is consistent
      // until a test alters it on purpose.
      b.manifest.files[name] = StateFile{bytes.size(), Sha256Hex(bytes)};
    };
    add("database.gz", gz.out);
    auto envText = json::EncodeCompact(env);
    add("private-environment.json", envText.ok() ? *envText : "{}");
    // Keys in `files` are relative to the data directory; the prefix puts them where the
    // extraction keeps live data.
    for (const auto& [rel, bytes] : files) add("state/data/" + rel, bytes);
    return b;
  }

  // A reference with a fresh UUID for each restore. The digest is only well formed, 64 lower-case
  // hex digits, and matches no archive; that is enough here because RestoreFixture skips the
  // archive verification.
  manager::services::Snapshot Ref() const {
    manager::services::Snapshot s;
    s.id = NewUuidString().value();
    s.sha256 = std::string(64, 'a');
    s.schemaVersion = 1;
    return s;
  }

  // Restore without its verification: the locks, the gate, then the
  // restore of the fixture extraction.
  Status RestoreFixture(const VerifiedBackup& b) {
    // The operation lock is taken first and held until the function returns, so the gate check and
    // the swap happen under one lock.
    PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, state_->operationLock());
    // An interrupted or invalid journal ends the attempt here, before the owner lock is taken and
    // before anything is staged.
    PEXO_RETURN_IF_ERROR(state_->stateRestoreComplete());
    // A held owner file makes this fail; otherwise ownership of the lock passes to
    // restoreVerified.
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<WindowsStateOwnerLock> owner, state_->windowsOwnerLock());
    return restoreVerified(ctx_, *state_, Ref(), b, std::move(owner));
  }

  // The live data directory and database hold exactly the backup.
  void ExpectLiveEquals(const VerifiedBackup& b) {
    // The files are listed through an opened live root and compared as a whole map, so an extra
    // file fails the check just as a missing or changed one does.
    auto root = openLiveRoot(DataDir(config_));
    ASSERT_TRUE(root.ok()) << root.status().text();
    auto live = liveStateFiles(ctx_, *root);
    ASSERT_TRUE(live.ok()) << live.status().text();
    std::map<std::string, StateFile> want = b.manifest.files;
    // These two members are not files of the data directory: the database is checked by its
    // fingerprints below, and the environment file has its own path.
    want.erase("database.gz");
    want.erase("private-environment.json");
    EXPECT_EQ(*live, want);
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    ASSERT_TRUE(db.ok()) << db.status().text();
    // Fingerprints are computed afresh from the live database, so the comparison covers the
    // restored rows and not the bytes of the database file.
    auto digests = database::Fingerprint(ctx_, *db);
    db->Close();
    ASSERT_TRUE(digests.ok()) << digests.status().text();
    EXPECT_EQ(*digests, b.manifest.tables);
  }

  // A missing journal gives nullopt without a failure. An unreadable or invalid one also gives
  // nullopt, but marks the test as failed.
  std::optional<StateRestoreJournal> Journal() {
    auto j = loadStateRestore(config_);
    EXPECT_TRUE(j.ok()) << j.status().text();
    return j.ok() ? *j : std::nullopt;
  }

  // Names in the Rozoriz data root that a restore made.
  std::vector<std::string> RootNames(std::string_view prefix) {
    // Matches on the prefix alone, so it also sees names without a valid restore id. RestoreNames
    // is the stricter form.
    std::vector<std::string> out;
    auto entries = win::ReadDirectory(config_.rozorizDataRoot);
    EXPECT_TRUE(entries.ok());
    if (!entries.ok()) return out;
    for (const auto& e : *entries) {
      if (e.name.rfind(prefix, 0) == 0) out.push_back(e.name);
    }
    return out;
  }

  // The names in `dir` of a restore: `prefix`, a restore id and `suffix`.
  std::vector<std::string> RestoreNames(const std::string& dir, std::string_view prefix, std::string_view suffix) {
    std::vector<std::string> out;
    auto names = win::ReadDirectoryNames(dir);
    EXPECT_TRUE(names.ok());
    if (!names.ok()) return out;
    for (const auto& n : *names) {
      // The exact length is tested first, which keeps the substr calls in range. A name with 37
      // characters between prefix and suffix is therefore left out, even if the first 36 form a
      // UUID.
      if (n.size() == prefix.size() + 36 + suffix.size() && n.rfind(prefix, 0) == 0 &&
          IsUuid(n.substr(prefix.size(), 36)) && n.substr(prefix.size() + 36) == suffix) {
        out.push_back(n);
      }
    }
    return out;
  }

  // What the complete journal names is all that restores left.
  void ExpectOnlyLatestKept() {
    // ASSERT macros leave only this helper, not the calling test, so a missing journal stops the
    // checks here before j is dereferenced.
    auto j = Journal();
    ASSERT_TRUE(j.has_value());
    ASSERT_EQ(j->phase, kPhaseComplete);
    const std::string root = config_.rozorizDataRoot;
    EXPECT_EQ(RestoreNames(root, kPreviousStatePrefix, ""),
              std::vector<std::string>{std::string(kPreviousStatePrefix) + j->id});
    // A finished restore leaves no stage, since the stage itself became the data directory. Its
    // previous tree and both of its environment files remain, under the journal's id.
    EXPECT_TRUE(RestoreNames(root, kRestoreStagePrefix, "").empty());
    EXPECT_EQ(RestoreNames(config::StateDataDir(config_), kPreviousEnvironmentPrefix, ".json"),
              std::vector<std::string>{std::string(kPreviousEnvironmentPrefix) + j->id + ".json"});
    EXPECT_EQ(RestoreNames(config::StateDataDir(config_), kRestoreEnvironmentPrefix, ".json"),
              std::vector<std::string>{std::string(kRestoreEnvironmentPrefix) + j->id + ".json"});
  }

  // The files an earlier restore `id` could leave behind.
  void PlantRestoreLeftovers(const std::string& id) {
    // Creates all four kinds of leftover for one id: the previous tree, the stage, and the two
    // environment files. Callers wrap it in ASSERT_NO_FATAL_FAILURE so that a half-planted set
    // ends the test.
    ASSERT_TRUE(config::mkdirAllExact(PreviousStatePath(config_, id), 0700).ok());
    ASSERT_TRUE(config::mkdirAllExact(RestoreStagePath(config_, id), 0700).ok());
    WriteFile(winpath::Join(PreviousStatePath(config_, id), "old.json"), "old");
    WriteFile(winpath::Join(RestoreStagePath(config_, id), "new.json"), "new");
    WriteFile(PreviousEnvironmentPath(config_, id), R"({"PEXO_GO_AUTH_SECRET":"s"})");
    WriteFile(RestoreEnvironmentPath(config_, id), R"({"PEXO_GO_AUTH_SECRET":"s"})");
  }

  // Members are built in declaration order and destroyed in reverse, so the host exists before
  // PreparedConfig runs and outlives state_.
  win::testing::TempHost host_;
  config::Config config_ = PreparedConfig();
  const Context ctx_ = Context::Background();
  std::shared_ptr<SQLiteState> state_;
  int next_ = 0;
};

TEST_F(RestoreTest, BringsBackExactlyTheBackupAndKeepsThePreviousState) {
  const VerifiedBackup b = Backup({{"recipes/line/r1.json", "abc"}, {"top.json", "{}"}}, 2,
                                  {{"PEXO_GO_SQLITE_FILE", "C:\\elsewhere\\x.sqlite"}, {"FRAME_ALLOWED_ORIGINS", ""}});
  Status st = RestoreFixture(b);
  ASSERT_TRUE(st.ok()) << st.text();
  ExpectLiveEquals(b);
  auto j = Journal();
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->phase, kPhaseComplete);
  // The journal records the whole manifest, including database.gz and the environment, which
  // ExpectLiveEquals leaves out of its file comparison.
  EXPECT_EQ(j->files, b.manifest.files);
  EXPECT_TRUE(state_->stateRestoreComplete().ok());

  // The previous tree and environment stay beside the live ones.
  EXPECT_EQ(RootNames(kPreviousStatePrefix), std::vector<std::string>{std::string(kPreviousStatePrefix) + j->id});
  // old.json is in neither backup, so finding it here shows that the replaced tree was moved aside
  // intact.
  EXPECT_EQ(win::testing::ReadBack(winpath::Join(PreviousStatePath(config_, j->id), "old.json")), "old");
  EXPECT_TRUE(win::Lstat(PreviousEnvironmentPath(config_, j->id)).ok());
  EXPECT_TRUE(RootNames(kRestoreStagePrefix).empty());

  // The restored environment names the live database, whatever the backup held.
  config::BackendEnvironment env;
  ASSERT_TRUE(config::readBoundedJSON(config::BackendEnvironmentPath(config_), 65536, env).ok());
  // The backup carried a path on another drive directory; the restore must replace it, or the
  // backend would open a database outside the restored tree.
  EXPECT_EQ(env["PEXO_GO_SQLITE_FILE"], Archive());

  // A backup without data files restores an empty data directory; the
  // environment without the key keeps it absent. Once it is complete, only
  // its own previous state is kept.
  const VerifiedBackup empty = Backup({}, 0);
  st = RestoreFixture(empty);
  ASSERT_TRUE(st.ok()) << st.text();
  ExpectLiveEquals(empty);
  ExpectOnlyLatestKept();
  // Cleared so that the key found by the first read cannot linger in the map and be counted below.
  env.clear();
  ASSERT_TRUE(config::readBoundedJSON(config::BackendEnvironmentPath(config_), 65536, env).ok());
  EXPECT_EQ(env.count("PEXO_GO_SQLITE_FILE"), 0u);
}

TEST_F(RestoreTest, EarlierRestoresGoOnceTheNextIsCompleteAndWhatAJournalNamesStays) {
  ASSERT_TRUE(RestoreFixture(Backup({{"a.json", "1"}})).ok());
  const std::string first = Journal()->id;
  // A restore that died before its journal, and names no restore.
  const std::string failed = NewUuidString().value();
  // No journal or workspace names this id, so the next completed restore must remove all four
  // leftovers.
  ASSERT_NO_FATAL_FAILURE(PlantRestoreLeftovers(failed));
  const std::vector<std::string> foreign = {
      winpath::Join(config_.rozorizDataRoot, ".previous-state-keep"),
      winpath::Join(config_.rozorizDataRoot, ".restore-state-" + failed + "x"),
      winpath::Join(config::StateDataDir(config_), ".previous-environment-x.json")};
  // Near misses of the restore names: "keep" and "x" are not UUIDs, and the middle one has a
  // character after its UUID. Cleanup must match the complete name, or it would delete files that
  // no restore made.
  for (const std::string& f : foreign) WriteFile(f, "kept");

  // While the second restore runs, the first one's copy is still there.
  const VerifiedBackup second = Backup({{"b.json", "2"}});
  ASSERT_TRUE(RestoreFixture(second).ok());
  ExpectLiveEquals(second);
  ExpectOnlyLatestKept();
  EXPECT_NE(Journal()->id, first);
  // The second restore replaced the journal, so nothing names the first id any more and its
  // previous tree goes.
  EXPECT_FALSE(*regularDirectory(PreviousStatePath(config_, first)));
  for (const std::string& f : foreign) EXPECT_EQ(win::testing::ReadBack(f), "kept") << f;

  // What a pending MySQL workspace names is never removed.
  const std::string pending = NewUuidString().value();
  const std::string other = NewUuidString().value();
  ASSERT_NO_FATAL_FAILURE(PlantRestoreLeftovers(pending));
  ASSERT_NO_FATAL_FAILURE(PlantRestoreLeftovers(other));
  // The workspace file names `pending` but not `other`. Both have identical leftovers, so any
  // difference in their fate comes from this reference.
  ASSERT_TRUE(config::atomicJSON(MySQLWorkspacePath(config_),
                                 MySQLRestoreWorkspace{1, config_.projectId, config_.profileId, pending, false}, 0600)
                  .ok());
  // Calls the cleanup directly with the completed journal, so no new swap takes part in the
  // result.
  ASSERT_TRUE(removeEarlierRestores(ctx_, *state_, *Journal()).ok());
  EXPECT_TRUE(*regularDirectory(PreviousStatePath(config_, pending)));
  EXPECT_TRUE(*regularDirectory(RestoreStagePath(config_, pending)));
  EXPECT_TRUE(win::Lstat(PreviousEnvironmentPath(config_, pending)).ok());
  EXPECT_TRUE(win::Lstat(RestoreEnvironmentPath(config_, pending)).ok());
  EXPECT_FALSE(*regularDirectory(PreviousStatePath(config_, other)));
  EXPECT_FALSE(*regularDirectory(RestoreStagePath(config_, other)));
  EXPECT_TRUE(IsNotFound(win::Lstat(PreviousEnvironmentPath(config_, other)).status()));
  EXPECT_TRUE(IsNotFound(win::Lstat(RestoreEnvironmentPath(config_, other)).status()));
  // The journal's own previous tree survives as well: cleanup keeps both the journal's id and the
  // workspace's.
  EXPECT_TRUE(*regularDirectory(PreviousStatePath(config_, Journal()->id)));
}

TEST_F(RestoreTest, RefusalsBeforeTheJournalLeaveTheLiveStateUntouched) {
  // Another provider: refused before anything is staged.
  VerifiedBackup mysql = Backup({{"a.json", "1"}});
  // Backup leaves the provider unset, so this one field is what turns a valid fixture into a
  // refused one.
  mysql.manifest.storageProvider = "mysql";
  EXPECT_EQ(RestoreFixture(mysql).text(), kCrossProvider);

  // The backup's rows differ from its fingerprints.
  VerifiedBackup wrong = Backup({{"a.json", "1"}});
  // Takes the fingerprints of a database with one more row. The size and digest of database.gz
  // still match the manifest, so only comparing the rows can reveal the difference.
  wrong.manifest.tables = Backup({}, 1).manifest.tables;
  EXPECT_FALSE(RestoreFixture(wrong).ok());

  // A link in the extraction.
  VerifiedBackup linked = Backup({{"a.json", "1"}});
  // The link points to a genuine member of the same extraction; it is refused for being a link,
  // not for where it leads.
  ASSERT_TRUE(win::CreateSymbolicLink(winpath::Join({linked.scratch, "state", "data", "l"}),
                                      winpath::Join({linked.scratch, "state", "data", "a.json"}), 0)
                  .ok());
  EXPECT_EQ(RestoreFixture(linked).text(), kStagingSymlink);

  // After three refusals there must be no stage, no previous tree and no journal, and old.json
  // must still be in place.
  EXPECT_TRUE(RootNames(kRestoreStagePrefix).empty());
  EXPECT_TRUE(RootNames(kPreviousStatePrefix).empty());
  EXPECT_FALSE(Journal().has_value());
  EXPECT_EQ(win::testing::ReadBack(Data("old.json")), "old");

  // A running Rozoriz (its owner file held) refuses the restore.
  auto owner = win::CreateFile(Data(std::string(kOwnerFile)), win::kGenericRead | win::kGenericWrite, 0, nullptr,
                               win::kOpenAlways, 0);
  // The file was opened with share mode 0 and the handle stays open to the end of the test, so
  // another open of it conflicts.
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(RestoreFixture(Backup({{"a.json", "1"}})).text(), kOwnerLockRefused);
}

TEST_F(RestoreTest, DirectoryAndCopyChecks) {
  // A missing path is a plain false, while a file or a junction is an error. Callers can thus tell
  // "not there" from "there, but not a real directory".
  EXPECT_FALSE(*regularDirectory(Data("none")));
  EXPECT_TRUE(*regularDirectory(DataDir(config_)));
  EXPECT_EQ(regularDirectory(Data("old.json")).status().text(), kNotRealDirectory);
  ASSERT_TRUE(win::CreateJunction(Data("j"), config_.stateRoot).ok());
  EXPECT_EQ(regularDirectory(Data("j")).status().text(), kNotRealDirectory);
  const std::string target = winpath::Join(config_.rozorizDataRoot, "copy");
  ASSERT_TRUE(config::mkdirAllExact(target, 0700).ok());
  // A missing source counts as an empty one, so copying it succeeds.
  EXPECT_TRUE(copyStateData(ctx_, Data("none"), target).ok());
  // The junction made above is still in the data directory, and the copy refuses it instead of
  // following it.
  EXPECT_EQ(copyStateData(ctx_, DataDir(config_), target).text(), kStagingSymlink);
}

TEST_F(RestoreTest, AnInvalidJournalBlocksTheGateAndRecovery) {
  const VerifiedBackup b = Backup({{"a.json", "1"}});
  ASSERT_TRUE(RestoreFixture(b).ok());
  // A journal from a real completed restore is the base, so each case below differs from a valid
  // one by its single edit.
  const StateRestoreJournal good = *Journal();
  struct Case {
    std::string name;
    std::function<void(StateRestoreJournal&)> edit;
    std::string_view error;
  };
  std::map<std::string, StateFile> many;
  // Entries f0 to f4096 all carry well-formed digests, so the digests give no reason for the
  // refusal.
  for (int i = 0; i < 4097; ++i) many["state/data/f" + std::to_string(i)] = StateFile{1, std::string(64, 'a')};
  // In the "one file" case the map holds three sorted keys: database.gz, private-environment.json
  // and state/data/a.json. Erasing the first two leaves only the data file.
  const std::vector<Case> cases = {
      {"format 1", [](auto& j) { j.formatVersion = 1; }, kRestoreJournalInvalid},
      {"other project", [](auto& j) { j.projectId = "other"; }, kRestoreJournalInvalid},
      {"id not a UUID", [](auto& j) { j.id = "x"; }, kRestoreJournalInvalid},
      {"upper-case digest", [](auto& j) { j.snapshot.sha256 = std::string(64, 'A'); }, kRestoreJournalInvalid},
      {"one file", [](auto& j) { j.files.erase(j.files.begin(), std::next(j.files.begin(), 2)); },
       kRestoreJournalInvalid},
      {"4097 files", [&](auto& j) { j.files = many; }, kRestoreJournalInvalid},
      {"no tables", [](auto& j) { j.tables.clear(); }, kRestoreJournalInvalid},
      {"provider sqlite", [](auto& j) { j.storageProvider = "sqlite"; }, kRestoreJournalProvider},
      {"unknown phase", [](auto& j) { j.phase = "moved"; }, kRestoreJournalPhase},
  };
  for (const Case& c : cases) {
    StateRestoreJournal j = good;
    c.edit(j);
    ASSERT_TRUE(config::atomicJSON(RestoreJournalPath(config_), j, 0600).ok());
    // The gate and recovery must report the same error, so a journal that blocks new work cannot
    // be acted on by recovery either.
    EXPECT_EQ(state_->stateRestoreComplete().text(), c.error) << c.name;
    EXPECT_EQ(state_->RecoverRestore(ctx_).text(), c.error) << c.name;
  }
  // Written as raw text because the journal type cannot produce an unknown member.
  WriteFile(RestoreJournalPath(config_), "{\"formatVersion\":2,\"extra\":1}");
  EXPECT_EQ(state_->stateRestoreComplete().text(), kRestoreJournalInvalid);
  ASSERT_TRUE(config::atomicJSON(RestoreJournalPath(config_), good, 0600).ok());
  EXPECT_TRUE(state_->stateRestoreComplete().ok());
  // Recovery with an already complete journal succeeds, so calling it again is harmless.
  EXPECT_TRUE(state_->RecoverRestore(ctx_).ok());
}

class RestoreCrashTest : public RestoreTest {
 protected:
  // Runs the restore of `b` in a child killed right after save `n` of the
  // journal (its publishing move); true when it was killed.
  bool KilledAfterSave(const VerifiedBackup& b, int n) {
    return testing::KilledInChild(
        [n] { win::testing::KillAfter({{"MoveFileEx", std::string(kRestoreJournalFile), n}}); },
        [&] { return RestoreFixture(b); });
  }
};

TEST_F(RestoreCrashTest, KilledAfterEachJournalSaveRecoveryFinishesTheSwap) {
  // The backups differ in file names, contents and row count (1 and 3), so a mixture of the two
  // trees cannot pass for either.
  const VerifiedBackup a = Backup({{"marker.json", "A"}, {"dir/a.json", "a"}}, 1);
  const VerifiedBackup b = Backup({{"marker.json", "B"}, {"b.json", "bb"}}, 3);
  const std::vector<std::string> phases = {"prepared", "old-moved", "new-moved", "complete"};
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE("killed after save " + std::to_string(n));
    // Odd rounds restore a and even rounds b, so the target always differs from the state the
    // previous round left live.
    const VerifiedBackup& target = n % 2 ? a : b;
    ASSERT_TRUE(KilledAfterSave(target, n));
    ASSERT_EQ(Journal()->phase, phases[n - 1]);
    // The fourth save already says "complete", so after it the gate is open and nothing is
    // interrupted.
    if (n < 4) {
      EXPECT_EQ(state_->stateRestoreComplete().text(), kRestoreInterrupted);
      // Another restore is refused by the gate until recovery.
      EXPECT_EQ(RestoreFixture(target).text(), kRestoreInterrupted);
    }
    Status recovered = state_->RecoverRestore(ctx_);
    ASSERT_TRUE(recovered.ok()) << recovered.text();
    EXPECT_EQ(Journal()->phase, kPhaseComplete);
    EXPECT_TRUE(state_->stateRestoreComplete().ok());
    ExpectLiveEquals(target);
    EXPECT_TRUE(RootNames(kRestoreStagePrefix).empty());
  }
  // A child that finishes leaves a complete journal too.
  EXPECT_FALSE(KilledAfterSave(b, 99));
  ExpectLiveEquals(b);
}

// A restore killed after each removal of the earlier one's leftovers, the
// power then cut with the write cache lost: the next run's recovery removes
// the rest and keeps the latest restore's copy.
TEST_F(RestoreCrashTest, KilledWhileRemovingEarlierRestoresTheNextRunFinishes) {
  const VerifiedBackup a = Backup({{"marker.json", "A"}}, 1);
  const VerifiedBackup b = Backup({{"marker.json", "B"}}, 2);
  ASSERT_TRUE(RestoreFixture(a).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after removal " + std::to_string(n));
    ASSERT_LT(n, 20) << "the removal never finished";
    // Round 1 restores b over a, round 2 a over b, and so on, so each round has an earlier restore
    // to clean up.
    const VerifiedBackup& target = n % 2 ? b : a;
    const bool killed = testing::KilledAtCleanupRemoval(config_, n, [&] { return RestoreFixture(target); });
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    Status recovered = state_->RecoverRestore(ctx_);
    ASSERT_TRUE(recovered.ok()) << recovered.text();
    ExpectLiveEquals(target);
    ExpectOnlyLatestKept();
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    // A round in which removal n never came ran to its end, so there are no later kill points. The
    // test stops only after that round has passed the same checks.
    if (!killed) break;
  }
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
}

TEST_F(RestoreCrashTest, AmbiguousOrTamperedTreesAreRefusedWithNothingMoved) {
  const VerifiedBackup b = Backup({{"marker.json", "B"}, {"sub/b.json", "bb"}});
  // Names under the data root, taken before and after a refused recovery; equal lists show that
  // nothing was moved, added or removed.
  const auto snapshotNames = [&] {
    std::vector<std::string> names = win::testing::Names(host_.HostPath(config_.rozorizDataRoot));
    return names;
  };

  // Killed after "prepared": a stage and the old data.
  ASSERT_TRUE(KilledAfterSave(b, 1));
  const std::string id = Journal()->id;
  const std::string stage = RestoreStagePath(config_, id);
  const std::string previous = PreviousStatePath(config_, id);

  // A tampered stage fails its verification; the journal stays.
  struct Tamper {
    std::string name;
    std::function<void()> make, undo;
    std::string_view error;
  };
  const std::string sb = winpath::Join(stage, "sub\\b.json");
  // The changed file keeps its length, "bc" for "bb", so the size check cannot catch it and the
  // digest must. Each undo puts the stage back, so the cases do not add up.
  const std::vector<Tamper> tampers = {
      {"extra file", [&] { WriteFile(winpath::Join(stage, "extra.json"), "x"); },
       [&] { ASSERT_TRUE(win::DeleteFile(winpath::Join(stage, "extra.json")).ok()); }, kRestoredUnexpected},
      {"changed file", [&] { WriteFile(sb, "bc"); }, [&] { WriteFile(sb, "bb"); }, kRestoredChecksum},
      {"missing file", [&] { ASSERT_TRUE(win::DeleteFile(sb).ok()); }, [&] { WriteFile(sb, "bb"); }, kRestoredMissing},
      {"both data and previous", [&] { ASSERT_TRUE(config::mkdirAllExact(previous, 0700).ok()); },
       [&] { ASSERT_TRUE(win::RemoveDirectory(previous).ok()); }, kAmbiguousPrepared},
  };
  for (const Tamper& t : tampers) {
    t.make();
    // Taken after make(), so the tampering itself does not count as a change made by recovery.
    const auto before = snapshotNames();
    EXPECT_EQ(state_->RecoverRestore(ctx_).text(), t.error) << t.name;
    EXPECT_EQ(snapshotNames(), before) << t.name;
    EXPECT_EQ(Journal()->phase, kPhasePrepared) << t.name;
    EXPECT_EQ(state_->stateRestoreComplete().text(), kRestoreInterrupted);
    t.undo();
  }
  // The live files of a Rozoriz in the stage are ignored.
  WriteFile(winpath::Join(stage, "app.lock"), "");
  // With every tamper undone, the same journal that was refused four times can be finished.
  ASSERT_TRUE(state_->RecoverRestore(ctx_).ok());
  ExpectLiveEquals(b);

  // Killed after "old-moved": the old data aside, the stage not yet moved;
  // a data directory that reappeared is ambiguous.
  ASSERT_TRUE(KilledAfterSave(b, 2));
  const std::string id2 = Journal()->id;
  ASSERT_FALSE(*regularDirectory(DataDir(config_)));
  // Now both the stage and a data directory exist, so recovery cannot tell which one should be
  // live.
  ASSERT_TRUE(config::mkdirAllExact(DataDir(config_), 0700).ok());
  const auto before = snapshotNames();
  EXPECT_EQ(state_->RecoverRestore(ctx_).text(), kAmbiguousRestoring);
  EXPECT_EQ(snapshotNames(), before);
  ASSERT_TRUE(removeAll(DataDir(config_)).ok());
  // Neither stage nor data is as ambiguous.
  ASSERT_TRUE(
      config::publishDirectory(RestoreStagePath(config_, id2), winpath::Join(config_.rozorizDataRoot, "aside")).ok());
  EXPECT_EQ(state_->RecoverRestore(ctx_).text(), kAmbiguousRestoring);
  // The stage already moved to data: recovery verifies data and goes on.
  ASSERT_TRUE(config::publishDirectory(winpath::Join(config_.rozorizDataRoot, "aside"), DataDir(config_)).ok());
  Status st = state_->RecoverRestore(ctx_);
  ASSERT_TRUE(st.ok()) << st.text();
  ExpectLiveEquals(b);
}

// Power cut after each durable step of a restore, plainly and with the
// write cache dropping what was not made durable: recovery leaves the live
// state equal to one of the two backups, and the gate open.
TEST_F(RestoreCrashTest, PowerLossAtEachDurableStepConvergesToOldOrNew) {
  const VerifiedBackup a = Backup({{"marker.json", "A"}, {"x/a.json", "a"}}, 1);
  const VerifiedBackup b = Backup({{"marker.json", "B"}}, 2);
  ASSERT_TRUE(RestoreFixture(a).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
  const VerifiedBackup* live = &a;
  for (bool lossy : {false, true}) {
    int reachedNew = 0, stayedOld = 0;
    // The cut moves one durable step later each round, from 1 until a restore finishes uncut; the
    // limit of 400 turns a restore that never finishes into a failure.
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE("lossy " + std::to_string(lossy) + ", cut after step " + std::to_string(n));
      ASSERT_LT(n, 400u) << "the restore never finished";
      const VerifiedBackup* target = live == &a ? &b : &a;
      // The restore's own status is dropped because a cut can fall anywhere; the result is judged
      // from the disk after recovery.
      Result<bool> finished = win::testing::RunUntilDurableStep(n, [&] { (void)RestoreFixture(*target); });
      ASSERT_TRUE(finished.ok()) << finished.status().text();
      ASSERT_TRUE(win::testing::PowerLoss(lossy).ok());
      Status recovered = state_->RecoverRestore(ctx_);
      ASSERT_TRUE(recovered.ok()) << recovered.text();
      ASSERT_TRUE(state_->stateRestoreComplete().ok());
      // The marker only says which backup to expect. ExpectLiveEquals then checks the full tree
      // and database, which rejects a mixture.
      const std::string marker = win::testing::ReadBack(Data("marker.json"));
      ASSERT_TRUE(marker == "A" || marker == "B") << marker;
      const VerifiedBackup* now = marker == "A" ? &a : &b;
      ExpectLiveEquals(*now);
      // This holds for both outcomes: if the old state stayed, the complete journal is still the
      // earlier restore's.
      ExpectOnlyLatestKept();
      (now == live ? stayedOld : reachedNew)++;
      // The next target is chosen against what is really live, so a round that fell back to the
      // old state tries the same backup again.
      live = now;
      ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
      ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
      if (*finished) break;
    }
    // Both outcomes must occur in each mode; otherwise the cuts would have fallen on only one side
    // of the point where the new state wins.
    EXPECT_GT(stayedOld, 0);
    EXPECT_GT(reachedNew, 0);
  }
  ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
}

}  // namespace
}  // namespace pexo::manager::state
