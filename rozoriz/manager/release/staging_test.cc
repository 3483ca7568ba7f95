/*
 * Exercises staging of an uploaded package from the inbox into the release root, going through the
 * cache directory, on an emulated Windows host. A test builds an upload, drops its bytes into the
 * inbox and calls Stage with the payload that describes them; the last test drives StagingCopy
 * directly. Results are judged by directory listings as well as by the returned status: once Stage
 * returns, whether it succeeded or failed, the cache must be empty, and a refusal must leave the
 * release root as it was.
 */
#include "rozoriz/manager/release/staging.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/testing/calls.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::release {
namespace {

using testing::StagingFixture;
using testing::Upload;

class StagingTest : public StagingFixture {
 protected:
  // Project and profile come from the fixture's own configuration, so a test varies just the
  // payload, the inbox bytes or the context.
  Result<format::Release> Stage(const Upload& u, const Context& ctx = Context::Background()) {
    return StageInboxPackage(ctx, config_, manager_.pathRules(), config_.projectId, config_.profileId, u.payload);
  }
};

TEST_F(StagingTest, StagesOnceThenMatchesTheSameReleaseWithoutWriting) {
  Upload u = Build();
  Drop(u);
  Result<format::Release> first = Stage(u);
  ASSERT_TRUE(first.ok()) << first.status().text();
  // rfind with position 0 can match only at the start, so this is a prefix test: the release name
  // is the build id, a dash and a further part that tells apart releases of one build id.
  EXPECT_EQ(first->name.rfind(u.payload.buildId + "-", 0), 0u) << first->name;
  EXPECT_TRUE(CacheNames().empty());
  const std::string dir = winpath::Join(config_.releaseRoot, first->name);
  Result<win::FileStat> before = win::Lstat(winpath::Join(dir, "manifest.json"));
  ASSERT_TRUE(before.ok()) << before.status().text();
  const std::vector<std::string> rootBefore = Names(config_.releaseRoot);

  Result<format::Release> second = Stage(u);
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_EQ(second->name, first->name);
  EXPECT_EQ(second->manifestSha256, first->manifestSha256);
  EXPECT_EQ(Names(config_.releaseRoot), rootBefore);
  Result<win::FileStat> after = win::Lstat(winpath::Join(dir, "manifest.json"));
  ASSERT_TRUE(after.ok());
  // Equal names and digests would also result from writing identical bytes again. The file index
  // exposes a manifest replaced by a new file, and the write time exposes one rewritten in place.
  EXPECT_EQ(after->file_index, before->file_index);
  EXPECT_EQ(after->last_write_time, before->last_write_time);
  EXPECT_TRUE(CacheNames().empty());
  // The inbox file is only read.
  EXPECT_TRUE(win::Lstat(InboxPath(u)).ok());

  managerwire::StagedPackage answer = StagedAnswer(*second, u.payload);
  EXPECT_TRUE(answer.Validate(u.payload).ok()) << answer.Validate(u.payload).text();
  EXPECT_EQ(answer.packageSha256, u.payload.sha256);
  EXPECT_EQ(answer.manifestSha256, first->manifestSha256);
}

TEST_F(StagingTest, RefusesUploadsThatDoNotMatchTheirPublication) {
  Upload good = Build();
  struct Case {
    const char* what;
    std::function<void(Upload&)> change;  // applied before the upload is dropped
    std::string message;
    // False leaves the inbox without the file. Staging would then end in a not-found error if it
    // reached the inbox, so getting the identity message instead proves the earlier refusal.
    bool drop = true;
  };
  // Each change breaks one property and leaves the others plausible. Flipping the lowest bit of
  // the last byte, for example, keeps the upload's length, so the digest has to catch it.
  const std::vector<Case> cases = {
      {"upper-case digest, refused before the inbox is opened",
       [](Upload& u) {
         // The package name is rebuilt from the changed digest so that the two still agree and
         // letter case is the only thing wrong. The cast to unsigned char is needed because
         // toupper is undefined for negative values.
         for (char& c : u.payload.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         u.payload.package = "pkg-" + u.payload.sha256 + ".pexopkg";
       },
       "content-addressed Manager package and build identity required", false},
      {"content that is not the published digest",
       [](Upload& u) { u.bytes.back() ^= 1; }, std::string(kUploadDiffers)},
      {"another signed build than requested",
       [](Upload& u) { u.payload.buildId = "another-build"; }, std::string(kBuildDiffers)},
      {"empty upload", [](Upload& u) { u.bytes.clear(); }, std::string(kUploadShape)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case keeps one case's change from leaking into the next.
    Upload u = good;
    c.change(u);
    if (c.drop) Drop(u);
    Result<format::Release> r = Stage(u);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), c.message);
    EXPECT_TRUE(CacheNames().empty());
    EXPECT_TRUE(Names(config_.releaseRoot).empty());
    if (c.drop) {
      // Staging does not remove a refused upload, so the test does. A leftover would also defeat
      // the not-found check after the loop.
      ASSERT_TRUE(win::DeleteFile(InboxPath(u)).ok());
    }
  }
  EXPECT_TRUE(IsNotFound(Stage(good).status()));
}

TEST_F(StagingTest, UploadGrowingWhileCopiedIsRefused) {
  Upload u = Build();
  Drop(u);
  // Another writer appends behind the seam once the size was taken (the
  // second query of the file: the first is the inbox's own).
  const std::string linuxPath = host_.HostPath(InboxPath(u));
  win::testing::AtCalls grow({{"GetFileInformationByHandle", u.payload.package, 2}}, [&] {
    // The append goes straight to the backing Linux file, outside the emulated win:: calls. The
    // four bytes land after the size was taken, so the content no longer fits what was measured.
    int fd = ::open(linuxPath.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
  });
  Result<format::Release> r = Stage(u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), kUploadDiffers);
  EXPECT_TRUE(CacheNames().empty());
  EXPECT_TRUE(Names(config_.releaseRoot).empty());
}

TEST_F(StagingTest, OversizedUploadIsRefusedBeforeCopying) {
  Upload u = Build();
  Drop(u);
  // truncate extends the file to one byte over the limit, the smallest size that must be refused,
  // without writing that much data.
  ASSERT_EQ(::truncate(host_.HostPath(InboxPath(u)).c_str(), static_cast<off_t>(kUploadLimit + 1)), 0);
  // Nothing is created in the cache: no copy was begun.
  bool copied = false;
  // The trailing separator restricts the match to paths below the cache directory, so opening the
  // directory itself does not count as a copy.
  const std::string inCache = config::StateCacheDir(config_) + "\\";
  win::testing::CallObserver observe([&](std::string_view call, std::string_view path) {
    if (win::testing::CallPoint{"CreateFile", inCache}.Matches(call, path)) copied = true;
  });
  Result<format::Release> r = Stage(u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), kUploadShape);
  // An empty cache alone would not show this, since a copy could have been created and then
  // discarded.
  EXPECT_FALSE(copied);
  EXPECT_TRUE(CacheNames().empty());
}

