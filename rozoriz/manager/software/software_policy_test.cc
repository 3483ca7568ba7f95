/*
 * Tests the rules that decide which Manager release may be used: the updater's own settings, a
 * release's metadata and executable, the stored state, the startup image, the feature check
 * environment and the fixed Windows layout. The fixture holds one valid development updater, which
 * tests copy and spoil in one place. Verification goes in layers: verifyMetadata needs no file on
 * disk, verifyRelease also reads the executable under the code root, and load applies both to a
 * stored state.
 */
#include "rozoriz/manager/software/policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/testing/software_state.h"
#include "rozoriz/manager/testing/updates.h"
#include "tools/pexo-pkgbuild/software.h"

namespace pexo::manager::software {
namespace {

constexpr char kCodeRoot[] = "C:\\Program Files\\Pexo\\Manager\\releases";

// A host the policy checks only need to be present; nothing here drives it.
class AbsentHost final : public SoftwareHost {
 public:
  // Every method fails, so code that did turn to the host would get an error and not an invented
  // success.
  Result<SoftwareHealth> Inspect(const Context&) override { return Error("no host"); }
  Status Select(const Context&, const SoftwareRelease&) override { return Error("no host"); }
  Result<SoftwareHealth> Start(const Context&, const SoftwareRelease&, const SoftwareHealth&) override {
    return Error("no host");
  }
  std::pair<SoftwareStopEvidence, Status> Stop(const Context&) override { return {{}, Error("no host")}; }
};

// Keeps the executable's bytes beside the release made from them, so a test can later place
// exactly those bytes or deliberately different ones.
struct Signed {
  SoftwareRelease release;
  std::string executable;
};

Signed SignedRelease(std::string version, std::string executable) {
  return {updates::testing::SignedManagerRelease(version, executable), executable};
}

class SoftwarePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_.Config = testing::SampleEnrollment("development");
    updater_.CodeRoot = kCodeRoot;
    updater_.Host = std::make_shared<AbsentHost>();
    updater_.Policy.formatVersion = 1;
    // The public half of the key that the signed test releases are checked against. Replacing it
    // without changing SignedRelease to match would make their metadata fail.
    updater_.Policy.publicKey = updates::testing::ReleaseKey().PublicPem();
    // The enrolled bootstrap carries no signed envelope. Development accepts that; production does
    // not.
    updater_.Policy.bootstrap = testing::SampleSoftwareRelease("1.1.0", 'c');
  }
  // The release's executable where the code root keeps it.
  void Place(const SoftwareRelease& r, const std::string& bytes) {
    // Asks the code under test for the path, so the file lands where verifyRelease looks. The
    // parent directory is made first, and a second call for the same release replaces the bytes.
    const std::string exe = softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(exe), 0755).ok());
    ASSERT_TRUE(config::atomicWriteDurable(exe, bytes, 0644).ok());
  }

  win::testing::TempHost host_;
  SoftwareUpdater updater_;
};

