/*
 * Checks how generations and presentation ids are chosen for transfers and for backend starts,
 * against real journal and pointer files in a temporary enrollment. The fixture installs one
 * compiled release; InForce then writes the activation journal and Point writes the pointer, and
 * together these two files decide which branch the code takes. The last test goes through a series
 * of starts in which each result depends on the pointer the previous start wrote, so its steps
 * cannot be reordered.
 */
#include "rozoriz/manager/compiled/current.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/base/sha256.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::compiled {
namespace {

using testing::CompiledRelease;

// Holds one release that is really on disk, because the selection and graph reads go to the
// release root and check hashes.
class CurrentPresentationTest : public testing::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    release_ = CompiledRelease::Make();
    ASSERT_TRUE(release_.Install(config_.releaseRoot).ok());
    // The hash is taken over the manifest bytes as installed, which is the value that pointers and
    // bases must carry to be accepted.
    installed_ = format::Release{release_.name, release_.manifest, Sha256Hex(release_.manifestBytes)};
  }
  // The activation journal with `current` in force.
  void InForce(const format::Release& current) {
    // Saved in phase active, which counts as settled, so currentPresentation goes on to the
    // pointer.
    activation::Journal j;
    j.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    j.operation = "install";
    j.current = current;
    ASSERT_TRUE(manager_.save(j, activation::phase::kActive).ok());
  }
  // The release shown stays release_, while `backend` decides whether the pointer applies to the
  // release in force. An earlier pointer may be read-only, so its attributes are reset before the
  // new write; that result is ignored because there may be no file yet.
  void Point(const std::string& backend, uint64_t generation, std::string presentationId = "") {
    if (presentationId.empty()) presentationId = release_.graph.presentationId;
    PresentationPointer p{1, release_.name, backend, installed_.manifestSha256,
                          Base{installed_.manifestSha256, presentationId, generation}};
    (void)win::SetFileAttributes(PointerPath(config_), win::kFileAttributeNormal);
    ASSERT_TRUE(writePointer(manager_, p).ok());
  }

  CompiledRelease release_;
  format::Release installed_;
};

