/*
 * Checks how a credential change is planned, applied and refused, and how the store's config and
 * key files are first created. Both fixtures build on a temporary host, a device config and a
 * FakeSqlState, whose log records the order of locks and ownership calls and whose fail map makes
 * a chosen step fail. CredentialState wraps that state: plan compares incoming values with the
 * store and the manifest, and Prepare writes them. Refusal cases read the files after damaging
 * them and expect the same bytes afterwards, with a new host and a repeated SetUp for each case.
 */
#include "rozoriz/manager/install/credential.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/platform/emulated/accounts.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/manager/testing/credential.h"
#include "rozoriz/manager/testing/fake_services.h"

namespace pexo::manager::install {
namespace {

namespace configstore = win::configstore;
using managerwire::RozorizCredential;
using testing::Exists;
using testing::FakeSqlState;
using testing::ReadText;

// A CA that passes the certificate check, so the plan cases that use it turn on the backend
// version alone.
constexpr char kCA[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBeDCCAR+gAwIBAgIURXsKn1koHgvrx/PMiL4FT06dwdEwCgYIKoZIzj0EAwIw\n"
    "EjEQMA4GA1UEAwwHdGVzdC1jYTAeFw0yNjEyMTQxNjE4MDdaFw0zNjEyMTExNjE4\n"
    "MDdaMBIxEDAOBgNVBAMMB3Rlc3QtY2EwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNC\n"
    "AASAI4XR3p6ZVFZepH49QHfnuKBdEfo95zR6PkXxBS7laTQsvWB2gkWiKDH1Btm1\n"
    "P9o7OJ71SY6BAM71A/zMAbY2o1MwUTAdBgNVHQ4EFgQUKIVv45Vs+bFdcDxNwpxq\n"
    "b/cJwlswHwYDVR0jBBgwFoAUKIVv45Vs+bFdcDxNwpxqb/cJwlswDwYDVR0TAQH/\n"
    "BAUwAwEB/zAKBggqhkjOPQQDAgNHADBEAiA1mS9zNTO2ruA4JSbWF22p9Gtjsszg\n"
    "QhFDp43nx8ukXgIgHHoO6diXZTiRGfnZeWm1TLIavTEbTKWMAOyN0cqiVvY=\n"
    "-----END CERTIFICATE-----\n";

// The manifest lists "db" and "opc" and gives each a type. An empty version adds no "rozoriz"
// artifact, which is how the cases express a release that names no backend version.
format::Release Candidate(const std::string& rozorizVersion) {
  format::Release r = testing::FakeRelease("b2-0000000000000002");
  r.manifest.credentialRefs = {"db", "opc"};
  r.manifest.credentialTypes = {{"db", "mysql"}, {"opc", "opcua"}};
  if (!rozorizVersion.empty()) {
    format::Artifact a;
    a.name = "backend";
    a.component = "rozoriz";
    a.applicationVersion = rozorizVersion;
    r.manifest.artifacts.push_back(a);
  }
  return r;
}

// Starts from a store that holds "db" and "ssh" but not "opc", so a candidate listing "db" and
// "opc" is one credential short until "opc" is sent.
class CredentialStepTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The Manager works as LocalSystem.
    system_.reset();
    system_ = std::make_unique<win::ScopedImpersonation>(win::LocalSystemToken());
    config_ = testing::FakeDeviceConfig();
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    // "db" has only a user and password, while "ssh" also carries key material ("PRIVATE",
    // "phrase"). The difference lets tests tell an equal resend from one that would drop stored
    // fields.
    ASSERT_TRUE(testing::SeedCredentialStore(config_, {{"db", {"db", {"svc", "pw", "", "", ""}}},
                                                       {"ssh", {"ssh", {"op", "pw", "PRIVATE", "phrase", ""}}}})
                    .ok());
    state_ = std::make_shared<FakeSqlState>(config_, config::BackendEnvironment{});
  }

