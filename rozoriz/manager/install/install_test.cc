/*
 * Runs the stage and install commands against fake services and a fake SQL state that log their
 * calls. The fixture seeds a credential store and private settings. Deploy puts a first release in
 * place and empties the logs, so a test that starts with it sees only its own calls. The tests
 * compare those logs, the journal text and files on disk to show what a command did, and that a
 * refusal changed nothing.
 */
#include "rozoriz/manager/install/install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/configstore.h"
#include "core/platform/security_api.h"
#include "core/platform/token.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/install/frame_policy.h"
#include "rozoriz/manager/release/admission.h"
#include "rozoriz/manager/testing/credential.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/replacement.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::install {
namespace {

namespace configstore = win::configstore;
using managerwire::FramePolicy;
using managerwire::ProjectReplacement;
using testing::CodeOf;
using testing::FakeSqlState;
using testing::ReadText;
using testing::Upload;

// Process services that can also report whether the backend runs.
class InspectingServices : public testing::FakeServices, public services::BootServices {
 public:
  using FakeServices::FakeServices;
  // Returning a non-null pointer is what makes InstallProject ask for the backend's state when the
  // active release is installed again.
  services::BootServices* bootServices() override { return this; }
  bool stopped = false;
  Result<services::BackendState> Inspect(const Context&, const format::Release& release) override {
    calls.push_back("Inspect:" + release.name);
    services::BackendState s;
    s.stopped = stopped;
    return s;
  }
};

// A device enrolled for demo-project with a Rozoriz credential store holding
// "db" and one frame origin in its private settings; the Manager works as
// LocalSystem over the plain transactional state controller.
class InstallTest : public testing::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    // Taken after the base fixture is set up and dropped before it is torn down, so only the part
    // in between runs as LocalSystem.
    system_ = std::make_unique<win::ScopedImpersonation>(win::LocalSystemToken());
    ASSERT_TRUE(testing::SeedCredentialStore(config_, {{"db", {"db", {"svc", "pw", "", "", ""}}}}).ok());
    sql_ = std::make_shared<FakeSqlState>(
        config_,
        config::BackendEnvironment{{"FRAME_ALLOWED_ORIGINS", "https://a.example"}, {"PEXO_GO_AUTH_SECRET", "s"}});
    services_ = std::make_shared<InspectingServices>(
        winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    manager_ = testing::Changed(manager_, [this](activation::ManagerParts& p) {
      p.state = sql_;
      p.services = services_;
    });
  }
  void TearDown() override {
    system_.reset();
    StagingFixture::TearDown();
  }

  activation::JournalOutcome Install(const Upload& u, std::string projectId = "demo-project") {
    return InstallProject(manager_, Context::Background(), projectId, config_.profileId, u.payload);
  }

  // The first installation: demo-project's build 1 is active.
  void Deploy() {
    Upload first = Build();
    Drop(first);
    activation::JournalOutcome out = Install(first);
    ASSERT_TRUE(out.status.ok()) << out.status.text();
    ASSERT_EQ(out.journal.phase, "active");
    deployed_ = out.journal.current->name;
    sql_->log.clear();
    services_->calls.clear();
  }

  ProjectReplacement Confirmation() {
    Result<managerwire::ProjectDeployment> d = projectDeployment(manager_);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? testing::ConfirmedReplacement(*d) : ProjectReplacement{};
  }

