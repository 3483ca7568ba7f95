/*
 * Exercises collection against a store on disk with a fixed clock and objects whose modification
 * times are set by hand. The tests check which objects a dry and an applying call pick, that an
 * unknown entry or a bad pin stops the call with old objects still stored, and that the spool of a
 * killed process is counted and then removed. The fixture writes objects through the store itself
 * and then changes their times, while stray entries are planted directly in the file system.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/platform/testing/forked_child.h"
#include "core/presentation/store_test_util.h"

namespace pexo::presentation {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::ArtifactOf;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 14));

class CollectTest : public testing::StoreTestBase {
 protected:
  // Stores `bytes` with its modification time set to `when`.
  void PutAt(const std::string& bytes, std::chrono::system_clock::time_point when) {
    // The object must exist before its time can be set. A failed ASSERT leaves only this helper,
    // so the calling test still goes on.
    ASSERT_TRUE(PutBytes(bytes).ok());
    std::filesystem::last_write_time(Host("objects\\" + Sha256Hex(bytes)),
                                     std::filesystem::file_time_type::clock::from_sys(when));
  }
  bool Stored(const std::string& bytes) { return store_->Check(Context::Background(), ArtifactOf(bytes)).ok(); }
  Result<CollectResult> Collect(const std::vector<Artifact>& pins, bool apply) {
    return store_->Collect(Context::Background(), pins, kNow, apply);
  }
};

TEST_F(CollectTest, RemovesOnlyUnpinnedObjectsPastTheGracePeriod) {
  const std::string pinned = "pinned old object", boundary = "exactly a day old", young = "one second younger",
                    old_other = "long forgotten";
  PutAt(pinned, kNow - hours(100));
  PutAt(boundary, kNow - hours(24));
  // At 23:59:59 old this one stays, while the object at exactly 24 hours is a candidate.
  PutAt(young, kNow - hours(24) + seconds(1));
  PutAt(old_other, kNow - hours(50));
  Write("releases\\.stage-x\\deep\\f", "12345");
  // The file inside the stage adds its 5 bytes to the scan although it can't become a candidate.
  const int64_t scanned = static_cast<int64_t>(pinned.size() + boundary.size() + young.size() + old_other.size() + 5);
  // Pins the same digest twice under different paths, which is allowed because the sizes match.
  const std::vector<Artifact> pins = {ArtifactOf(pinned), ArtifactOf(pinned, "other/path")};

  Result<CollectResult> dry = Collect(pins, false);
  ASSERT_TRUE(dry.ok()) << dry.status().text();
  EXPECT_EQ(dry->scannedBytes, scanned);
  EXPECT_EQ(dry->remainingBytes, scanned);
  EXPECT_EQ(dry->candidateObjects, 2);
  EXPECT_EQ(dry->candidateBytes, static_cast<int64_t>(boundary.size() + old_other.size()));
  EXPECT_EQ(dry->removedObjects, 0);
  EXPECT_TRUE(Stored(boundary) && Stored(old_other));

  Result<CollectResult> applied = Collect(pins, true);
  ASSERT_TRUE(applied.ok()) << applied.status().text();
  EXPECT_EQ(applied->removedObjects, 2);
  EXPECT_EQ(applied->removedBytes, dry->candidateBytes);
  EXPECT_EQ(applied->remainingBytes, scanned - dry->candidateBytes);
  EXPECT_TRUE(Stored(pinned));
  EXPECT_TRUE(Stored(young));
  EXPECT_FALSE(Stored(boundary) || Stored(old_other));
  EXPECT_EQ(win::testing::ReadBack(std::string(testing::kStoreRoot) + "\\releases\\.stage-x\\deep\\f"), "12345");
}

// Each case plants one bad entry, expects the refusal with the old object untouched, and clears
// the entry for the next case. The last collection shows the object was removable all along, so
// its survival came from the refusals.
TEST_F(CollectTest, AnythingUnknownRefusesTheWholeCollection) {
  const std::string old = "an old object";
  PutAt(old, kNow - hours(48));
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> clear;
    std::string error;
  };
  auto file = [&](std::string rel) {
    return Case{rel.c_str(), [this, rel] { Write(rel, "x"); }, [this, rel] { std::filesystem::remove(Host(rel)); }, ""};
  };
  std::vector<Case> cases;
  cases.push_back(file("incoming\\upload.tmp"));
  cases.back().error = "unknown pending upload; collection refused";
  cases.push_back(file("releases\\release-1"));
  cases.back().error = "unknown pending stage; collection refused";
  // Sixty-four characters, but upper case, which is not accepted as a digest.
  cases.push_back(file("objects\\" + std::string(64, 'A')));
  cases.back().error = "unexpected CAS object name";
  cases.push_back(file("notes.txt"));
  cases.back().error = "unexpected collection root entry";
  // Here the name is a valid digest and the entry is refused for being a directory.
  cases.push_back(Case{"objects subdirectory",
                       [this] { std::filesystem::create_directory(Host("objects\\" + std::string(64, 'a'))); },
                       [this] { std::filesystem::remove(Host("objects\\" + std::string(64, 'a'))); },
                       "unexpected CAS object name"});
  // The expected text is not one of Collect's own messages: the refusal comes from taking the
  // lock, before the root is listed.
  cases.push_back(Case{"lock directory",
                       [this] {
                         std::filesystem::remove(Host("store.lock"));
                         std::filesystem::create_directory(Host("store.lock"));
                       },
                       [this] { std::filesystem::remove(Host("store.lock")); }, "regular presentation store lock required"});
  cases.push_back(Case{"linked stage",
                       [this] { std::filesystem::create_directory_symlink(Host("objects"), Host("releases\\.stage-l")); },
                       [this] { std::filesystem::remove(Host("releases\\.stage-l")); },
                       "unexpected collection entry type"});
  cases.push_back(Case{"linked root entry",
                       [this] { std::filesystem::create_directory_symlink(Host("objects"), Host("link")); },
                       [this] { std::filesystem::remove(Host("link")); }, "linked collection root entry"});
  for (const Case& c : cases) {
    c.plant();
    Result<CollectResult> r = Collect({}, true);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.status().text(), c.error) << c.name;
    EXPECT_TRUE(Stored(old)) << c.name;
    c.clear();
  }
  EXPECT_TRUE(Collect({}, true).ok());
  EXPECT_FALSE(Stored(old));
}

TEST_F(CollectTest, PinsAndClockAreChecked) {
  const std::string pinned = "pinned and altered";
  PutAt(pinned, kNow - hours(48));
  PutAt("removable", kNow - hours(48));
  EXPECT_EQ(store_->Collect(Context::Background(), {}, {}, false).status().text(),
            "bounded authenticated collection pins and clock required");
  Artifact zero = ArtifactOf("z");
  zero.bytes = 0;
  Artifact huge = ArtifactOf("z");
  huge.bytes = kMaxArtifactBytes + 1;
  Artifact bad_digest = ArtifactOf("z");
  bad_digest.sha256 = std::string(64, 'G');
  for (const Artifact& pin : {zero, huge, bad_digest}) EXPECT_EQ(Collect({pin}, false).status().text(), "invalid collection pin");
  Artifact resized = ArtifactOf(pinned);
  resized.bytes += 1;
  // The pins contradict each other here, which is found before the store lock is taken; alone, the
  // resized pin is well formed and fails only against the stored size.
  EXPECT_EQ(Collect({ArtifactOf(pinned), resized}, false).status().text(), "conflicting collection pin size");
  EXPECT_EQ(Collect({resized}, false).status().text(), "pinned object size differs");

  const std::string rel = "objects\\" + Sha256Hex(pinned);
  std::filesystem::permissions(Host(rel), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  // The length stays the same, so the size check passes and only the checksum reveals the change.
  // That error comes during the walk, before the removable object could be deleted.
  Write(rel, "PINNED and altered");
  EXPECT_EQ(Collect({ArtifactOf(pinned)}, true).status().text(), "presentation object checksum mismatch");
  EXPECT_TRUE(Stored("removable"));
}

TEST_F(CollectTest, SpoolOfAKilledWriterCountsUntilCollectionRemovesIt) {
  win::testing::Child writer([&] {
    // Delivers 7 of the 9 bytes the artifact declares and then stalls, leaving an unfinished
    // spool. The reader is not freed, because the detached thread uses it until the process is
    // killed.
    auto* reader = new testing::StallingReader(std::string(7, 'w'));
    std::thread([this, reader] { (void)store_->Put(Context::Background(), reader, ArtifactOf(std::string(9, 'w'))); })
        .detach();
    while (!reader->stalled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  ASSERT_TRUE(writer.result());
  writer.Kill();
  ASSERT_EQ(Incoming().size(), 1u);
  Result<CollectResult> dry = Collect({}, false);
  ASSERT_TRUE(dry.ok()) << dry.status().text();
  EXPECT_EQ(dry->scannedBytes, 7);
  EXPECT_EQ(Incoming().size(), 1u);
  Result<CollectResult> applied = Collect({}, true);
  ASSERT_TRUE(applied.ok()) << applied.status().text();
  // Zero, because an applying call removes dead spools before the walk counts bytes.
  EXPECT_EQ(applied->scannedBytes, 0);
  EXPECT_TRUE(Incoming().empty());
}

}  // namespace
}  // namespace pexo::presentation