  // The raw file text, used to prove that nothing was rewritten and that no password appears in
  // it; Stored decodes the same file.
  std::string StoreText() { return ReadText(RozorizCredentialConfigPath(config_)); }
  configstore::Config Stored() {
    // The label has to be the one the store was written with; a store saved under another label is
    // refused.
    configstore::Store store(RozorizCredentialConfigPath(config_), std::string(configstore::kRozorizLabel));
    Result<configstore::Config> c = store.Load();
    EXPECT_TRUE(c.ok()) << c.status().text();
    // A failed load is already recorded by the EXPECT above; the empty config only lets the test
    // run on to its other checks.
    return c.ok() ? *c : configstore::Config{};
  }

  // Declared first so that it is destroyed last, after the impersonation and the state that were
  // set up on it.
  win::testing::TempHost host_;
  std::unique_ptr<win::ScopedImpersonation> system_;
  config::Config config_;
  std::shared_ptr<FakeSqlState> state_;
};

// plan looks at three sources: the incoming values, the stored ones and the candidate's manifest.
// A listed ref must be sent or already stored, a sent ref must have the same type in the manifest,
// and a CA needs both a valid certificate and a recent enough backend. Success returns whether the
// store would differ.
TEST_F(CredentialStepTest, PlanChecksAgainstTheSignedManifest) {
  struct Case {
    const char* name;
    std::vector<RozorizCredential> incoming;
    std::string version;  // of the "rozoriz" artifact; empty: none
    std::function<void(format::Release&)> edit;
    std::string wantError;  // empty: success
    bool wantChanged;
  };
  // Equals the seeded "db" value, so sending it alone never counts as a change. In the first case
  // "opc" is then neither stored nor sent and the plan fails; with "opc" sent too, the plan
  // succeeds and reports true.
  const RozorizCredential sameDb{"db", "mysql", "svc", "pw", ""};
  const RozorizCredential opc{"opc", "opcua", "plc", "pw", ""};
  const RozorizCredential dbWithCA{"db", "mysql", "svc", "pw", kCA};
  const std::vector<Case> cases = {
      {"stored equal, listed ref omitted but missing",
       {sameDb},
       "",
       nullptr,
       std::string(kCredentialNotProvisioned),
       false},
      {"stored equal and sent again", {sameDb, opc}, "", nullptr, "", true},
      {"only equal values", {sameDb}, "", [](format::Release& r) { r.manifest.credentialRefs = {"db"}; }, "", false},
      {"listed ref stored, not sent", {opc}, "", nullptr, "", true},
      {"stored key material makes a resend a change",
       {RozorizCredential{"ssh", "opcua", "op", "pw", ""}},
       "",
       [](format::Release& r) {
         // "ssh" is typed but not listed, so this case shows that a sent ref needs a type, not a
         // place in credentialRefs. User and password equal the stored ones, yet the result is
         // true because the stored key and phrase would go.
         r.manifest.credentialRefs = {"db"};
         r.manifest.credentialTypes["ssh"] = "opcua";
       },
       "",
       true},
      {"untyped ref",
       {RozorizCredential{"other", "opcua", "u", "p", ""}, opc},
       "",
       nullptr,
       std::string(kCredentialTypeDiffers),
       false},
      {"type differs",
       {RozorizCredential{"opc", "mysql", "u", "p", ""}},
       "",
       nullptr,
       std::string(kCredentialTypeDiffers),
       false},
      {"CA without a certificate",
       {RozorizCredential{"db", "mysql", "svc", "pw", "not pem"}, opc},
       "1.0.0",
       nullptr,
       std::string(kInvalidCredentialCA),
       false},
      {"CA on backend 0.8.0", {dbWithCA, opc}, "0.8.0", nullptr, std::string(kCredentialCAUnsupported), false},
      {"CA without a rozoriz artifact", {dbWithCA, opc}, "", nullptr, std::string(kCredentialCAUnsupported), false},
      {"CA on backend 0.8.1", {dbWithCA, opc}, "0.8.1", nullptr, "", true},
      {"CA on backend 1.0.0", {dbWithCA, opc}, "1.0.0", nullptr, "", true},
  };
  // The layer is built anew for each case over the shared state_, which is possible because
  // planning leaves the store as seeded. wantChanged is not read when an error is expected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    format::Release candidate = Candidate(c.version);
    if (c.edit) c.edit(candidate);
    CredentialState layer(state_, c.incoming);
    Result<bool> planned = layer.plan(candidate);
    if (c.wantError.empty()) {
      ASSERT_TRUE(planned.ok()) << planned.status().text();
      EXPECT_EQ(*planned, c.wantChanged);
    } else {
      EXPECT_EQ(planned.status().text(), c.wantError);
    }
  }
}

