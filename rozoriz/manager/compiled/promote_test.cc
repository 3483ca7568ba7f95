/*
 * Runs promotion against a real directory tree: a generated release supplies the envelope files,
 * and its payload is placed in the release root as a directory of its own. The tests cover a first
 * build, a repeat that finds the release, a build that fails midway, and a payload put together by
 * the object store. Listing the release root afterwards shows whether a workspace was left behind.
 */
#include "rozoriz/manager/compiled/promote.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/archive/io.h"
#include "rozoriz/manager/compiled/transfer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::compiled {
namespace {

using testing::CompiledRelease;
using testing::PutFile;

// Names the transfer directory and is also the id in transfer_, from which promoteCompiled finds
// that directory again.
constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

class PromoteTest : public testing::StagingFixture {
 protected:
  // Writes the four envelope files that promotion copies. The identity set here is the one the
  // final validation is asked to expect.
  void SetUp() override {
    StagingFixture::SetUp();
    r_ = CompiledRelease::Make();
    transfer_.formatVersion = 1;
    transfer_.identity = {"demo-project", "panel-1"};
    transfer_.status.transferId = kTransfer;
    const std::string dir = TransferDir(config_, kTransfer);
    ASSERT_TRUE(config::mkdirAllExact(dir, 0700).ok());
    ASSERT_TRUE(PutFile(winpath::Join(dir, "manifest.json"), r_.manifestBytes).ok());
    ASSERT_TRUE(PutFile(winpath::Join(dir, "manifest.sig"), r_.manifestSig).ok());
    ASSERT_TRUE(PutFile(winpath::Join(dir, "compiled-presentation.json"), r_.graphBytes).ok());
    ASSERT_TRUE(PutFile(winpath::Join(dir, "compiled-presentation.sig"), r_.graphSig).ok());
  }
  // The payload as the object store assembles it, in the release root.
  std::string Assemble(const std::string& name) {
    // Installs a copy under another name, moves its payload out and deletes the rest. r_.name
    // stays free, so a first promotion has to build. ".assembled-1" yields the payload directory
    // ".assembled-1-payload".
    CompiledRelease staged = r_;
    staged.name = name;
    EXPECT_TRUE(staged.Install(config_.releaseRoot).ok());
    const std::string dir = winpath::Join(config_.releaseRoot, name);
    const std::string payload = winpath::Join(config_.releaseRoot, name + "-payload");
    EXPECT_TRUE(win::MoveFileEx(winpath::Join(dir, "payload"), payload, 0).ok());
    EXPECT_TRUE(testing::RemoveTree(dir).ok());
    return payload;
  }
  // The compatibility check accepts every manifest, so it cannot be the cause of a failure in
  // these tests.
  Result<format::Release> Promote(const std::string& assembled) {
    return promoteCompiled(Context::Background(), config_, assembled, transfer_, r_.manifest, r_.graph,
                           [](const format::Manifest&) { return Status(); });
  }
  std::vector<std::string> Root() { return Names(config_.releaseRoot); }

  CompiledRelease r_;
  CompiledTransfer transfer_;
};

TEST_F(PromoteTest, AnImmutableReleaseIsBuiltOnceAndVerified) {
  const std::string assembled = Assemble(".assembled-1");
  Result<format::Release> got = Promote(assembled);
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(got->name, r_.name);
  EXPECT_EQ(got->manifestSha256, Sha256Hex(r_.manifestBytes));
  const std::string dir = winpath::Join(config_.releaseRoot, r_.name);
  // Every file is read-only (a Windows file has no execute bit to show).
  for (const char* file : {"payload\\bin\\backend", "payload\\bin\\host", "payload\\web\\page.html", "manifest.sig",
                           "build-report.json"}) {
    // Masks the three write bits only, which leaves the execute bits out of the comparison.
    EXPECT_EQ(win::Lstat(winpath::Join(dir, file))->mode & 0222, 0u) << file;
  }
  EXPECT_EQ(win::Lstat(dir)->mode & 0777, 0555u);
  // rfind with position 0 can match only at the start, so npos means that the name does not begin
  // with the workspace prefix.
  for (const std::string& n : Root()) EXPECT_EQ(n.rfind(".compiled-", 0), std::string::npos) << n;

  // Staged again: the release found is verified, the new payload not used.
  const std::string again = Assemble(".assembled-2");
  Result<format::Release> second = Promote(again);
  ASSERT_TRUE(second.ok()) << second.status().text();
  // A build would have moved this directory away, so its presence shows that the second call took
  // the path for an existing release.
  EXPECT_TRUE(win::Lstat(again).ok());
  for (const std::string& n : Root()) EXPECT_EQ(n.rfind(".compiled-", 0), std::string::npos) << n;
}

TEST_F(PromoteTest, AFailedPromotionLeavesNoReleaseAndNoWorkspace) {
  const std::string assembled = Assemble(".assembled-1");
  // This file is the last of the four to be copied, so the build fails after the payload has been
  // moved and three read-only files have been written. The cleanup therefore has real content to
  // remove.
  ASSERT_TRUE(win::DeleteFile(winpath::Join(TransferDir(config_, kTransfer), "compiled-presentation.sig")).ok());
  EXPECT_FALSE(Promote(assembled).ok());
  // The rename was not reached, so the release name must not exist.
  EXPECT_FALSE(win::Lstat(winpath::Join(config_.releaseRoot, r_.name)).ok());
  for (const std::string& n : Root()) EXPECT_EQ(n.rfind(".compiled-", 0), std::string::npos) << n;
}

// Uses the store's own assembly in place of the Assemble helper, to show that promotion accepts
// the layout it produces.
TEST_F(PromoteTest, ThePayloadTheObjectStoreAssembles) {
  Result<presentation::Store> opened = compiledStore(config_);
  ASSERT_TRUE(opened.ok()) << opened.status().text();
  const presentation::Store& store = *opened;
  // Each artifact of the graph has to be in the store before it can be assembled.
  for (const presentation::Artifact& a : r_.graph.artifacts) {
    archive::MemoryReader bytes(r_.contents.at(a.path));
    Result<bool> put = store.Put(Context::Background(), &bytes, a);
    ASSERT_TRUE(put.ok()) << a.path << ": " << put.status().text();
  }
  // Assembled into the release root, the same place Assemble uses, so promotion can move the
  // directory by rename.
  Result<std::string> assembled = store.assemble(Context::Background(), config_.releaseRoot, false, r_.graph);
  ASSERT_TRUE(assembled.ok()) << assembled.status().text();
  Result<format::Release> got = Promote(*assembled);
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(got->name, r_.name);
}

}  // namespace
}  // namespace pexo::manager::compiled
