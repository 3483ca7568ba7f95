/*
 * Runs CheckDirectory against a release directory that the store assembled from the sample
 * manifest. The fixture builds that directory afresh for each test, and the tests alter it through
 * its host path while the check reads it through its Windows path. Refusals are told apart by
 * their exact status text, so a reworded error breaks these tests.
 */
#include "core/presentation/directory_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/presentation/store_test_util.h"

namespace pexo::presentation {
namespace {

using testing::Sample;

class CheckDirectoryTest : public testing::StoreTestBase {
 protected:
  void SetUp() override {
    StoreTestBase::SetUp();
    // The objects go into the store before assemble is asked to build a directory from the
    // manifest that names them.
    for (const auto& [path, bytes] : sample_.contents) ASSERT_TRUE(PutBytes(bytes).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\releases", nullptr).ok());
    Result<std::string> dir = store_->assemble(Context::Background(), "C:\\releases", false, sample_.manifest);
    ASSERT_TRUE(dir.ok()) << dir.status().text();
    dir_ = *dir;
    host_dir_ = host_.HostPath(dir_);
  }
  Status Check() { return CheckDirectory(Context::Background(), dir_, sample_.manifest); }

  Sample sample_ = Sample::Web();
  std::string dir_, host_dir_;
};

TEST_F(CheckDirectoryTest, ExactlyTheDeclaredIntactFilesPass) {
  EXPECT_TRUE(Check().ok()) << Check().text();
  // Empty directories are walked and counted but need no declaration.
  std::filesystem::create_directories(host_dir_ + "/empty/deeper");
  EXPECT_TRUE(Check().ok());
  EXPECT_EQ(CheckDirectory(Context::Background(), "releases\\x", sample_.manifest).text(),
            "absolute compiled presentation directory required");
}

TEST_F(CheckDirectoryTest, ExtraMissingChangedOrLinkedFilesAreRefused) {
  std::ofstream(host_dir_ + "/web/extra.js") << "x";
  EXPECT_EQ(Check().text(), "undeclared file in compiled presentation");
  std::filesystem::remove(host_dir_ + "/web/extra.js");

  // Only the letter case changes, yet the lookup is exact. The walk reports the stray name before
  // the missing-artifact count is reached.
  std::filesystem::rename(host_dir_ + "/web/page.html", host_dir_ + "/web/Page.html");
  EXPECT_EQ(Check().text(), "undeclared file in compiled presentation");
  std::filesystem::remove(host_dir_ + "/web/Page.html");
  EXPECT_EQ(Check().text(), "compiled presentation artifact missing");

  std::ofstream(host_dir_ + "/web/page.html") << "<p>page ONE</p>";
  EXPECT_EQ(Check().text(), "presentation object checksum mismatch");
  std::filesystem::remove(host_dir_ + "/web/page.html");
  // The link leads to the declared bytes, so it is the link itself that must cause the refusal.
  std::ofstream(host_.HostPath("C:\\page.html")) << sample_.contents["web/page.html"];
  std::filesystem::create_symlink(host_.HostPath("C:\\page.html"), host_dir_ + "/web/page.html");
  EXPECT_EQ(Check().text(), "presentation object is not an exact regular file");
}

TEST_F(CheckDirectoryTest, EntryLimitCountsTheDirectoryItself) {
  // The directory, bin, web, media and five files make nine entries; two
  // empty directories more make eleven.
  std::filesystem::create_directories(host_dir_ + "/media/a/b");
  // The limit is inclusive: eleven entries pass at 11, and at 10 the eleventh is refused.
  EXPECT_TRUE(checkDirectoryWithin(Context::Background(), dir_, sample_.manifest, 11).ok());
  EXPECT_EQ(checkDirectoryWithin(Context::Background(), dir_, sample_.manifest, 10).text(),
            "compiled presentation directory entry limit exceeded");
}

}  // namespace
}  // namespace pexo::presentation