// Sends a new password for "ssh" and a new "opc", leaving "db" out. Sent entries replace the
// stored value whole, while entries not sent stay as they are.
TEST_F(CredentialStepTest, PrepareWritesUnderBothLocksAndDropsKeyMaterial) {
  CredentialState layer(state_, {{"ssh", "opcua", "op", "pw2", ""}, {"opc", "opcua", "plc", "hunter2-opc", ""}});
  format::Release candidate = Candidate("");
  // "ssh" has no type in the default candidate, so without this entry the change would be refused
  // before anything is written.
  candidate.manifest.credentialTypes["ssh"] = "opcua";
  ASSERT_TRUE(layer.ValidateChange(Context::Background(), nullptr, candidate).ok());
  Result<bool> changed = layer.Prepare(Context::Background(), nullptr, candidate, services::Snapshot{});
  ASSERT_TRUE(changed.ok()) << changed.status().text();
  EXPECT_TRUE(*changed);
  // The operation lock is taken before the owner lock and released after it. Ownership is applied
  // to the data root while both are held, so the new files are never left for a started backend
  // with the wrong owner.
  EXPECT_EQ(state_->log, (std::vector<std::string>{"ValidateChange", "Prepare", "lock operation", "lock owner",
                                                   "ownership " + config_.rozorizDataRoot, "unlock owner",
                                                   "unlock operation"}));
  configstore::Config stored = Stored();
  // The last three fields are empty although "ssh" was seeded with a key and phrase: a resend
  // without them clears them.
  EXPECT_EQ(stored.Credentials["ssh"].value, (configstore::CredentialValue{"op", "pw2", "", "", ""}));
  EXPECT_EQ(stored.Credentials["opc"].value.password, "hunter2-opc");
  EXPECT_EQ(stored.Credentials["db"].value.username, "svc");
  // The stored password is "hunter2-opc", as read back above, but its text must not be readable in
  // the file.
  EXPECT_EQ(StoreText().find("hunter2"), std::string::npos);

  // Resending the same values writes nothing and reports the inner answer.
  std::string before = StoreText();
  // Leaves only the second Prepare in the log, where the missing "ownership" entry shows that no
  // write took place. The locks are still needed to read and compare.
  state_->log.clear();
  changed = layer.Prepare(Context::Background(), nullptr, candidate, services::Snapshot{});
  ASSERT_TRUE(changed.ok());
  EXPECT_FALSE(*changed);
  EXPECT_EQ(StoreText(), before);
  EXPECT_EQ(state_->log,
            (std::vector<std::string>{"Prepare", "lock operation", "lock owner", "unlock owner", "unlock operation"}));
}

