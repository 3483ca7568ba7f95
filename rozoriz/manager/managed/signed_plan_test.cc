/*
 * Exercises signed installation requests and the plans built from them, with releases built and
 * signed in memory. A release made by SignRelease becomes a request through RequestFor; that
 * request is either encoded and handed to the decoder, or passed as a struct to a plan function
 * together with the installer's version and executable digest. The resulting plan is then asked to
 * judge stored receipts, reported versions and a retained policy. The refusal cases start from
 * accepted input and compare the exact message, so a fault caught by the wrong check fails the
 * test.
 */
#include "rozoriz/manager/managed/signed_plan.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/sha256.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::managed {
namespace {

// The two roots the plans are built under. The expected paths below spell them out as literals, so
// a change here needs the same change there.
constexpr char kProgramFiles[] = "C:\\Program Files";
constexpr char kProgramData[] = "C:\\ProgramData";

// A built release with the two digests that tell it apart: exeSha covers the executable's bytes,
// archiveSha the whole archive around it.
struct Signed {
  pkgbuild::SignedRelease release;
  std::string executable;
  std::string exeSha;
  std::string archiveSha;
};

// Without an executable the bytes are made from the version, so "1.2.4" gives "MZ manager 1.2.4"
// and two versions get different digests. Passing one lets a test hold the bytes fixed while the
// version changes, or the reverse.
Signed SignRelease(std::string version, std::string executable = "") {
  pkgbuild::ManagerReleaseSpec spec;
  spec.version = version;
  spec.executable = executable.empty() ? "MZ manager " + version : executable;
  Signed s{pkgbuild::BuildManagerRelease(spec, updates::testing::ReleaseKey()), spec.executable, "", ""};
  s.exeSha = Sha256Hex(s.executable);
  s.archiveSha = Sha256Hex(s.release.archive);
  return s;
}

// The package name is derived from the archive digest and has to agree with software.sha256. A
// test that changes one must change the other, unless the disagreement is what it tests.
WindowsSignedProvisionRequest RequestFor(const Signed& s) {
  WindowsSignedProvisionRequest r;
  r.formatVersion = 1;
  r.provision = testing::SampleProvisionRequest();
  r.publicKey = updates::testing::ReleaseKey().PublicPem();
  r.software.package = "update-" + s.archiveSha + ".zip";
  r.software.sha256 = s.archiveSha;
  r.software.expectedBinarySha256 = s.exeSha;
  r.software.envelope.data = s.release.envelope;
  return r;
}

std::string Encode(const WindowsSignedProvisionRequest& r) { return json::EncodeCompact(r).value(); }

// The completed engineering receipt of `version`/`sha` for the sample request.
provision::WindowsProvisionReceipt EngineeringReceipt(std::string_view version, std::string_view sha) {
  provision::WindowsProvisionRequest request = testing::SampleProvisionRequest();
  provision::WindowsProvisionPlan plan =
      provision::WindowsProvisionFiles(kProgramFiles, kProgramData, version, sha, request).value();
  provision::WindowsProvisionReceipt r = provision::newWindowsProvisionReceipt(version, sha, request, plan).value();
  // Adoption wants a finished installation: the engineering test below sets this phase back to
  // "prepared" and is refused.
  r.phase = std::string(provision::kProvisionComplete);
  return r;
}

// The unchanged request is decoded first, so a later refusal can be put down to the one change
// made in its case.
TEST(SignedRequestTest, DecodingRefusesEachBrokenPartWithItsMessage) {
  const Signed s = SignRelease("1.2.4");
  const WindowsSignedProvisionRequest good = RequestFor(s);
  ASSERT_TRUE(DecodeWindowsSignedProvisionRequest(Encode(good)).ok());

  // A well-formed key of the wrong size, which separates the size rule from the "not a key" case,
  // where nothing can be parsed.
  const pkgbuild::RsaKey small = pkgbuild::RsaKey::Generate(2048).value();
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view message;
  };
  // Works on a fresh copy of the good request each time, so changes do not add up from case to
  // case.
  auto with = [&](auto change) {
    WindowsSignedProvisionRequest r = good;
    change(r);
    return Encode(r);
  };
  std::string text = Encode(good);
  // Faults the struct cannot hold are made in the text. Padding with limit + 1 - size spaces gives
  // exactly one byte too many, and substr(1) drops the opening brace so that the extra member can
  // be put in front. The padding relies on the encoded request being shorter than the limit, as
  // the subtraction is unsigned.
  const std::vector<Case> cases = {
      {"empty", "", kSignedRequestStrict},
      {"over the bound", text + std::string(kSignedRequestLimit + 1 - text.size(), ' '), kSignedRequestStrict},
      {"format 2", with([](auto& r) { r.formatVersion = 2; }), kSignedRequestStrict},
      {"unknown member", "{\"extra\":1," + text.substr(1), kSignedRequestStrict},
      {"trailing content", text + "{}", kSignedRequestStrict},
      {"short secret", with([](auto& r) { r.provision.authSecret = "short"; }), provision::kProvisionSecrets},
      {"package of another archive",
       with([](auto& r) { r.software.package = "update-" + std::string(64, 'f') + ".zip"; }), kSignedUpdateRequired},
      {"envelope not strict", with([](auto& r) { r.software.envelope.data = R"({"payload":{},"signature":"x","x":1})"; }),
       software::kStrictEnvelope},
      {"2048-bit key", with([&](auto& r) { r.publicKey = small.PublicPem(); }), kSignedKeyRequired},
      {"no key", with([](auto& r) { r.publicKey = "not a key"; }), kSignedKeyRequired},
  };
  for (const Case& c : cases) {
    Result<WindowsSignedProvisionRequest> r = DecodeWindowsSignedProvisionRequest(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().text(), c.message) << c.name;
  }