TEST_F(CurrentPresentationTest, TheBaseFollowsTheReleaseInForceAndThePointer) {
  // Nothing has been saved yet: a missing activation journal counts as settled with no current
  // release, not as an error.
  Result<CurrentPresentation> none = currentPresentation(Context::Background(), manager_);
  ASSERT_TRUE(none.ok()) << none.status().text();
  EXPECT_EQ(none->base.generation, 0u);
  EXPECT_FALSE(none->graph.has_value());

  InForce(installed_);
  Result<CurrentPresentation> first = currentPresentation(Context::Background(), manager_);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_EQ(first->base.generation, 1u);
  EXPECT_EQ(first->base.releaseId, installed_.manifestSha256);
  EXPECT_EQ(first->base.presentationId, release_.graph.presentationId);
  ASSERT_TRUE(first->graph.has_value());
  // Without a pointer the startup selection must agree with the transfer base above, both at
  // generation 1, and the release is its own backend.
  Result<PresentationPointer> start = compiledStartupSelection(config_, *config::DefaultPathRules(), installed_);
  ASSERT_TRUE(start.ok()) << start.status().text();
  EXPECT_EQ(start->base.generation, 1u);
  EXPECT_EQ(start->backendReleaseName, release_.name);

  // The pointer names this backend: it is the base, unchanged.
  Point(release_.name, 6);
  Result<CurrentPresentation> shown = currentPresentation(Context::Background(), manager_);
  ASSERT_TRUE(shown.ok()) << shown.status().text();
  EXPECT_EQ(shown->base.generation, 6u);
  EXPECT_EQ(compiledStartupSelection(config_, *config::DefaultPathRules(), installed_)->base.generation, 6u);
  // The release and its hash are still right; just the recorded presentationId differs from the
  // one in the graph, which isolates the last of the three contract comparisons.
  Point(release_.name, 6, std::string(64, '9'));
  EXPECT_EQ(currentPresentation(Context::Background(), manager_).status().text(),
            "compiled presentation/backend contract differs");

  // The pointer names another backend: one generation on, refused at the end.
  Point("other-0123456789abcdef", 6);
  // The pointer still holds 6, so 7 comes from going one past it. Neither call writes the pointer,
  // so both see 6 and give the same answer.
  EXPECT_EQ(currentPresentation(Context::Background(), manager_)->base.generation, 7u);
  EXPECT_EQ(compiledStartupSelection(config_, *config::DefaultPathRules(), installed_)->base.generation, 7u);
  Point("other-0123456789abcdef", std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(currentPresentation(Context::Background(), manager_).status().text(),
            "presentation generation exhausted; no activation performed");
  EXPECT_EQ(compiledStartupSelection(config_, *config::DefaultPathRules(), installed_).status().text(),
            "presentation generation exhausted; no activation performed");
}

TEST_F(CurrentPresentationTest, ALegacyReleaseAndUnfinishedWork) {
  format::Release legacy = installed_;
  // No release with this name or hash is installed. The test passes because format 4 takes its id
  // from the hash alone and reads no graph from disk.
  legacy.name = "build-1-00000000000000aa";
  legacy.manifest.formatVersion = 4;
  legacy.manifestSha256 = std::string(64, 'e');
  InForce(legacy);
  Result<CurrentPresentation> base = currentPresentation(Context::Background(), manager_);
  ASSERT_TRUE(base.ok()) << base.status().text();
  EXPECT_EQ(base->base.presentationId, Sha256Hex("legacy:" + legacy.manifestSha256));
  EXPECT_FALSE(base->graph.has_value());

  activation::Journal j;
  // The saved journal is read back and its phase alone is changed, so the refusal comes from the
  // phase and not from other fields.
  ASSERT_TRUE(manager_.readJournal(j).ok());
  ASSERT_TRUE(manager_.save(j, activation::phase::kStarting).ok());
  Status interrupted = currentPresentation(Context::Background(), manager_).status();
  EXPECT_EQ(FindOperationError(interrupted)->code(), "rozoriz_recovery_required");
  EXPECT_EQ(FindOperationError(interrupted)->message(), "Recuperare il Rozoriz prima di pubblicare");
}

// One generation per start: each start of the backend the pointer names
// shows one more; a start the activation journal gave a base shows that one.
TEST_F(CurrentPresentationTest, EachStartHandsTheBackendOneGenerationAndWritesIt) {
  const config::PathRules& rules = *config::DefaultPathRules();
  // An entry that is missing gives an empty string, which matches none of the expected numbers.
  auto generationOf = [](const std::vector<std::string>& env) {
    for (const std::string& e : env) {
      if (e.rfind("PEXO_PRESENTATION_GENERATION=", 0) == 0) return e.substr(e.find('=') + 1);
    }
    return std::string();
  };
  // Gives 0 for a missing or unreadable pointer, a generation that no start here writes.
  auto pointerGeneration = [this, &rules]() -> uint64_t {
    Result<std::optional<PresentationPointer>> p = readPresentationPointer(config_, rules);
    return p.ok() && *p ? (*p)->base.generation : 0;
  };

  // No pointer: generation 1, and the pointer is written (0444).
  Result<std::vector<std::string>> first = compiledStartEnvironment(config_, rules, installed_);
  ASSERT_TRUE(first.ok()) << first.status().text();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0], "PEXO_PRESENTATION_DIRECTORY=" + winpath::Join(config_.releaseRoot, release_.name));
  // The hash handed over is that of compiled-presentation.json as listed in the release manifest,
  // not the hash of the release manifest itself.
  EXPECT_EQ((*first)[1], "PEXO_PRESENTATION_MANIFEST_SHA256=" + release_.manifest.hashes.at("compiled-presentation.json"));
  EXPECT_EQ(generationOf(*first), "1");
  EXPECT_EQ(pointerGeneration(), 1u);
  Result<win::FileStat> st = win::Lstat(PointerPath(config_));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->mode & 0777, 0444u);

  // The next start of the same backend: one more, each time.
  EXPECT_EQ(generationOf(*compiledStartEnvironment(config_, rules, installed_)), "2");
  // Follows the start that stored 2: the stored and selected generations are equal, so it is
  // raised to 3.
  EXPECT_EQ(generationOf(*compiledStartEnvironment(config_, rules, installed_)), "3");
  EXPECT_EQ(pointerGeneration(), 3u);

  // An activation of the release recorded base 9 (over a legacy one): the
  // start shows 9, as the pointer will after the commit; later starts go on.
  activation::Journal j;
  j.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  j.operation = "install";
  // The release is the candidate and not yet current, as during the start an activation makes. The
  // base must still be found, which covers the first half of the name check.
  j.candidate = installed_;
  j.compiledTransferId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  j.compiledPresentationBase =
      activation::PresentationBase{installed_.manifestSha256, release_.graph.presentationId, 9};
  ASSERT_TRUE(manager_.save(j, activation::phase::kStarting).ok());
  // The pointer stands at 3, behind the recorded 9, so the start takes 9 as it is instead of 4.
  EXPECT_EQ(generationOf(*compiledStartEnvironment(config_, rules, installed_)), "9");
  EXPECT_EQ(pointerGeneration(), 9u);
  // After the commit the release is current and the base stays in the journal. The pointer has
  // caught up at 9, so the base no longer applies and the ordinary step gives 10.
  j.current = installed_;
  j.candidate.reset();
  ASSERT_TRUE(manager_.save(j, activation::phase::kActive).ok());
  EXPECT_EQ(generationOf(*compiledStartEnvironment(config_, rules, installed_)), "10");

  // A base for another release does not count.
  j.compiledPresentationBase->releaseId = std::string(64, 'f');
  // 40 is far ahead of the pointer's 10, so if the releaseId were not compared the start would
  // show 40 instead of 11.
  j.compiledPresentationBase->generation = 40;
  ASSERT_TRUE(manager_.save(j, activation::phase::kActive).ok());
  EXPECT_EQ(generationOf(*compiledStartEnvironment(config_, rules, installed_)), "11");

  // A pointer at the largest generation: refused, and nothing written.
  Point(release_.name, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(compiledStartEnvironment(config_, rules, installed_).status().text(),
            "presentation generation exhausted; no activation performed");
  // The generation is raised before the pointer is written, so the refusal leaves the file as
  // Point made it.
  EXPECT_EQ(pointerGeneration(), std::numeric_limits<uint64_t>::max());
}

}  // namespace
}  // namespace pexo::manager::compiled