// Each case breaks one precondition of Prepare and expects its exact message, with the store and
// key left byte for byte as the case arranged them.
TEST_F(CredentialStepTest, RefusalsChangeNothing) {
  // A credential the seeded store lacks, so Prepare would have to write if it were not refused.
  const std::vector<RozorizCredential> incoming = {{"opc", "opcua", "plc", "pw", ""}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // These paths are computed once and captured by the cases, so the loop relies on each SetUp
  // giving config_ the same data root.
  const std::string key = RozorizCredentialKeyPath(config_);
  const std::string cfg = RozorizCredentialConfigPath(config_);
  const std::vector<Case> cases = {
      {"owner lock refused", [&] { state_->fail["ownerLock"] = Error("Rozoriz must be verified stopped"); },
       "Rozoriz must be verified stopped"},
      {"key replaced", [&] { ASSERT_TRUE(config::atomicWriteDurable(key, std::string(32, 'x'), 0600).ok()); },
       std::string(kCredentialStoreAuthentication)},
      {"short key", [&] { ASSERT_TRUE(config::atomicWriteDurable(key, std::string(31, 'x'), 0600).ok()); },
       std::string(kCredentialsRequired)},
      {"key missing", [&] { ASSERT_TRUE(win::DeleteFile(key).ok()); }, std::string(kCredentialsRequired)},
      {"store under another label",
       [&] {
         // Built without the Rozoriz label, so this store is well formed but cannot be opened as
         // the credential store.
         configstore::Store other(cfg);
         configstore::Config c;
         c.id = "x";
         ASSERT_TRUE(other.Save(c).ok());
       },
       std::string(kCredentialStoreAuthentication)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::testing::TempHost caseHost;
    // Runs again after the case's host exists, replacing state_ and seeding new files. The arrange
    // lambdas reach state_ through the fixture, so they act on the new one.
    SetUp();
    c.arrange();
    // Read after arrange, so the baseline is the damaged store. A key of 32 other bytes has the
    // right size and fails authentication; one of 31 bytes is reported like a missing key.
    std::string before = StoreText();
    std::string keyBefore = ReadText(key);
    state_->log.clear();
    CredentialState layer(state_, incoming);
    Result<bool> prepared = layer.Prepare(Context::Background(), nullptr, Candidate(""), services::Snapshot{});
    EXPECT_EQ(prepared.status().text(), c.want);
    EXPECT_EQ(StoreText(), before);
    EXPECT_EQ(ReadText(key), keyBefore);
    // Whatever was taken is released, the owner lock first.
    std::vector<std::string> log = state_->log;
    // When the owner lock itself is refused there is no "lock owner" entry and nothing to release
    // for it; the operation lock is released in both situations.
    if (std::find(log.begin(), log.end(), "lock owner") != log.end()) {
      EXPECT_EQ(log.end()[-2], "unlock owner");
    }
    EXPECT_EQ(log.back(), "unlock operation");
    // ValidateChange must give the same refusal before Prepare is reached. The lock case is left
    // out because ValidateChange logs no lock, as the expected log of the previous test shows.
    if (c.want != "Rozoriz must be verified stopped") {
      EXPECT_EQ(layer.ValidateChange(Context::Background(), nullptr, Candidate("")).text(), c.want);
    }
  }
}

// The checkpoint runs as LocalSystem in production with the backend's
// service account registered.
class CheckpointTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The account must exist before the lookup below, which supplies the SID that state_ uses as
    // the backend's. Impersonation is left to each test, after SetUp has finished.
    ASSERT_TRUE(win::emulated::RegisterServiceAccount("PexoRozorizBackend").ok());
    config_ = testing::FakeDeviceConfig();
    config_.mode = "production";
    ASSERT_TRUE(config::mkdirAllExact(RozorizCredentialDir(config_), 0700).ok());
    Result<win::AccountInfo> backend = win::LookupAccountName(config::kBackendServiceAccount);
    ASSERT_TRUE(backend.ok()) << backend.status().text();
    state_ = std::make_shared<FakeSqlState>(config_, config::BackendEnvironment{});
    state_->backendAccount = backend->sid;
  }

  std::string cfg() const { return RozorizCredentialConfigPath(config_); }
  std::string key() const { return RozorizCredentialKeyPath(config_); }

  win::testing::TempHost host_;
  config::Config config_;
  std::shared_ptr<FakeSqlState> state_;
};

