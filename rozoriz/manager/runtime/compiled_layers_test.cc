/*
 * Runs compiled activations from a staged transfer to the stored result, with the install-backed
 * layers plugged in and fake releases, services and SQL state around them. SetUp brings the device
 * to a running kR1, then Stage writes a transfer, the test fills in the rest of the request, and
 * Activate takes the lock and runs it. Results are read back from disk through Stored, Journal,
 * Pointer and Environment, and from the calls the fakes logged. Stage must come before Activate
 * and Stored, since both take the release or its identity from the transfer it leaves in the
 * fixture.
 */
#include "rozoriz/manager/runtime/compiled_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/configstore.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "rozoriz/manager/compiled/activate.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/release/admission.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/testing/credential.h"
#include "rozoriz/manager/testing/fake_services.h"
#include "rozoriz/manager/testing/fake_state.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/replacement.h"

namespace pexo::manager::runtime {
namespace {

using managerwire::FramePolicy;
using testing::CodeOf;
using testing::FakeRelease;
using testing::FakeSqlState;
using testing::ReadText;
using testing::kOther;
using testing::kR1;
using testing::kR2;

constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kPid(64, '6');

// The fixture's releases, checked as the release root checks them: the
// ordinary check only for an admitted project, the identity-bound one for
// any.
class Releases final : public services::ReleaseVerifier {
 public:
  // Borrows the map and does not own it. The fixture declares releases_ before m_, so the map
  // outlives the manager that holds this verifier.
  explicit Releases(const std::map<std::string, format::Release>* releases) : releases_(releases) {}
  Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                          const config::Config& config) const override {
    PEXO_ASSIGN_OR_RETURN(format::Release r, find(name));
    PEXO_RETURN_IF_ERROR(release::projectAdmitted(r.manifest.projectId, r.manifest.profileId,
                                                  release::releaseTrustedPath, config));
    return r;
  }
  Result<format::Release> validateReleaseFor(const Context&, std::string_view name, std::string_view projectId,
                                             std::string_view profileId, const config::Config&) const override {
    PEXO_ASSIGN_OR_RETURN(format::Release r, find(name));
    // Both parts of the identity must match the release's own manifest; a right project with a
    // wrong profile is refused too. The config is not consulted, so this path works for a project
    // that is not admitted yet.
    if (r.manifest.projectId != projectId || r.manifest.profileId != profileId) return Error("identity differs");
    return r;
  }