TEST_F(SoftwarePolicyTest, ValidateTheUpdater) {
  EXPECT_TRUE(validate(updater_).ok()) << validate(updater_).text();
  struct Case {
    std::string name;
    std::function<void(SoftwareUpdater&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no host", [](SoftwareUpdater& u) { u.Host.reset(); }, std::string(kUpdaterIncomplete)},
      {"a drive's root", [](SoftwareUpdater& u) { u.CodeRoot = "C:\\"; }, std::string(kUpdaterIncomplete)},
      {"a relative root", [](SoftwareUpdater& u) { u.CodeRoot = "releases"; }, std::string(kUpdaterIncomplete)},
      {"the release root", [](SoftwareUpdater& u) { u.CodeRoot = u.Config.releaseRoot; }, std::string(kRootsOverlap)},
      {"the inbox inside",
       [](SoftwareUpdater& u) { u.Config.inbox = std::string(kCodeRoot) + "\\inbox"; }, std::string(kRootsOverlap)},
      {"policy format 2", [](SoftwareUpdater& u) { u.Policy.formatVersion = 2; }, std::string(kUpdaterIncomplete)},
  };
  for (const Case& c : cases) {
    // Edits a copy, so no case sees the change of another. Resetting Host in the copy drops just
    // that copy's reference to the shared host.
    SoftwareUpdater u = updater_;
    c.edit(u);
    EXPECT_EQ(validate(u).text(), c.error) << c.name;
  }
  // Outside production a small key and an unsigned bootstrap pass.
  SoftwareUpdater small = updater_;
  // The same size of key is refused in the production test below.
  small.Policy.publicKey = pkgbuild::RsaKey::Generate(3071).value().PublicPem();
  EXPECT_TRUE(validate(small).ok());
  // Both calls refuse a development enrollment outright, each with its own message.
  EXPECT_EQ(LoadSoftwarePolicy(updater_.Config).status().text(), kProductionPolicyRequired);
  EXPECT_EQ(installedSoftwarePaths(updater_.Config).status().text(), kProtectedEnrollmentRequired);
}

TEST_F(SoftwarePolicyTest, ProductionDemandsTheFixedLayoutAndAStrongKey) {
  SoftwareUpdater u = updater_;
  u.Config.mode = "production";
  u.Config.stateRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state";
  u.Config.inbox = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\inbox";
  u.Config.releaseRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases";
  u.Config.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
  // validate accepts this plain word, so at this stage the envelope has to be present and is not
  // parsed.
  u.Policy.bootstrap.envelope.data = "signed";
  // Everything but the code root is now right for production, so this message is about the root
  // alone.
  EXPECT_EQ(validate(u).text(), kCodeRootDiffers);
  u.CodeRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases";
  EXPECT_TRUE(validate(u).ok()) << validate(u).text();
  // Copied from an updater that has just passed. The missing envelope is the single difference,
  // and it gets the same message as a weak key.
  SoftwareUpdater unsigned_ = u;
  unsigned_.Policy.bootstrap.envelope.data.clear();
  EXPECT_EQ(validate(unsigned_).text(), kProductionKeyRequired);
  u.Policy.publicKey = pkgbuild::RsaKey::Generate(3071).value().PublicPem();
  EXPECT_EQ(validate(u).text(), kProductionKeyRequired);
  // The weak key is still in place, yet the layout message comes back: the layout is checked
  // before the key.
  u.Config.inbox = "C:\\ProgramData\\Pexo Technology\\inbox";
  EXPECT_EQ(validate(u).text(), kFixedLayoutRequired);
}

TEST_F(SoftwarePolicyTest, MetadataAndExecutable) {
  const Signed s = SignedRelease("1.2.0", "MZ manager 1.2.0");
  EXPECT_TRUE(verifyMetadata(updater_, s.release).ok()) << verifyMetadata(updater_, s.release).text();

  SoftwareRelease upper = s.release;
  // "1.2.0-" is six characters long, so substr(6) is the part after the hyphen and the version
  // stays untouched. Names are compared exactly, unlike the startup image path, which ignores
  // case.
  upper.name = "1.2.0-" + AsciiUpper(s.release.name.substr(6));
  EXPECT_EQ(verifyMetadata(updater_, upper).text(), kIdentityDiffers);
  SoftwareRelease other = s.release;
  other.sha256 = std::string(64, 'e');
  EXPECT_EQ(verifyMetadata(updater_, other).text(), kIdentityDiffers);
  other = s.release;
  // A version of two parts is malformed, which has its own message; the two releases above are
  // well formed but do not match what was signed.
  other.version = "1.2";
  EXPECT_EQ(verifyMetadata(updater_, other).text(), kInvalidIdentity);
  other = s.release;
  // The extra member "x" is enough for refusal, since the envelope is decoded strictly.
  other.envelope.data = "{\"payload\":{},\"signature\":\"\",\"x\":1}";
  EXPECT_EQ(verifyMetadata(updater_, other).text(), kStrictEnvelope);

  // The enrolled bootstrap needs no envelope, but must be exactly it.
  EXPECT_TRUE(verifyMetadata(updater_, updater_.Policy.bootstrap).ok());
  // Changes one field per pass: the name to "other", then the version to "1.1.1", then the digest
  // to sixty-four times 'f'. Any single difference means it is no longer the enrolled bootstrap,
  // and without an envelope nothing else vouches for it.
  for (int i = 0; i < 3; ++i) {
    SoftwareRelease b = updater_.Policy.bootstrap;
    (i == 0 ? b.name : i == 1 ? b.version : b.sha256) = i == 1 ? "1.1.1" : i == 0 ? "other" : std::string(64, 'f');
    EXPECT_EQ(verifyMetadata(updater_, b).text(), kUnenrolledBootstrap) << i;
  }

  // The executable: missing, empty, changed, then right.
  EXPECT_TRUE(IsNotFound(verifyRelease(updater_, s.release)));
  Place(s.release, "");
  EXPECT_EQ(verifyRelease(updater_, s.release).text(), kBoundedExecutable);
  // As long as the signed text, sixteen characters, and different in the last one. A check of the
  // size alone would miss it, so the digest has to catch it.
  Place(s.release, "MZ manager 1.2.1");
  EXPECT_EQ(verifyRelease(updater_, s.release).text(), kExecutableIntegrity);
  Place(s.release, s.executable);
  EXPECT_TRUE(verifyRelease(updater_, s.release).ok()) << verifyRelease(updater_, s.release).text();
}

TEST_F(SoftwarePolicyTest, LoadVerifiesCurrentAndOnlyTheCandidatesMetadata) {
  // Creates the directories that the state file is written into.
  ASSERT_TRUE(config::PrepareLayout(updater_.Config).ok());
  const Signed current = SignedRelease("1.2.0", "MZ manager 1.2.0");
  const Signed candidate = SignedRelease("1.3.0", "MZ manager 1.3.0");
  SoftwareState s = testing::SampleSoftwareState(updater_.Config, "selecting");
  // The current release, the pending operation's "before" and the recorded health must all
  // describe the same release. Changing one means changing the others.
  s.current = current.release;
  s.pending->before = current.release;
  s.pending->candidate = candidate.release;
  s.pending->health.version = "1.2.0";
  s.pending->health.sha256 = current.release.sha256;
  ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());

  EXPECT_TRUE(IsNotFound(load(updater_).status()));  // the current executable is missing
  Place(current.release, current.executable);
  // The candidate's executable has not been placed, and loading still succeeds: for a candidate,
  // the metadata alone is verified.
  Result<SoftwareState> loaded = load(updater_);
  ASSERT_TRUE(loaded.ok()) << loaded.status().text();
  EXPECT_EQ(loaded->pending->candidate, candidate.release);

  // Though its file is not needed, the candidate's identity is. A digest that differs from the
  // signed one makes the whole state fail to load.
  s.pending->candidate.sha256 = std::string(64, 'e');
  ASSERT_TRUE(testing::WriteSoftwareState(updater_.Config, s).ok());
  EXPECT_EQ(load(updater_).status().text(), kIdentityDiffers);
}

