/*
 * Checks the restore and its recovery against a MariaDB server; the name test alone needs none.
 * The fixture points a state at a seeded scratch schema, builds extractions by hand and feeds them
 * to restoreVerified. Interrupted restores are killed at a chosen step, after which the test runs
 * the recovery and looks at the journal, the record, the files and the server's schemas. TearDown
 * drops the names in shadows_, so a test adds them before assertions that can end it.
 */
#include "rozoriz/manager/state/mysql_restore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/database/archive_testing.h"
#include "core/database/archive_writer.h"
#include "core/platform/testing/calls.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/state/restore.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state {
namespace {

using database::testing::MySQLServer;
using database::testing::ScratchSchema;
using database::testing::TestSecret;
using testing::WriteFile;

TEST(MySQLShadowName, IsLettersAndDigitsOfTheIdentityAndId) {
  config::Config c;
  c.projectId = "plant-1";
  c.profileId = "line.a";
  const std::string name = mysqlShadowSchema(c, "0f0e0d0c-0b0a-4908-8706-050403020100");
  // The digest's input is spelled out: another separator or order of the two ids would give a new
  // prefix, and isShadowSchema would no longer know the shadows of earlier restores.
  EXPECT_EQ(name, "pexos" + Sha256Hex("plant-1:line.a").substr(0, 8) + "0f0e0d0c0b0a49088706050403020100");
  EXPECT_EQ(name.size(), 45u);
}

// The state on a scratch MariaDB schema; the restore makes its shadow with
// the server's administration account.
class MySQLRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MySQLServer::FromEnv();
    if (!server_) {
      // In CI a missing server is a failure, so a run there cannot pass by skipping these tests.
      if (database::testing::InCI()) FAIL() << "MariaDB test server variables missing in CI";
      GTEST_SKIP() << "no MariaDB test server (run scripts/mariadb.sh start and source its env.sh)";
    }
    live_ = std::make_unique<ScratchSchema>(*server_);
    auto db = database::testing::OpenScratch(ctx_, *live_);
    ASSERT_TRUE(db.ok()) << db.status().text();
    ASSERT_TRUE(database::testing::Seed(ctx_, *db).ok());
    db->Close();
    SQLiteStateOptions o = testing::Options();
    o.PrivateEnvironment = {{"PEXO_GO_DATABASE_URL", live_->BackendURL()}, {"PEXO_GO_AUTH_SECRET", TestSecret()}};
    o.MySQLAdminURL = server_->URL(server_->admin_user, server_->admin_password, "mysql");
    auto s = NewSQLiteState(o, config_);
    ASSERT_TRUE(s.ok()) << s.status().text();
    state_ = *s;
  }
  void TearDown() override {
    // TearDown also runs after SetUp failed or skipped, when there is no server to clean.
    if (!server_) return;
    auto admin = database::OpenMySQL(ctx_, server_->URL(server_->admin_user, server_->admin_password, "mysql"),
                                     TestSecret());
    if (admin.ok()) {
      for (const std::string& s : shadows_) (void)admin->db.Exec(ctx_, "DROP DATABASE IF EXISTS `" + s + "`");
      admin->db.Close();
    }
    live_.reset();
  }

  // A verified extraction of a MySQL-backed state with `lines` extra rows.
  VerifiedBackup Backup(int lines) {
    VerifiedBackup b;
    // next_ moves on twice per call, 0 for the directory and 1 for the SQLite file, then 2 and 3,
    // so several extractions can stand side by side in one test.
    b.scratch = winpath::Join(config::StateCacheDir(config_), ".restore-fixture-" + std::to_string(next_++));
    EXPECT_TRUE(config::mkdirAllExact(b.scratch, 0700).ok());
    const std::string source =
        winpath::Join(config::StateCacheDir(config_), "source-" + std::to_string(next_++) + ".sqlite");
    // The rows come from a SQLite file though the manifest says mysql; the restore sees the
    // exported archive, so a test needs no second server schema as its source.
    auto db = database::OpenSQLite(ctx_, source, true);
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(database::Migrate(ctx_, *db).ok());
    EXPECT_TRUE(database::testing::Seed(ctx_, *db).ok());
    // The ids run x0, x1 and so on. With 0 lines the backup holds the same seed as the live
    // schema; a higher count makes the two differ.
    for (int i = 0; i < lines; ++i) {
      EXPECT_TRUE(db->Exec(ctx_,
                           "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
                           "VALUES (?,'x','','{}','2024-01-01 00:00:00','2024-01-01 00:00:00')",
                           {database::Value::Text("x" + std::to_string(i))})
                      .ok());
    }
    archive::StringWriter gz;
    auto digests = database::exportSnapshot(ctx_, *db, gz, true);
    db->Close();
    EXPECT_TRUE(digests.ok());
    b.manifest.storageProvider = "mysql";
    b.manifest.tables = digests.ok() ? *digests : std::vector<database::TableDigest>{};
    // Writes one file and enters the size and digest of the same bytes in the manifest. Manifest
    // names use forward slashes and paths on disk backslashes, hence the two arguments.
    auto add = [&](const std::string& name, const std::string& rel, const std::string& bytes) {
      const std::string path = winpath::Join(b.scratch, rel);
      EXPECT_TRUE(config::mkdirAllExact(winpath::Dir(path), 0700).ok());
      WriteFile(path, bytes);
      b.manifest.files[name] = StateFile{bytes.size(), Sha256Hex(bytes)};
    };
    add("database.gz", "database.gz", gz.out);
    add("private-environment.json", "private-environment.json",
        R"({"PEXO_GO_AUTH_SECRET":")" + TestSecret() + R"(","PEXO_GO_DATABASE_URL":"mysql://old@h/x"})");
    add("state/data/a.json", "state\\data\\a.json", "a");
    return b;
  }

  manager::services::Snapshot Ref() {
    return manager::services::Snapshot{NewUuidString().value(), std::string(64, 'a'), 1};
  }
  // Starts where the archive is already extracted and checked. The operation lock is held until
  // return, and a pending workspace stops the call before the owner lock is taken.
  Status RestoreFixture(const VerifiedBackup& b) {
    PEXO_ASSIGN_OR_RETURN(services::HeldPtr operation, state_->operationLock());
    PEXO_RETURN_IF_ERROR(state_->stateRestoreComplete());
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<WindowsStateOwnerLock> owner, state_->windowsOwnerLock());
    return restoreVerified(ctx_, *state_, Ref(), b, std::move(owner));
  }
  // Asks through the administration account, because information_schema shows an account just the
  // schemas it has rights on. A failed query returns false but also fails the test.
  bool SchemaExists(const std::string& name) {
    auto n = database::QueryCount(ctx_, live_->admin(),
                                  "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name=?",
                                  {database::Value::Text(name)});
    EXPECT_TRUE(n.ok()) << n.status().text();
    return n.ok() && *n == 1;
  }

  // Members are built in this order, so host_ is in place before PreparedConfig() runs and goes
  // away last.
  win::testing::TempHost host_;
  config::Config config_ = testing::PreparedConfig();
  const Context ctx_ = Context::Background();
  std::optional<MySQLServer> server_;
  std::unique_ptr<ScratchSchema> live_;
  std::shared_ptr<SQLiteState> state_;
  std::vector<std::string> shadows_;
  int next_ = 0;
};