 private:
  Result<format::Release> find(std::string_view name) const {
    auto it = releases_->find(std::string(name));
    if (it == releases_->end()) return Error("invalid immutable release name");
    // Returns a copy, so a caller that alters the release leaves the fixture's map as it was.
    return it->second;
  }
  const std::map<std::string, format::Release>* releases_;
};

// A device running plant-1's kR1 with a Rozoriz credential store holding
// "db" and one frame origin in its private settings; kR2 is plant-1's next
// build, kOther a build of plant-2 that brings a catalog and needs "db" and
// "opc". The Manager works as LocalSystem over the plain transactional
// controller; its process services offer no presentation control, so only
// the full activation can succeed.
class CompiledLayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Impersonation starts before the layout and the credential store are created, so they are
    // made under LocalSystem. TearDown ends it before the fixture's members are destroyed.
    system_ = std::make_unique<win::ScopedImpersonation>(win::LocalSystemToken());
    config_ = testing::FakeDeviceConfig();
    ASSERT_TRUE(config::PrepareLayout(config_, *testing::TrustingPathRules()).ok());
    ASSERT_TRUE(testing::SeedCredentialStore(config_, {{"db", {"db", {"svc", "pw", "", "", ""}}}}).ok());
    sql_ = std::make_shared<FakeSqlState>(
        config_,
        config::BackendEnvironment{{"FRAME_ALLOWED_ORIGINS", "https://a.example"}, {"PEXO_GO_AUTH_SECRET", "s"}});
    services_ = std::make_shared<testing::FakeServices>(
        winpath::Join(config::StateDataDir(config_), "backend-process.json"), false);
    format::Release other = FakeRelease(kOther, "plant-2", "line.b", 'c');
    other.manifest.credentialRefs = {"db", "opc"};
    other.manifest.credentialTypes = {{"db", "mysql"}, {"opc", "opcua"}};
    format::Release next = FakeRelease(kR2, "plant-1", "line.a", 'b');
    next.manifest.credentialRefs = {"db"};
    next.manifest.credentialTypes = {{"db", "mysql"}};
    releases_ = {{kR1, FakeRelease(kR1)}, {kR2, next}, {kOther, other}};
    // The loop runs over the finished map so that all three releases, kR1 included, carry the same
    // format version and an entry for the compiled presentation among their hashes.
    for (auto& [name, r] : releases_) {
      r.manifest.formatVersion = 5;
      r.manifest.hashes["compiled-presentation.json"] = std::string(64, 'f');
    }
    Result<activation::Manager> m = New(services_, sql_, config_, testing::TrustingPathRules());
    ASSERT_TRUE(m.ok()) << m.status().text();
    // The manager is built the normal way first, and then only its release verifier is swapped, so
    // that release names resolve in the fixture's map.
    m_ = testing::Changed(*m, [this](activation::ManagerParts& p) {
      p.releases = std::make_shared<Releases>(&releases_);
    });
    // The catalog that kOther brings is read from its release directory. The line id L1 written
    // here is what the replacement test later finds in the database text.
    const std::string dir = winpath::Join(config_.releaseRoot, kOther);
    ASSERT_TRUE(config::mkdirAllExact(dir, 0755).ok());
    ASSERT_TRUE(config::atomicWriteDurable(winpath::Join(dir, "build-report.json"),
                                           R"({"formatVersion":1,"initialization":{"formatVersion":1,
      "lines":[{"id":"L1","name":"Line 1","description":""}],
      "machines":[{"id":"M1","lineId":"L1","name":"Press","moduleType":"","position":1,"revision":1,"enabled":true}]}})",
                                           0644)
                    .ok());
    // An ordinary activation puts kR1 in the journal as the current release. The logs are cleared
    // right after it, so that a test sees only the calls its own activation makes.
    activation::JournalOutcome first = m_.Activate(Context::Background(), kR1);
    ASSERT_TRUE(first.status.ok()) << first.status.text();
    sql_->log.clear();
    services_->calls.clear();
    graph_.presentationId = kPid;
    ASSERT_TRUE(config::mkdirAllExact(compiled::TransferDir(config_, kTransfer), 0700).ok());
    request_.action = "activate";
    request_.projectName = "Plant";
  }
  void TearDown() override { system_.reset(); }

  // A staged transfer of `release` whose preparation classified `change`.
  void Stage(const std::string& release, const std::string& change,
             const std::optional<FramePolicy>& policy = std::nullopt) {
    // The lookup uses operator[], which would add an empty release for an unknown name, so pass
    // only the names seeded in SetUp.
    const format::Release& r = releases_[release];
    // Starts from an empty transfer so that a receipt or policy from an earlier stage cannot carry
    // over. The request's credentials and replacement are not cleared here; a test that stages
    // twice must set them itself.
    transfer_ = compiled::CompiledTransfer{};
    transfer_.formatVersion = 1;
    transfer_.identity = {r.manifest.projectId, r.manifest.profileId};
    transfer_.framePolicy = policy;
    // The policy goes into both the transfer and the request, so the two agree when the activation
    // reads them.
    request_.framePolicy = policy;
    compiled::PresentationStatus& s = transfer_.status;
    s.formatVersion = 1;
    s.feature = "compiled-presentation-v1";
    s.available = s.supportsDelta = true;
    s.transferId = kTransfer;
    s.phase = "staged";
    s.releaseName = release;
    s.manifestSha256 = r.manifestSha256;
    // The base generation is 4, so a full activation is expected to end at 5 and a run with
    // nothing to do to stay at 4.
    s.base = compiled::Base{std::string(64, 'a'), std::string(64, '5'), 4};
    json::Value plan;
    // The change word is pasted in without escaping: "unchanged" becomes {"change":"unchanged"},
    // so it must hold no quotes or backslashes. The ASSERT macros need a void function, and a
    // failure returns from Stage only, not from the test that called it.
    ASSERT_TRUE(json::strictJSON(R"({"change":")" + change + R"("})", plan).ok());
    s.plan = compiled::RawJson{plan};
    ASSERT_TRUE(compiled::writeTransfer(m_, transfer_).ok());
  }

  // The lock lives in a local and is therefore held until the activation has returned. layers may
  // be null, which stands for a manager with no layers wired.
  Status Activate(const compiled::ActivationLayers* layers) {
    Result<activation::ActivationLock> lock = m_.locked();
    if (!lock.ok()) return lock.status();
    return compiled::activateCompiledTransfer(Context::Background(), m_, *lock, transfer_,
                                              releases_[transfer_.status.releaseName].manifest, graph_, request_,
                                              layers);
  }
  Status Activate() { return Activate(layers_.get()); }

  // Reads the deployment at the moment of the call, so the confirmation matches only as long as
  // the installed project stays the same. The helpers that return a value use EXPECT, as ASSERT
  // cannot be used there, and fall back to an empty result.
  managerwire::ProjectReplacement Confirmation() {
    Result<managerwire::ProjectDeployment> d = install::projectDeployment(m_);
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? testing::ConfirmedReplacement(*d) : managerwire::ProjectReplacement{};
  }

  // An empty result normally means that no pointer has been written. A failed read gives the same
  // value but also records a test failure.
  std::optional<compiled::PresentationPointer> Pointer() {
    Result<std::optional<compiled::PresentationPointer>> p =
        compiled::readPresentationPointer(config_, *testing::TrustingPathRules());
    EXPECT_TRUE(p.ok()) << p.status().text();
    return p.ok() ? *p : std::nullopt;
  }
  // Loads the transfer from disk under the identity last staged, so it shows what the activation
  // really stored and not the fixture's own copy.
  compiled::CompiledTransfer Stored() {
    Result<compiled::CompiledTransfer> t =
        compiled::loadTransfer(config_, *testing::TrustingPathRules(), kTransfer, transfer_.identity.projectId,
                               transfer_.identity.profileId);
    EXPECT_TRUE(t.ok()) << t.status().text();
    return t.ok() ? *t : compiled::CompiledTransfer{};
  }
  activation::Journal Journal() {
    activation::Journal j;
    EXPECT_TRUE(m_.readJournal(j).ok());
    return j;
  }
  // Matches the whole logged entry, so a start of another release does not count.
  bool Started(const std::string& release) const {
    return std::count(services_->calls.begin(), services_->calls.end(), "StartFenced:" + release) > 0;
  }
  std::string Environment() const { return ReadText(config::BackendEnvironmentPath(config_)); }

  win::testing::TempHost host_;
  std::unique_ptr<win::ScopedImpersonation> system_;
  config::Config config_;
  std::shared_ptr<FakeSqlState> sql_;
  std::shared_ptr<testing::FakeServices> services_;
  std::map<std::string, format::Release> releases_;
  activation::Manager m_;
  std::shared_ptr<const compiled::ActivationLayers> layers_ = CompiledActivationLayers();
  presentation::Manifest graph_;
  compiled::CompiledTransfer transfer_;
  managerwire::PresentationRequest request_;
};

