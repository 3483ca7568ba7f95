/*
 * Exercises first initialization end to end against a real archive, either the SQLite file in the
 * data directory or a MySQL scratch schema, with a fake state controller and a fixed clock around
 * it. Each test stages a package, keeps the "status" request that names the staged release, and
 * where it needs to write derives the "initialize" request from it. Both requests must describe
 * the release just staged, so a test that changes the catalog or manifest does so before or
 * through Stage. Refusals are judged by their exact text or code and, where data is at stake, by
 * table digests or the absence of the archive file.
 */
#include "rozoriz/manager/initialize/initialize.h"

#include <gtest/gtest.h>

#include "core/database/fingerprint.h"
#include "core/database/open.h"
#include "core/database/project.h"
#include "core/database/schema.h"
#include "core/database/testing/test_hosts.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/install/install.h"
#include "rozoriz/manager/state/state_database.h"
#include "rozoriz/manager/testing/credential.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::initialize {
namespace {

namespace dbt = database::testing;

// Searched for verbatim in the archive's bytes and in an error text, so it has to be a phrase that
// could not turn up there by chance.
const std::string kPassword = "una password segreta";
// Forty characters are accepted, while the "short secret" case below shows 31 being refused.
const std::string kSecret(40, 'k');
// A fixed clock lets the expiry be compared as an exact string: 08:00:00 plus fifteen minutes
// gives the 08:15:00 expected below.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1769846400));  // 2026-01-31T08:00:00Z

// The plain state controller of the tests, opening the real archive: the
// SQLite file in the Rozoriz data directory or the environment's MySQL URL.
class ArchiveState : public testing::FakeSqlState {
 public:
  using FakeSqlState::FakeSqlState;
  Result<std::unique_ptr<services::StateDatabase>> openStateDatabase(const Context& ctx,
                                                                     const config::BackendEnvironment& env) override {
    log.push_back("open");
    // An empty URL counts the same as an absent one, and both fall through to SQLite.
    if (auto it = env.find("PEXO_GO_DATABASE_URL"); it != env.end() && !it->second.empty()) {
      PEXO_ASSIGN_OR_RETURN(database::MySQL my, database::OpenMySQL(ctx, it->second, kSecret));
      return state::NewSQLStateDatabase(my.db);
    }
    // The false is the create flag, so opening through the controller cannot make an archive that
    // is not there.
    PEXO_ASSIGN_OR_RETURN(database::Handle db, database::OpenSQLite(ctx, ArchivePath(enrollment()), false));
    return state::NewSQLStateDatabase(db);
  }
  static std::string ArchivePath(const config::Config& c) {
    return winpath::Join({c.rozorizDataRoot, "data", "archive.sqlite"});
  }
};

class InitializeRozorizTest : public testing::StagingFixture {
 protected:
  // The data directory has to exist first, because SQLite creates a database file but not its
  // parent folder. The catalog set here goes into what Stage builds; the test that resets it gets
  // the compiler-required refusal instead.
  void SetUp() override {
    StagingFixture::SetUp();
    ASSERT_TRUE(win::CreateDirectory(winpath::Join(config_.rozorizDataRoot, "data"), nullptr).ok());
    manager_ = testing::Changed(manager_, [](activation::ManagerParts& p) { p.clock = [] { return kNow; }; });
    UseState({{"PEXO_GO_AUTH_SECRET", kSecret}});
    runtimecatalog::Catalog c;
    c.formatVersion = 1;
    c.lines = {{"L1", "Linea 1", ""}};
    c.machines = {{"M1", "L1", "Pressa", "press", 0, 1, true}};
    catalog_ = c;
  }
  // Replaces the whole environment rather than merging into it, so a caller that adds a database
  // URL must repeat the secret. The new controller also begins with its own log, and manager_ is
  // rebuilt around it, so call this before the request under test.
  void UseState(config::BackendEnvironment env) {
    state_sql_ = std::make_shared<ArchiveState>(config_, std::move(env));
    manager_ = manager_.withState(state_sql_);
  }
  // Stages a package; `shape` may change its manifest.
  managerwire::ManagerInitialization Stage(const std::function<void(format::Manifest&)>& shape = nullptr) {
    // The selection is copied from the release that staging returned, which is why it matches the
    // signed package. A staging failure is recorded but does not stop the test; the request then
    // comes back with an empty selection.
    testing::Upload u = Build(shape);
    Drop(u);
    Result<format::Release> r =
        install::StageProjectInbox(manager_, ctx_, config_.projectId, config_.profileId, u.payload);
    EXPECT_TRUE(r.ok()) << r.status().text();
    managerwire::ManagerInitialization req;
    req.action = "status";
    if (r.ok()) {
      req.releaseName = r->name;
      req.buildId = r->manifest.buildId;
      req.manifestSha256 = r->manifestSha256;
    }
    return req;
  }
  // Takes the request by value, so the caller's "status" request stays unchanged and can be sent
  // again later.
  static managerwire::ManagerInitialization Initialize(managerwire::ManagerInitialization req) {
    req.action = "initialize";
    req.confirmed = true;
    req.administrator = managerwire::InitialAccount{"Amministratore", "admin", "admin@example.com", kPassword};
    req.panelName = "Pannello di linea";
    return req;
  }
  std::string Archive() const { return ArchiveState::ArchivePath(config_); }
  Result<database::Handle> OpenArchive(bool create) { return database::OpenSQLite(ctx_, Archive(), create); }
  // Reads the archive through a handle of its own and closes it before returning, so no connection
  // stays open during the next request. A failure yields an empty list but also marks the test
  // failed, so two empty results cannot pass as "unchanged".
  std::vector<database::TableDigest> Digests() {
    auto db = OpenArchive(false);
    EXPECT_TRUE(db.ok()) << db.status().text();
    if (!db.ok()) return {};
    auto d = database::Fingerprint(ctx_, *db);
    db->Close();
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? *d : std::vector<database::TableDigest>{};
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<ArchiveState> state_sql_;
};

TEST_F(InitializeRozorizTest, StatusThenInitializeThenRefusal) {
  managerwire::ManagerInitialization status = Stage();
  auto first = InitializeRozoriz(manager_, ctx_, status);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(first->state, "uninitialized");
  EXPECT_EQ(first->storageProvider, "sqlite");
  EXPECT_FALSE(testing::Exists(Archive())) << "status creates nothing";

  auto done = InitializeRozoriz(manager_, ctx_, Initialize(status));
  ASSERT_TRUE(done.ok()) << done.status().text();
  EXPECT_TRUE(done->Validate(status).ok());
  EXPECT_EQ(done->state, "initialized");
  EXPECT_FALSE(done->servicesStarted || done->plcContacted);
  // Stops the test here if there is no result, since the lines below dereference it.
  ASSERT_TRUE(done->result);
  EXPECT_EQ(done->result->panelId, config_.profileId);
  EXPECT_EQ(done->result->expiresAt, "2026-01-31T08:15:00Z");
  EXPECT_EQ(done->result->activationCode.size(), 8u);
  // Together with the length check this pins the code to eight uppercase hexadecimal digits; npos
  // means no other character was found.
  EXPECT_EQ(done->result->activationCode.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Locks in order, the archive handed to the Rozoriz's account.
  auto& log = state_sql_->log;
  EXPECT_NE(std::find(log.begin(), log.end(), "ownership " + Archive()), log.end());
  // Compares the first occurrence of each entry: the operation lock comes before the owner lock,
  // the same order CredentialState::Prepare takes them in.
  EXPECT_LT(std::find(log.begin(), log.end(), "lock operation"), std::find(log.begin(), log.end(), "lock owner"));

  // Neither the password nor the code is kept in the clear.
  std::string bytes = testing::ReadText(Archive());
  // With SQLite's write-ahead log, recently written pages may still sit in the "-wal" file, so
  // searching the main file alone could overlook a leaked value.
  for (const char* suffix : {"-wal", ""}) bytes += testing::ReadText(Archive() + suffix);
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(bytes.find(done->result->activationCode), std::string::npos);

  auto again = InitializeRozoriz(manager_, ctx_, status);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->state, "initialized");
  // Taken after the successful run, so the comparison shows that a second "initialize" alters no
  // table of an archive already in use.
  auto before = Digests();
  EXPECT_EQ(InitializeRozoriz(manager_, ctx_, Initialize(status)).status().text(), database::kNotEmptyArchive);
  EXPECT_EQ(Digests(), before);
}

// Covers two kinds of foreign content. An unknown schema makes both actions fail with the same
// error, while the current schema holding somebody else's rows lets "status" answer "nonempty" and
// only "initialize" is refused.
TEST_F(InitializeRozorizTest, ForeignArchivesAreReportedAndLeftAlone) {
  managerwire::ManagerInitialization status = Stage();
  auto db = OpenArchive(true);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE other_app (x INTEGER)").ok());
  db->Close();
  for (const auto& req : {status, Initialize(status)}) {
    EXPECT_EQ(InitializeRozoriz(manager_, ctx_, req).status().text(),
              "existing archive schema is not an empty first-install database");
  }
  db = OpenArchive(false);
  ASSERT_TRUE(db.ok());
  // Still one table, other_app, so neither request began adding the schema before refusing.
  EXPECT_EQ(database::QueryCount(ctx_, *db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='table'").value(), 1);
  // The current schema with rows of another project only.
  ASSERT_TRUE(db->Exec(ctx_, "DROP TABLE other_app").ok());
  // Migrating after the foreign table is dropped leaves exactly the current schema, so the row
  // inserted next is the only thing that makes the archive unfit.
  ASSERT_TRUE(database::Migrate(ctx_, *db).ok());
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO production_lines(id,name,description,config_json,created_at,updated_at) "
                             "VALUES ('X','x','','{}','2025-01-01 00:00:00','2025-01-01 00:00:00')")
                  .ok());
  db->Close();
  auto before = Digests();
  auto seen = InitializeRozoriz(manager_, ctx_, status);
  ASSERT_TRUE(seen.ok()) << seen.status().text();
  EXPECT_EQ(seen->state, "nonempty");
  EXPECT_EQ(InitializeRozoriz(manager_, ctx_, Initialize(status)).status().text(), database::kNotEmptyArchive);
  EXPECT_EQ(Digests(), before);
}

// The digests are taken before the trigger is created and compared after it is dropped, so the
// trigger itself cannot account for a difference. The schema is migrated beforehand because the
// trigger needs auth_users to exist.
TEST_F(InitializeRozorizTest, AFailingLastInsertLeavesTheArchiveAsBefore) {
  managerwire::ManagerInitialization status = Stage();
  auto db = OpenArchive(true);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(database::Migrate(ctx_, *db).ok());
  db->Close();
  auto before = Digests();
  db = OpenArchive(false);
  // RAISE(ABORT) undoes only the failing statement and leaves earlier ones in the transaction
  // standing. Equal digests afterwards therefore show that the initialization rolled the rest back
  // itself.
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TRIGGER refuse_admin BEFORE INSERT ON auth_users BEGIN "
                             "SELECT RAISE(ABORT, 'administrator refused'); END")
                  .ok());
  db->Close();
  auto failed = InitializeRozoriz(manager_, ctx_, Initialize(status));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.status().text().find("administrator refused"), std::string::npos) << failed.status().text();
  EXPECT_EQ(failed.status().text().find(kPassword), std::string::npos);
  db = OpenArchive(false);
  ASSERT_TRUE(db->Exec(ctx_, "DROP TRIGGER refuse_admin").ok());
  db->Close();
  EXPECT_EQ(Digests(), before);
  // The archive is still a first-install one.
  EXPECT_EQ(InitializeRozoriz(manager_, ctx_, status)->state, "uninitialized");
}