TEST_F(MySQLRestoreTest, RestoresIntoAShadowAndSwitchesTheBackendToIt) {
  const VerifiedBackup b = Backup(2);
  Status st = RestoreFixture(b);
  // The journal is read and the shadow noted before st is checked, so TearDown drops the shadow
  // even when the restore failed after saving its journal.
  auto journal = loadStateRestore(config_);
  ASSERT_TRUE(journal.ok() && journal->has_value());
  const std::string shadow = mysqlShadowSchema(config_, (*journal)->id);
  shadows_.push_back(shadow);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ((*journal)->phase, kPhaseComplete);
  EXPECT_EQ((*journal)->storageProvider, "mysql");
  EXPECT_FALSE(loadMySQLWorkspace(config_)->has_value());
  EXPECT_TRUE(state_->stateRestoreComplete().ok());

  // The backend now reads the shadow, which holds exactly the backup.
  auto env = config::loadBackendEnvironment(state_->privateEnvironment(), config_);
  ASSERT_TRUE(env.ok()) << env.status().text();
  EXPECT_NE(env->at("PEXO_GO_DATABASE_URL").find("/" + shadow), std::string::npos);
  EXPECT_EQ(env->count("PEXO_GO_SQLITE_FILE"), 0u);
  auto db = state_->openStateHandle(ctx_, *env);
  ASSERT_TRUE(db.ok()) << db.status().text();
  auto digests = database::Fingerprint(ctx_, *db);
  db->Close();
  ASSERT_TRUE(digests.ok()) << digests.status().text();
  // Backup(2) has two lines more than the live schema, so a backend still on the old schema would
  // fail this comparison.
  EXPECT_TRUE(database::Compare(b.manifest.tables, *digests).ok());
  // The schema used before is left as it was.
  EXPECT_TRUE(SchemaExists(live_->name()));
  EXPECT_EQ(win::testing::ReadBack(winpath::Join(testing::DataDir(config_), "a.json")), "a");
}