// A changed frame policy makes an activation that would otherwise do
// nothing, or switch only the presentation, a forced full activation that
// writes the origins; the origins in force change nothing. In order: each
// case starts from the origins the one before left.
TEST_F(CompiledLayersTest, AFramePolicyChangeGoesTheFullWayAndAppliesTheOrigins) {
  // Builds the exact text expected in the settings file. The secret is part of it, so the
  // comparison also proves that writing new origins keeps the other private settings.
  const auto environment = [](const std::string& origins) {
    return "{\n  \"FRAME_ALLOWED_ORIGINS\": \"" + origins + "\",\n  \"PEXO_GO_AUTH_SECRET\": \"s\"\n}\n";
  };
  struct Case {
    std::string what;
    std::string release;
    std::string change;
    std::vector<std::string> origins;
    std::string applied;  // empty: nothing to do
  };
  // Several origins are expected as one string joined by single spaces, as the second case shows.
  const std::vector<Case> cases = {
      {"the origins in force, same presentation", kR1, "unchanged", {"https://a.example"}, ""},
      {"new origins, same presentation", kR1, "unchanged", {"https://b.example", "https://c.example"},
       "https://b.example https://c.example"},
      {"new origins, new presentation", kR2, "presentation", {"https://d.example"}, "https://d.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services_->calls.clear();
    sql_->log.clear();
    // Both are read before staging, so the case with nothing to do can be compared with the device
    // as the previous step left it.
    const std::string before = Environment();
    const std::optional<compiled::PresentationPointer> pointer = Pointer();
    Stage(c.release, c.change, FramePolicy{1, c.origins});
    Status st = Activate();
    ASSERT_TRUE(st.ok()) << st.text();
    const compiled::CompiledTransfer stored = Stored();
    EXPECT_EQ(stored.status.phase, "active");
    ASSERT_TRUE(stored.status.receipt.has_value());
    EXPECT_EQ(Journal().current->name, c.release);
    if (c.applied.empty()) {
      // Nothing was switched, so the receipt repeats the base generation 4 although the transfer
      // still ends as active.
      EXPECT_EQ(stored.status.receipt->generation, 4u);
      EXPECT_TRUE(services_->calls.empty());
      EXPECT_TRUE(sql_->log.empty());
      EXPECT_EQ(Environment(), before);
      EXPECT_EQ(Pointer().has_value(), pointer.has_value());
      continue;
    }
    // Stage sets the base back to 4 for each case, so the third case also ends at 4 + 1 = 5 and
    // not at 6.
    EXPECT_EQ(stored.status.receipt->generation, 5u);
    EXPECT_TRUE(Started(c.release));
    EXPECT_EQ(Environment(), environment(c.applied));
    EXPECT_EQ(Journal().compiledTransferId, kTransfer);
    ASSERT_TRUE(Pointer().has_value());
    EXPECT_EQ(Pointer()->releaseName, c.release);
    EXPECT_EQ(Pointer()->base.generation, 5u);
    // The manager still holds the original controller: the frame policy wrapper served the one
    // activation and did not replace it.
    EXPECT_EQ(m_.state(), sql_);
  }
}

// Credentials that change the store take the full way and are written; the
// stored ones leave the presentation-only switch in place, which these
// process services cannot offer.
TEST_F(CompiledLayersTest, OnlyACredentialChangeForcesTheFullWay) {
  // Reads the password back through the credential store itself. A failed load records a failure
  // and yields an empty string, which cannot match the expected password.
  const auto stored = [this] {
    win::configstore::Store store(install::RozorizCredentialConfigPath(config_),
                                  std::string(win::configstore::kRozorizLabel));
    Result<win::configstore::Config> c = store.Load();
    EXPECT_TRUE(c.ok()) << c.status().text();
    return c.ok() ? c->Credentials["db"].value.password : std::string();
  };
  Stage(kR2, "presentation");
  // The same user and password that SetUp seeded, so the credential plan reports no change and the
  // full way is not forced. The refusal must leave the transfer staged and the services uncalled.
  request_.credentials = {{"db", "mysql", "svc", "pw", ""}};
  EXPECT_EQ(CodeOf(Activate()), compiled::code::kBackendUpgradeRequired);
  EXPECT_EQ(Stored().status.phase, "staged");
  EXPECT_TRUE(services_->calls.empty());

  Stage(kR2, "presentation");
  // Only the password differs from the stored entry, pw2 against pw, and that alone is enough to
  // turn the same staged change into a full activation.
  request_.credentials = {{"db", "mysql", "svc", "pw2", ""}};
  Status st = Activate();
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(Stored().status.phase, "active");
  EXPECT_EQ(Journal().current->name, kR2);
  EXPECT_TRUE(Started(kR2));
  EXPECT_EQ(stored(), "pw2");
  ASSERT_TRUE(Pointer().has_value());
  EXPECT_EQ(Pointer()->base.generation, 5u);
}

// Another project's compiled release, confirmed against the deployment:
// credentials, the new project's catalog and the admission, then the full
// activation and the pointer on that release.
TEST_F(CompiledLayersTest, AReplacementThatMatchesTheDeploymentActivatesTheOtherProject) {
  Stage(kOther, "full-release");
  request_.replacement = Confirmation();
  // Only opc is sent although kOther needs db as well; db is already in the store from SetUp.
  request_.credentials = {{"opc", "opcua", "plc", "pw", ""}};
  Status st = Activate();
  ASSERT_TRUE(st.ok()) << st.text();

  const activation::Journal j = Journal();
  EXPECT_EQ(j.phase, "active");
  ASSERT_TRUE(j.current.has_value());
  EXPECT_EQ(j.current->name, kOther);
  EXPECT_EQ(j.projectName, "Plant");
  EXPECT_TRUE(Started(kOther));
  // The text comes from the fake controller's database and names line L1, which shows that the
  // catalog in kOther's build report was applied.
  EXPECT_EQ(ReadText(sql_->DatabasePath()), "project: L1");
  win::configstore::Store store(install::RozorizCredentialConfigPath(config_),
                                std::string(win::configstore::kRozorizLabel));
  Result<win::configstore::Config> stored = store.Load();
  ASSERT_TRUE(stored.ok()) << stored.status().text();
  EXPECT_EQ(stored->Credentials["opc"].value.username, "plc");
  // The refusal cases below show plant-2 as not admitted after the same SetUp, so this admission
  // was made by the replacement.
  EXPECT_TRUE(release::projectAdmitted("plant-2", "line.b", release::releaseTrustedPath, config_).ok());
  ASSERT_TRUE(Pointer().has_value());
  EXPECT_EQ(Pointer()->releaseName, kOther);
  EXPECT_EQ(Stored().status.phase, "active");
}

// Each refusal leaves the journal, the transfer, the pointer, the state and
// the admissions as they were, and reaches neither the backend nor the store.
TEST_F(CompiledLayersTest, RefusalsBeforeAnythingChanges) {
  struct Case {
    std::string what;
    std::function<void()> shape;  // stages the transfer and shapes the request
    bool wired;
    // The code is always compared, so an empty one means that the error must carry no code. An
    // empty text, by contrast, skips the comparison of the message.
    std::string code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a confirmation read before the deployment changed",
       [this] {
         Stage(kOther, "full-release");
         request_.replacement = Confirmation();
         // Only the revision is changed in an otherwise current confirmation, and the needed
         // credentials are supplied, so the refusal can come only from the revision.
         request_.replacement->expectedRevision = std::string(64, '0');
         request_.credentials = {{"opc", "opcua", "plc", "pw", ""}};
       },
       true, std::string(activation::code::kProjectReplacementRequired),
       "Confermare la sostituzione del progetto attualmente installato"},
      {"a confirmation of another device's build",
       [this] {
         Stage(kOther, "full-release");
         request_.replacement = Confirmation();
         // The revision stays current here; the build id alone no longer matches the deployment.
         request_.replacement->expectedBuildId = "build-9";
       },
       true, std::string(activation::code::kProjectReplacementRequired),
       "Confermare la sostituzione del progetto attualmente installato"},
      {"credentials over a controller that is not the plain transactional one",
       [this] {
         // The manager gets another kind of controller, while the request carries a real password
         // change. An unchanged credential would not need the credential layer at all.
         m_ = m_.withState(std::make_shared<testing::FakeState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                                                config::StateBackupsDir(config_)));
         Stage(kR2, "presentation");
         request_.credentials = {{"db", "mysql", "svc", "pw2", ""}};
       },
       true, "", "transactional Rozoriz credential controller required"},
      {"a frame policy over such a controller",
       [this] {
         m_ = m_.withState(std::make_shared<testing::FakeState>(winpath::Join(config_.rozorizDataRoot, "state.txt"),
                                                                config::StateBackupsDir(config_)));
         // The origin differs from the one in force, so the plan has a change to apply and must
         // look at the controller.
         Stage(kR2, "presentation", FramePolicy{1, std::vector<std::string>{"https://b.example"}});
       },
       true, "", "transactional Rozoriz frame policy controller required"},
      {"a confirmed replacement at the last generation",
       [this] {
         Stage(kOther, "full-release");
         // One more than UINT64_MAX would wrap to 0, so no next generation exists. The transfer is
         // written again because Stage has already stored it with generation 4.
         transfer_.status.base.generation = UINT64_MAX;
         ASSERT_TRUE(compiled::writeTransfer(m_, transfer_).ok());
         request_.replacement = Confirmation();
         request_.credentials = {{"opc", "opcua", "plc", "pw", ""}};
       },
       true, "", "presentation generation exhausted; no activation performed"},
      {"a confirmed replacement with no layers wired",
       [this] {
         Stage(kOther, "full-release");
         request_.replacement = Confirmation();
       },
       false, std::string(services::kOperationUnavailableCode), ""},
  };
  // Some cases swap the manager's state controller, so each one starts again from this copy. The
  // request is rebuilt too, or the credentials and replacement of one case would leak into the
  // next.
  const activation::Manager plain = m_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    m_ = plain;
    request_ = managerwire::PresentationRequest{};
    request_.action = "activate";
    request_.projectName = "Plant";
    // Staging writes files of its own, so the shape runs before the journal and the settings are
    // read for comparison.
    c.shape();
    const std::string journal = ReadText(activation::JournalPath(config_));
    const std::string environment = Environment();
    Status st = Activate(c.wired ? layers_.get() : nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(CodeOf(st), c.code) << st.text();
    if (!c.text.empty()) {
      EXPECT_EQ(st.text(), c.text);
    }
    EXPECT_EQ(ReadText(activation::JournalPath(config_)), journal);
    EXPECT_EQ(Environment(), environment);
    EXPECT_EQ(Stored().status.phase, "staged");
    EXPECT_FALSE(Pointer().has_value());
    // The logs are not cleared between cases, so these checks cover every refusal made so far and
    // not just the latest.
    EXPECT_TRUE(services_->calls.empty());
    EXPECT_TRUE(sql_->log.empty());
    // The replacement cases name plant-2, so this proves that a refused replacement does not admit
    // the new project on the way.
    EXPECT_FALSE(release::projectAdmitted("plant-2", "line.b", release::releaseTrustedPath, config_).ok());
  }
}

}  // namespace
}  // namespace pexo::manager::runtime