TEST(SoftwareStartupImageTest, ExactReleaseIgnoringCase) {
  const SoftwareRelease r = testing::SampleSoftwareRelease("1.2.0", 'a');
  const std::string exe = softwareExecutableForPlatform(kCodeRoot, "windows-amd64", r);
  // Windows paths ignore case, so the upper-case spelling names the same image. The version, the
  // digest and the rest of the path must still match, as the next three checks show one by one.
  EXPECT_TRUE(windowsSoftwareStartupImage(kCodeRoot, AsciiUpper(exe), "1.2.0", r.sha256, r).ok());
  EXPECT_EQ(windowsSoftwareStartupImage(kCodeRoot, exe, "1.2.1", r.sha256, r).text(), kStartupImageDiffers);
  EXPECT_EQ(windowsSoftwareStartupImage(kCodeRoot, exe, "1.2.0", std::string(64, 'b'), r).text(),
            kStartupImageDiffers);
  EXPECT_EQ(windowsSoftwareStartupImage(kCodeRoot, exe + "x", "1.2.0", r.sha256, r).text(), kStartupImageDiffers);
  // The platform argument picks the file name, here one without an extension. The code root is
  // still a Windows path, so the parts are joined with backslashes.
  EXPECT_EQ(softwareExecutableForPlatform(kCodeRoot, "linux-amd64", r),
            std::string(kCodeRoot) + "\\" + r.name + "\\pexo-runtime-manager");
}

