// The initial-owner receipt: written once on a fresh installation, claimed
// once by the first start, withdrawn only by the exact claim, and refused
// whenever it no longer matches the installation.
#include "rozoriz/manager/process/initial_owner.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/sha256.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/install/initial_owner.h"
#include "rozoriz/manager/original/legacy_cutover.h"
#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::process {
namespace {

constexpr char kOp1[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOp2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Only the name, build id and manifest digest are filled, the fields a claim names. The digest has
// 64 lowercase hex digits because a shorter one such as "abc" makes the claim fail.
format::Release TheRelease() {
  format::Release r;
  r.name = "build-7-0123456789abcdef";
  r.manifest.buildId = "build-7";
  r.manifestSha256 = std::string(64, 'c');
  return r;
}

// A failed read comes back as an empty string, the same as an empty file, so a test that must know
// whether a file is there asks Exists instead.
std::string ReadText(const std::string& path) {
  Result<std::string> bytes = config::readBoundedFile(path, 1 << 20);
  return bytes.ok() ? *bytes : std::string();
}

bool Exists(const std::string& path) { return win::Lstat(path).ok(); }

// Lays out an installation that has never started, on a host made for the test, and acts on it as
// LocalSystem. Layout is public and static so that the power-loss test, which has no fixture
// object, can use it too.
class InitialOwnerTest : public ::testing::Test {
 public:
  void SetUp() override { Layout(config_); }

  // The state data directory private to SYSTEM, as the Manager service's is.
  static void Layout(const config::Config& config) {
    // The state root has to come first, since CreateDirectory makes one level only and the data
    // directory sits below it.
    ASSERT_TRUE(config::mkdirAllExact(config.stateRoot, 0700).ok());
    // The P cuts off inherited entries, leaving a single entry that gives SYSTEM full access, and
    // OICI passes that entry on to files and directories created inside.
    Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("O:SYD:P(A;OICI;FA;;;SY)");
    ASSERT_TRUE(sd.ok());
    win::SecurityAttributes sa{&*sd};
    ASSERT_TRUE(win::CreateDirectory(config::StateDataDir(config), &sa).ok());
    for (const std::string& dir : {config.releaseRoot,
                                   winpath::Join(config.rozorizDataRoot, "data"),
                                   winpath::Join(config.stateRoot, "config")}) {
      ASSERT_TRUE(config::mkdirAllExact(dir, 0700).ok()) << dir;
    }
  }

  std::string Path() const { return InitialOwnerPath(config_); }
  void Put(std::string_view path, std::string_view bytes) {
    ASSERT_TRUE(config::atomicWriteDurable(path, bytes, 0600).ok()) << path;
  }
  InitialOwnerReceipt Read() {
    Result<std::optional<InitialOwnerReceipt>> r = readInitialOwner(config_);
    EXPECT_TRUE(r.ok() && r->has_value()) << r.status().text();
    return r.ok() && r->has_value() ? **r : InitialOwnerReceipt{};
  }

  // Members are built in this order and torn down in reverse, so the host is there before the
  // impersonation starts and until after it has ended.
  win::testing::TempHost host_;
  // The Manager runs as LocalSystem.
  win::ScopedImpersonation system_{win::LocalSystemToken()};
  config::Config config_ = testing::SampleEnrollment("development");
};

TEST_F(InitialOwnerTest, FreshReceiptIsTheFirstStartsEvidenceAndIsClaimedOnce) {
  ASSERT_TRUE(install::provisionInitialOwner(config_).ok());
  const std::string provisioned = ReadText(Path());
  InitialOwnerReceipt receipt = Read();
  EXPECT_EQ(receipt.formatVersion, 1);
  EXPECT_EQ(receipt.projectId, "plant-1");
  EXPECT_EQ(receipt.configSha256, initialOwnerConfigSHA(config_));
  EXPECT_FALSE(receipt.claim.has_value());
  EXPECT_EQ(provisioned.back(), '\n');
  EXPECT_NE(provisioned.find("\n  \"projectId\""), std::string::npos) << provisioned;

  // A second provisioning confirms without a change.
  ASSERT_TRUE(install::provisionInitialOwner(config_).ok());
  EXPECT_EQ(ReadText(Path()), provisioned);

  InitialExitEvidence first = initialProductionExitEvidence(Context::Background(), "", nullptr, 0, 0, "", config_);
  ASSERT_TRUE(first.status.ok()) << first.status.text();
  // The flag says that an initial-owner receipt governs this start, not that the start may go
  // ahead: it stays true below once the receipt is used, and is false where there is no receipt.
  EXPECT_TRUE(first.initialOwnerStart);
  EXPECT_EQ(first.evidence.releaseName, "");
  EXPECT_TRUE(first.evidence.commandsReleased && first.evidence.sessionsClosed &&
              first.evidence.externalOwnersExited && first.evidence.backendStopped);

  const format::Release release = TheRelease();
  ASSERT_TRUE(claimInitialOwner(kOp1, config_, release).ok());
  receipt = Read();
  ASSERT_TRUE(receipt.claim.has_value());
  EXPECT_EQ(receipt.claim->releaseName, release.name);
  EXPECT_EQ(receipt.claim->buildId, "build-7");
  EXPECT_EQ(receipt.claim->operationId, kOp1);
  // Kept for later, because withdrawing the claim moves it from claim to lastRefusal, where it
  // must turn up unchanged.
  const InitialOwnerClaim claimed = *receipt.claim;

  // Used: neither evidence nor a second claim; provisioning leaves it be.
  InitialExitEvidence again = initialProductionExitEvidence(Context::Background(), "", nullptr, 0, 0, "", config_);
  EXPECT_EQ(again.status.text(), kInitialOwnerUsed);
  EXPECT_TRUE(again.initialOwnerStart);
  EXPECT_FALSE(again.evidence.backendStopped);
  EXPECT_EQ(claimInitialOwner(kOp2, config_, release).text(), kInitialOwnerUsed);
  const std::string used = ReadText(Path());
  ASSERT_TRUE(install::provisionInitialOwner(config_).ok());
  EXPECT_EQ(ReadText(Path()), used);

  // Only the exact claim is withdrawn; then the next start may claim again.
  format::Release other = release;
  // Name and build id stay the same and only the digest differs, so a comparison by name alone
  // would let the withdrawal through.
  other.manifestSha256 = std::string(64, 'd');
  // The first call has the right release under the wrong operation, the second the right operation
  // with the wrong release. Both must match, and a refused withdrawal leaves the file byte for
  // byte as it was.
  EXPECT_EQ(refuseInitialOwnerStart(kOp2, config_, release).text(), kInitialOwnerRefusalDiffers);
  EXPECT_EQ(refuseInitialOwnerStart(kOp1, config_, other).text(), kInitialOwnerRefusalDiffers);
  EXPECT_EQ(ReadText(Path()), used);
  ASSERT_TRUE(refuseInitialOwnerStart(kOp1, config_, release).ok());
  receipt = Read();
  EXPECT_FALSE(receipt.claim.has_value());
  ASSERT_TRUE(receipt.lastRefusal.has_value());
  EXPECT_EQ(*receipt.lastRefusal, claimed);
  EXPECT_TRUE(initialProductionExitEvidence(Context::Background(), "", nullptr, 0, 0, "", config_).status.ok());
  ASSERT_TRUE(claimInitialOwner(kOp2, config_, release).ok());
  receipt = Read();
  EXPECT_EQ(receipt.claim->operationId, kOp2);
  EXPECT_EQ(*receipt.lastRefusal, claimed);
}

TEST_F(InitialOwnerTest, WithoutAReceiptTheEarlierInstallationIsAskedAndRefuses) {
  InitialExitEvidence e = initialProductionExitEvidence(Context::Background(), "", nullptr, 0, 0, "", config_);
  EXPECT_EQ(e.status.text(), original::kLegacyEnrollmentRequired);
  EXPECT_FALSE(e.initialOwnerStart);
  EXPECT_FALSE(e.evidence.backendStopped);
  // A missing receipt gets the same answer as a used one, so a caller cannot tell the two apart by
  // this text. Withdrawing with no receipt likewise reads as a claim that differs.
  EXPECT_EQ(claimInitialOwner(kOp1, config_, TheRelease()).text(), kInitialOwnerUsed);
  EXPECT_EQ(refuseInitialOwnerStart(kOp1, config_, TheRelease()).text(), kInitialOwnerRefusalDiffers);
}

// The release checks answer from a table; a failure is injected by name.
class TableReleases final : public MigrationReleaseChecks {
 public:
  // Any name but the table's own fails. The release is returned as it stands in the table, so
  // editing its digest acts as a release that changed after the journal was written.
  Result<format::Release> validateRelease(const Context&, std::string_view name,
                                          const config::Config&) const override {
    if (name != release.name) return Error("invalid immutable release name");
    return release;
  }
  Status requireCandidateReceipt(std::string_view operationId, const config::Config&,
                                 const format::Release& r) const override {
    if (!receipt.ok()) return receipt;
    // kOp2 is the id the migration journal below carries as legacyRequestId, so the table's
    // receipt fits that journal and no other operation.
    return operationId == kOp2 && r.name == release.name ? Status() : Error("candidate receipt differs");
  }
  format::Release release = TheRelease();
  Status receipt;
};

// Without an initial-owner receipt the migration's evidence is the only
// proof: every step refuses until the earlier Rozoriz's exit and the
// installed state are shown again.
TEST_F(InitialOwnerTest, MigrationEvidenceRefusesEachUnprovenStep) {
  const original::LegacyController legacy(config_, original::LegacyPolicy{}, nullptr);
  const Context ctx = Context::Background();
  TableReleases releases;
  auto [none, noJournal] = initialMigrationExitEvidence(ctx, legacy, config_, {}, &releases);
  EXPECT_EQ(noJournal.text(), kMigrationExitNeedsMigration);
  EXPECT_FALSE(none.backendStopped);
  // Another enrollment in the controller.
  config::Config other = config_;
  other.backupDays += 1;
  const original::LegacyController foreign(other, original::LegacyPolicy{}, nullptr);
  EXPECT_EQ(initialMigrationExitEvidence(ctx, foreign, config_, {}, &releases).second.text(),
            kMigrationExitNeedsMigration);
  // A journal file on this platform is never owner-only.
  const std::string journalPath = winpath::Join(config::StateDataDir(config_), state::kMigrationJournalName);
  Put(journalPath, "{}");
  EXPECT_EQ(initialMigrationExitEvidence(ctx, legacy, config_, {}, &releases).second.text(), state::kMigrationOwnerOnly);
  ASSERT_TRUE(win::DeleteFile(journalPath).ok());

  // Complete and in agreement with TheRelease on name, build id and digest, so that each case
  // below fails for the one thing it spoils.
  state::MigrationJournal journal;
  journal.phase = "complete";
  journal.releaseName = TheRelease().name;
  journal.buildId = TheRelease().manifest.buildId;
  journal.manifestSha256 = TheRelease().manifestSha256;
  journal.legacyRequestId = kOp2;
  config::Config production = config_;
  production.mode = std::string(config::kModeProduction);
  const std::string admission = winpath::Join(config::StateDataDir(config_), kAdmissionFile);
  // arrange runs after the reset and does the damage, a null checks pointer is a caller without
  // release checks, and want is the exact text expected.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    const MigrationReleaseChecks* checks;
    const config::Config* config;
    std::string want;
  };
  // A release whose digest moved from 64 times c to 64 times d and a release no longer found under
  // the journal's name give the same refusal. The last case spoils nothing, and still refuses.
  const std::vector<Case> cases = {
      {"admission record", [&] { Put(admission, "{}"); }, &releases, &config_, std::string(kMigrationExitAdmitted)},
      {"no release checks", [] {}, nullptr, &config_, std::string(kMigrationExitReleasesMissing)},
      {"release changed", [&] { releases.release.manifestSha256 = std::string(64, 'd'); }, &releases, &config_,
       std::string(kMigrationExitReleaseChanged)},
      {"release gone", [&] { releases.release.name = "gone"; }, &releases, &config_,
       std::string(kMigrationExitReleaseChanged)},
      {"candidate receipt", [&] { releases.receipt = Error("candidate receipt missing"); }, &releases, &config_,
       "candidate receipt missing"},
      {"production", [] {}, &releases, &production, std::string(state::kMigrationLinuxOnly)},
      // No cutover journal shows the earlier Rozoriz stopped.
      {"no shutdown receipt", [] {}, &releases, &config_, std::string(kMigrationExitUnconfirmed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, since the cases hold pointers and references to this very object. This
    // and the removal of the admission record undo the damage of the case before.
    releases = TableReleases{};
    (void)win::DeleteFile(admission);
    c.arrange();
    auto [evidence, st] = migrationExitEvidence(ctx, legacy, journal, *c.config, c.checks);
    EXPECT_EQ(st.ok() ? "" : st.text(), c.want);
    EXPECT_FALSE(evidence.backendStopped || evidence.externalOwnersExited);
  }
}

TEST_F(InitialOwnerTest, OnlyANeverStartedInstallationWithoutHistoryIsProvisioned) {
  struct Case {
    const char* name;
    std::function<void(InitialOwnerTest&)> arrange;
    std::string want;
  };
  const auto data = [](InitialOwnerTest& t, std::string_view name) {
    return winpath::Join(config::StateDataDir(t.config_), name);
  };
  const std::vector<Case> cases = {
      {"activated journal",
       [&](InitialOwnerTest& t) {
         t.Put(activation::JournalPath(t.config_),
               R"({"formatVersion":1,"operationId":"","operation":"","phase":"active",)"
               R"("updatedAt":"2026-01-01T00:00:00Z"})");
       },
       std::string(kInitialOwnerNotFresh)},
      {"start attempted",
       [&](InitialOwnerTest& t) {
         // The phase is still inactive here. The recorded attempt alone is enough to end the fresh
         // state.
         t.Put(activation::JournalPath(t.config_),
               R"({"formatVersion":1,"operationId":"","operation":"","phase":"inactive",)"
               R"("updatedAt":"2026-01-01T00:00:00Z","startAttempted":true})");
       },
       std::string(kInitialOwnerNotFresh)},
      {"launch pointer", [&](InitialOwnerTest& t) { t.Put(activation::LaunchPointerPath(t.config_), "{}"); },
       std::string(kInitialOwnerPointer)},
      {"candidate record", [&](InitialOwnerTest& t) { t.Put(data(t, "initial-candidate-1.json"), "{}"); },
       std::string(kInitialOwnerConversionState)},
      {"legacy cutover", [&](InitialOwnerTest& t) { t.Put(data(t, "legacy-cutover.json"), "{}"); },
       std::string(kInitialOwnerConversionState)},
      {"legacy policy",
       [&](InitialOwnerTest& t) {
         t.Put(winpath::Join({t.config_.stateRoot, "config", "legacy.json"}), "{}");
       },
       std::string(kInitialOwnerConversionPolicy)},
      {"policy as a directory",
       [&](InitialOwnerTest& t) {
         // A directory under the policy file's name is refused like the file, so it is the
         // presence of the name that counts and not readable contents.
         ASSERT_TRUE(
             config::mkdirAllExact(winpath::Join({t.config_.stateRoot, "config", "migration.json"}), 0700).ok());
       },
       std::string(kInitialOwnerConversionPolicy)},
      {"admission history",
       [&](InitialOwnerTest& t) {
         ProcessRecord r;
         r.buildId = "b-1";
         r.startupOperationId = kOp1;
         ASSERT_TRUE(recordAdmission(r, t.config_).ok());
       },
       std::string(kInitialOwnerAdmission)},
      {"owner record", [&](InitialOwnerTest& t) { t.Put(ProcessRecordPath(t.config_), "{}"); },
       std::string(kInitialOwnerProcessRecord)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each pass, so files left by one case cannot decide the next. It starts
    // without directories, hence the second Layout.
    win::testing::TempHost caseHost;
    Layout(config_);
    c.arrange(*this);
    EXPECT_EQ(install::provisionInitialOwner(config_).text(), c.want);
    EXPECT_FALSE(Exists(Path()));
  }

  // A state operation in progress: refused, nothing written.
  win::testing::TempHost caseHost;
  Layout(config_);
  Result<win::File> held =
      lockfile::CreateLockFile(winpath::Join(config::StateDataDir(config_), "state-operation.lock"));
  ASSERT_TRUE(held.ok());
  Status busy = install::provisionInitialOwner(config_);
  EXPECT_NE(busy.text().find(kInitialOwnerStateBusy), std::string::npos) << busy.text();
  EXPECT_FALSE(Exists(Path()));
  // Closing the handle ends the pretended operation. The same installation is then provisioned, so
  // the busy refusal left nothing behind that blocks it.
  ASSERT_TRUE(held->Close().ok());
  EXPECT_TRUE(install::provisionInitialOwner(config_).ok());
}

TEST_F(InitialOwnerTest, AReceiptThatNoLongerMatchesIsRefused) {
  ASSERT_TRUE(install::provisionInitialOwner(config_).ok());
  const std::string good = ReadText(Path());
  const InitialOwnerReceipt base = Read();
  // Re-encodes a changed copy of the good receipt, so each case differs from it in the one place
  // named. An encoding failure gives an empty string.
  const auto with = [&](const std::function<void(InitialOwnerReceipt&)>& change) {
    InitialOwnerReceipt r = base;
    change(r);
    Result<std::string> text = json::EncodeFile(r);
    return text.ok() ? *text : std::string();
  };
  const InitialOwnerClaim claim{"build-7-0123456789abcdef", std::string(64, 'c'), "build-7", kOp1,
                                "2026-12-15T08:00:00.25Z"};
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view want;
  };
  // A cut at the last closing brace and a new ending give valid JSON with one unknown member, and
  // the good text followed by {} gives two values. Both are refused like a mismatch; malformed
  // times and claims have texts of their own.
  const std::vector<Case> cases = {
      {"other project", with([](InitialOwnerReceipt& r) { r.projectId = "plant-2"; }), kInitialOwnerDiffers},
      {"format 2", with([](InitialOwnerReceipt& r) { r.formatVersion = 2; }), kInitialOwnerDiffers},
      {"other digest", with([](InitialOwnerReceipt& r) { r.configSha256 = std::string(64, '0'); }),
       kInitialOwnerDiffers},
      {"extra member", good.substr(0, good.rfind('}')) + ",\"extra\":1}\n", kInitialOwnerDiffers},
      {"second value", good + "{}", kInitialOwnerDiffers},
      {"not JSON", "initial", kInitialOwnerDiffers},
      {"creation time", with([](InitialOwnerReceipt& r) { r.createdAt = "2026-12-15 08:00:00"; }),
       kInitialOwnerTimestamp},
      {"claim operation",
       with([&](InitialOwnerReceipt& r) {
         r.claim = claim;
         r.claim->operationId = "op-1";
       }),
       kInitialOwnerClaimInvalid},
      {"refusal digest",
       with([&](InitialOwnerReceipt& r) {
         r.lastRefusal = claim;
         // The capital letters make it invalid: 64 hex digits are not enough, they must be
         // lowercase. The last refusal is held to the same rules as a live claim.
         r.lastRefusal->manifestSha256 = std::string(64, 'C');
       }),
       kInitialOwnerClaimInvalid},
      {"claim time",
       with([&](InitialOwnerReceipt& r) {
         r.claim = claim;
         r.claim->claimedAt = "yesterday";
       }),
       kInitialOwnerClaimTimestamp},
  };
  // Each damaged receipt goes through reading, evidence, claiming and provisioning, which must
  // agree on the reason. None of them may repair or replace the file.
  for (const Case& c : cases) {
    Put(Path(), c.bytes);
    Result<std::optional<InitialOwnerReceipt>> r = readInitialOwner(config_);
    EXPECT_EQ(r.status().text(), c.want) << c.name;
    InitialExitEvidence e = initialProductionExitEvidence(Context::Background(), "", nullptr, 0, 0, "", config_);
    EXPECT_EQ(e.status.text(), c.want) << c.name;
    EXPECT_EQ(claimInitialOwner(kOp2, config_, TheRelease()).text(), c.want) << c.name;
    EXPECT_EQ(install::provisionInitialOwner(config_).text(), c.want) << c.name;
    EXPECT_EQ(ReadText(Path()), c.bytes) << c.name;
  }

  // Any enrollment change after provisioning, here the retention.
  Put(Path(), good);
  config::Config changed = config_;
  changed.backupDays += 1;
  // The file is unchanged; the extra backup day alone gives the enrollment another digest than the
  // one stored. The same bytes still read well with the original enrollment.
  EXPECT_EQ(readInitialOwner(changed).status().text(), kInitialOwnerDiffers);
  EXPECT_TRUE(readInitialOwner(config_).ok());

  // A receipt others may write is not the Manager's.
  Result<win::SecurityDescriptor> open = win::SddlToSecurityDescriptor("D:P(A;;FA;;;SY)(A;;FA;;;WD)");
  ASSERT_TRUE(open.ok());
  // WD is Everyone, given full access beside SYSTEM. Protecting the DACL keeps inherited entries
  // out, so these two are the whole list. The contents are still good, which leaves the
  // permissions as the ground for refusal.
  ASSERT_TRUE(win::SetNamedSecurityInfo(Path(), win::secinfo::kDacl | win::secinfo::kProtectedDacl, *open).ok());
  EXPECT_FALSE(readInitialOwner(config_).ok());
  EXPECT_FALSE(initialProductionExitEvidence(Context::Background(), "", nullptr, 0, 0, "", config_).status.ok());
}

TEST_F(InitialOwnerTest, ClaimNeedsAnExactReleaseAndAnUnusedInstallation) {
  ASSERT_TRUE(install::provisionInitialOwner(config_).ok());
  const std::string before = ReadText(Path());
  // Each bad input breaks one part: a digest of 3 characters instead of 64, an empty build id,
  // then an operation id that is no UUID. All three get the same refusal.
  format::Release bad = TheRelease();
  bad.manifestSha256 = "abc";
  EXPECT_EQ(claimInitialOwner(kOp1, config_, bad).text(), kInitialOwnerClaimRelease);
  bad = TheRelease();
  bad.manifest.buildId = "";
  EXPECT_EQ(claimInitialOwner(kOp1, config_, bad).text(), kInitialOwnerClaimRelease);
  EXPECT_EQ(claimInitialOwner("not-a-uuid", config_, TheRelease()).text(), kInitialOwnerClaimRelease);
  EXPECT_EQ(ReadText(Path()), before);

  // A backend owner record or admission history makes the receipt unusable.
  Put(ProcessRecordPath(config_), "{}");
  EXPECT_EQ(claimInitialOwner(kOp1, config_, TheRelease()).text(), kInitialOwnerProcessRecord);
  // Removed so that the admission history is the only obstacle left for the next claim.
  ASSERT_TRUE(win::DeleteFile(ProcessRecordPath(config_)).ok());
  ProcessRecord admitted;
  admitted.buildId = "b-1";
  admitted.startupOperationId = kOp1;
  ASSERT_TRUE(recordAdmission(admitted, config_).ok());
  EXPECT_EQ(claimInitialOwner(kOp1, config_, TheRelease()).text(), kInitialOwnerAdmission);
  EXPECT_EQ(initialProductionExitEvidence(Context::Background(), "", nullptr, 0, 0, "", config_).status.text(),
            kInitialOwnerAdmission);
  EXPECT_EQ(ReadText(Path()), before);
}

TEST(InitialOwnerDigest, CompactEncodingOfTheWholeEnrollment) {
  config::Config c;
  c.formatVersion = 1;
  c.mode = "production";
  c.projectId = "p";
  c.profileId = "q";
  c.stateRoot = "C:\\s<&>";
  c.platform = "windows-amd64";
  c.trustedKeys = {{"b", "B"}, {"a", "A\n"}};
  c.nativeProtocols = {31};
  c.backupDays = 7;
  // The stored digest is taken over this text, so a change in member order, escaping or treatment
  // of unset values would make existing receipts stop matching. The keys come out sorted although
  // b was given first, empty strings are written out, and the unset backendProtocols becomes null.
  EXPECT_EQ(initialOwnerConfigEncoding(c),
            R"({"formatVersion":1,"mode":"production","projectId":"p","profileId":"q",)"
            R"("stateRoot":"C:\\s\u003c\u0026\u003e","releaseRoot":"","rozorizDataRoot":"","inbox":"",)"
            R"("platform":"windows-amd64","trustedKeys":{"a":"A\n","b":"B"},"backendProtocols":null,)"
            R"("nativeProtocols":[31],"backupDays":7})");
  // These two were left out above while unset, and come after backupDays once they have a value.
  c.operatorUid = 5;
  c.hostControl = true;
  EXPECT_NE(initialOwnerConfigEncoding(c).find(R"("backupDays":7,"operatorUid":5,"hostControl":true})"),
            std::string::npos);
  EXPECT_EQ(initialOwnerConfigSHA(c), Sha256Hex(initialOwnerConfigEncoding(c)));
  EXPECT_EQ(initialOwnerConfigSHA(c).size(), 64u);
}

// Power lost at any durable step of provisioning and of the claim: the next
// run finds no receipt or a whole one, and converges to a claimed receipt.
TEST(InitialOwnerPowerLoss, ProvisioningAndClaimConverge) {
  // Each pass cuts the power one durable step later than the last, starting again on a new host,
  // until the work finishes before step n is reached.
  for (uint32_t n = 1;; ++n) {
    win::testing::TempHost host;
    win::ScopedImpersonation system(win::LocalSystemToken());
    config::Config config = testing::SampleEnrollment("development");
    InitialOwnerTest::Layout(config);
    // With the write cache on, data not yet flushed can be lost, which is what the power loss has
    // to show. It goes off again before the recovery is checked.
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> finished = win::testing::RunUntilDurableStep(n, [&] {
      // The claim is tried only after a successful provisioning. Its result is dropped, as a run
      // that is cut short is expected to fail.
      if (install::provisionInitialOwner(config).ok()) (void)claimInitialOwner(kOp1, config, TheRelease());
    });
    ASSERT_TRUE(finished.ok()) << finished.status().text();
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());

    Result<std::optional<InitialOwnerReceipt>> after = readInitialOwner(config);
    // No receipt passes here and so does a whole one; a half-written one makes the read fail.
    ASSERT_TRUE(after.ok()) << "step " << n << ": " << after.status().text();
    // Provisioning must succeed from all three states the cut can leave: no receipt, an unclaimed
    // one and a claimed one.
    ASSERT_TRUE(install::provisionInitialOwner(config).ok()) << "step " << n;
    if (!after->has_value() || !(*after)->claim) {
      ASSERT_TRUE(claimInitialOwner(kOp2, config, TheRelease()).ok()) << "step " << n;
    }
    Result<std::optional<InitialOwnerReceipt>> settled = readInitialOwner(config);
    ASSERT_TRUE(settled.ok() && settled->has_value()) << "step " << n;
    ASSERT_TRUE((*settled)->claim.has_value()) << "step " << n;
    // The final id shows which run made the claim: kOp1 if it lasted through the power loss, kOp2
    // if the recovery had to make it.
    EXPECT_EQ((*settled)->claim->operationId, after->has_value() && (*after)->claim ? kOp1 : kOp2) << "step " << n;
    if (*finished) break;
    // Stops a run that never finishes: the test fails if step 20 is still not enough.
    ASSERT_LT(n, 20u);
  }
}

}  // namespace
}  // namespace pexo::manager::process
