#include "rozoriz/manager/state/sqlite_state.h"

#include <gtest/gtest.h>

#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state {
namespace {

using testing::ContractRelease;
using testing::DataDir;
using testing::MakeDatabase;
using testing::Options;
using testing::PreparedConfig;
using testing::WriteFile;

class SQLiteStateTest : public ::testing::Test {
 protected:
  std::shared_ptr<SQLiteState> Build(SQLiteStateOptions o) {
    auto s = NewSQLiteState(std::move(o), config_);
    EXPECT_TRUE(s.ok()) << s.status().text();
    return s.ok() ? *s : nullptr;
  }
  std::string Archive() const { return winpath::Join(DataDir(config_), "archive.sqlite"); }

  win::testing::TempHost host_;
  config::Config config_ = PreparedConfig();
  const Context ctx_ = Context::Background();
};

TEST_F(SQLiteStateTest, ConstructionChecksPassphraseEnvironmentAndAccount) {
  struct Case {
    std::string name;
    std::function<void(SQLiteStateOptions&, config::Config&)> edit;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {"15-byte passphrase", [](auto& o, auto&) { o.Passphrase.resize(15, 'p'); }, std::string(kPassphraseRequired)},
      {"16-byte passphrase", [](auto& o, auto&) { o.Passphrase.assign(16, 'p'); }, ""},
      {"4096-byte passphrase", [](auto& o, auto&) { o.Passphrase.assign(4096, 'p'); }, ""},
      {"4097-byte passphrase", [](auto& o, auto&) { o.Passphrase.assign(4097, 'p'); },
       std::string(kPassphraseRequired)},
      {"invalid enrollment", [](auto&, auto& c) { c.projectId.clear(); }, "?"},
      {"unknown backend setting", [](auto& o, auto&) { o.PrivateEnvironment["PATH"] = "x"; },
       std::string(config::kUnsupportedBackendSetting)},
      {"empty database URL", [](auto& o, auto&) { o.PrivateEnvironment["PEXO_GO_DATABASE_URL"] = ""; },
       std::string(config::kEmptyDatabaseURL)},
      {"production with a Unix uid",
       [](auto& o, auto& c) {
         c.mode = "production";
         o.UID = 1000;
       },
       std::string(kIdentityRequired)},
  };
  for (const Case& c : cases) {
    SQLiteStateOptions o = Options();
    config::Config config = config_;
    c.edit(o, config);
    auto s = NewSQLiteState(o, config);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.status().text();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      if (c.error != "?") {
        EXPECT_EQ(s.status().text(), c.error) << c.name;
      }
    }
  }
}

TEST_F(SQLiteStateTest, ValidateChangeMatchesProviderAndSchemaOfBothReleases) {
  MakeDatabase(Archive());
  auto s = Build(Options());
  ASSERT_NE(s, nullptr);
  const format::Release sqlite = ContractRelease("sqlite");
  struct Case {
    std::string name;
    std::optional<format::Release> current;
    format::Release candidate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"first activation", std::nullopt, sqlite, ""},
      {"same provider and schema", sqlite, sqlite, ""},
      {"candidate names mysql", std::nullopt, ContractRelease("mysql"), std::string(kCandidateContract)},
      {"candidate schema 2", std::nullopt, ContractRelease("sqlite", 2), std::string(kCandidateContract)},
      {"candidate without contract", std::nullopt, ContractRelease(""), std::string(kCandidateContract)},
      {"current without contract", ContractRelease(""), sqlite, std::string(kCurrentContract)},
      {"current on mysql", ContractRelease("mysql"), sqlite, std::string(kCurrentContract)},
  };
  for (const Case& c : cases) {
    Status st = s->ValidateChange(ctx_, c.current ? &*c.current : nullptr, c.candidate);
    EXPECT_EQ(st.ok() ? "" : st.text(), c.error) << c.name;
    Result<bool> prepared =
        s->Prepare(ctx_, c.current ? &*c.current : nullptr, c.candidate, manager::services::Snapshot{});
    EXPECT_EQ(prepared.ok() ? "" : prepared.status().text(), c.error) << c.name;
    if (prepared.ok()) {
      EXPECT_FALSE(*prepared) << c.name;
    }
  }
}