TEST(SoftwareFeatureEnvironmentTest, TenVariablesAroundALocalWorkspace) {
  Result<std::vector<std::string>> env =
      softwareFeatureEnvironmentFor("C:\\Windows", "C:\\Program Files", "C:\\ProgramData", "C:\\ProgramData\\w");
  ASSERT_TRUE(env.ok()) << env.status().text();
  // Ten entries come from four directories: both program files variables share one value, and the
  // profile and the two temporary variables all point at the workspace. Comparing vectors fixes
  // the order as well.
  EXPECT_EQ(*env, (std::vector<std::string>{
                      "SystemRoot=C:\\Windows", "PATH=C:\\Windows\\System32", "SystemDrive=C:",
                      "ProgramFiles=C:\\Program Files", "ProgramW6432=C:\\Program Files",
                      "ProgramData=C:\\ProgramData", "ALLUSERSPROFILE=C:\\ProgramData",
                      "USERPROFILE=C:\\ProgramData\\w", "TEMP=C:\\ProgramData\\w", "TMP=C:\\ProgramData\\w"}));
  // A relative path, one with a parent step and one on a network share. None of them is a local
  // path in canonical form, so all three are refused.
  for (const char* dir : {"w", "C:\\ProgramData\\..\\w", "\\\\server\\share\\w"}) {
    EXPECT_EQ(softwareFeatureEnvironmentFor("C:\\Windows", "C:\\Program Files", "C:\\ProgramData", dir)
                  .status()
                  .text(),
              "local canonical Windows feature check workspace required")
        << dir;
  }
}

TEST(SoftwareLayoutTest, OnlyTheFixedRoots) {
  config::Config c = testing::SampleEnrollment("production");
  c.stateRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\state";
  c.inbox = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\inbox";
  c.releaseRoot = "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz\\releases";
  c.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\project";
  Result<SoftwarePaths> p = requireWindowsSoftwareLayout("C:\\Program Files", "C:\\ProgramData", c);
  ASSERT_TRUE(p.ok()) << p.status().text();
  // Neither path is in the enrollment; both are derived from the two system directories once the
  // enrollment's own roots have been accepted.
  EXPECT_EQ(p->codeRoot, "C:\\Program Files\\Pexo Technology\\Pexo Rozoriz Manager\\releases");
  EXPECT_EQ(p->policyPath, "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz Manager\\config\\updates.json");
  config::Config other = c;
  // One different last component, "data" for "project", is enough to refuse the layout.
  other.rozorizDataRoot = "C:\\ProgramData\\Pexo Technology\\Pexo Rozoriz\\data";
  EXPECT_EQ(requireWindowsSoftwareLayout("C:\\Program Files", "C:\\ProgramData", other).status().text(),
            kFixedLayoutRequired);
  other = c;
  other.platform = "linux-amd64";
  EXPECT_EQ(requireWindowsSoftwareLayout("C:\\Program Files", "C:\\ProgramData", other).status().text(),
            kFixedLayoutRequired);
  // Nested folders overlap whatever their case, and a folder overlaps itself.
  EXPECT_TRUE(softwareRootsOverlap("C:\\A\\b", "c:\\a\\B\\c"));
  EXPECT_TRUE(softwareRootsOverlap("C:\\A", "C:\\A"));
  // "C:\A\b" is a prefix of "C:\A\bc" as text, but the two are sibling folders. Paths must be
  // compared by whole components, or neighbours like these would be refused.
  EXPECT_FALSE(softwareRootsOverlap("C:\\A\\b", "C:\\A\\bc"));
}

}  // namespace
}  // namespace pexo::manager::software