  // A package of plant-2 that brings a catalog and needs credentials "db" and "opc".
  Upload OtherProject() {
    format::Catalog catalog;
    EXPECT_TRUE(json::strictJSON(R"({"formatVersion":1,
      "lines":[{"id":"L1","name":"Line 1","description":""}],
      "machines":[{"id":"M1","lineId":"L1","name":"Press","moduleType":"","position":1,"revision":1,
                   "enabled":true}]})",
                                 catalog)
                    .ok());
    // Build takes the catalog from the fixture, so it is set for this one package and reset
    // afterwards; otherwise a later demo-project build would carry plant-2's machines.
    catalog_ = catalog;
    Upload u = Build(
        [](format::Manifest& m) {
          m.buildId = "plant2-build-1";
          // The seeded store holds only "db", so "opc" has to come from the payload.
          m.credentialRefs = {"db", "opc"};
          m.credentialTypes = {{"db", "mysql"}, {"opc", "opcua"}};
        },
        "plant-2");
    catalog_.reset();
    return u;
  }

  // Cuts off what was logged before the first Prepare, such as the database check that
  // ValidateChange makes for a new project. Without a Prepare the result is empty.
  std::vector<std::string> PrepareLog() const {
    auto at = std::find(sql_->log.begin(), sql_->log.end(), "Prepare");
    return at == sql_->log.end() ? std::vector<std::string>{} : std::vector<std::string>(at, sql_->log.end());
  }

  std::unique_ptr<win::ScopedImpersonation> system_;
  std::shared_ptr<FakeSqlState> sql_;
  std::shared_ptr<InspectingServices> services_;
  std::string deployed_;
};

// Follows one install through all three layers. The request names plant-2 while demo-project is
// deployed, so it needs a confirmation; it also brings the missing credential and a new frame
// origin, and every part must take effect in a single activation.
TEST_F(InstallTest, ReplacementWithCredentialsAndFramesPreparesAllThreeInOneStep) {
  Deploy();
  Upload u = OtherProject();
  Drop(u);
  u.payload.replacement = Confirmation();
  u.payload.credentials = {{"opc", "opcua", "plc", "pw", ""}};
  // The origin is stored in normal form, with the host in lower case and the default port 443
  // dropped, so B.example:443 is saved as b.example.
  u.payload.framePolicy = FramePolicy{1, std::vector<std::string>{"https://B.example:443"}};
  u.payload.projectName = "Plant 2";
  activation::JournalOutcome out = Install(u, "plant-2");
  ASSERT_TRUE(out.status.ok()) << out.status.text();
  EXPECT_EQ(out.journal.phase, "active");
  ASSERT_TRUE(out.journal.current);
  EXPECT_EQ(out.journal.current->manifest.projectId, "plant-2");
  EXPECT_EQ(out.journal.projectName, "Plant 2");

  // One Prepare: the credential layer, then the new project, then the frame origins.
  EXPECT_EQ(std::count(sql_->log.begin(), sql_->log.end(), "Prepare"), 1);
  // The first pair of locks belongs to the credential layer, the second to prepareNewProject, and
  // the first pair is released before the second is taken. The frame policy adds no entry here and
  // is checked through the settings file.
  EXPECT_EQ(PrepareLog(),
            (std::vector<std::string>{"Prepare", "lock operation", "lock owner",
                                      "ownership " + config_.rozorizDataRoot, "unlock owner", "unlock operation",
                                      "lock operation", "lock owner", "restore complete?", "open",
                                      "replace " + config_.profileId, "close", "unlock owner", "unlock operation"}));
  EXPECT_EQ(ReadText(config::BackendEnvironmentPath(config_)),
            "{\n  \"FRAME_ALLOWED_ORIGINS\": \"https://b.example\",\n  \"PEXO_GO_AUTH_SECRET\": \"s\"\n}\n");
  configstore::Store store(RozorizCredentialConfigPath(config_), std::string(configstore::kRozorizLabel));
  Result<configstore::Config> stored = store.Load();
  ASSERT_TRUE(stored.ok()) << stored.status().text();
  EXPECT_EQ(stored->Credentials["opc"].value.username, "plc");
  // The fake database shows the line id of plant-2's catalog, so the catalog from the build report
  // did reach ReplaceRozorizProject.
  EXPECT_EQ(ReadText(sql_->DatabasePath()), "project: L1");
  // The new identity was admitted, and the long-lived Manager is unchanged.
  EXPECT_TRUE(release::projectAdmitted("plant-2", config_.profileId, release::releaseTrustedPath, config_).ok());
  EXPECT_EQ(manager_.state(), sql_);
}