// Each completed restore drops the shadow that was selected two restores
// ago and removes the files of the one before; a restore killed after each
// of those removals is finished by the next run. The schema in use before
// the first restore is no shadow and is never dropped.
TEST_F(MySQLRestoreTest, EarlierShadowsAndFilesGoOnceTheNextRestoreIsComplete) {
  std::vector<std::string> shadows;  // in the order the restores selected them
  auto selected = [&] {
    auto env = config::loadBackendEnvironment(state_->privateEnvironment(), config_);
    EXPECT_TRUE(env.ok());
    return env.ok() ? selectedSchema(*env) : "";
  };
  auto record = [&] {
    shadows.push_back(selected());
    shadows_.push_back(shadows.back());
  };
  // Only the selected shadow, the one before it and the original schema
  // exist, and only the latest restore's files are left.
  auto expectOnlyLatest = [&](const char* where) {
    SCOPED_TRACE(where);
    auto journal = loadStateRestore(config_);
    ASSERT_TRUE(journal.ok() && journal->has_value());
    ASSERT_EQ((*journal)->phase, kPhaseComplete);
    const std::string id = (*journal)->id;
    ASSERT_EQ(mysqlShadowSchema(config_, id), shadows.back());
    for (size_t i = 0; i < shadows.size(); ++i) {
      // The last two must exist and the earlier ones must not: with three shadows, index 0 is gone
      // while 1 and 2 remain.
      EXPECT_EQ(SchemaExists(shadows[i]), i + 2 >= shadows.size()) << i;
    }
    EXPECT_TRUE(SchemaExists(live_->name()));
    auto root = win::ReadDirectoryNames(config_.rozorizDataRoot);
    ASSERT_TRUE(root.ok());
    for (const std::string& n : *root) {
      if (n.rfind(kPreviousStatePrefix, 0) == 0) {
        EXPECT_EQ(n, std::string(kPreviousStatePrefix) + id);
      }
      // No stage may be left at all, not even that of the latest restore.
      EXPECT_NE(n.rfind(kRestoreStagePrefix, 0), 0u) << n;
    }
    auto data = win::ReadDirectoryNames(config::StateDataDir(config_));
    ASSERT_TRUE(data.ok());
    for (const std::string& n : *data) {
      if (n.rfind(kPreviousEnvironmentPrefix, 0) == 0 || n.rfind(kRestoreEnvironmentPrefix, 0) == 0) {
        EXPECT_NE(n.find(id), std::string::npos) << n;
      }
    }
  };

  // Two restores come first because the third is the first to have a shadow old enough to drop;
  // from there each round of the loop has one.
  for (int i = 0; i < 2; ++i) {
    Status st = RestoreFixture(Backup(i));
    ASSERT_TRUE(st.ok()) << st.text();
    record();
  }
  expectOnlyLatest("two restores");
  // Round n kills the restore at its n-th cleanup removal. Once n exceeds the number of removals
  // the restore runs through, killed is false and the loop ends; the limit of 20 stops a loop that
  // would not get there.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("killed after removal " + std::to_string(n));
    ASSERT_LT(n, 20) << "the removal never finished";
    const VerifiedBackup b = Backup(n);
    const bool killed = testing::KilledAtCleanupRemoval(config_, n, [&] { return RestoreFixture(b); });
    // The cleanup follows the switch, so even a killed restore has already selected its new
    // shadow.
    record();
    Status recovered = state_->RecoverRestore(ctx_);
    ASSERT_TRUE(recovered.ok()) << recovered.text();
    expectOnlyLatest("after recovery");
    if (!killed) break;
  }
}