TEST_F(SQLiteStateTest, ValidateChangeOpensTheDatabaseTheBackendUses) {
  const format::Release sqlite = ContractRelease("sqlite");
  // No database at all: the open fails and nothing is created.
  auto s = Build(Options());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->ValidateChange(ctx_, nullptr, sqlite).ok());
  EXPECT_FALSE(win::Lstat(Archive()).ok());

  // The file the backend environment names, not archive.sqlite.
  const std::string custom = winpath::Join({DataDir(config_), "db", "plant.sqlite"});
  ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(custom), 0700).ok());
  MakeDatabase(custom);
  SQLiteStateOptions o = Options();
  o.PrivateEnvironment["PEXO_GO_SQLITE_FILE"] = custom;
  auto named = Build(o);
  ASSERT_NE(named, nullptr);
  Status st = named->ValidateChange(ctx_, nullptr, sqlite);
  EXPECT_TRUE(st.ok()) << st.text();

  // The backend environment file replaces the private one.
  const std::string outside = winpath::Join(config_.rozorizDataRoot, "elsewhere.sqlite");
  ASSERT_TRUE(config::atomicJSON(config::BackendEnvironmentPath(config_),
                                 config::BackendEnvironment{{"PEXO_GO_SQLITE_FILE", outside}}, 0600)
                  .ok());
  EXPECT_EQ(named->ValidateChange(ctx_, nullptr, sqlite).text(), kSQLiteFileOutside);

  // A foreign table in the database refuses the change.
  ASSERT_TRUE(win::DeleteFile(config::BackendEnvironmentPath(config_)).ok());
  {
    auto db = database::OpenSQLite(ctx_, custom, false);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE intruder (x INTEGER)").ok());
    db->Close();
  }
  EXPECT_FALSE(named->ValidateChange(ctx_, nullptr, sqlite).ok());
}

TEST_F(SQLiteStateTest, SQLiteFileMustLieInsideTheDataDirectory) {
  const std::string data = DataDir(config_);
  struct Case {
    std::string value;
    std::string want;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"", winpath::Join(data, "archive.sqlite")},
      {winpath::Join(data, "x.sqlite"), winpath::Join(data, "x.sqlite")},
      {winpath::Join({data, "a", "b.db"}), winpath::Join({data, "a", "b.db"})},
      {data, ""},
      {winpath::Join(config_.rozorizDataRoot, "x.sqlite"), ""},
      {data + "\\..\\x.sqlite", ""},
      {"x.sqlite", ""},
      {"\\\\server\\share\\x.sqlite", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> path = stateSQLitePath(config_, {{"PEXO_GO_SQLITE_FILE", c.value}});
    EXPECT_EQ(path.ok() ? *path : "", c.want) << c.value;
    if (c.want.empty()) {
      EXPECT_EQ(path.status().text(), kSQLiteFileOutside) << c.value;
    }
  }
}

TEST_F(SQLiteStateTest, MySQLProviderNeedsDistinctAccountsOnOneEndpoint) {
  SQLiteStateOptions o = Options();
  o.PrivateEnvironment["PEXO_GO_DATABASE_URL"] = "mysql://rozoriz:pw@db.local:3306/plant";
  auto s = Build(o);
  ASSERT_NE(s, nullptr);
  // A candidate on SQLite is refused before any URL is looked at.
  EXPECT_EQ(s->ValidateChange(ctx_, nullptr, ContractRelease("sqlite")).text(), kCandidateContract);
  EXPECT_EQ(s->ValidateChange(ctx_, nullptr, ContractRelease("mysql")).text(), kMySQLAdmin);

  const std::string backend = "mysql://rozoriz:pw@db.local:3306/plant";
  struct Case {
    std::string backend, admin, error;
  };
  const std::vector<Case> cases = {
      {backend, "mysql://admin:pw@db.local:3306/mysql", ""},
      {backend, "mysql://rozoriz:other@db.local:3306/mysql", std::string(kMySQLDistinct)},
      {backend, "mysql://admin:pw@db.other:3306/mysql", std::string(kMySQLDistinct)},
      {backend, "mysql://admin:pw@db.local:3306/mysql?tls=true", std::string(kMySQLDistinct)},
      {backend, "http://admin@db.local/mysql", std::string(kMySQLAdmin)},
      {"mysql://rozoriz@db.local:3306/", "mysql://admin@db.local:3306/x", std::string(kMySQLURL)},
      {"mysql://db.local:3306/plant", "mysql://admin@db.local:3306/x", std::string(kMySQLURL)},
      {"mysql://rozoriz@db.local/plant?tls=false", "mysql://admin@db.local/x", std::string(kMySQLTLS)},
      {"mysql://rozoriz@db.local/plant#frag", "mysql://admin@db.local/x", std::string(kMySQLURL)},
  };
  for (const Case& c : cases) {
    auto urls = mysqlURLs({{"PEXO_GO_DATABASE_URL", c.backend}}, c.admin);
    EXPECT_EQ(urls.ok() ? "" : urls.status().text(), c.error) << c.backend << " / " << c.admin;
  }
}

