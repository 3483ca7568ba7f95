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

class CurrentPresentationTest : public testing::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    release_ = CompiledRelease::Make();
    ASSERT_TRUE(release_.Install(config_.releaseRoot).ok());
    installed_ = format::Release{release_.name, release_.manifest, Sha256Hex(release_.manifestBytes)};
  }
  // The activation journal with `current` in force.
  void InForce(const format::Release& current) {
    activation::Journal j;
    j.operationId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    j.operation = "install";
    j.current = current;
    ASSERT_TRUE(manager_.save(j, activation::phase::kActive).ok());
  }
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
  Point(release_.name, 6, std::string(64, '9'));
  EXPECT_EQ(currentPresentation(Context::Background(), manager_).status().text(),
            "compiled presentation/backend contract differs");

  // The pointer names another backend: one generation on, refused at the end.
  Point("other-0123456789abcdef", 6);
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
  legacy.name = "build-1-00000000000000aa";
  legacy.manifest.formatVersion = 4;
  legacy.manifestSha256 = std::string(64, 'e');
  InForce(legacy);
  Result<CurrentPresentation> base = currentPresentation(Context::Background(), manager_);
  ASSERT_TRUE(base.ok()) << base.status().text();
  EXPECT_EQ(base->base.presentationId, Sha256Hex("legacy:" + legacy.manifestSha256));
  EXPECT_FALSE(base->graph.has_value());

  activation::Journal j;
  ASSERT_TRUE(manager_.readJournal(j).ok());
  ASSERT_TRUE(manager_.save(j, activation::phase::kStarting).ok());
  Status interrupted = currentPresentation(Context::Background(), manager_).status();
  EXPECT_EQ(FindOperationError(interrupted)->code(), "rozoriz_recovery_required");
  EXPECT_EQ(FindOperationError(interrupted)->message(), "Recuperare il Rozoriz prima di pubblicare");
}

}  // namespace
}  // namespace pexo::manager::compiled