// A restore whose administration account is refused fails with its own
// message; the note for the service log tells the server's refusal and no
// password or secret.
TEST_F(MySQLRestoreTest, AFailedRestoreNotesItsCauseWithoutSecrets) {
  const std::string wrong = "wrong-admin-password-4711";
  SQLiteStateOptions o = testing::Options();
  o.PrivateEnvironment = {{"PEXO_GO_DATABASE_URL", live_->BackendURL()}, {"PEXO_GO_AUTH_SECRET", TestSecret()}};
  o.MySQLAdminURL = server_->URL(server_->admin_user, wrong, "mysql");
  // A second state on the same config_ with a wrong administration password. Its backend URL still
  // works, so the restore gets as far as opening the administration connection.
  auto refused = NewSQLiteState(o, config_);
  ASSERT_TRUE(refused.ok()) << refused.status().text();
  std::vector<std::string> notes;
  (*refused)->note = [&](std::string_view line) { notes.emplace_back(line); };

  Result<manager::services::Snapshot> snapshot = state_->Snapshot(ctx_, nullptr);
  ASSERT_TRUE(snapshot.ok()) << snapshot.status().text();
  Status st = (*refused)->Restore(ctx_, *snapshot);
  // The caller gets the short message alone; the cause, with the server's own words, goes to the
  // note.
  EXPECT_EQ(st.text(), kRestoreAdminUnavailable);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("state restore of backup " + snapshot->id + " failed: " +
                          std::string(kRestoreAdminUnavailable) + ": "),
            std::string::npos)
      << notes[0];
  EXPECT_NE(notes[0].find("Access denied"), std::string::npos) << notes[0];

  // The administration URL carries its password, so whole URLs are searched for too.
  for (const std::string& secret : {wrong, TestSecret(), server_->admin_password, server_->backend_password,
                                    live_->BackendURL(), o.MySQLAdminURL}) {
    EXPECT_EQ(notes[0].find(secret), std::string::npos) << "a secret in the note: " << notes[0];
  }
  // Nothing was staged or switched.
  EXPECT_FALSE(loadStateRestore(config_)->has_value());
  // This would report a pending workspace if the restore had written its record before opening the
  // administration connection.
  EXPECT_TRUE(state_->stateRestoreComplete().ok());
}