// A case prepares the surroundings through `arrange`, alters the request through `change`, or
// leaves either null. The environment is reset for each round but files are not, so the launch
// pointer case must stay last: its file would affect whatever followed.
TEST_F(InitializeRozorizTest, RefusesWhatIsNotAFirstInstallation) {
  managerwire::ManagerInitialization status = Stage();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<void(managerwire::ManagerInitialization&)> change;
    std::string want;
  } cases[] = {
      {"other build", nullptr, [](auto& r) { r.buildId = "another-build"; },
       "initialization selection differs from the signed staged release"},
      {"short secret",
       [&] {
         UseState({{"PEXO_GO_AUTH_SECRET", std::string(31, 's')}});
       },
       nullptr, "enrolled private Rozoriz authorization settings required"},
      {"mysql enrollment",
       [&] {
         UseState({{"PEXO_GO_AUTH_SECRET", kSecret}, {"PEXO_GO_DATABASE_URL", "mysql://u:p@h/d"}});
       },
       nullptr, "initialization provider differs from signed project and enrollment"},
      {"launch pointer",
       [&] { ASSERT_TRUE(config::atomicWriteDurable(activation::LaunchPointerPath(config_), "{}", 0644).ok()); },
       nullptr, "first Rozoriz initialization cannot replace a selected project"},
  };
  for (const Case& c : cases) {
    UseState({{"PEXO_GO_AUTH_SECRET", kSecret}});
    if (c.arrange) c.arrange();
    // Builds a fresh copy per case, so one case's change does not carry over into the next.
    managerwire::ManagerInitialization req = Initialize(status);
    if (c.change) c.change(req);
    auto r = InitializeRozoriz(manager_, ctx_, req);
    EXPECT_EQ(r.status().text(), c.want) << c.name;
    EXPECT_FALSE(testing::Exists(Archive())) << c.name;
  }
}

