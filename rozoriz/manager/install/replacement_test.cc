/*
 * Runs the credential, project replacement and frame policy layers over a fake SQL controller and
 * fake services on a temporary host. The fixture activates a first release of plant-1, so the
 * tests act on a device that already has a deployed project. They then call a planner or layer
 * directly, or stack the layers and activate through the manager. Results are judged by the fake
 * controller's log, which fixes the order of locks and database steps, and by the text of the
 * tracked files before and after. The log and the injected failures live in the shared fakes, so a
 * test clears or replaces them before it measures again.
 */
#include "rozoriz/manager/install/replacement.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/release/admission.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/credential.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/manager_parts.h"

namespace pexo::manager::install {
namespace {

namespace configstore = win::configstore;
using managerwire::FramePolicy;
using managerwire::RozorizCredential;
using testing::CodeOf;
using testing::Exists;
using testing::FakeRelease;
using testing::FakeServices;
using testing::FakeSqlState;
using testing::ReadText;
using testing::kOther;
using testing::kR1;
using testing::kR2;

FramePolicy Policy(std::vector<std::string> origins) { return FramePolicy{1, std::move(origins)}; }

// An installed device running plant-1 (kR1), a Rozoriz credential store
// holding "db", and a frame policy of one origin in the private settings.
class StateLayersTest : public ::testing::Test {
 public:
  // Runs once before each test and again inside one test body, so every field must be rebuilt here
  // rather than assumed empty.
  void SetUp() override {
    // The Manager works as LocalSystem.
    system_.reset();
    // The reset above matters on a second run: plain assignment would construct the new
    // impersonation first and destroy the old one after it, ending the scopes in the wrong order.
    system_ = std::make_unique<win::ScopedImpersonation>(win::LocalSystemToken());
    config_ = testing::FakeDeviceConfig();
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    // Only "db" is seeded. The plant-2 release also refers to "opc", so a test that installs it
    // has to supply that credential through the credential layer.
    ASSERT_TRUE(testing::SeedCredentialStore(config_, {{"db", {"db", {"svc", "pw", "", "", ""}}}}).ok());
    // Two settings are present on purpose: tests change the frame origins and check that the auth
    // secret beside them survives the rewrite.
    sql_ = std::make_shared<FakeSqlState>(
        config_,
        config::BackendEnvironment{{"FRAME_ALLOWED_ORIGINS", "https://a.example"}, {"PEXO_GO_AUTH_SECRET", "s"}});
    services_ =
        std::make_shared<FakeServices>(winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    format::Release other = FakeRelease(kOther, "plant-2", "line.b", 'c');
    other.manifest.credentialRefs = {"db", "opc"};
    other.manifest.credentialTypes = {{"db", "mysql"}, {"opc", "opcua"}};
    releases_ = {{kR1, FakeRelease(kR1)}, {kR2, FakeRelease(kR2)}, {kOther, other}};
    Result<activation::Manager> m = runtime::New(services_, sql_, config_, testing::TrustingPathRules());
    ASSERT_TRUE(m.ok()) << m.status().text();
    // The lookup reads releases_ when it is called, so a test may edit a release after SetUp and
    // the manager loads the edited one. An unlisted name gives an error.
    m_ = testing::WithReleases(
        *m, [this](const Context&, std::string_view name, const config::Config&) -> Result<format::Release> {
          auto it = releases_.find(std::string(name));
          if (it == releases_.end()) return Error("invalid immutable release name");
          return it->second;
        });
    // New-project mode takes its catalog from the "initialization" part of this report. The line
    // id L1 is what the replaced database is later expected to show.
    WriteBuildReport(kOther, R"({"formatVersion":1,"initialization":{"formatVersion":1,
      "lines":[{"id":"L1","name":"Line 1","description":""}],
      "machines":[{"id":"M1","lineId":"L1","name":"Press","moduleType":"","position":1,"revision":1,"enabled":true}]}})");
    // Gives the journal a current release, which makes plant-1 the deployed project. The log is
    // cleared afterwards so that it holds only what the test itself causes.
    activation::JournalOutcome first = m_.Activate(Context::Background(), kR1);
    ASSERT_TRUE(first.status.ok()) << first.status.text();
    sql_->log.clear();
  }

