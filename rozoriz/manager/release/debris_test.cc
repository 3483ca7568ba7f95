// Staging debris: the sweep's choice of what to remove, and stages cut off
// by a lossy power loss at every durable step.
#include "rozoriz/manager/release/debris.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/owned_name.h"
#include "core/platform/process.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::release {
namespace {

using testing::Upload;

class DebrisTest : public testing::StagingFixture {
 protected:
  Result<format::Release> Stage(const Upload& u) {
    return StageInboxPackage(Context::Background(), config_, manager_.pathRules(), config_.projectId, config_.profileId, u.payload);
  }
  static void MakeDir(const std::string& path) { ASSERT_TRUE(win::CreateDirectory(path, nullptr).ok()) << path; }
  static void MakeFile(const std::string& path, uint32_t attributes = win::kFileAttributeNormal) {
    Result<win::File> f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, attributes);
    ASSERT_TRUE(f.ok()) << path << ": " << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, "x", 1).ok());
    ASSERT_TRUE(f->Close().ok());
  }
  std::vector<std::string> ReleaseTemporaries() const {
    std::vector<std::string> out;
    for (const std::string& n : Names(config_.releaseRoot)) {
      if (n.starts_with(kAssemblyPrefix)) out.push_back(n);
    }
    return out;
  }
};

TEST(OwnedTemporaryNameTest, AcceptsOnlyTheExactOwnedShape) {
  win::testing::TempHost host;  // the owner's start comes from the host
  EXPECT_TRUE(OwnedTemporaryName(win::OwnedName(kPackagePrefix), kPackagePrefix));
  EXPECT_TRUE(OwnedTemporaryName(".release-12-1d9a3b-0000abcd", kAssemblyPrefix));
  for (const char* name : {".release-12-1d9a3b-0000abcd", ".package-0123456789abcdef", ".package-12-0-0000abcd",
                           ".package-12-1d9a3b-0000abc", ".package-12-1d9a3b-0000ABCD", ".package--1d9a3b-0000abcd",
                           ".package-12-1d9a3b-0000abcd-x", ".package-12-1D9A3B-0000abcd", ".package-x12-1-0000abcd",
                           ".package-12345678901-1-0000abcd", "package-12-1d9a3b-0000abcd"}) {
    EXPECT_FALSE(OwnedTemporaryName(name, kPackagePrefix)) << name;
  }
}

TEST_F(DebrisTest, SweepRemovesOnlyDeadOwnersTemporariesAndFollowsNoLink) {
  const std::string cache = config::StateCacheDir(config_);
  const std::string outside = "C:\\outside";
  MakeDir(outside);
  MakeFile(winpath::Join(outside, "keep.txt"));
  // This process id with another start, and an id that runs nothing: owners gone.
  const std::string self = std::to_string(win::GetCurrentProcessId());
  auto dead = [&](std::string_view prefix, std::string_view tag = "0000abcd") {
    return std::string(prefix) + self + "-1-" + std::string(tag);
  };
  const std::string gone = std::string(kUploadPrefix) + "4294967295-1d9a3b-0000abcd";

  const std::string tree = winpath::Join(cache, dead(kPackagePrefix));
  MakeDir(tree);
  MakeDir(winpath::Join(tree, "sub"));
  MakeFile(winpath::Join(tree, "sub\\artifact"));
  MakeFile(winpath::Join(tree, "sealed"), win::kFileAttributeReadonly);
  ASSERT_TRUE(win::CreateJunction(winpath::Join(tree, "out"), outside).ok());
  MakeFile(winpath::Join(cache, dead(kUploadPrefix)));
  MakeFile(winpath::Join(cache, gone));
  MakeDir(winpath::Join(config_.releaseRoot, dead(kAssemblyPrefix)));
  // A regular file is not an assembly tree.
  MakeFile(winpath::Join(config_.releaseRoot, dead(kAssemblyPrefix, "0000abce")));

  // Left alone: live work, other shapes and types, links, other places.
  enum Kind { kDir, kFile, kJunction };
  const std::vector<std::pair<std::string, Kind>> kept = {
      {win::OwnedName(kPackagePrefix), kDir},              // this process runs
      {".package-0123456789abcdef", kDir},                 // no owner in the name
      {".package-" + self + "-0-0000abcd", kDir},          // owner of unknown start
      {dead(kAssemblyPrefix), kDir},                       // not a cache temporary
      {dead(kUploadPrefix, "0000abce"), kDir},             // a directory where a file belongs
      {dead(kPackagePrefix, "0000abce"), kFile},           // a file where a tree belongs
      {dead(kPackagePrefix, "0000abcf"), kJunction},       // a link, never followed
      {"notes", kFile}};
  std::vector<std::string> want;
  for (const auto& [name, kind] : kept) {
    const std::string path = winpath::Join(cache, name);
    if (kind == kJunction) {
      ASSERT_TRUE(win::CreateJunction(path, outside).ok());
    } else if (kind == kFile) {
      MakeFile(path);
    } else {
      MakeDir(path);
    }
    want.push_back(name);
  }

  ASSERT_TRUE(SweepStagingDebris(config_).ok());
  std::vector<std::string> left = CacheNames();
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(ReleaseTemporaries(), std::vector<std::string>{dead(kAssemblyPrefix, "0000abce")});
  EXPECT_EQ(Names(outside), std::vector<std::string>{"keep.txt"});
}

// Power cut after each durable step of a stage, plainly and with the write
// cache dropping what was not made durable: a release name holds the whole
// release or is absent, and the next stage clears the debris and answers as
// usual.
TEST_F(DebrisTest, PowerLossAtEachDurableStepLeavesAWholeReleaseOrNone) {
  Upload u = Build();
  Drop(u);
  Result<format::Release> clean = Stage(u);
  ASSERT_TRUE(clean.ok()) << clean.status().text();
  const std::string release = winpath::Join(config_.releaseRoot, clean->name);
  ASSERT_TRUE(RemovePackageDirectory(release).ok());
  ASSERT_TRUE(win::testing::SetWriteCache(true).ok());

  for (bool lossy : {false, true}) {
    bool debris = false;
    for (uint32_t n = 1;; ++n) {
      ASSERT_LT(n, 200u) << "the stage never finished";
      Result<bool> finished = win::testing::RunUntilDurableStep(n, [&] { (void)Stage(u); });
      ASSERT_TRUE(finished.ok()) << finished.status().text();
      ASSERT_TRUE(win::testing::PowerLoss(lossy).ok());
      debris = debris || !CacheNames().empty() || !ReleaseTemporaries().empty();

      // A release there is validated whole before it is matched.
      Result<format::Release> again = Stage(u);
      ASSERT_TRUE(again.ok()) << "lossy " << lossy << ", cut after step " << n << ": " << again.status().text();
      EXPECT_EQ(again->name, clean->name);
      EXPECT_EQ(again->manifestSha256, clean->manifestSha256);
      EXPECT_TRUE(CacheNames().empty()) << n;
      EXPECT_TRUE(ReleaseTemporaries().empty()) << n;
      ASSERT_TRUE(RemovePackageDirectory(release).ok());
      // Settles the cache: the next cut starts from this state.
      ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
      ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
      if (*finished) break;
    }
    // Names never made durable vanish with a lossy cut; a plain one keeps them.
    if (!lossy) {
      EXPECT_TRUE(debris) << "no cut left anything to sweep";
    }
  }
}

}  // namespace
}  // namespace pexo::manager::release