TEST_F(CheckpointTest, CreatesOncePairAndRefusesAnythingElse) {
  win::ScopedImpersonation system(win::LocalSystemToken());
  // Nothing exists yet but the directory, so this call creates both files, including the 32-byte
  // key.
  ASSERT_TRUE(prepareFreshRozorizStore(config_, *state_).ok());
  std::string made = ReadText(cfg());
  std::string madeKey = ReadText(key());
  ASSERT_EQ(madeKey.size(), 32u);
  EXPECT_TRUE(checkRozorizCredentialFile(cfg(), config_).ok());
  EXPECT_TRUE(checkRozorizCredentialFile(key(), config_).ok());

  // Repeatable: kept unchanged, ownership applied again.
  state_->log.clear();
  ASSERT_TRUE(prepareFreshRozorizStore(config_, *state_).ok());
  EXPECT_EQ(ReadText(cfg()), made);
  EXPECT_EQ(ReadText(key()), madeKey);
  // Ownership goes to the config and then the key, both under the owner lock. No operation lock is
  // logged here, unlike in Prepare.
  EXPECT_EQ(state_->log, (std::vector<std::string>{"lock owner", "ownership " + cfg(), "ownership " + key(),
                                                   "unlock owner"}));
}

// Every case starts from a pair the checkpoint has just made and spoils one property. The
// checkpoint must neither repair nor replace what it finds, since a new key could not open an
// existing config.
TEST_F(CheckpointTest, InexactPairsAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<void(CheckpointTest&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config without key", [](CheckpointTest& t) { ASSERT_TRUE(win::DeleteFile(t.key()).ok()); },
       std::string(kCheckpointPartial)},
      {"key without config", [](CheckpointTest& t) { ASSERT_TRUE(win::DeleteFile(t.cfg()).ok()); },
       std::string(kCheckpointPartial)},
      {"key of 31 bytes",
       [](CheckpointTest& t) { ASSERT_TRUE(config::atomicWriteDurable(t.key(), std::string(31, 'k'), 0600).ok()); },
       std::string(kCheckpointNotExact)},
      {"key of 33 bytes",
       [](CheckpointTest& t) { ASSERT_TRUE(config::atomicWriteDurable(t.key(), std::string(33, 'k'), 0600).ok()); },
       std::string(kCheckpointNotExact)},
      {"config is a directory",
       [](CheckpointTest& t) {
         ASSERT_TRUE(win::DeleteFile(t.cfg()).ok());
         ASSERT_TRUE(win::CreateDirectory(t.cfg(), nullptr).ok());
       },
       std::string(kCheckpointNotExact)},
      {"config is a link",
       [](CheckpointTest& t) {
         // The link leads to the real key file, so a check that followed it would find a regular
         // file; the link itself is what gets refused.
         ASSERT_TRUE(win::DeleteFile(t.cfg()).ok());
         ASSERT_TRUE(win::CreateSymbolicLink(t.cfg(), t.key(), 0).ok());
       },
       std::string(kCheckpointNotExact)},
      {"key replaced",
       [](CheckpointTest& t) {
         // The size is right and ownership is applied again, which leaves the content as the only
         // mismatch. The 31 and 33 byte cases fail earlier, on size.
         ASSERT_TRUE(config::atomicWriteDurable(t.key(), std::string(32, 'k'), 0600).ok());
         ASSERT_TRUE(t.state_->setStateOwnership(t.key()).ok());
       },
       std::string(kCheckpointAuthentication)},
      {"written under another label",
       [](CheckpointTest& t) {
         configstore::Store other(t.cfg());
         configstore::Config c;
         c.id = "x";
         ASSERT_TRUE(other.Save(c).ok());
         ASSERT_TRUE(t.state_->setStateOwnership(t.cfg()).ok());
       },
       std::string(kCheckpointAuthentication)},
      {"owned by an administrator",
       [](CheckpointTest& t) {
         // Owner is the Administrators group, with a protected DACL giving SYSTEM and
         // Administrators full access. The bytes stay valid, so only the owner can cause the
         // refusal.
         Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
         ASSERT_TRUE(sd.ok());
         ASSERT_TRUE(win::SetNamedSecurityInfo(t.cfg(), win::secinfo::kOwner | win::secinfo::kDacl | win::secinfo::kProtectedDacl, *sd).ok());
       },
       "state owner must be SYSTEM or the registered backend account"},
      {"Rozoriz running",
       [](CheckpointTest& t) {
         t.state_->fail["ownerLock"] = Error("Rozoriz must be verified stopped before state snapshot/restore");
       },
       "Rozoriz must be verified stopped before state snapshot/restore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win::testing::TempHost caseHost;
    SetUp();
    // Declared after caseHost, so it ends before that host is torn down.
    win::ScopedImpersonation system(win::LocalSystemToken());
    ASSERT_TRUE(prepareFreshRozorizStore(config_, *state_).ok());
    c.arrange(*this);
    // Taken after arrange because some cases remove a file, and a refused call must not bring it
    // back.
    bool hadCfg = Exists(cfg()), hadKey = Exists(key());
    std::string before = ReadText(cfg()), keyBefore = ReadText(key());
    EXPECT_EQ(prepareFreshRozorizStore(config_, *state_).text(), c.want);
    EXPECT_EQ(Exists(cfg()), hadCfg);
    EXPECT_EQ(Exists(key()), hadKey);
    EXPECT_EQ(ReadText(cfg()), before);
    EXPECT_EQ(ReadText(key()), keyBefore);
    state_->fail.clear();
  }
}