  // Writes the text unparsed, which lets a test store a report with a missing or invalid catalog.
  // A second call for the same release replaces the earlier report.
  void WriteBuildReport(const std::string& release, const std::string& text) {
    std::string dir = winpath::Join(config_.releaseRoot, release);
    ASSERT_TRUE(config::mkdirAllExact(dir, 0755).ok());
    ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(dir, "build-report.json"), text, 0644).ok());
  }

  // The three layers, outermost first, as an installation stacks them.
  Result<std::shared_ptr<services::StateController>> Layers(const format::Release& candidate,
                                                            std::vector<RozorizCredential> credentials,
                                                            std::optional<FramePolicy> policy) {
    // The stack is built from the inside out, and the order is part of the contract: the
    // replacement layer finds the SQL controller through a credential layer, but is refused over a
    // frame policy layer.
    std::shared_ptr<services::StateController> state = sql_;
    auto credentialLayer = std::make_shared<CredentialState>(sql_, std::move(credentials));
    PEXO_RETURN_IF_ERROR(credentialLayer->ValidateChange(Context::Background(), nullptr, candidate));
    state = credentialLayer;
    // No snapshot is passed, so the project id alone picks the mode: a plant-1 candidate keeps the
    // data, and a plant-2 candidate starts a new project.
    PEXO_ASSIGN_OR_RETURN(state, replacementController(m_, state, std::nullopt, candidate));
    // Planned against m_, whose state is still the plain controller. A manager that already
    // carries a frame policy layer would be refused here.
    PEXO_ASSIGN_OR_RETURN(FramePolicyPlan plan, planFramePolicy(m_, policy));
    return std::shared_ptr<services::StateController>(std::make_shared<FramePolicyState>(state, std::move(plan)));
  }

  // The layers belong to the manager that withState returns for this one activation. Later calls
  // on m_, such as Rollback, go through the plain controller.
  activation::JournalOutcome Install(std::shared_ptr<services::StateController> layers, std::string_view release) {
    return m_.withState(std::move(layers)).Activate(Context::Background(), release);
  }

  // Records a missing file under a marker instead of leaving it out, so comparing two maps also
  // shows a file that was created or removed in between.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> out;
    for (const std::string& p : sql_->Tracked()) out[p] = Exists(p) ? ReadText(p) : "<absent>";
    return out;
  }

  // The log entries after the wrapped state's Prepare.
  std::vector<std::string> PrepareLog() {
    // The range starts with the "Prepare" entry itself and stops before the first "Restore", so
    // the steps of a compensation are left out. Without a "Prepare" the result is empty.
    auto at = std::find(sql_->log.begin(), sql_->log.end(), "Prepare");
    auto end = std::find(at, sql_->log.end(), "Restore");
    return at == sql_->log.end() ? std::vector<std::string>{} : std::vector<std::string>(at, end);
  }

  // Members are destroyed in reverse order: the manager and the fakes go first, then the
  // impersonation ends, and the temporary host goes last. Keep host_ at the top.
  win::testing::TempHost host_;
  std::unique_ptr<win::ScopedImpersonation> system_;
  config::Config config_;
  std::shared_ptr<FakeSqlState> sql_;
  std::shared_ptr<FakeServices> services_;
  std::map<std::string, format::Release> releases_;
  activation::Manager m_;
};

