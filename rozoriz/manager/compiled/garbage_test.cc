/*
 * Runs the emptying and the debris sweep on real directories, with releases sealed read-only. The
 * refusal cases look at what is left on disk as well as at the error, because the rule under test
 * is that nothing is deleted until the whole area has been accepted. Most tests build the area
 * with AreaWithRelease, disturb it in one way and then call Finish.
 */
#include "rozoriz/manager/compiled/garbage.h"

#include <gtest/gtest.h>

#include "rozoriz/manager/compiled/promote.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::compiled {
namespace {

using testing::CompiledRelease;
using testing::PutFile;

class GarbageTest : public testing::StagingFixture {
 public:
  // Lets the plant functions of the case table, which are not members, reach the protected
  // configuration.
  const config::Config& Config() const { return config_; }
 public:
  std::string Area() const { return GarbagePath(config_); }
  std::string In(const std::string& name) const { return winpath::Join(Area(), name); }
  // The area with its marker and one moved, sealed compiled release.
  void AreaWithRelease(const std::string& name) {
    // Opening first writes the marker, and a later call finds it, so several releases can be added
    // in turn. Installing with the area as root gives the same result as moving a release in.
    ASSERT_TRUE(openCompiledGarbage(manager_, true).ok());
    CompiledRelease r = CompiledRelease::Make();
    r.name = name;
    ASSERT_TRUE(r.Install(Area()).ok());
    Seal(In(name));
  }
  // Seals the children before their directory, the way a published release stands: directories
  // 0555 and files 0444. Removal must cope with both.
  void Seal(const std::string& path) {
    Result<win::FileStat> st = win::Lstat(path);
    ASSERT_TRUE(st.ok());
    if (st->IsDir()) {
      for (const std::string& n : Names(path)) Seal(winpath::Join(path, n));
      ASSERT_TRUE(win::Chmod(path, 0555).ok());
    } else {
      ASSERT_TRUE(win::Chmod(path, 0444).ok());
    }
  }
  Status Finish(int64_t* removed = nullptr) {
    return finishCompiledGarbage(Context::Background(), manager_, removed);
  }
};

TEST_F(GarbageTest, AMissingAreaIsLeftAbsent) {
  // Starts at -1 so that the 0 below shows the counter is reset even on the early return for a
  // missing area.
  int64_t removed = -1;
  ASSERT_TRUE(Finish(&removed).ok());
  EXPECT_EQ(removed, 0);
  ASSERT_TRUE(sweepCompiledDebris(Context::Background(), manager_).ok());
  EXPECT_FALSE(win::Lstat(Area()).ok());
}

TEST_F(GarbageTest, SealedReleasesAreRemovedWholeAndTheMarkerStays) {
  AreaWithRelease("build-a-0000000000000001");
  AreaWithRelease("build-b-0000000000000002");
  int64_t removed = 0;
  Status st = Finish(&removed);
  ASSERT_TRUE(st.ok()) << st.text();
  // Counts the two releases, not the files within them and not the marker.
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(Names(Area()), std::vector<std::string>{"owner.json"});
}

TEST_F(GarbageTest, AnEmptyUnmarkedAreaIsAdoptedAndAFullOneRefused) {
  // The state a crash leaves between creating the area and writing its marker.
  ASSERT_TRUE(win::CreateDirectory(Area(), nullptr).ok());
  ASSERT_TRUE(openCompiledGarbage(manager_, true).ok());
  EXPECT_EQ(Names(Area()), std::vector<std::string>{"owner.json"});

  ASSERT_TRUE(win::DeleteFile(In("owner.json")).ok());
  ASSERT_TRUE(win::CreateDirectory(In("kept"), nullptr).ok());
  // The same missing marker, but now with one entry beside it: the area may not be adopted, and
  // the entry must survive.
  Status st = Finish();
  EXPECT_EQ(st.text(), "unmarked nonempty compiled garbage area");
  EXPECT_EQ(Names(Area()), std::vector<std::string>{"kept"});
}

TEST_F(GarbageTest, ForeignOrUnexpectedContentIsRefusedBeforeAnythingGoes) {
  struct Case {
    const char* name;
    std::function<void(GarbageTest&)> plant;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"marker of another project",
       [](GarbageTest& t) {
         // The marker's mode is set to 0600 before it is overwritten. The new text differs from a
         // valid one in projectId alone.
         ASSERT_TRUE(win::Chmod(t.In("owner.json"), 0600).ok());
         ASSERT_TRUE(PutFile(t.In("owner.json"),
                             R"({"formatVersion":1,"projectId":"other-project","profileId":"panel-1"})")
                         .ok());
       },
       "compiled garbage ownership differs"},
      {"marker with an unknown member",
       [](GarbageTest& t) {
         // Both ids are right here, so the refusal comes from the extra member "x" and strict
         // parsing.
         ASSERT_TRUE(PutFile(t.In("owner.json"),
                             R"({"formatVersion":1,"projectId":"demo-project","profileId":"panel-1","x":1})")
                         .ok());
       },
       "compiled garbage ownership differs"},
      {"a file beside the marker",
       [](GarbageTest& t) { ASSERT_TRUE(PutFile(t.In("stray.bin"), "x").ok()); },
       "unknown compiled garbage entry"},
      {"a directory with a dotted name",
       [](GarbageTest& t) { ASSERT_TRUE(win::CreateDirectory(t.In(".hidden"), nullptr).ok()); },
       "unknown compiled garbage entry"},
      {"a link inside a moved release",
       [](GarbageTest& t) {
         // The release is sealed at 0555 and must be writable before the link can be planted.
         // Names are walked in order, so aa-first has already been passed when the link in zz-last
         // is met.
         ASSERT_TRUE(win::Chmod(t.In("zz-last"), 0700).ok());
         ASSERT_TRUE(win::CreateSymbolicLink(winpath::Join(t.In("zz-last"), "escape"), t.Config().stateRoot,
                                             win::kSymbolicLinkFlagDirectory)
                         .ok());
       },
       "unexpected compiled garbage content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AreaWithRelease("aa-first");
    AreaWithRelease("zz-last");
    c.plant(*this);
    Status st = Finish();
    EXPECT_EQ(st.text(), c.want);
    // Nothing removed, not even the entry before the fault.
    EXPECT_TRUE(win::Lstat(winpath::Join(In("aa-first"), "manifest.json")).ok());
    // Removes the area with its marker, so the next case starts from a new one and not from the
    // planted fault.
    removeCompiledWorkspace(Area());
    ASSERT_FALSE(win::Lstat(Area()).ok());
  }
}

TEST_F(GarbageTest, CrashDebrisIsSweptAndUnknownNamesStay) {
  const std::string root = config_.releaseRoot;
  CompiledRelease r = CompiledRelease::Make();
  // Matches the ".compiled-" prefix of a payload workspace, and is sealed below so that the sweep
  // must move and empty a read-only tree.
  r.name = ".compiled-payload-k3j4";
  ASSERT_TRUE(r.Install(root).ok());
  Seal(winpath::Join(root, r.name));
  ASSERT_TRUE(win::CreateDirectory(winpath::Join(root, ".compiled-0f8fad5b-d9cb-469f-a165-70867728950e"), nullptr)
                  .ok());
  ASSERT_TRUE(PutFile(winpath::Join(root, ".state-12345"), "{").ok());
  // Starts with a dot like the debris but has neither known prefix, so it must stay.
  ASSERT_TRUE(win::CreateDirectory(winpath::Join(root, ".other-workspace"), nullptr).ok());
  // A preparation cut short, and a record temporary in a transfer.
  const std::string transfers = winpath::Join(config::StateDataDir(config_), "presentation-transfers");
  const std::string transfer = winpath::Join(transfers, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(config::mkdirAllExact(transfer, 0700).ok());
  ASSERT_TRUE(PutFile(winpath::Join(transfer, "state.json"), "{}").ok());
  // Sits beside state.json in the transfer: the temporary must go, while the record and its
  // directory stay.
  ASSERT_TRUE(PutFile(winpath::Join(transfer, ".state-77"), "{").ok());
  ASSERT_TRUE(win::CreateDirectory(winpath::Join(transfers, ".prepare-abc"), nullptr).ok());
  ASSERT_TRUE(PutFile(winpath::Join(transfers, ".prepare-abc\\manifest.json"), "{}").ok());

  Status st = sweepCompiledDebris(Context::Background(), manager_);
  ASSERT_TRUE(st.ok()) << st.text();
  std::vector<std::string> left = Names(root);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".other-workspace"), 1);
  for (const std::string& n : left) EXPECT_FALSE(CompiledDebrisName(n)) << n;
  // The "debris-" holder made by the sweep must be gone too, which shows that the emptying ran
  // after the moves.
  EXPECT_EQ(Names(Area()), std::vector<std::string>{"owner.json"});
  EXPECT_EQ(Names(transfers), std::vector<std::string>{"0f8fad5b-d9cb-469f-a165-70867728950e"});
  EXPECT_EQ(Names(transfer), std::vector<std::string>{"state.json"});
}

}  // namespace
}  // namespace pexo::manager::compiled