TEST_F(CheckpointTest, RunningRozorizOrDevelopmentTouchesNothing) {
  win::ScopedImpersonation system(win::LocalSystemToken());
  state_->fail["ownerLock"] = Error("Rozoriz must be verified stopped before state snapshot/restore");
  EXPECT_FALSE(prepareFreshRozorizStore(config_, *state_).ok());
  EXPECT_FALSE(Exists(cfg()));
  EXPECT_FALSE(Exists(key()));

  // The owner lock is still set to fail, so success here means development mode returns without
  // taking it. The lone 4-byte key would count as a partial pair in production.
  config_.mode = "development";
  ASSERT_TRUE(config::atomicWriteDurable(key(), "half", 0600).ok());
  EXPECT_TRUE(prepareFreshRozorizStore(config_, *state_).ok());
  EXPECT_FALSE(Exists(cfg()));
  EXPECT_EQ(ReadText(key()), "half");
}

// A version qualifies only as three plain numbers from 0.8.1 upwards. "0.9.0" passes, but
// "v0.9.0", "0.8" and "0.8.1-rc" do not, and the empty string stands for a release without the
// artifact.
TEST(CredentialCATest, BackendVersionGate) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.8.0", false}, {"0.8.1", true}, {"0.9.0", true}, {"1.0.0", true}, {"0.7.9", false},
      {"0.8", false},   {"v0.9.0", false}, {"0.8.1-rc", false}, {"", false},
  };
  for (const auto& [version, want] : cases) {
    EXPECT_EQ(backendSupportsCredentialCA(Candidate(version).manifest), want) << version;
  }
  // Only the first qualifying "rozoriz" artifact counts.
  format::Release r = Candidate("0.8.0");
  format::Artifact newer;
  newer.component = "rozoriz";
  newer.applicationVersion = "1.0.0";
  r.manifest.artifacts.push_back(newer);
  EXPECT_FALSE(backendSupportsCredentialCA(r.manifest));
}

}  // namespace
}  // namespace pexo::manager::install
