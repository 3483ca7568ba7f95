/*
 * Exercises the native protocol compatibility code: its journal, its status report, its refresh
 * request and the check of a proposed change. Most tests expect a refusal and compare the exact
 * message, which also shows the order in which the checks run. LinuxFiles supplies a matching
 * enrollment and viewer pair, and Input a consenting request; tests alter one detail of these and
 * call again.
 */
#include "rozoriz/manager/software/native_compatibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/testing/sample_enrollment.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::software {
namespace {

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The digests use different letters so that they cannot be mistaken for one another in a
// comparison. The true is the consent to a restart, which the refresh test withdraws.
managerwire::ManagerNativeCompatibility Input(int64_t target) {
  return {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd'), true, target};
}

// The reviewed files of a Linux installation with native protocols [31, 32].
struct LinuxFiles {
  config::Config enrollment;
  viewer::ViewerEnrollment viewer;

  // The viewer copies the fields it shares with the enrollment, so the two files agree. The
  // enrollment must therefore be complete before the copying starts.
  LinuxFiles() {
    enrollment = testing::SampleEnrollment("development");
    enrollment.platform = "linux-amd64";
    enrollment.nativeProtocols = {31, 32};
    viewer.formatVersion = 1;
    viewer.mode = enrollment.mode;
    viewer.platform = enrollment.platform;
    viewer.projectId = enrollment.projectId;
    viewer.profileId = enrollment.profileId;
    viewer.releaseRoot = enrollment.releaseRoot;
    viewer.trustedKeys = enrollment.trustedKeys;
    viewer.backendProtocols = enrollment.backendProtocols;
    viewer.nativeProtocols = enrollment.nativeProtocols;
    // The backend and the renderer get different user ids; one test makes them equal to spoil the
    // pair.
    viewer.backendUid = 1001;
    viewer.rendererUid = 1002;
  }
  // Encodes afresh on every call, so an edit to the structs after construction shows up in the
  // next text.
  std::string Enrollment() const { return json::EncodeFile(enrollment).value(); }
  std::string Viewer() const { return json::EncodeFile(viewer).value(); }
};

TEST(NativeCompatibilityTest, NoJournalAndAnExistingOneOnWindows) {
  win::testing::TempHost host;
  config::Config c = testing::SampleEnrollment("development");
  c.nativeProtocols = {31, 32};
  ASSERT_TRUE(config::PrepareLayout(c).ok());
  // Two layers: the result says whether reading worked, the optional whether there is a journal.
  // No journal is a success with an empty optional.
  Result<std::optional<NativeCompatibilityJournal>> none = readNativeCompatibility(c);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(nativeCompatibilityPending(c).value());
  EXPECT_FALSE(nativeCompatibilityInitialOwnerConfig(std::string(64, 'a'), c));

  // However well formed, a journal here never shows the private mode.
  const std::string path = winpath::Join(config::StateDataDir(c), "native-compatibility.json");
  NativeCompatibilityJournal j;
  j.formatVersion = 1;
  j.phase = "complete";
  ASSERT_TRUE(config::atomicJSON(path, j, 0600).ok());
  EXPECT_EQ(readNativeCompatibility(c).status().text(), kPrivateServiceJournal);
  EXPECT_EQ(nativeCompatibilityPending(c).status().text(), kPrivateServiceJournal);
  // Returns a plain bool, so a journal that cannot be accepted gives the same false as no journal
  // at all.
  EXPECT_FALSE(nativeCompatibilityInitialOwnerConfig(std::string(64, 'a'), c));
}

TEST(NativeCompatibilityTest, StatusOfEachStep) {
  config::Config c = testing::SampleEnrollment("development");
  c.nativeProtocols = {31, 32};
  // Target 34 is refused while 33 is not among the current protocols [31, 32]. The report still
  // lists the full target, 31 to 34, and validates although it carries an error.
  managerwire::NativeCompatibilityStatus state = nativeCompatibilityStatus(c, 34);
  EXPECT_EQ(state.feature, "manager-native-state-compatibility-v1");
  EXPECT_FALSE(state.available);
  EXPECT_EQ(state.error, kNative34BeforeNumeric);
  EXPECT_EQ(state.targetProtocols, (std::vector<int64_t>{31, 32, 33, 34}));
  EXPECT_TRUE(state.viewerRestartRequired);
  EXPECT_TRUE(state.Validate().ok()) << state.Validate().text();

  // With no protocols at all, target 33 gives no error but is still not available. The JSON below
  // has no error member, so an empty error is left out when encoding, while the empty protocol
  // list is written as [].
  c.nativeProtocols.clear();
  managerwire::NativeCompatibilityStatus numeric = nativeCompatibilityStatus(c, 33);
  EXPECT_EQ(numeric.error, "");
  EXPECT_EQ(json::EncodeCompact(numeric).value(),
            R"({"feature":"manager-native-numeric-compatibility-v1","available":false,"protocols":[],)"
            R"("targetProtocols":[31,32,33],"viewerRestartRequired":true})");
  EXPECT_EQ(nativeCompatibilityStatus(c, 35).error, "Unknown native compatibility target");
}

TEST(NativeCompatibilityTest, EveryRefreshIsRefused) {
  // A bad request id and a missing consent share one message. The well-formed, consenting request
  // at the end gets a different one, so it passed those checks and was refused because the refresh
  // is unsupported here.
  EXPECT_EQ(RefreshNativeCompatibility("not-a-uuid", Input(33)).text(), kNativeRefreshRequest);
  managerwire::ManagerNativeCompatibility unconsented = Input(33);
  unconsented.allowRozorizRestart = false;
  EXPECT_EQ(RefreshNativeCompatibility(kUuid, unconsented).text(), kNativeRefreshRequest);
  EXPECT_EQ(RefreshNativeCompatibility(kUuid, Input(33)).text(), kNativeRefreshUnsupported);
}

// This build admits only its own platform's enrollment, so a Linux
// enrollment never passes as a reviewed file here.
TEST(NativeCompatibilityTest, ChangeTargetRefusals) {
  LinuxFiles f;
  config::Config current = f.enrollment;
  // Target 32 is reported as unknown although these Linux files would be refused too, so the
  // target is judged before the files are reviewed.
  EXPECT_EQ(nativeCompatibilityChangeTarget(f.Enrollment(), f.Viewer(), 32, current).status().text(),
            kNativeUnknownTarget);
  EXPECT_EQ(nativeCompatibilityChangeTarget(f.Enrollment(), f.Viewer(), 33, current).status().text(),
            kNativeReviewedFiles);
  f.viewer.rendererUid = f.viewer.backendUid;
  EXPECT_EQ(nativeCompatibilityChangeTarget(f.Enrollment(), f.Viewer(), 33, current).status().text(),
            kNativeReviewedFiles);
  // An enrollment cut off after its opening brace gets the reviewed-files message, not a parser's
  // own.
  EXPECT_EQ(nativeCompatibilityChangeTarget("{", f.Viewer(), 0, current).status().text(), kNativeReviewedFiles);
}

TEST(NativeCompatibilityTest, JournalDecodingChecksScopeAndPhase) {
  const config::Config c = testing::SampleEnrollment("development");
  LinuxFiles f;
  // A journal consistent in itself: its ids come from c, its digests from the very bytes it
  // stores, and its health names the Manager digest of the input. The checks below each break one
  // of these links.
  NativeCompatibilityJournal j;
  j.formatVersion = 1;
  j.projectId = c.projectId;
  j.profileId = c.profileId;
  j.requestId = kUuid;
  j.before.Enrollment.data = f.Enrollment();
  j.before.Viewer.data = f.Viewer();
  j.input = Input(33);
  // Replaces the digest from Input with that of the stored text. These lines must follow both the
  // file texts and the assignment of j.input, or the journal would fall out of scope.
  j.input.expectedEnrollmentSha256 = bootstrapSHA(j.before.Enrollment.data);
  j.input.expectedViewerSha256 = bootstrapSHA(j.before.Viewer.data);
  // Reads the expected Manager digest back from j.input, so the input has to be set first.
  j.health = {c.projectId, c.profileId, "1.2.0", j.input.expectedManagerSha256, "active", "b-7"};
  j.phase = "stopping";
  j.updatedAt = "2026-12-17T02:00:00.123456789Z";
  // Goes through the encoded text, as a stored journal would, and turns success into the empty
  // string.
  auto decode = [&](const NativeCompatibilityJournal& r) {
    Result<NativeCompatibilityJournal> d = decodeNativeCompatibility(json::EncodeFile(r).value(), c);
    return d.ok() ? std::string() : d.status().text();
  };
  // In scope, but the Linux files cannot be reviewed by this build.
  EXPECT_EQ(decode(j), kNativeReviewedFiles);
  // Each variant is copied afresh from j, so it differs in one field. All of them hold the same
  // Linux files, yet they get the scope or phase message, which shows that both checks come before
  // the file review.
  NativeCompatibilityJournal bad = j;
  bad.profileId = "line-b";
  EXPECT_EQ(decode(bad), kNativeJournalScope);
  bad = j;
  bad.input.expectedViewerSha256 = std::string(64, 'e');
  EXPECT_EQ(decode(bad), kNativeJournalScope);
  bad = j;
  bad.health.sha256 = std::string(64, 'e');
  EXPECT_EQ(decode(bad), kNativeJournalScope);
  bad = j;
  bad.phase = "done";
  EXPECT_EQ(decode(bad), kNativeJournalPhase);
}

}  // namespace
}  // namespace pexo::manager::software
