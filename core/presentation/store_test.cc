/*
 * Exercises the store through its public calls and through the internals left open for tests,
 * using Windows paths that HostPath maps to host directories. Tests often plant or alter files
 * through the host path, behind the store's back, and then expect a particular error text, so
 * rewording a message in the store breaks them. Two tests run a child process and kill it, to see
 * what a dead owner leaves behind. The BeforeObjectOpen hook is shared by the whole process, so a
 * test that sets it must clear it again.
 */
#include "core/presentation/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/winpath.h"

#include "core/platform/testing/forked_child.h"
#include "core/presentation/store_internal.h"
#include "core/presentation/store_test_util.h"

namespace pexo::presentation {
namespace {

using testing::ArtifactOf;
using testing::kStoreRoot;
using testing::Sample;

class StoreTest : public testing::StoreTestBase {};

TEST_F(StoreTest, NewStoreRefusesBadRootsAndCreatesTheLayout) {
  // In turn a relative path, a bare drive root, a path relative to the drive's current directory,
  // and one with a parent step.
  for (std::string_view root : {"cache\\objects", "C:\\", "C:objects", "C:\\cache\\..\\objects"}) {
    EXPECT_EQ(NewStore(root, 100).status().text(), "absolute bounded presentation object store required") << root;
  }
  EXPECT_FALSE(NewStore("\\\\srv\\share\\objects", 100).ok());
  EXPECT_FALSE(NewStore("C:\\store", 0).ok());
  EXPECT_FALSE(NewStore("C:\\store", kMaxStoreBytes + 1).ok());
  // The largest quota is accepted, and the missing parents a and b are created on the way.
  ASSERT_TRUE(NewStore("C:\\a\\b\\store", kMaxStoreBytes).ok());
  // The lock file is not in the list: opening a store creates the three directories but not
  // store.lock.
  EXPECT_EQ(win::testing::Names("C:\\a\\b\\store"),
            (std::vector<std::string>{"incoming", "objects", "releases"}));
  EXPECT_TRUE(NewStore(kStoreRoot, 5).ok());  // an existing store
  EXPECT_TRUE(IsNotFound(NewStore("Q:\\store", 100).status()));
  ASSERT_TRUE(win::CreateDirectory("C:\\real", nullptr).ok());
  ASSERT_TRUE(win::CreateJunction("C:\\jn", "C:\\real").ok());
  // A junction in the middle of the path is refused before anything is created, so its target
  // stays empty.
  EXPECT_FALSE(NewStore("C:\\jn\\store", 100).ok());
  EXPECT_TRUE(win::testing::Names("C:\\real").empty());
}

TEST_F(StoreTest, PutStoresEachObjectOnceAsAReadOnlySingleNameFile) {
  const std::string bytes = "compiled page bytes";
  Result<bool> first = PutBytes(bytes);
  ASSERT_TRUE(first.ok()) << first.status().text();
  EXPECT_TRUE(*first);
  testing::UnreadReader unread;
  // The object is already there, so Put has to answer false without touching this reader.
  Result<bool> again = store_->Put(Context::Background(), &unread, ArtifactOf(bytes));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  Result<win::FileStat> st = win::Lstat(std::string(kStoreRoot) + "\\objects\\" + Sha256Hex(bytes));
  ASSERT_TRUE(st.ok());
  // The mode was set on the spool by Seal and carries over because the object is a hard link to
  // the same file. A link count of 1 shows that the spool's own name is gone.
  EXPECT_EQ(st->mode, 0444u);
  EXPECT_EQ(st->links, 1u);
  EXPECT_TRUE(Incoming().empty());
  EXPECT_TRUE(store_->Check(Context::Background(), ArtifactOf(bytes)).ok());
  EXPECT_TRUE(IsNotFound(store_->Check(Context::Background(), ArtifactOf("absent"))));
  // Malformed requests are refused for their arguments, before the object's presence matters: a
  // size of zero, a digest that is not a SHA-256, and a null stream, which shares the text of the
  // zero size.
  EXPECT_EQ(store_->Check(Context::Background(), Artifact{"p", "media", 0, Sha256Hex(""), {}}).text(),
            "bounded presentation object required");
  EXPECT_EQ(store_->Check(Context::Background(), Artifact{"p", "media", 1, "ABC", {}}).text(),
            "exact object SHA256 required");
  EXPECT_EQ(store_->Put(Context::Background(), nullptr, ArtifactOf("x")).status().text(),
            "bounded presentation object required");
}

TEST_F(StoreTest, PutRefusesStreamsOfAnotherSizeOrContentAndLeavesNoSpool) {
  const std::string bytes = "exact object";
  // One byte too long, one byte too short, and the right length with only the last letter changed,
  // which the digest alone can catch.
  for (const std::string& sent : {bytes + "!", bytes.substr(1), std::string("exact objecT")}) {
    archive::MemoryReader r(sent);
    EXPECT_EQ(store_->Put(Context::Background(), &r, ArtifactOf(bytes)).status().text(),
              "received presentation object size/checksum mismatch");
    EXPECT_TRUE(Incoming().empty());
    EXPECT_TRUE(IsNotFound(store_->Check(Context::Background(), ArtifactOf(bytes))));
  }
  Context ctx = Context::WithCancel(Context::Background());
  // Hands out one byte per call and cancels the context on the second. It neither fails nor ends
  // by itself, so a Canceled result must come from Put looking at the context while it copies.
  class CancelOnSecondRead final : public archive::Reader {
   public:
    explicit CancelOnSecondRead(Context c) : c_(std::move(c)) {}
    Result<size_t> Read(char* buf, size_t) override {
      if (++reads_ > 1) c_.Cancel();
      buf[0] = 'e';
      return size_t{1};
    }
    Context c_;
    int reads_ = 0;
  } cancelling(ctx);
  EXPECT_TRUE(store_->Put(ctx, &cancelling, ArtifactOf(bytes)).status().same(Canceled()));
  EXPECT_TRUE(Incoming().empty());
}

TEST_F(StoreTest, DamagedObjectsAreReportedAndNeverReplaced) {
  const std::string bytes = "original content";
  ASSERT_TRUE(PutBytes(bytes).ok());
  const std::string rel = "objects\\" + Sha256Hex(bytes);
  // Put left the object read-only, so it must be made writable before the test can damage it.
  chmod(Host(rel).c_str(), 0644);
  // Still 16 bytes, so the size check passes and only the digest differs. The 5-byte content below
  // fails on its size instead.
  Write(rel, "ORIGINAL content");
  EXPECT_EQ(store_->Check(Context::Background(), ArtifactOf(bytes)).text(), "presentation object checksum mismatch");
  // Putting the right bytes again reports the damage and does not repair the object.
  EXPECT_EQ(PutBytes(bytes).status().text(), "presentation object checksum mismatch");
  Write(rel, "short");
  EXPECT_EQ(store_->Check(Context::Background(), ArtifactOf(bytes)).text(),
            "presentation object is not an exact regular file");

  // A file swapped in between the examination and the open is refused.
  const std::string other = "second object!!";
  ASSERT_TRUE(PutBytes(other).ok());
  const std::string other_rel = "objects\\" + Sha256Hex(other);
  // The replacement has the same name, size and content, so only its identity as a different file
  // can give it away.
  internal::BeforeObjectOpen() = [&](std::string_view) {
    Write("swap", other);
    std::filesystem::rename(Host("swap"), Host(other_rel));
  };
  EXPECT_EQ(store_->Check(Context::Background(), ArtifactOf(other)).text(),
            "presentation object changed while opening");
  internal::BeforeObjectOpen() = nullptr;
  // With the hook cleared, the swapped-in file passes, since its content matches the digest.
  EXPECT_TRUE(store_->Check(Context::Background(), ArtifactOf(other)).ok());
}

TEST_F(StoreTest, MissingListsFirstArtifactOfEachAbsentDigest) {
  Sample s = Sample::Web();
  // Same content as media/logo.png, which comes earlier in the manifest, so only the logo is
  // expected in the result.
  s.Add("media/copy.png", kRoleMedia, "PNG logo bytes");
  s.Seal();
  ASSERT_TRUE(PutBytes(s.contents["web/engine.js"]).ok());
  Result<std::vector<Artifact>> missing = store_->Missing(Context::Background(), s.manifest);
  ASSERT_TRUE(missing.ok()) << missing.status().text();
  std::vector<std::string> paths;
  for (const Artifact& a : *missing) paths.push_back(a.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/backend", "web/index.html", "web/page.html", "media/logo.png"}));
}

TEST_F(StoreTest, QuotaHoldsToTheByteAndStrangeObjectsBlockWrites) {
  Result<Store> small = NewStore("C:\\small", 100);
  ASSERT_TRUE(small.ok());
  auto put = [&](const std::string& bytes) {
    archive::MemoryReader r(bytes);
    return small->Put(Context::Background(), &r, ArtifactOf(bytes));
  };
  ASSERT_TRUE(put(std::string(60, 'a')).ok());
  ASSERT_TRUE(put(std::string(40, 'b')).ok());  // exactly full
  // 60 + 40 bytes fill the quota of 100, so even one more byte is refused.
  EXPECT_EQ(put("c").status().text(), "presentation store quota exceeded");
  // Bytes in staging trees count as well.
  Result<Store> staged = NewStore("C:\\staged", 100);
  ASSERT_TRUE(staged.ok());
  std::filesystem::create_directories(host_.HostPath("C:\\staged\\releases\\.stage-a"));
  std::ofstream(host_.HostPath("C:\\staged\\releases\\.stage-a\\f")) << std::string(90, 'x');
  archive::MemoryReader r(std::string(11, 'd'));
  // 90 staged bytes and 11 new ones make 101, one over the quota.
  EXPECT_EQ(staged->Put(Context::Background(), &r, ArtifactOf(std::string(11, 'd'))).status().text(),
            "presentation store quota exceeded");

  // Each stray entry is removed before the next is planted, so every error has a single cause. The
  // second has a proper digest as its name but is a directory; the third is a link named like a
  // staging tree.
  Write("objects\\readme.txt", "hello");
  EXPECT_EQ(PutBytes("new").status().text(), "unexpected presentation object name");
  std::filesystem::remove(Host("objects\\readme.txt"));
  std::filesystem::create_directory(Host("objects\\" + Sha256Hex("dir")));
  EXPECT_EQ(PutBytes("new").status().text(), "unexpected presentation object name");
  std::filesystem::remove(Host("objects\\" + Sha256Hex("dir")));
  std::filesystem::create_directory_symlink(Host("objects"), Host("releases\\.stage-link"));
  EXPECT_EQ(PutBytes("new").status().text(), "unexpected presentation store content");
}

TEST_F(StoreTest, EntryLimitCountsEveryEntryOfTheThreeTrees) {
  // objects, incoming, releases and .stage-big make four entries.
  const std::string stage = Host("releases\\.stage-big");
  std::filesystem::create_directory(stage);
  // Writes 131068 files, which with the four directories gives 131072 entries, exactly the limit.
  // The first Put still passes there; its object makes 131073, and the next Put is refused.
  for (size_t i = 0; i < kMaxStoreEntries - 4; ++i) std::ofstream(stage + "/" + std::to_string(i));
  ASSERT_TRUE(PutBytes("fills the last entry").ok());
  EXPECT_EQ(PutBytes("one entry too many").status().text(), "presentation store entry limit exceeded");
}

TEST_F(StoreTest, LockIsExclusiveAcrossProcessesAndMustBeARegularFile) {
  // The lock is taken in another process, so the waits below are for a real foreign holder and
  // must end at their 150 ms deadlines.
  win::testing::Child holder([&] { return win::testing::Keep(store_->lock(Context::Background())); });
  ASSERT_TRUE(holder.result());
  Context short_ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  EXPECT_TRUE(store_->lock(short_ctx).status().same(DeadlineExceeded()));
  Context put_ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(150));
  EXPECT_TRUE(PutBytes("waits", put_ctx).status().same(DeadlineExceeded()));
  // Nothing releases the lock explicitly; the end of the process does.
  holder.Kill();
  EXPECT_TRUE(store_->lock(Context::Background()).ok());
  EXPECT_TRUE(PutBytes("after the holder died").ok());

  Result<Store> other = NewStore("C:\\other", 100);
  ASSERT_TRUE(other.ok());
  // Possible because NewStore has not created the lock file yet. A directory of that name must not
  // pass for a lock.
  std::filesystem::create_directory(host_.HostPath("C:\\other\\store.lock"));
  EXPECT_EQ(other->lock(Context::Background()).status().text(), "regular presentation store lock required");
}

TEST_F(StoreTest, SpoolsOfDeadOwnersAreRemovedAndNeverCountedTwice) {
  const std::string kept = "object that was linked";
  ASSERT_TRUE(PutBytes(kept).ok());
  const std::string stalled_bytes(64, 's');
  win::testing::Child writer([&] {
    // Not freed, because the detached thread goes on using the reader after this lambda returns.
    // It delivers 10 of the 64 bytes and then stalls, so Put stays in the middle of its copy.
    auto* reader = new testing::StallingReader(std::string(10, 's'));
    std::thread([this, reader, stalled_bytes] {
      (void)store_->Put(Context::Background(), reader, ArtifactOf(stalled_bytes));
    }).detach();
    while (!reader->stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  ASSERT_TRUE(writer.result());
  // The child still lives, and its unfinished spool is visible under the object prefix.
  ASSERT_EQ(Incoming().size(), 1u);
  EXPECT_TRUE(Incoming()[0].rfind("object-", 0) == 0);
  writer.Kill();

  // A death between the link and the spool's removal: the object has a
  // second name in incoming.
  ASSERT_EQ(link(Host("objects\\" + Sha256Hex(kept)).c_str(), Host("incoming\\object-LINKEDAAAAAAAAAAAAAAAAAAAA").c_str()),
            0);
  // Quota for exactly the stored object, the orphaned 10 bytes and the new one.
  Result<Store> exact = NewStore(kStoreRoot, static_cast<int64_t>(kept.size()) + 10 + 5);
  ASSERT_TRUE(exact.ok());
  // The object has 22 bytes and the orphan 10, so 5 more reach the quota of 37 exactly and 6
  // exceed it. Counting the linked spool separately would add another 22 and fail both.
  EXPECT_TRUE(exact->reserve(5).ok());      // the linked spool counts once
  EXPECT_FALSE(exact->reserve(6).ok());
  // A quota of 27 holds the 22 stored bytes and the 5 new ones, but only if the orphan's 10 are
  // removed before the quota is checked.
  Result<Store> tight = NewStore(kStoreRoot, static_cast<int64_t>(kept.size()) + 5);
  ASSERT_TRUE(tight.ok());
  archive::MemoryReader r("12345");
  Result<bool> put = tight->Put(Context::Background(), &r, ArtifactOf("12345"));
  ASSERT_TRUE(put.ok()) << put.status().text();  // the dead spools are gone first
  EXPECT_TRUE(Incoming().empty());
  // Removing the second name in incoming must leave the object itself intact.
  EXPECT_TRUE(store_->Check(Context::Background(), ArtifactOf(kept)).ok());
}

TEST_F(StoreTest, AssembleBuildsAStagingTreeOrLeavesNothing) {
  Sample s = Sample::Web();
  for (const auto& [path, bytes] : s.contents) ASSERT_TRUE(PutBytes(bytes).ok());
  const std::string parent = std::string(kStoreRoot) + "\\releases";
  Result<std::string> stage = store_->assemble(Context::Background(), parent, false, s.manifest);
  ASSERT_TRUE(stage.ok()) << stage.status().text();
  EXPECT_TRUE(winpath::Base(*stage).rfind(".stage-", 0) == 0);
  for (const auto& [path, bytes] : s.contents) {
    std::string rel = path;
    // Manifest paths use forward slashes, while the staged files are read back by Windows path.
    std::replace(rel.begin(), rel.end(), '/', '\\');
    EXPECT_EQ(win::testing::ReadBack(*stage + "\\" + rel), bytes) << path;
  }
  // The same parent that worked above is refused once an owner-private one is demanded.
  EXPECT_EQ(store_->assemble(Context::Background(), parent, true, s.manifest).status().text(),
            "owner-private presentation staging parent required");
  EXPECT_EQ(store_->assemble(Context::Background(), "releases", false, s.manifest).status().text(),
            "absolute plain presentation staging parent required");

  // The changed page was not stored, so assembly fails with the not-found error.
  Sample more = Sample::Web("<p>not stored</p>");
  Status missing = store_->assemble(Context::Background(), parent, false, more.manifest).status();
  EXPECT_TRUE(IsNotFound(missing)) << missing.text();
  // Only the stage from the successful call remains; the failed one left no directory behind.
  EXPECT_EQ(win::testing::Names(parent).size(), 1u);
}

}  // namespace
}  // namespace pexo::presentation