  // Exactly at the bound (white space after the document) is still read.
  std::string full = text + std::string(kSignedRequestLimit - text.size(), ' ');
  EXPECT_TRUE(DecodeWindowsSignedProvisionRequest(full).ok());
}

// On a fresh installation both releases of the plan hold the same executable, and the plan already
// contains the exact files and record to be written.
TEST(SignedPlanTest, FreshPlanBindsTheInstallerToItsSignedRelease) {
  const Signed s = SignRelease("1.2.4");
  const WindowsSignedProvisionRequest request = RequestFor(s);
  Result<WindowsSignedProvisionPlan> plan =
      windowsSignedProvisionFiles(kProgramFiles, kProgramData, "1.2.4", s.exeSha, request);
  ASSERT_TRUE(plan.ok()) << plan.status().text();

  // Same code, two names: the before release by the executable's digest,
  // the candidate by the archive's.
  EXPECT_EQ(plan->before.name, "1.2.4-" + s.exeSha.substr(0, 16));
  EXPECT_EQ(plan->candidate.name, "1.2.4-" + s.archiveSha.substr(0, 16));
  // The sha256 field is the executable's digest in both entries; the archive's digest shows up in
  // the candidate's name alone.
  EXPECT_EQ(plan->before.sha256, plan->candidate.sha256);
  // The release before adoption is known just by its executable and has no signed envelope to
  // carry.
  EXPECT_TRUE(plan->before.envelope.data.empty());
  EXPECT_EQ(plan->candidate.envelope.data, s.release.envelope);
  EXPECT_EQ(plan->initialExecutable(),
            "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases\\1.2.4-" + s.exeSha.substr(0, 16) +
                "\\pexo-runtime-manager.exe");
  EXPECT_EQ(plan->candidateExecutable(),
            "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases\\1.2.4-" +
                s.archiveSha.substr(0, 16) + "\\pexo-runtime-manager.exe");
  // RequestFor sets no size, so the plan has to take it from the signed envelope.
  EXPECT_EQ(plan->archiveSize, static_cast<int64_t>(s.release.archive.size()));

  const software::SoftwareBootstrapReceipt& e = plan->expected;
  EXPECT_EQ(e.phase, "prepared");
  EXPECT_EQ(e.digest, windowsSignedProvisionDigest(request));
  // Stops the test here on another count, because the lines below index the files by position: the
  // policy first, then the state.
  ASSERT_EQ(e.files.size(), 2u);
  EXPECT_EQ(e.files[0].path, "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config\\updates.json");
  EXPECT_EQ(e.files[1].path, "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state\\data\\software-state.json");
  EXPECT_EQ(plan->recordPath(),
            "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state\\data\\software-bootstrap.json");
  for (const software::SoftwareBootstrapFile& f : e.files) {
    // On a fresh plan neither file is there beforehand, and both are to be readable and writable
    // by the owner alone.
    EXPECT_FALSE(f.exists);
    EXPECT_EQ(f.mode, 0600u);
    EXPECT_EQ(f.after.data.back(), '\n');
  }
  // The recorded bytes read back as the policy and state of the candidate.
  software::SoftwarePolicy policy;
  ASSERT_TRUE(json::strictJSON(e.files[0].after.data, policy).ok());
  EXPECT_EQ(policy.bootstrap, plan->candidate);
  EXPECT_EQ(policy.publicKey, request.publicKey);
  software::SoftwareState state;
  ASSERT_TRUE(json::strictJSON(e.files[1].after.data, state).ok());
  EXPECT_EQ(state.current, plan->candidate);
  // A first installation has nothing to go back to and no update under way.
  EXPECT_FALSE(state.previous || state.pending);

  // A secret is part of the digest.
  WindowsSignedProvisionRequest other = request;
  // Nothing but the passphrase changes, so a digest that left it out would come out equal.
  other.provision.backupPassphrase += "!";
  EXPECT_NE(windowsSignedProvisionDigest(other), e.digest);
}