TEST_F(SQLiteStateTest, RestoreRefusesAnInvalidReferenceAndLayersFindThePlainController) {
  auto s = Build(Options());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Restore(ctx_, manager::services::Snapshot{}).text(), "invalid state snapshot reference");
  std::shared_ptr<services::StateController> as_controller = s;
  EXPECT_EQ(install::transactionalStateOf(as_controller).get(), s.get());
  EXPECT_TRUE(s->stateRestoreComplete().ok());

  // The operation lock excludes a second holder until released.
  {
    auto held = s->operationLock();
    ASSERT_TRUE(held.ok()) << held.status().text();
    EXPECT_FALSE(s->operationLock().ok());
  }
  EXPECT_TRUE(s->operationLock().ok());
}

TEST_F(SQLiteStateTest, RestoreGateRefusesAnUnfinishedJournal) {
  auto s = Build(Options());
  ASSERT_NE(s, nullptr);
  const std::string journal = winpath::Join(config::StateDataDir(config_), "state-restore.json");
  const std::string head = R"({"formatVersion":2,"projectId":"plant-1","profileId":"line.a","phase":")";
  // The gate validates the whole journal: a bare head is no journal.
  WriteFile(journal, head + "complete\"}");
  EXPECT_EQ(s->stateRestoreComplete().text(), "state restore journal scope/schema invalid");
  WriteFile(journal, R"({"formatVersion":2,"projectId":"other","profileId":"line.a","phase":"complete"})");
  EXPECT_EQ(s->stateRestoreComplete().text(), "state restore journal scope/schema invalid");
}

TEST(StateNames, MemberNamesOfABackup) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"database.gz", true},
      {"private-environment.json", true},
      {"state/data/recipes/r1.json", true},
      {"state/data/a/archive.sqlite", true},  // volatile only at the top
      {"state/data/archive.sqlite", false},
      {"state/data/archive.sqlite-wal", false},
      {"state/data/rozoriz-owner.lock", false},
      {"state/data/stop-request.json", false},
      {"state/data/x/rozoriz-inventory.json", false},
      {"state/data/", false},
      {"state/data//x", false},
      {"state/data/./x", false},
      {"state/data/a/../x", false},
      {"state/data/a\\b", false},
      {"state/data/.hidden", false},
      {"state/data/" + std::string(201, 'a'), true},
      {"state/data/" + std::string(202, 'a'), false},
      {"state/other/x", false},
      {"manifest.json", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validStateName(c.name), c.valid) << c.name;
  // A live database under another name is skipped in place of archive.sqlite.
  EXPECT_FALSE(validStateName("state/data/db/plant.sqlite-wal", "db/plant.sqlite"));
  EXPECT_FALSE(validStateName("state/data/archive.sqlite-shm", "db/plant.sqlite"));
}

TEST_F(SQLiteStateTest, FileHashReadsOnlyRegularFiles) {
  const std::string file = winpath::Join(DataDir(config_), "f.bin");
  WriteFile(file, "abc");
  auto hashed = fileHashContext(ctx_, file);
  ASSERT_TRUE(hashed.ok()) << hashed.status().text();
  EXPECT_EQ(hashed->first, 3u);
  EXPECT_EQ(hashed->second, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string link = winpath::Join(DataDir(config_), "link");
  ASSERT_TRUE(win::CreateSymbolicLink(link, file, 0).ok());
  EXPECT_EQ(fileHashContext(ctx_, link).status().text(), kIrregularEntry);
  EXPECT_EQ(fileHashContext(ctx_, DataDir(config_)).status().text(), kIrregularEntry);

  Context cancelled = Context::WithCancel(ctx_);
  cancelled.Cancel();
  EXPECT_EQ(fileHashContext(cancelled, file).status().text(), Canceled().text());
}

}  // namespace
}  // namespace pexo::manager::state