// Installs plant-2 over plant-1 twice, once to the end and once with a failing service start. Both
// rounds must show the same Prepare steps, and both must end with the original files, the first
// through a rollback and the second through compensation.
TEST_F(StateLayersTest, ReplacementWritesAllThreeInsidePrepareAndCompensationUndoesThem) {
  for (bool startFails : {false, true}) {
    SCOPED_TRACE(startFails ? "start fails" : "start succeeds");
    // Each round gets its own host and a fresh SetUp, so the second does not start from the files,
    // journal or log of the first.
    win::testing::TempHost caseHost;
    SetUp();
    std::map<std::string, std::string> before = Files();
    // The start comes after Prepare, so the layers have already written when it fails. That makes
    // the unchanged files at the end a proof of undoing, not of never having written.
    if (startFails) services_->fail["StartFenced"] = Error("backend did not start");
    Result<std::shared_ptr<services::StateController>> layers =
        Layers(releases_[kOther], {{"opc", "opcua", "plc", "pw", ""}}, Policy({"https://B.example:443"}));
    ASSERT_TRUE(layers.ok()) << layers.status().text();
    activation::JournalOutcome out = Install(*layers, kOther);

    // The first lock pair belongs to the credential layer, which sets ownership after changing its
    // store; the second belongs to the database replacement. Each pair is taken as operation then
    // owner and released in reverse. The replace entry names the device's panel line.a, although
    // the candidate's profile is line.b, because panel access is kept across projects.
    EXPECT_EQ(PrepareLog(),
              (std::vector<std::string>{"Prepare", "lock operation", "lock owner", "ownership " + config_.rozorizDataRoot,
                                        "unlock owner", "unlock operation", "lock operation", "lock owner",
                                        "restore complete?", "open", "replace line.a", "close", "unlock owner",
                                        "unlock operation"}));
    if (!startFails) {
      ASSERT_TRUE(out.status.ok()) << out.status.text();
      // Only the origins differ from the seeded settings. The secret must still be there, since
      // the policy layer rewrites the whole file.
      EXPECT_EQ(ReadText(config::BackendEnvironmentPath(config_)),
                "{\n  \"FRAME_ALLOWED_ORIGINS\": \"https://b.example\",\n  \"PEXO_GO_AUTH_SECRET\": \"s\"\n}\n");
      configstore::Store store(RozorizCredentialConfigPath(config_), std::string(configstore::kRozorizLabel));
      Result<configstore::Config> stored = store.Load();
      ASSERT_TRUE(stored.ok());
      // "opc" was not in the seeded store, so finding it here shows that the credential layer
      // wrote it.
      EXPECT_EQ(stored->Credentials["opc"].value.username, "plc");
      EXPECT_EQ(ReadText(sql_->DatabasePath()), "project: L1");
      Result<managerwire::ProjectDeployment> d = projectDeployment(m_);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->projectId, "plant-2");
      // Rolling back to the previous project restores the state it left.
      activation::JournalOutcome back = m_.Rollback(Context::Background());
      ASSERT_TRUE(back.status.ok()) << back.status.text();
      ASSERT_TRUE(back.journal.current.has_value());
      EXPECT_EQ(back.journal.current->name, kR1);
      // Equality covers the credential store, settings and database together, as far as the
      // controller tracks them, including files that did not exist before the install.
      EXPECT_EQ(Files(), before);
    } else {
      EXPECT_FALSE(out.status.ok());
      // Unchanged files alone would not show how they came to be so; the log entry proves that the
      // controller's Restore ran.
      EXPECT_NE(std::find(sql_->log.begin(), sql_->log.end(), "Restore"), sql_->log.end());
      EXPECT_EQ(Files(), before);
    }
  }
}

// Reinstalls the same project with an equal credential and an equal policy. Equality has to be
// decided on normalized values, or every reinstall would rewrite the files and mark the state as
// changed.
TEST_F(StateLayersTest, UnchangedPlanWritesNothing) {
  // Sets the type the supplied credential uses, so that the candidate and the credential agree on
  // "db".
  releases_[kR2].manifest.credentialTypes = {{"db", "mysql"}};
  std::map<std::string, std::string> before = Files();
  // Same origins in other letter case with the default port; same credential.
  Result<FramePolicyPlan> plan = planFramePolicy(m_, Policy({"HTTPS://A.EXAMPLE:443"}));
  ASSERT_TRUE(plan.ok()) << plan.status().text();
  EXPECT_FALSE(plan->changed);
  Result<std::shared_ptr<services::StateController>> layers =
      Layers(releases_[kR2], {{"db", "mysql", "svc", "pw", ""}}, Policy({"https://a.example"}));
  ASSERT_TRUE(layers.ok()) << layers.status().text();
  activation::JournalOutcome out = Install(*layers, kR2);
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  EXPECT_EQ(Files(), before);
  // The credential layer still takes both locks, but there is no ownership entry because it wrote
  // nothing. Keep-data mode adds no steps, so the database is never opened.
  EXPECT_EQ(PrepareLog(),
            (std::vector<std::string>{"Prepare", "lock operation", "lock owner", "unlock owner", "unlock operation"}));
  EXPECT_FALSE(out.journal.stateMayHaveChanged);
}