TEST_F(MySQLRestoreTest, RecoveryDropsOnlyARecordedShadowAndNeverTheSelectedSchema) {
  const VerifiedBackup b = Backup(1);
  // Killed right after the platform call that follows a step: the shadow
  // created, the workspace record about to say so (the second record's
  // temporary file); the shadow imported, the restore's stage begun.
  using Calls = std::vector<win::testing::CallPoint>;
  // The MoveFileEx puts the record with created false in place; CREATE DATABASE runs next, and the
  // CreateFile that follows starts the record with created true. Killing there leaves the schema
  // made and the record still saying false.
  const Calls created = {{"MoveFileEx", std::string(kMySQLWorkspaceFile)}, {"CreateFile", ".state-"}};
  const Calls imported = {{"CreateDirectory", std::string(kRestoreStagePrefix)}};
  auto killedAt = [&](const Calls& step) {
    // The kill has to hit a child, as the test must live on to look at what is left. _exit keeps
    // the child from running the copied fixture's TearDown, whose drops would hit the parent's
    // schemas. Exit code 0 or 2 means the child was not killed, and killedAt returns false.
    const pid_t pid = fork();
    if (pid == 0) {
      win::testing::KillAfter(step);
      _exit(RestoreFixture(b).ok() ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  };

  // Killed before the creation was recorded: the outcome is uncertain and
  // recovery refuses, changing nothing.
  ASSERT_TRUE(killedAt(created));
  auto ws = loadMySQLWorkspace(config_);
  ASSERT_TRUE(ws.ok() && ws->has_value());
  const std::string first = mysqlShadowSchema(config_, (*ws)->id);
  shadows_.push_back(first);
  EXPECT_FALSE((*ws)->created);
  EXPECT_EQ(state_->stateRestoreComplete().text(), kMySQLWorkspacePending);
  EXPECT_EQ(state_->RecoverRestore(ctx_).text(), kShadowOutcomeUncertain);
  EXPECT_TRUE(SchemaExists(first));
  EXPECT_TRUE(loadMySQLWorkspace(config_)->has_value());
  // The record is removed by hand, because RestoreFixture refuses to start while one is pending.
  // The first shadow stays on the server until TearDown.
  ASSERT_TRUE(win::DeleteFile(MySQLWorkspacePath(config_)).ok());

  // Killed after the shadow was imported: recovery drops it and its files.
  ASSERT_TRUE(killedAt(imported));
  ws = loadMySQLWorkspace(config_);
  ASSERT_TRUE(ws.ok() && ws->has_value());
  EXPECT_TRUE((*ws)->created);
  const std::string second = mysqlShadowSchema(config_, (*ws)->id);
  shadows_.push_back(second);
  ASSERT_TRUE(SchemaExists(second));
  Status st = state_->RecoverRestore(ctx_);
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_FALSE(SchemaExists(second));
  EXPECT_FALSE(loadMySQLWorkspace(config_)->has_value());
  EXPECT_TRUE(state_->stateRestoreComplete().ok());
  EXPECT_TRUE(SchemaExists(live_->name()));

  // A record naming the schema the backend uses is never dropped.
  const std::string id = NewUuidString().value();
  const std::string selected = mysqlShadowSchema(config_, id);
  shadows_.push_back(selected);
  ASSERT_TRUE(live_->admin().Exec(ctx_, "CREATE DATABASE `" + selected + "`").ok());
  std::string url = live_->BackendURL();
  url = url.substr(0, url.rfind('/') + 1) + selected;
  ASSERT_TRUE(config::atomicJSON(
                  config::BackendEnvironmentPath(config_),
                  config::BackendEnvironment{{"PEXO_GO_DATABASE_URL", url}, {"PEXO_GO_AUTH_SECRET", TestSecret()}},
                  0600)
                  .ok());
  // The record carries this enrollment's ids, a proper UUID and created true, so the comparison
  // with the selected schema is what stands between it and a drop.
  MySQLRestoreWorkspace rec{1, config_.projectId, config_.profileId, id, true};
  ASSERT_TRUE(config::atomicJSON(MySQLWorkspacePath(config_), rec, 0600).ok());
  EXPECT_EQ(state_->RecoverRestore(ctx_).text(), kRefuseSelectedSchema);
  EXPECT_TRUE(SchemaExists(selected));
}

}  // namespace
}  // namespace pexo::manager::state