TEST_F(StagingTest, CancellationLeavesNoCopyBehind) {
  Upload u = Build();
  Drop(u);
  Context ctx = Context::WithCancel(Context::Background());
  // Cancels from inside the staging call, at the same query the growth test uses, so the context
  // is still live when Stage is entered.
  win::testing::AtCalls cancel({{"GetFileInformationByHandle", u.payload.package, 2}}, [&] { ctx.Cancel(); });
  Result<format::Release> r = Stage(u, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.status(), Canceled())) << r.status().text();
  EXPECT_TRUE(CacheNames().empty());
  EXPECT_TRUE(Names(config_.releaseRoot).empty());
}

TEST_F(StagingTest, PlantedReleaseUnderTheNameIsRefusedAndLeftAlone) {
  Upload a = Build();
  Drop(a);
  Result<format::Release> staged = Stage(a);
  ASSERT_TRUE(staged.ok()) << staged.status().text();
  // A second build whose release name is taken by the first release's files.
  Upload b = Build([](format::Manifest& m) { m.createdAt = "2026-02-01T00:00:00Z"; });
  Drop(b);
  // Stage b into its own name first to learn it, then swap a's files in.
  Result<format::Release> bRelease = Stage(b);
  ASSERT_TRUE(bRelease.ok()) << bRelease.status().text();
  const std::string bName = bRelease->name;
  // Both builds must have distinct names, or the swap below would put the first release back under
  // its own name and prove nothing.
  ASSERT_NE(bName, staged->name);
  const std::string bDir = winpath::Join(config_.releaseRoot, bName);
  // The move out has to come first: with flags 0 a move does not replace an existing target, so
  // the second one needs the name to be free.
  ASSERT_TRUE(win::MoveFileEx(bDir, winpath::Join(config_.releaseRoot, "moved-away"), 0).ok());
  ASSERT_TRUE(win::MoveFileEx(winpath::Join(config_.releaseRoot, staged->name), bDir, 0).ok());
  const std::vector<std::string> rootBefore = Names(config_.releaseRoot);
  const std::vector<std::string> dirBefore = Names(bDir);

  Result<format::Release> r = Stage(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), "immutable release name/content mismatch");
  EXPECT_EQ(Names(config_.releaseRoot), rootBefore);
  EXPECT_EQ(Names(bDir), dirBefore);
  EXPECT_TRUE(CacheNames().empty());
}

TEST_F(StagingTest, CopyHashesWhatItCopies) {
  // The length is 3145745 bytes. Being odd, it is no multiple of a power-of-two buffer, so a copy
  // loop using one must handle a short last read.
  const std::string bytes(3 * 1024 * 1024 + 17, 'x');
  const std::string path = winpath::Join(config_.inbox, "raw");
  {
    // Share mode 0 bars other opens while this handle lives, so the block ends before the file is
    // opened again for reading.
    Result<win::File> f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
  }
  Result<win::File> src = win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
  ASSERT_TRUE(src.ok());
  Result<StagingCopy> copy = StagingCopy::Copy(Context::Background(), *src, config::StateCacheDir(config_));
  ASSERT_TRUE(copy.ok()) << copy.status().text();
  EXPECT_EQ(copy->bytes(), bytes.size());
  EXPECT_EQ(copy->sha256(), Sha256Hex(bytes));
  // Rewound: the copy reads back from its start.
  EXPECT_EQ(win::ReadAll(copy->file(), bytes.size()).value(), bytes);
  // While the StagingCopy is held, its file is visible in the cache under a temporary name;
  // Discard is what removes it.
  ASSERT_EQ(CacheNames().size(), 1u);
  EXPECT_EQ(CacheNames()[0].rfind(".upload-", 0), 0u);
  ASSERT_TRUE(copy->Discard().ok());
  EXPECT_TRUE(CacheNames().empty());
}

}  // namespace
}  // namespace pexo::manager::release