// The installer's version and executable digest stay fixed while the request varies, and each
// disagreement ends in the same message.
TEST(SignedPlanTest, ReleaseThatIsNotTheInstallerIsRefused) {
  const Signed s = SignRelease("1.2.4");
  // Shares the executable of 1.2.4 but is signed as 1.2.3, so the digests agree and the version
  // alone is wrong.
  const Signed older = SignRelease("1.2.3", s.executable);
  const Signed otherExe = SignRelease("1.2.4", "MZ another build");
  struct Case {
    const char* name;
    WindowsSignedProvisionRequest request;
    std::string version;
  };
  WindowsSignedProvisionRequest otherArchive = RequestFor(s);
  otherArchive.software.sha256 = std::string(64, 'e');
  // The name follows the changed digest, which keeps the request consistent in itself and leaves
  // the signed release as the thing it disagrees with.
  otherArchive.software.package = "update-" + otherArchive.software.sha256 + ".zip";
  WindowsSignedProvisionRequest otherExpected = RequestFor(s);
  otherExpected.software.expectedBinarySha256 = std::string(64, 'e');
  WindowsSignedProvisionRequest otherContract = RequestFor(otherExe);
  // The request now expects the installer's own digest, so the mismatch remains only inside the
  // signed contract, which was made for "MZ another build".
  otherContract.software.expectedBinarySha256 = s.exeSha;
  const std::vector<Case> cases = {
      {"archive digest", otherArchive, "1.2.4"},
      {"expected binary", otherExpected, "1.2.4"},
      {"release of another version", RequestFor(older), "1.2.4"},
      {"contract names another executable", otherContract, "1.2.4"},
  };
  for (const Case& c : cases) {
    Result<WindowsSignedProvisionPlan> plan =
        windowsSignedProvisionFiles(kProgramFiles, kProgramData, c.version, s.exeSha, c.request);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.status().text(), kSignedPackageDiffers) << c.name;
  }
}