// All three cases are refused by the checks ahead of staging, so the journal text, the services
// list and the SQL log must stay as Deploy left them. Each case changes its own copy of the
// upload.
TEST_F(InstallTest, RefusalsBeforeAnythingChanges) {
  Deploy();
  Upload other = OtherProject();
  Drop(other);
  Upload same = Build([](format::Manifest& m) { m.buildId = "build-2"; });
  Drop(same);
  const std::string kReplacement(kInstallReplacementMessage);
  struct Case {
    const char* what;
    Upload upload;
    std::string projectId;
    std::function<void(Upload&)> change;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another project without confirmation", other, "plant-2", [](Upload&) {},
       std::string(activation::code::kProjectReplacementRequired), kReplacement},
      {"a confirmation read before the deployment changed", other, "plant-2",
       [this](Upload& u) {
         u.payload.replacement = Confirmation();
         // Only the revision is wrong here, so a confirmation that names the right project still
         // fails when it was made against another state of the deployment.
         u.payload.replacement->expectedRevision = std::string(64, '0');
       },
       std::string(activation::code::kProjectReplacementRequired), kReplacement},
      {"the deployed project with a confirmation", same, "demo-project",
       [this](Upload& u) {
         u.payload.replacement = Confirmation();
         // The wrong id plays no part in the refusal: InstallProject turns down a confirmation for
         // the deployed project before looking inside it.
         u.payload.replacement->expectedProjectId = "plant-9";
       },
       std::string(kReplacementStaleCode), std::string(kReplacementStaleMessage)},
  };
  const std::string journalBefore = ReadText(activation::JournalPath(config_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Upload u = c.upload;
    c.change(u);
    activation::JournalOutcome out = Install(u, c.projectId);
    ASSERT_FALSE(out.status.ok());
    EXPECT_EQ(CodeOf(out.status), c.code) << out.status.text();
    if (FindOperationError(out.status) != nullptr) {
      EXPECT_EQ(FindOperationError(out.status)->message(), c.message);
    }
    EXPECT_EQ(ReadText(activation::JournalPath(config_)), journalBefore);
    EXPECT_TRUE(services_->calls.empty());
    EXPECT_TRUE(sql_->log.empty());
  }
  // Admission happens in replacementLayer, which these refused requests do not reach.
  EXPECT_FALSE(release::projectAdmitted("plant-2", config_.profileId, release::releaseTrustedPath, config_).ok());
}

// Puts the journal in an unsettled phase by editing its text and expects the recovery error. The
// package is missing from the inbox, so staging it first would fail for that reason instead.
TEST_F(InstallTest, InterruptedJournalRefusesBeforeTheInboxIsOpened) {
  Deploy();
  std::string journal = ReadText(activation::JournalPath(config_));
  const std::string active = "\"phase\": \"active\"";
  // std::string::replace throws when the position is npos, so a journal written in another layout
  // stops the test here with its text shown.
  ASSERT_NE(journal.find(active), std::string::npos) << journal;
  journal.replace(journal.find(active), active.size(), "\"phase\": \"stopping\"");
  ASSERT_TRUE(config::atomicWriteDurable(activation::JournalPath(config_), journal, 0600).ok());
  Upload u = Build([](format::Manifest& m) { m.buildId = "build-2"; });  // never dropped
  activation::JournalOutcome out = Install(u);
  EXPECT_EQ(CodeOf(out.status), activation::code::kRecoveryRequired);
  ASSERT_NE(FindOperationError(out.status), nullptr);
  EXPECT_EQ(FindOperationError(out.status)->message(), kRecoveryFirstMessage);
  EXPECT_TRUE(services_->calls.empty());
}