// Staging such a release still succeeds; the refusal comes from the initialization, and already
// for a plain "status".
TEST_F(InitializeRozorizTest, RefusesAReleaseNotCompiledForInitialization) {
  catalog_.reset();
  managerwire::ManagerInitialization status = Stage();
  auto r = InitializeRozoriz(manager_, ctx_, status);
  ASSERT_FALSE(r.ok());
  const OperationErrorNode* e = FindOperationError(r.status());
  ASSERT_NE(e, nullptr) << r.status().text();
  // Compares the machine-readable code, which callers can act on, rather than the wording of the
  // message.
  EXPECT_EQ(e->code(), kInitializationCompilerRequiredCode);
}

TEST_F(InitializeRozorizTest, InitializesAMySQLArchive) {
  PEXO_REQUIRE_MYSQL(server);
  dbt::ScratchSchema schema(server);
  // Tables created without a character set of their own inherit the database default, so it has to
  // be set before initialization creates any.
  ASSERT_TRUE(schema.admin()
                  .Exec(ctx_, "ALTER DATABASE `" + schema.name() + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin")
                  .ok());
  UseState({{"PEXO_GO_AUTH_SECRET", kSecret}, {"PEXO_GO_DATABASE_URL", schema.BackendURL()}});
  // The manifest must name the same provider as the environment's URL; otherwise the request ends
  // in the refusal of the "mysql enrollment" case.
  managerwire::ManagerInitialization status = Stage([](format::Manifest& m) { m.rozoriz->storageProvider = "mysql"; });
  auto seen = InitializeRozoriz(manager_, ctx_, status);
  ASSERT_TRUE(seen.ok()) << seen.status().text();
  EXPECT_EQ(seen->state, "uninitialized");
  EXPECT_EQ(seen->storageProvider, "mysql");
  auto done = InitializeRozoriz(manager_, ctx_, Initialize(status));
  ASSERT_TRUE(done.ok()) << done.status().text();
  EXPECT_EQ(done->result->panelId, config_.profileId);
  auto db = database::OpenMySQL(ctx_, schema.BackendURL(), kSecret);
  ASSERT_TRUE(db.ok());
  auto hash = db->db.QueryRow(ctx_, "SELECT password FROM auth_users");
  ASSERT_TRUE(hash.ok() && hash->has_value());
  // "$2b$10$" is the bcrypt prefix for cost 10, so the column holds a hash and not the password.
  // The double dereference passes through the result and then the optional row.
  EXPECT_EQ((**hash)[0].str().rfind("$2b$10$", 0), 0u);
  auto before = database::Fingerprint(ctx_, db->db);
  ASSERT_TRUE(before.ok()) << before.status().text();
  EXPECT_EQ(InitializeRozoriz(manager_, ctx_, Initialize(status)).status().text(), database::kNotEmptyArchive);
  EXPECT_EQ(database::Fingerprint(ctx_, db->db).value(), *before);
  EXPECT_EQ(InitializeRozoriz(manager_, ctx_, status)->state, "initialized");
  db->db.Close();
}

}  // namespace
}  // namespace pexo::manager::initialize