// Two questions are kept apart: whether a stored record belongs to this plan, and whether its
// phase lets the service start under it.
TEST(SignedPlanTest, StoredRecordsAndReportedVersionsAreJudgedAgainstThePlan) {
  const Signed s = SignRelease("1.2.4");
  const WindowsSignedProvisionPlan plan =
      windowsSignedProvisionFiles(kProgramFiles, kProgramData, "1.2.4", s.exeSha, RequestFor(s)).value();

  // valid is the expected result of validateReceipt, startup that of validateStartupReceipt. A
  // record can be valid and still not permit a start, as "prepared" shows.
  struct Case {
    std::string phase;
    bool valid;
    bool startup;
  };
  for (const Case& c : std::vector<Case>{{"prepared", true, false},
                                         {"applying", true, true},
                                         {"complete", true, true},
                                         {"recovering", true, false},
                                         {"recovered", true, false},
                                         {"recovery_required", true, false},
                                         {"failed", false, false}}) {
    // Only the phase departs from the expected record, so the accepted rows also show that the
    // phase is not part of the comparison.
    software::SoftwareBootstrapReceipt stored = plan.expected;
    stored.phase = c.phase;
    Status v = plan.validateReceipt(stored);
    EXPECT_EQ(v.ok(), c.valid) << c.phase;
    if (!c.valid) {
      EXPECT_EQ(v.text(), kUnknownBootstrapPhase);
    }
    Status st = plan.validateStartupReceipt(stored);
    EXPECT_EQ(st.ok(), c.startup) << c.phase;
    // The startup message is pinned just for records that are valid; for the unknown phase
    // "failed" it is enough that startup refuses.
    if (c.valid && !c.startup) {
      EXPECT_EQ(st.text(), kAdoptionNotSelecting) << c.phase;
    }

    // One changed digest character differs, whatever the phase.
    if (c.valid) {
      // Picks a character certain to differ: '0' turns into '1' and anything else into '0'.
      // Writing a fixed character could leave the digest as it was.
      stored.digest[10] = stored.digest[10] == '0' ? '1' : '0';
      EXPECT_EQ(plan.validateReceipt(stored).text(), kBootstrapDiffers) << c.phase;
    }
  }
  software::SoftwareBootstrapReceipt edited = plan.expected;
  // A space after the document leaves the JSON's meaning alone, so this refusal shows that the
  // recorded bytes are compared, not the parsed state.
  edited.files[1].after.data += " ";
  EXPECT_EQ(plan.validateReceipt(edited).text(), kBootstrapDiffers);
  edited = plan.expected;
  edited.files[0].mode = 0644;
  EXPECT_EQ(plan.validateReceipt(edited).text(), kBootstrapDiffers);

  // Windows paths ignore case, so the upper-case spelling has to match the same executable. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  std::string upper = plan.candidateExecutable();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(plan.verifyManagerVersion(upper, "1.2.4").ok());
  // In a fresh plan the initial and the candidate executable are both 1.2.4, so either path goes
  // with that version.
  EXPECT_TRUE(plan.verifyManagerVersion(plan.initialExecutable(), "1.2.4").ok());
  EXPECT_EQ(plan.verifyManagerVersion(plan.candidateExecutable(), "1.2.5").text(), kManagerVersionDiffers);
  // The right version does not help a path that is neither of the plan's executables.
  EXPECT_EQ(plan.verifyManagerVersion("C:\\elsewhere\\pexo-runtime-manager.exe", "1.2.4").text(),
            kManagerVersionDiffers);
}