// Both passes install the active release again with the same request; only services_->stopped
// differs. A running backend gives force false and no StartFenced, a stopped one gives force true
// and a start.
TEST_F(InstallTest, ReinstallingTheCurrentReleaseRestartsOnlyAStoppedBackend) {
  Deploy();
  Upload again = Build();  // the deployed package, byte for byte
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "backend stopped" : "backend running");
    services_->stopped = stopped;
    services_->calls.clear();
    activation::JournalOutcome out = Install(again);
    ASSERT_TRUE(out.status.ok()) << out.status.text();
    EXPECT_EQ(out.journal.current->name, deployed_);
    ASSERT_FALSE(services_->calls.empty());
    EXPECT_EQ(services_->calls.front(), "Inspect:" + deployed_);
    const bool restarted = std::find(services_->calls.begin(), services_->calls.end(), "StartFenced:" + deployed_) !=
                           services_->calls.end();
    EXPECT_EQ(restarted, stopped);
  }
}

// FakeState is not the transactional controller that a credential plan needs, so a payload with
// credentials is refused.
TEST_F(InstallTest, CredentialsNeedThePlainTransactionalController) {
  Deploy();
  manager_ = manager_.withState(std::make_shared<testing::FakeState>(
      winpath::Join(config_.rozorizDataRoot, "state.txt"), config::StateBackupsDir(config_)));
  Upload u = Build([](format::Manifest& m) { m.buildId = "build-2"; });
  Drop(u);
  u.payload.credentials = {{"opc", "opcua", "plc", "pw", ""}};
  EXPECT_EQ(Install(u).status.text(), kCredentialControllerRequired);
  // Without credentials the plain double serves.
  u.payload.credentials.clear();
  // Neither the manifest nor the payload names credentials now, so InstallProject skips
  // planCredentials and the same package installs.
  activation::JournalOutcome out = Install(u);
  EXPECT_TRUE(out.status.ok()) << out.status.text();
}

// Stage cannot replace a project: another project's id is refused even though its package is in
// the inbox. Envelope errors come earlier still, so credentials in the payload are refused before
// the project scope is looked at.
TEST_F(InstallTest, StageCommandKeepsToTheDeployedProject) {
  Deploy();
  Upload other = OtherProject();
  Drop(other);
  Result<format::Release> r =
      StageProjectInbox(manager_, Context::Background(), "plant-2", config_.profileId, other.payload);
  EXPECT_EQ(CodeOf(r.status()), activation::code::kProjectReplacementRequired);
  other.payload.credentials = {{"opc", "opcua", "plc", "pw", ""}};
  EXPECT_EQ(StageProjectInbox(manager_, Context::Background(), config_.projectId, config_.profileId, other.payload)
                .status()
                .text(),
            "stage cannot provision Rozoriz credentials");
  Upload same = Build([](format::Manifest& m) { m.buildId = "build-2"; });
  Drop(same);
  r = StageProjectInbox(manager_, Context::Background(), config_.projectId, config_.profileId, same.payload);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(r->manifest.buildId, "build-2");
  EXPECT_TRUE(services_->calls.empty());
  EXPECT_TRUE(sql_->log.empty());
}

// The test holds the lock itself, so both commands find it taken and must return with
// kOperationActive instead of waiting.
TEST_F(InstallTest, AHeldActivationLockRefusesBothCommandsAtOnce) {
  Upload u = Build();
  Drop(u);
  Result<activation::ActivationLock> held = manager_.locked();
  ASSERT_TRUE(held.ok()) << held.status().text();
  EXPECT_EQ(
      CodeOf(
          StageProjectInbox(manager_, Context::Background(), config_.projectId, config_.profileId, u.payload).status()),
      activation::code::kOperationActive);
  EXPECT_EQ(CodeOf(Install(u).status), activation::code::kOperationActive);
  EXPECT_TRUE(Names(config_.releaseRoot).empty());
  held->release();
  // The refusals left the package in the inbox, so the same upload installs once the lock is free.
  EXPECT_TRUE(Install(u).status.ok());
}

}  // namespace
}  // namespace pexo::manager::install
