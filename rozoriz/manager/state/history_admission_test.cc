// Admission of releases to the preserved history, through the state
// controller, the backend start gate and the activation::Manager itself.
#include "rozoriz/manager/state/history_admission.h"

#include <gtest/gtest.h>

#include "core/base/redact.h"
#include "core/database/archive_testing.h"
#include "core/database/schema.h"
#include "core/platform/testing/host_power.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/state/history.h"
#include "rozoriz/manager/testing/backup.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::state {
namespace {

using manager::testing::CodeOf;
using testing::BackupFixture;

// These two names are also the keys of the release maps the Manager tests look up, so a release
// built with either name can be found again on activation and rollback.
constexpr char kOld[] = "b1-0000000000000001";
constexpr char kNew[] = "b2-0000000000000002";

// A release whose contract offers `words` under catalog `catalog`.
format::Release Offering(const std::string& name, compat::FeatureList words, int64_t catalog, const std::string& provider = "sqlite") {
  // Everything outside the contract stays as FakeRelease made it, so two releases from here differ
  // in their name, offered words, catalog and provider alone. The provider has to match the store
  // under test: the MySQL fixture passes "mysql" in place of the default.
  format::Release r = manager::testing::FakeRelease(name);
  format::RozorizContract c;
  c.storageProvider = provider;
  c.schemaVersion = 1;
  c.requiredManagerFeatures = std::move(words);
  c.managerFeatureCatalogVersion = catalog;
  r.manifest.rozoriz = c;
  return r;
}
// Reads every history word.
format::Release Reader(const std::string& name, const std::string& provider = "sqlite") {
  // Unlike MappingReader this offers rozoriz-internal-variables-v1, the word a stored row such as
  // ('p1','m-9','speed','Float','1') calls for. The refusal tests rest on that difference.
  return Offering(name,
                  {"manager-project-feature-catalog-v2", "manager-project-feature-catalog-v3", "history-mapping-v1",
                   "rozoriz-internal-variables-v1"},
                  3, provider);
}
// Reads history mappings only.
format::Release MappingReader(const std::string& name, const std::string& provider = "sqlite") {
  return Offering(name, {"manager-project-feature-catalog-v2", "history-mapping-v1"}, 2, provider);
}

// Dropping these five tables is how MakeOld gets from the current schema to one that
// database::Check no longer accepts.
const char* const kHistoryTables[] = {"history_mappings_v1", "telemetry_history_v2", "logger_samples_v2",
                                      "rozoriz_internal_values_v1", "recipe_combinations"};

// Fixture for the SQLite store. Its helpers open their own handle on Archive() and close it before
// returning, so no connection of the test is left open while a gate, the state controller or the
// Manager works on the file.
class HistoryAdmissionTest : public BackupFixture {
 protected:
  void SetUp() override {
    BackupFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, hence the check before
    // the store is used. Emptying the table gives every test a start at which MappingReader is
    // still admitted; a test that wants the refusal adds its row itself.
    if (!HasFatalFailure()) Exec("DELETE FROM rozoriz_internal_values_v1");
  }
  void Exec(const std::string& sql) {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    ASSERT_TRUE(db.ok()) << db.status().text();
    Status st = db->Exec(ctx_, sql).status();
    // Closing comes before the assertion, because a failing ASSERT_TRUE returns at once and would
    // skip it. That return also ends just this helper: the calling test goes on with the failure
    // recorded.
    db->Close();
    ASSERT_TRUE(st.ok()) << sql << ": " << st.text();
  }
  // A plain Float value under an ordinary variable id requires rozoriz-internal-variables-v1 and
  // no other word.
  void StoreInternalValue() { Exec("INSERT INTO rozoriz_internal_values_v1 VALUES ('p1','m-9','speed','Float','1')"); }
  void MakeOld() {
    // IF EXISTS lets this run again on a store that is already old, or on one where a cut
    // migration left some of the tables behind.
    for (const char* t : kHistoryTables) Exec(std::string("DROP TABLE IF EXISTS ") + t);
  }
  std::string FileDigest() {
    // A hash over the file itself is stricter than Digests: a write that leaves the table contents
    // equal but changes the bytes shows up too. On failure the empty string comes back, but by
    // then the test has already been marked as failed.
    auto h = fileHashContext(ctx_, Archive());
    EXPECT_TRUE(h.ok()) << h.status().text();
    return h.ok() ? h->second : "";
  }
  std::vector<database::TableDigest> Digests() {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    EXPECT_TRUE(db.ok()) << db.status().text();
    if (!db.ok()) return {};
    // Compares by table contents instead of file bytes, for the tests in which the Manager may
    // write to the store and just the data has to stay the same.
    auto d = database::Fingerprint(ctx_, *db);
    db->Close();
    return d.ok() ? *d : std::vector<database::TableDigest>{};
  }
  // A store that cannot be opened also counts as not current, so a true result shows both that it
  // opens and that its schema passes the check.
  bool SchemaCurrent() {
    auto db = database::OpenSQLite(ctx_, Archive(), false);
    if (!db.ok()) return false;
    const bool ok = database::Check(ctx_, *db).ok();
    db->Close();
    return ok;
  }
  // With the default empty environment the gate reads the store at Archive(): dropping tables
  // there or deleting the file changes its answer. A test passes its own environment to point the
  // gate at another store.
  Status StartGate(const format::Release& r, const config::BackendEnvironment& env = {}) {
    process::DefaultStartGates gates(release::ReleaseRootVerifier());
    return gates.historyReader(ctx_, config_, env, r);
  }
};

// Each way a release could be handed the store: the change check of an
// activation, its prepare step, the backend start and a rollback.
std::vector<std::pair<std::string, std::function<Status(const format::Release&)>>> Paths(
    const std::shared_ptr<SQLiteState>& state, const config::Config& config, std::function<Status(const format::Release&)> start) {
  // The lambdas capture by value, so they keep their own copies of the state pointer, the config
  // and this local context, and can be called after the function has returned. The start path
  // comes from the caller because the two fixtures give the gate different environments.
  const Context ctx = Context::Background();
  return {
      {"change check", [=](const format::Release& r) { return state->ValidateChange(ctx, nullptr, r); }},
      {"prepare", [=](const format::Release& r) { return state->Prepare(ctx, nullptr, r, services::Snapshot{}).status(); }},
      {"start", start},
      {"rollback",
       [=](const format::Release& r) { return HistoryDataConversion(state)->requirePreservedHistoryReader(ctx, config, r); }},
  };
}

TEST_F(HistoryAdmissionTest, InternalValuesRefuseAReaderWithoutTheirWordOnEveryPathAndTouchNothing) {
  // The row goes in before the digest is taken, so the comparison at the end covers what the
  // admissions did and not this insert.
  StoreInternalValue();
  const std::string before = FileDigest();
  auto paths = Paths(state_, config_, [this](const format::Release& r) { return StartGate(r); });
  for (auto& [path, admit] : paths) {
    SCOPED_TRACE(path);
    Status refused = admit(MappingReader(kNew));
    EXPECT_EQ(CodeOf(refused), kReaderUpgradeRequired);
    // The whole error chain is searched, so a path may wrap the refusal in a text of its own as
    // long as the cause still names the required word.
    EXPECT_NE(ErrorChainText(refused).find(
                  "preserved database requires rozoriz-internal-variables-v1; incompatible rollback reader refused"),
              std::string::npos)
        << ErrorChainText(refused);
    // The accepted reader runs on the same path and the same store, which shows that the refusal
    // came from the lacking word and not from the path being closed to everyone.
    EXPECT_TRUE(admit(Reader(kNew)).ok());
  }
  // Both the refusals and the admissions lie between the two digests, so an admitted release must
  // leave the file's bytes alone as well.
  EXPECT_EQ(FileDigest(), before);
  auto words = preservedHistoryRequirements(ctx_, {}, config_);
  ASSERT_TRUE(words.ok()) << words.status().text();
  // An exact match: the history tables that exist but hold no rows add no word to the list.
  EXPECT_EQ(*words, compat::FeatureList{"rozoriz-internal-variables-v1"});
}

TEST_F(HistoryAdmissionTest, ReadyReaderNeedsTheCurrentSchemaAndAReadableStore) {
  // Offers no history word, so whatever refuses this release concerns the store itself and not
  // what the release can read.
  const format::Release plain = Offering(kNew, {}, 0);
  struct Case {
    std::string name;
    config::BackendEnvironment env;
    format::Release release;
    std::string code;
    std::string message;
  };
  const std::string unconfirmed = "Impossibile verificare la compatibilita dello storico; nessun dato modificato.";
  const std::string directory = winpath::Join(testing::DataDir(config_), "directory.sqlite");
  // The path exists, so it does not count as an absent store, yet it cannot be opened as a
  // database. That must end in a refusal and not in an empty list of requirements.
  ASSERT_TRUE(config::mkdirAllExact(directory, 0700).ok());
  // The first two rows mark the border between absent and unreadable: a missing file requires
  // nothing and the plain release starts, while a path that exists but cannot be read refuses even
  // that release. The MySQL address is refused for an option it does not accept, with the same
  // code and text as the unreadable file.
  const std::vector<Case> cases = {
      {"sqlite file that is a directory", {{"PEXO_GO_SQLITE_FILE", directory}}, plain, std::string(kReaderUnconfirmed),
       unconfirmed},
      {"missing sqlite file outside the data directory", {{"PEXO_GO_SQLITE_FILE", "C:\\elsewhere\\a.sqlite"}},
       plain, "", ""},
      {"mysql url with a foreign option",
       {{"PEXO_GO_DATABASE_URL", "mysql://u:p@db.local/archive?tls=true&timeout=5"}}, plain,
       std::string(kReaderUnconfirmed), unconfirmed},
      {"current store, history reader", {}, MappingReader(kNew), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = StartGate(c.release, c.env);
    // Rows with an empty code expect no refusal code, and an empty message skips the text check
    // below.
    EXPECT_EQ(CodeOf(st), c.code) << st.text();
    if (!c.message.empty()) {
      EXPECT_EQ(st.text(), c.message);
    }
  }

  // An old schema: a reader of history must wait for a migration.
  MakeOld();
  // With the tables gone the data requires no word, so the word check alone would let this release
  // in. It is held back because it offers to read history and the schema is not current; the plain
  // release asks for no history and may start on the same store.
  Status st = StartGate(MappingReader(kNew));
  EXPECT_EQ(CodeOf(st), kMigrationRequired);
  EXPECT_EQ(st.text(), "Migrazione dello storico con backup richiesta; avvio rifiutato, dati conservati.");
  EXPECT_TRUE(StartGate(plain).ok());

  // No store at all: nothing is required, but a history reader is held
  // back until the store is prepared.
  ASSERT_TRUE(win::DeleteFile(Archive()).ok());
  // An absent file gives an empty list and not an error, which is why the plain release is still
  // admitted right after.
  auto words = preservedHistoryRequirements(ctx_, {}, config_);
  ASSERT_TRUE(words.ok()) << words.status().text();
  EXPECT_TRUE(words->empty());
  EXPECT_TRUE(StartGate(plain).ok());
  // The code is the same as for the old schema, so the text is what tells the two apart: here the
  // archive has to be prepared first, there an existing one has to be migrated.
  st = StartGate(MappingReader(kNew));
  EXPECT_EQ(CodeOf(st), kMigrationRequired);
  EXPECT_EQ(st.text(),
            "Preparare esplicitamente l'archivio con backup prima di avviare il Rozoriz con mapping dello storico.");
}

// The same on a MySQL store: the gates read it through their own
// connection and leave its fingerprint as it was.
class MySQLHistoryAdmissionTest : public ::testing::Test {
 protected:
  // Without a server a local run skips these tests, but CI fails, so a missing setup there cannot
  // pass for a green run. The store gets its one internal value here already, unlike the SQLite
  // fixture, whose tests insert it themselves.
  void SetUp() override {
    server_ = database::testing::MySQLServer::FromEnv();
    if (!server_) {
      if (database::testing::InCI()) FAIL() << "MariaDB test server variables missing in CI";
      GTEST_SKIP() << "no MariaDB test server (run scripts/mariadb.sh start and source its env.sh)";
    }
    live_ = std::make_unique<database::testing::ScratchSchema>(*server_);
    auto db = database::testing::OpenScratch(ctx_, *live_);
    ASSERT_TRUE(db.ok()) << db.status().text();
    ASSERT_TRUE(database::testing::Seed(ctx_, *db).ok());
    // Whatever the seed put into this table is removed first, so that the row below is the one
    // internal value in the store. The insert runs only after a successful delete, and one status
    // carries the result of both past the close.
    Status cleared = db->Exec(ctx_, "DELETE FROM rozoriz_internal_values_v1").status();
    if (cleared.ok()) {
      cleared = db->Exec(ctx_, "INSERT INTO rozoriz_internal_values_v1 VALUES ('p1','m-9','speed','Float','1')").status();
    }
    db->Close();
    ASSERT_TRUE(cleared.ok()) << cleared.text();
    SQLiteStateOptions o = testing::Options();
    o.PrivateEnvironment = {{"PEXO_GO_DATABASE_URL", live_->BackendURL()},
                            {"PEXO_GO_AUTH_SECRET", database::testing::TestSecret()}};
    o.MySQLAdminURL = server_->URL(server_->admin_user, server_->admin_password, "mysql");
    // The state controller and the start gate get the same environment, so all paths of a test
    // reach the same scratch schema.
    env_ = o.PrivateEnvironment;
    auto s = NewSQLiteState(o, config_);
    ASSERT_TRUE(s.ok()) << s.status().text();
    state_ = *s;
  }
  std::vector<database::TableDigest> Digests() {
    auto db = database::testing::OpenScratch(ctx_, *live_);
    EXPECT_TRUE(db.ok()) << db.status().text();
    if (!db.ok()) return {};
    auto d = database::Fingerprint(ctx_, *db);
    db->Close();
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? *d : std::vector<database::TableDigest>{};
  }

  // Members are destroyed in reverse order: the state controller goes before the scratch schema it
  // works on, and that schema before the server description it was made from. Keep this order when
  // adding members.
  win::testing::TempHost host_;
  config::Config config_ = testing::PreparedConfig();
  const Context ctx_ = Context::Background();
  std::optional<database::testing::MySQLServer> server_;
  std::unique_ptr<database::testing::ScratchSchema> live_;
  config::BackendEnvironment env_;
  std::shared_ptr<SQLiteState> state_;
};

TEST_F(MySQLHistoryAdmissionTest, InternalValuesRefuseAReaderWithoutTheirWordOnEveryPathAndTouchNothing) {
  const auto before = Digests();
  // Digests gives an empty list on failure, and two empty lists would compare equal. This makes
  // sure there is something to compare.
  ASSERT_FALSE(before.empty());
  auto paths = Paths(state_, config_, [this](const format::Release& r) {
    process::DefaultStartGates gates(release::ReleaseRootVerifier());
    return gates.historyReader(ctx_, config_, env_, r);
  });
  for (auto& [path, admit] : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CodeOf(admit(MappingReader(kNew, "mysql"))), kReaderUpgradeRequired);
    Status read = admit(Reader(kNew, "mysql"));
    EXPECT_TRUE(read.ok()) << ErrorChainText(read);
  }
  EXPECT_EQ(Digests(), before);
  auto words = preservedHistoryRequirements(ctx_, env_, config_);
  ASSERT_TRUE(words.ok()) << words.status().text();
  // Looks for one word and not for an exact list, since other seeded rows may require words of
  // their own.
  EXPECT_TRUE(compat::HasFeature(*words, "rozoriz-internal-variables-v1"));
}

// The same through the Manager on MariaDB: once the store holds internal
// values, activation and rollback to a release that cannot read them are
// refused and the store's fingerprint stays.
TEST_F(MySQLHistoryAdmissionTest, ActivationAndRollbackThroughTheManagerTouchNothing) {
  auto services = std::make_shared<manager::testing::FakeServices>(
      winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
  const std::map<std::string, format::Release> releases = {{kOld, MappingReader(kOld, "mysql")},
                                                           {kNew, Reader(kNew, "mysql")}};
  auto built = runtime::New(services, state_, config_, manager::testing::TrustingPathRules());
  ASSERT_TRUE(built.ok()) << built.status().text();
  // The lookup captures the release map by reference, so the map is declared before the Manager
  // and outlives it.
  activation::Manager m = manager::testing::WithReleases(
      *built, [&](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
        auto it = releases.find(std::string(name));
        if (it == releases.end()) return Error("invalid immutable release name");
        return it->second;
      });
  const auto exec = [&](const std::string& sql) {
    auto db = database::testing::OpenScratch(ctx_, *live_);
    ASSERT_TRUE(db.ok()) << db.status().text();
    Status st = db->Exec(ctx_, sql).status();
    db->Close();
    ASSERT_TRUE(st.ok()) << sql << ": " << st.text();
  };
  // SetUp left an internal value behind, with which the first activation below would be refused,
  // as kOld does not offer its word.
  exec("DELETE FROM rozoriz_internal_values_v1");
  activation::JournalOutcome old = m.Activate(ctx_, kOld);
  ASSERT_TRUE(old.status.ok()) << ErrorChainText(old.status);
  // Activating kOld first and kNew second makes kOld the release a rollback goes back to.
  activation::JournalOutcome reader = m.Activate(ctx_, kNew);
  ASSERT_TRUE(reader.status.ok()) << ErrorChainText(reader.status);
  // The value arrives after both activations, so kOld was a valid release when it ran and has
  // become unreadable for the store since. The digests are taken after this row for the same
  // reason.
  exec("INSERT INTO rozoriz_internal_values_v1 VALUES ('p1','m-9','speed','Float','1')");
  const auto before = Digests();
  ASSERT_FALSE(before.empty());

  EXPECT_EQ(CodeOf(m.Rollback(ctx_).status), kReaderUpgradeRequired);
  EXPECT_EQ(CodeOf(m.Activate(ctx_, kOld).status), kReaderUpgradeRequired);
  // The start of that release is refused by its gate as well.
  process::DefaultStartGates gates(release::ReleaseRootVerifier());
  EXPECT_EQ(CodeOf(gates.historyReader(ctx_, config_, env_, MappingReader(kOld, "mysql"))), kReaderUpgradeRequired);
  EXPECT_EQ(Digests(), before);
  activation::Journal j;
  ASSERT_TRUE(m.readJournal(j).ok());
  // A refusal must not leave the journal in a phase that asks for recovery: kNew is still the
  // active release.
  EXPECT_EQ(j.phase, "active");
  ASSERT_TRUE(j.current.has_value());
  EXPECT_EQ(j.current->name, kNew);
}

// The store through the Manager: activation and rollback refuse a reader
// without the word before anything changes.
class HistoryManagerTest : public HistoryAdmissionTest {
 protected:
  void SetUp() override {
    HistoryAdmissionTest::SetUp();
    if (HasFatalFailure()) return;
    releases_ = {{kOld, MappingReader(kOld)}, {kNew, Reader(kNew)}};
    services_ = std::make_shared<manager::testing::FakeServices>(
        winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    Open(state_);
  }
  // Replaces the Manager with one on another state controller but keeps services_ and config_, so
  // the new Manager goes on from the journal of the one before.
  void Open(std::shared_ptr<services::StateController> state) {
    auto m = runtime::New(services_, std::move(state), config_, manager::testing::TrustingPathRules());
    ASSERT_TRUE(m.ok()) << m.status().text();
    m_ = std::make_unique<activation::Manager>(manager::testing::WithReleases(
        *m, [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
          auto it = releases_.find(std::string(name));
          if (it == releases_.end()) return Error("invalid immutable release name");
          return it->second;
        }));
  }
  std::string Phase() {
    activation::Journal j;
    Status st = m_->readJournal(j);
    // An unreadable journal comes back as its error text in angle brackets, which keeps it from
    // being taken for a phase.
    return st.ok() ? j.phase : "<" + st.text() + ">";
  }

  std::map<std::string, format::Release> releases_;
  std::shared_ptr<manager::testing::FakeServices> services_;
  std::unique_ptr<activation::Manager> m_;
};

// The internal value is stored after both activations, which makes kOld the rollback target while
// its reader no longer fits the data. Journal phase and file bytes are both compared, as a refusal
// must leave neither changed.
TEST_F(HistoryManagerTest, ActivationAndRollbackToAReaderWithoutTheWordAreRefusedBeforeAnyChange) {
  ASSERT_TRUE(m_->Activate(ctx_, kOld).status.ok());
  ASSERT_TRUE(m_->Activate(ctx_, kNew).status.ok());
  StoreInternalValue();
  const std::string before = FileDigest();
  const std::string phase = Phase();

  EXPECT_EQ(CodeOf(m_->Rollback(ctx_).status), kReaderUpgradeRequired);
  EXPECT_EQ(CodeOf(m_->Activate(ctx_, kOld).status), kReaderUpgradeRequired);
  EXPECT_EQ(FileDigest(), before);
  EXPECT_EQ(Phase(), phase);
}

// Flips one byte of the snapshot's backup file before the prepare step.
class TamperingState final : public services::StateController {
 public:
  TamperingState(std::shared_ptr<SQLiteState> inner, config::Config config)
      : inner_(std::move(inner)), config_(std::move(config)) {}
  Status ValidateChange(const Context& ctx, const format::Release* current, const format::Release& candidate) override {
    return inner_->ValidateChange(ctx, current, candidate);
  }
  Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                       const services::Snapshot& snapshot) override {
    const std::string path = winpath::Join(config::StateBackupsDir(config_), snapshot.id + std::string(kBackupSuffix));
    std::string bytes = win::testing::ReadBack(path);
    // Flipping the lowest bit of the middle byte, say 0x40 to 0x41, keeps the length the same, so
    // the damage shows in the contents and not in the size.
    bytes[bytes.size() / 2] ^= 1;
    EXPECT_TRUE(config::atomicWriteDurable(path, bytes, 0600).ok());
    return inner_->Prepare(ctx, current, candidate, snapshot);
  }
  Result<services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) override {
    return inner_->Snapshot(ctx, current);
  }
  Status Restore(const Context& ctx, const services::Snapshot& snapshot) override {
    return inner_->Restore(ctx, snapshot);
  }
  // The other calls are forwarded too, so the Manager sees the real state controller except for
  // the damaged backup.
  std::shared_ptr<services::TransactionalState> transactionalState() override { return inner_; }

 private:
  std::shared_ptr<SQLiteState> inner_;
  config::Config config_;
};

TEST_F(HistoryManagerTest, AHistoryReaderMigratesAnOldStoreOnlyFromAVerifiedSnapshot) {
  MakeOld();
  // kOld offers no history word here, so it can be activated on the old schema without a
  // migration. With the contract from SetUp it would itself call for one.
  releases_[kOld] = Offering(kOld, {}, 0);
  releases_[kNew] = MappingReader(kNew);
  ASSERT_TRUE(m_->Activate(ctx_, kOld).status.ok());
  const auto before = Digests();

  // A backup that no longer verifies: refused, the store as it was.
  Open(std::make_shared<TamperingState>(state_, config_));
  // The damage happens between the snapshot and the migration. The refusal therefore has to come
  // before the first change to the schema, which the unchanged digests and the still outdated
  // schema show.
  activation::JournalOutcome tampered = m_->Activate(ctx_, kNew);
  EXPECT_FALSE(tampered.status.ok());
  EXPECT_FALSE(SchemaCurrent());
  EXPECT_EQ(Digests(), before);
  EXPECT_EQ(tampered.journal.current->name, kOld);

  Open(state_);
  activation::JournalOutcome migrated = m_->Activate(ctx_, kNew);
  ASSERT_TRUE(migrated.status.ok()) << migrated.status.text();
  EXPECT_TRUE(SchemaCurrent());
  // Compare and not equality, because the migration adds tables the earlier digests do not have.
  // What counts is that the tables from before kept their contents.
  EXPECT_TRUE(database::Compare(before, Digests()).ok());
}

// A power cut, plain or dropping what was not made durable, after each
// durable step of an activation up to the start of the new release, the
// history migration among them: wherever the store may have changed the
// activation::Manager asks for recovery, and recovery leaves the snapshot's
// fingerprint. (A restore imports into the current schema, so the old
// schema is made again before the next cut.)
class HistoryCrashTest : public HistoryManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HistoryCrashTest, CutAfterEachDurableStepRecoveryBringsBackTheSnapshot) {
  const bool lossy = GetParam();
  MakeOld();
  releases_[kOld] = Offering(kOld, {}, 0);
  releases_[kNew] = MappingReader(kNew);
  ASSERT_TRUE(m_->Activate(ctx_, kOld).status.ok());
  const auto before = Digests();
  int recovered = 0;
  // Each round runs the activation again and cuts it one durable step later: n = 1 stops after the
  // first, n = 2 after the second, until the journal reads "starting". The limit of 400 ends the
  // test should that phase not be reached.
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("cut after step " + std::to_string(n));
    ASSERT_LT(n, 400u) << "the activation never reached its start";
    // The write cache is on just for the activation and the cut, so that writes not yet made
    // durable can be lost. It is off again before the checks and the recovery.
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> finished = win::testing::RunUntilDurableStep(n, [&] { (void)m_->Activate(ctx_, kNew); });
    ASSERT_TRUE(finished.ok()) << finished.status().text();
    ASSERT_TRUE(win::testing::PowerLoss(lossy).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    // A finished activation would mean that it passed its start without any cut having left the
    // journal at "starting".
    ASSERT_FALSE(*finished);
    activation::Journal j;
    ASSERT_TRUE(m_->readJournal(j).ok());
    if (j.phase == "starting") break;
    if (j.phase == "active") {
      // Nothing of this activation was durable yet.
      ASSERT_EQ(j.current->name, kOld);
      // No recovery is needed here and the store is still the old one, so the round ends without
      // making the old schema again.
      EXPECT_EQ(Digests(), before);
      continue;
    }
    // The service starting now publishes recovery_required with this code
    // as its status; a new activation is refused the same way.
    Result<services::BootStatus> boot = daemon::Boot(*m_, ctx_);
    EXPECT_EQ(CodeOf(boot.status()), activation::code::kRecoveryRequired) << j.phase;
    EXPECT_EQ(CodeOf(m_->Activate(ctx_, kNew).status), activation::code::kRecoveryRequired) << j.phase;
    activation::JournalOutcome rec = m_->Recover(ctx_);
    ASSERT_TRUE(rec.status.ok()) << j.phase << ": " << rec.status.text();
    ++recovered;
    ASSERT_TRUE(rec.journal.current.has_value());
    EXPECT_EQ(rec.journal.current->name, kOld) << j.phase;
    EXPECT_TRUE(database::Compare(before, Digests()).ok()) << j.phase;
    MakeOld();
  }
  // Without this the test could pass with every cut falling into the "active" phase and recovery
  // not run at all.
  EXPECT_GT(recovered, 0);
}

// false keeps what had been written at the cut, true drops what was not yet durable.
INSTANTIATE_TEST_SUITE_P(PowerCut, HistoryCrashTest, ::testing::Bool());

}  // namespace
}  // namespace pexo::manager::state