// Here the release before adoption comes from an engineering receipt instead of the installer, so
// the two releases differ in version and executable.
TEST(SignedPlanTest, EngineeringAdoptionNeedsTheExactReceiptAndANewerRelease) {
  const std::string engineeringSha = Sha256Hex("MZ engineering 1.2.3");
  const provision::WindowsProvisionReceipt receipt = EngineeringReceipt("1.2.3", engineeringSha);

  // A signed release of the receipt's own version: equal counts as not newer.
  const Signed same = SignRelease("1.2.3");
  Result<WindowsSignedProvisionPlan> notNewer =
      windowsSignedEngineeringPlan(kProgramFiles, kProgramData, "1.2.3", same.exeSha, RequestFor(same), receipt);
  ASSERT_FALSE(notNewer.ok());
  EXPECT_EQ(notNewer.status().text(), kEngineeringNotNewer);

  const Signed s = SignRelease("1.2.4");
  const WindowsSignedProvisionRequest request = RequestFor(s);
  Result<WindowsSignedProvisionPlan> plan =
      windowsSignedEngineeringPlan(kProgramFiles, kProgramData, "1.2.4", s.exeSha, request, receipt);
  ASSERT_TRUE(plan.ok()) << plan.status().text();
  EXPECT_EQ(plan->before.version, "1.2.3");
  EXPECT_EQ(plan->before.sha256, engineeringSha);
  EXPECT_EQ(plan->before.name, "1.2.3-" + engineeringSha.substr(0, 16));
  EXPECT_EQ(plan->expected.before.name, plan->before.name);
  // The version being replaced becomes the plan's floor.
  EXPECT_EQ(plan->floorVersion, "1.2.3");
  EXPECT_EQ(winpath::Base(winpath::Dir(plan->initialExecutable())), plan->before.name);
  // The engineering executable does not authenticate with the candidate's version.
  EXPECT_EQ(plan->verifyManagerVersion(plan->initialExecutable(), "1.2.4").text(), kManagerVersionDiffers);
  EXPECT_TRUE(plan->verifyManagerVersion(plan->initialExecutable(), "1.2.3").ok());

  struct Case {
    const char* name;
    provision::WindowsProvisionReceipt receipt;
    std::string_view message;
  };
  // Each copy gets one changed field. otherProject keeps the request digest intact, so its refusal
  // comes from the project; otherRequest keeps the project and gets the message about the request.
  provision::WindowsProvisionReceipt prepared = receipt, notEngineering = receipt, otherProject = receipt,
                                     otherRequest = receipt;
  prepared.phase = "prepared";
  notEngineering.engineering = false;
  otherProject.projectId = "plant-2";
  otherRequest.requestSha256 = std::string(64, 'c');
  for (const Case& c : std::vector<Case>{{"prepared", prepared, kEngineeringReceiptRequired},
                                         {"not engineering", notEngineering, kEngineeringReceiptRequired},
                                         {"other project", otherProject, kEngineeringReceiptRequired},
                                         {"other request", otherRequest, kEngineeringRequestDiffers}}) {
    Result<WindowsSignedProvisionPlan> r =
        windowsSignedEngineeringPlan(kProgramFiles, kProgramData, "1.2.4", s.exeSha, request, c.receipt);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().text(), c.message) << c.name;
  }

  // Rebuilt at service start from the retained policy: the same plan.
  Result<WindowsSignedProvisionPlan> adopted = windowsSignedAdoptionForPolicy(
      kProgramFiles, kProgramData, testing::SampleProvisionRequest(), receipt, plan->policy);
  ASSERT_TRUE(adopted.ok()) << adopted.status().text();
  // Sameness is judged through the record: the rebuilt plan must accept what the first plan
  // expected, down to the digest, file bytes and modes.
  EXPECT_TRUE(adopted->validateReceipt(plan->expected).ok());
  software::SoftwarePolicy renamed = plan->policy;
  // Keeps the shape of a release name but swaps the 16 digest characters for zeros, so the name no
  // longer follows from the archive.
  renamed.bootstrap.name = "1.2.4-" + std::string(16, '0');
  EXPECT_EQ(windowsSignedAdoptionForPolicy(kProgramFiles, kProgramData, testing::SampleProvisionRequest(), receipt,
                                           renamed)
                .status()
                .text(),
            kAdoptionPolicyDiffers);
}

}  // namespace
}  // namespace pexo::manager::managed