// Separates three requests that are easy to confuse: no policy leaves the settings alone, an empty
// list removes the stored origin, and an overlong list is refused. It also fixes which controllers
// a plan can be made over.
TEST_F(StateLayersTest, FramePolicyPlanning) {
  Result<FramePolicyPlan> none = planFramePolicy(m_, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->changed);
  EXPECT_EQ(none->state, nullptr);

  // An empty list is a real request. The settings hold one origin, so asking for none counts as a
  // change.
  Result<FramePolicyPlan> empty = planFramePolicy(m_, Policy({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->changed);

  // Builds h0 to h32, 33 distinct and well-formed origins, so that their number is the only reason
  // for the refusal.
  std::vector<std::string> tooMany;
  for (int i = 0; i < 33; ++i) tooMany.push_back("https://h" + std::to_string(i) + ".example");
  EXPECT_FALSE(planFramePolicy(m_, Policy(tooMany)).ok());

  // A credentials layer directly over the plain controller still plans.
  activation::Manager layered = m_.withState(std::make_shared<CredentialState>(sql_, std::vector<RozorizCredential>{}));
  EXPECT_TRUE(planFramePolicy(layered, Policy({})).ok());
  // A second frame policy layer cannot be planned over a first one, unlike the credential layer
  // above, which the planner looks through.
  layered = m_.withState(std::make_shared<FramePolicyState>(sql_, FramePolicyPlan{}));
  EXPECT_EQ(planFramePolicy(layered, Policy({})).status().text(), kFramePolicyControllerRequired);

  // The empty list is written as the empty string, over the private settings.
  FramePolicyState layer(sql_, *empty);
  // Calls the layer without an activation around it. The returned true reports that state was
  // written.
  Result<bool> prepared = layer.Prepare(Context::Background(), nullptr, releases_[kR2], services::Snapshot{});
  ASSERT_TRUE(prepared.ok()) << prepared.status().text();
  EXPECT_TRUE(*prepared);
  Result<config::BackendEnvironment> env = config::loadBackendEnvironment({}, config_);
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(*env, (config::BackendEnvironment{{"FRAME_ALLOWED_ORIGINS", ""}, {"PEXO_GO_AUTH_SECRET", "s"}}));
}

// Checks which backend settings are accepted and how the settings file relates to the environment
// passed by the caller.
TEST_F(StateLayersTest, BackendEnvironmentRules) {
  // Each case pairs an environment with the wanted status text. The value with an embedded NUL
  // needs its explicit length 3, since a plain literal would end at the NUL and become the
  // harmless "a". The provider cases show that the SQLite and database URL keys exclude each
  // other.
  const std::vector<std::pair<config::BackendEnvironment, std::string>> cases = {
      {{{"PEXO_GO_SQLITE_FILE", "a"}}, ""},
      {{{"PATH", "x"}}, std::string(config::kUnsupportedBackendSetting)},
      {{{"PEXO_GO_AUTH_SECRET", std::string("a\0b", 3)}}, std::string(config::kUnsupportedBackendSetting)},
      {{{"PEXO_GO_AUTH_SECRET", std::string(8193, 'a')}}, std::string(config::kUnsupportedBackendSetting)},
      {{{"PEXO_GO_SQLITE_FILE", "a"}, {"PEXO_GO_DATABASE_URL", "b"}}, std::string(config::kOneDatabaseProvider)},
      {{{"PEXO_GO_SQLITE_FILE", ""}, {"PEXO_GO_DATABASE_URL", "b"}}, std::string(config::kOneDatabaseProvider)},
      {{{"FRAME_ALLOWED_ORIGINS", "ftp://x"}}, std::string(config::kInvalidBackendFramePolicy)},
  };
  for (const auto& [env, want] : cases) {
    EXPECT_EQ(config::validateBackendEnvironment(env).text(), want);
  }
  ASSERT_TRUE(
      config::atomicWriteDurable(config::BackendEnvironmentPath(config_), R"({"PEXO_GO_SQLITE_FILE":"f"})", 0600).ok());
  // The file replaces the passed environment and is not merged with it: the secret given here does
  // not appear in the result.
  Result<config::BackendEnvironment> fromFile = config::loadBackendEnvironment({{"PEXO_GO_AUTH_SECRET", "s"}}, config_);
  ASSERT_TRUE(fromFile.ok());
  EXPECT_EQ(*fromFile, (config::BackendEnvironment{{"PEXO_GO_SQLITE_FILE", "f"}}));
  // A file with a number as a value makes the load fail; it does not fall back to the passed
  // environment.
  ASSERT_TRUE(config::atomicWriteDurable(config::BackendEnvironmentPath(config_), R"({"A":1})", 0600).ok());
  EXPECT_FALSE(config::loadBackendEnvironment({}, config_).ok());
}

// Drives the choice of mode through a table, then checks what the errors carry and which
// controller stacks are accepted.
TEST_F(StateLayersTest, ReplacementControllerModes) {
  struct Case {
    const char* name;
    format::Release candidate;
    std::optional<services::Snapshot> restore;
    std::function<void()> arrange;
    // Empty when the case expects an error; only then are the wanted code and text compared.
    std::optional<ReplacementState::Mode> mode;
    std::string wantCode;
    std::string wantText;
  };
  // Differs from the deployed release in its profile but not in its project id, which is enough to
  // keep the data.
  format::Release otherProfile = FakeRelease(kR2, "plant-1", "line.z");
  format::Release noCatalog = FakeRelease("b4-0000000000000004", "plant-3", "line.a");
  format::Release missingReport = FakeRelease("b5-0000000000000005", "plant-3", "line.a");
  // The restore and new-project cases use the same candidate, so the snapshot alone turns one mode
  // into the other. The two bad-catalog cases share one release directory, and each writes its
  // report just before its own check.
  const std::vector<Case> cases = {
      {"same projectId, other profile", otherProfile, std::nullopt, nullptr, ReplacementState::Mode::kKeepData, "", ""},
      {"restore", releases_[kOther], services::Snapshot{"s", std::string(64, 'a'), 1}, nullptr,
       ReplacementState::Mode::kRestore, "", ""},
      {"new project", releases_[kOther], std::nullopt, nullptr, ReplacementState::Mode::kNewProject, "", ""},
      {"report without catalog", noCatalog, std::nullopt,
       [&] { WriteBuildReport(noCatalog.name, R"({"formatVersion":1})"); }, std::nullopt,
       std::string(kCompilerRequiredCode), std::string(kCompilerRequiredMessage)},
      {"invalid catalog", noCatalog, std::nullopt,
       [&] { WriteBuildReport(noCatalog.name, R"({"initialization":{"formatVersion":2,"lines":[],"machines":[]}})"); },
       std::nullopt, std::string(kCompilerRequiredCode), std::string(kCompilerRequiredMessage)},
      {"no report", missingReport, std::nullopt, nullptr, std::nullopt, std::string(kCompilerRequiredCode),
       std::string(kCompilerRequiredMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange();
    Result<std::shared_ptr<services::StateController>> got = replacementController(m_, sql_, c.restore, c.candidate);
    if (c.mode) {
      ASSERT_TRUE(got.ok()) << got.status().text();
      auto* r = dynamic_cast<ReplacementState*>(got->get());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->mode(), *c.mode);
      EXPECT_TRUE(r->ReplacesProject());
    } else {
      EXPECT_EQ(CodeOf(got.status()), c.wantCode);
      EXPECT_EQ(got.status().text(), c.wantText);
    }
  }
  // The cause is the read failure only.
  EXPECT_TRUE(IsNotFound(replacementController(m_, sql_, std::nullopt, missingReport).status()));
  // The report on disk is now the one from the invalid catalog case. It can be read, so the error
  // has no underlying cause, whereas the absent report above must still be recognizable as not
  // found. The status is held in a local so that the node found in it stays alive.
  const Status noCatalogStatus = replacementController(m_, sql_, std::nullopt, noCatalog).status();
  const OperationErrorNode* unqualified = FindOperationError(noCatalogStatus);
  ASSERT_NE(unqualified, nullptr);
  EXPECT_TRUE(unqualified->cause().ok());

  activation::Manager layered = m_.withState(std::make_shared<CredentialState>(sql_, std::vector<RozorizCredential>{}));
  EXPECT_TRUE(replacementController(layered, layered.state(), std::nullopt, releases_[kOther]).ok());
  layered = m_.withState(std::make_shared<FramePolicyState>(sql_, FramePolicyPlan{}));
  // The plain controller is passed as the wrapped state, yet the call is refused: what counts is
  // the manager's own state, here a frame policy layer.
  EXPECT_EQ(replacementController(layered, sql_, std::nullopt, releases_[kOther]).status().text(),
            kReplacementControllerRequired);
}

// Checks the panel precondition first, then a database failure in the middle of Prepare.
TEST_F(StateLayersTest, NewProjectNeedsThePanelAndKeepsLockOrderOnFailure) {
  auto layer = [&] {
    return replacementController(m_, sql_, std::nullopt, releases_[kOther]).value();
  };
  sql_->panelPresent = false;
  Status missing = layer()->ValidateChange(Context::Background(), nullptr, releases_[kOther]);
  EXPECT_EQ(CodeOf(missing), kAccessRequiredCode);
  EXPECT_EQ(missing.text(), kAccessRequiredMessage);
  // A query that fails gets the same code as an absent panel, but the original error stays
  // reachable as its cause.
  Status queryError = Error("query failed");
  sql_->fail["panel"] = queryError;
  Status failed = layer()->ValidateChange(Context::Background(), nullptr, releases_[kOther]);
  EXPECT_EQ(CodeOf(failed), kAccessRequiredCode);
  EXPECT_TRUE(Is(failed, queryError));
  // The database opened for the check must be closed on the failing path too.
  EXPECT_EQ(sql_->log.back(), "close");

  sql_->log.clear();
  // Assigning the whole map also drops the panel failure set above, so that only the replacement
  // fails.
  sql_->fail = {{"replace", Error("constraint failed")}};
  Result<bool> prepared = layer()->Prepare(Context::Background(), nullptr, releases_[kOther], services::Snapshot{});
  EXPECT_EQ(prepared.status().text(), "constraint failed");
  // After the failure the database is closed before the locks are released, owner first and
  // operation last. Closing later would leave it open without the locks. No "Restore" appears,
  // because undoing is left to the activation around the layer.
  EXPECT_EQ(sql_->log, (std::vector<std::string>{"Prepare", "lock operation", "lock owner", "restore complete?",
                                                 "open", "replace line.a", "close", "unlock owner",
                                                 "unlock operation"}));
  EXPECT_FALSE(Exists(sql_->DatabasePath()));
}

// Follows one device from a settled deployment to an interrupted replacement, and checks at each
// point which project may act on it.
TEST_F(StateLayersTest, DeploymentAndScopes) {
  activation::Journal journal;
  ASSERT_TRUE(m_.readJournal(journal).ok());
  Result<managerwire::ProjectDeployment> d = projectDeployment(m_);
  ASSERT_TRUE(d.ok()) << d.status().text();
  EXPECT_EQ(d->feature, kProjectReplacementFeature);
  EXPECT_EQ(d->state, "active");
  EXPECT_EQ(d->buildId, "b1");
  EXPECT_EQ(d->revision, deploymentRevision(journal, config_).value());

  // Another project without a matching confirmation.
  managerwire::ProjectReplacement confirm{d->revision, d->projectId, d->profileId, d->buildId, d->manifestSha256,
                                          "new-project-keep-device-access", true};
  // A confirmation must repeat the identity of what is deployed now, including the revision the
  // user saw.
  EXPECT_TRUE(requireReplacementConfirmation(*d, confirm).ok());
  std::vector<std::optional<managerwire::ProjectReplacement>> refused = {std::nullopt};
  // Each refused copy differs from the accepted confirmation in a single field, so each refusal
  // can be traced to that field.
  refused.push_back(confirm);
  refused.back()->expectedRevision = std::string(64, '0');
  refused.push_back(confirm);
  refused.back()->confirmed = false;
  for (const auto& r : refused) {
    Status st = requireReplacementConfirmation(*d, r);
    EXPECT_EQ(CodeOf(st), activation::code::kProjectReplacementRequired);
    EXPECT_EQ(st.text(), kInstallReplacementMessage);
  }

  EXPECT_TRUE(requireProjectScope(m_, "plant-1", "line.a").ok());
  Status other = requireProjectScope(m_, "plant-2", "line.b");
  EXPECT_EQ(CodeOf(other), activation::code::kProjectReplacementRequired);
  EXPECT_EQ(other.text(), kScopeDiffersMessage);

  // An interrupted replacement recovers in the new project's scope once admitted.
  journal.phase = "stopping";
  // Saves a journal as an interruption would leave it: plant-1 is still current while plant-2 is
  // the candidate in the "stopping" phase.
  journal.candidate = releases_[kOther];
  ASSERT_TRUE(m_.save(journal, "stopping").ok());
  EXPECT_EQ(requireControlScope(m_, "plant-2", "line.b", "recover").text(),
            "Il dispositivo ospita un altro progetto. Confermare Sostituisci progetto da Studio; nessun progetto "
            "viene sostituito automaticamente.");
  // Admission is what opens the recovery for plant-2: the same call was refused just before. It
  // opens recovery only, as rollback in that scope stays refused, and plant-1 can still recover as
  // well.
  ASSERT_TRUE(release::admitProjectIdentity("plant-2", "line.b", m_.pathRules().trustedPathCheck(), config_).ok());
  EXPECT_TRUE(requireControlScope(m_, "plant-2", "line.b", "recover").ok());
  EXPECT_EQ(requireControlScope(m_, "plant-2", "line.b", "rollback").text(), kScopeDiffersMessage);
  EXPECT_TRUE(requireControlScope(m_, "plant-1", "line.a", "recover").ok());
  Result<managerwire::ProjectDeployment> changed = projectDeployment(m_);
  ASSERT_TRUE(changed.ok());
  // The revision follows the journal, so a confirmation given before the interruption no longer
  // matches.
  EXPECT_NE(changed->revision, d->revision);
}

// Needs no fixture, because the deployment is computed from a journal value and a config alone.
// With no release in the journal the project comes from the enrollment, the build id stays empty,
// and the result must still validate.
TEST(DeploymentRevisionTest, FreshDeviceUsesTheEnrollmentAndAStableRevision) {
  config::Config config = testing::FakeDeviceConfig();
  activation::Journal fresh;
  fresh.formatVersion = 1;
  fresh.phase = "inactive";
  Result<managerwire::ProjectDeployment> a = deploymentFromJournal(fresh, config);
  Result<managerwire::ProjectDeployment> b = deploymentFromJournal(fresh, config);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->revision, b->revision);
  EXPECT_EQ(a->projectId, "plant-1");
  EXPECT_TRUE(a->buildId.empty());
  EXPECT_TRUE(a->Validate().ok()) << a->Validate().text();
  // The profile is part of the revision, so a changed enrollment gives another revision even when
  // the journal is the same.
  config.profileId = "line.b";
  EXPECT_NE(deploymentFromJournal(fresh, config)->revision, a->revision);
}

}  // namespace
}  // namespace pexo::manager::install
