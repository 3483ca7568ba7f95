/*
 * Checks the plain directory rules in two ways. The fixture tests run plainDirectory on a
 * temporary host with directories, junctions, links and mapped drives. The last test feeds
 * nativePresentationDirectory a lookup table, so that long chains and odd targets can be tried
 * without any drives.
 */
#include "core/presentation/plain_directory.h"

#include <gtest/gtest.h>

#include <map>

#include "core/platform/files.h"
#include "core/platform/testing/drives.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::presentation {
namespace {

class PlainDirectoryTest : public ::testing::Test {
 protected:
  // The sub directory gives the tests a target below a junction or a link, so a reparse point can
  // sit in the middle of a path as well as at its end.
  void SetUp() override {
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Real", nullptr).ok());
    ASSERT_TRUE(win::CreateDirectory("C:\\ProgramData\\Real\\sub", nullptr).ok());
  }
  win::testing::TempHost host_;
};

bool StartsWith(const Status& st, std::string_view prefix) { return st.text().rfind(prefix, 0) == 0; }

// The open refuses a reparse point on the way; one at the last element may
// instead open as itself and fail the attribute test.
bool RefusedAsReparse(const Status& st) {
  return StartsWith(st, "presentation no-reparse directory open failed for \"") ||
         st.text() == "plain presentation directory without reparse points required";
}

TEST_F(PlainDirectoryTest, LocalDirectoriesAndVolumeRootsPass) {
  EXPECT_TRUE(plainDirectory("C:\\ProgramData\\Real\\sub").ok());
  EXPECT_TRUE(plainDirectory("c:\\programdata\\REAL").ok());
  // A volume root keeps its backslash and still counts as canonical.
  EXPECT_TRUE(plainDirectory("C:\\").ok());
}

TEST_F(PlainDirectoryTest, NonCanonicalPathsAreRefusedBeforeAnyLookup) {
  // The canonical-path message, not a volume one, shows that these stop before a drive is looked
  // up.
  for (std::string_view p : {"C:\\ProgramData\\Real\\", "\\\\server\\share\\x", "\\\\?\\C:\\ProgramData",
                             "ProgramData\\Real", "C:ProgramData", "C:\\Program\nData", "C:\\ProgramData\\..\\x",
                             "C:/ProgramData/Real"}) {
    EXPECT_EQ(plainDirectory(p).text(), "canonical local presentation directory required") << p;
  }
}

TEST_F(PlainDirectoryTest, ReparsePointsAnywhereOnTheWayAreRefused) {
  ASSERT_TRUE(win::CreateJunction("C:\\ProgramData\\Junction", "C:\\ProgramData\\Real").ok());
  ASSERT_TRUE(win::CreateSymbolicLink("C:\\ProgramData\\Link", "C:\\ProgramData\\Real",
                                      win::kSymbolicLinkFlagDirectory).ok());
  ASSERT_TRUE(win::CreateJunction("C:\\ProgramData\\Real\\inner", "C:\\ProgramData\\Real\\sub").ok());
  // The reparse point is the last element in three of these paths and an earlier one in the other
  // two.
  for (std::string_view p : {"C:\\ProgramData\\Junction", "C:\\ProgramData\\Junction\\sub", "C:\\ProgramData\\Link",
                             "C:\\ProgramData\\Link\\sub", "C:\\ProgramData\\Real\\inner"}) {
    Status st = plainDirectory(p);
    EXPECT_TRUE(RefusedAsReparse(st)) << p << ": " << st.text();
  }
  auto file = win::CreateFile("C:\\ProgramData\\Real\\file.txt", win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
  ASSERT_TRUE(file.ok());
  // A file fails in the open itself, which asks for a directory.
  EXPECT_TRUE(StartsWith(plainDirectory("C:\\ProgramData\\Real\\file.txt"),
                         "presentation no-reparse directory open failed for"));
}

TEST_F(PlainDirectoryTest, SubstitutedDrivesAreFollowedAndNetworkDrivesRefused) {
  ASSERT_TRUE(win::testing::AddSubstDrive('S', "C:\\ProgramData\\Real").ok());
  ASSERT_TRUE(win::testing::AddSubstDrive('R', "S:\\sub").ok());
  EXPECT_TRUE(plainDirectory("S:\\sub").ok());
  // R: leads to S:\sub and S: to C:\ProgramData\Real, so this ends at Real\sub after two
  // substitutions.
  EXPECT_TRUE(plainDirectory("R:\\").ok());
  // The junction lies behind the substituted drive, so resolving S: must not hide it from the
  // open.
  ASSERT_TRUE(win::CreateJunction("C:\\ProgramData\\Real\\jx", "C:\\ProgramData\\Real\\sub").ok());
  EXPECT_TRUE(RefusedAsReparse(plainDirectory("S:\\jx")));

  ASSERT_TRUE(win::testing::AddSubstDrive('T', "U:\\x").ok());
  ASSERT_TRUE(win::testing::AddSubstDrive('U', "T:\\y").ok());
  // T: leads to U:, and U: back to T:, which has been seen already. The quoted path in the message
  // has its backslash doubled.
  EXPECT_EQ(plainDirectory("T:\\x").text(),
            "presentation volume resolution failed for \"T:\\\\x\": cyclic DOS device mapping");
  ASSERT_TRUE(win::testing::AddNetworkDrive('N', "\\\\fileserver\\plant").ok());
  EXPECT_EQ(plainDirectory("N:\\projects").text(),
            "presentation volume resolution failed for \"N:\\\\projects\": local filesystem device required");
  // Only the prefix is compared, since the rest is the lookup's own error for an unmapped drive.
  EXPECT_TRUE(StartsWith(plainDirectory("Q:\\none"), "presentation volume resolution failed for \"Q:\\\\none\": "));
}

TEST(NativePresentationDirectoryTest, FollowsAtMostFifteenSubstitutionsAndChecksTargets) {
  std::map<std::string, std::string> table;
  auto lookup = [&](std::string_view drive) -> Result<std::string> {
    auto it = table.find(std::string(drive));
    if (it == table.end()) return Win32Error(win32::kFileNotFound, "QueryDosDevice");
    return it->second;
  };
  // B: -> C: -> ... -> P: (15 substitutions) -> a volume.
  for (char d = 'B'; d < 'Q'; ++d) table[std::string(1, d) + ":"] = "\\??\\" + std::string(1, d + 1) + ":\\" + d;
  table["Q:"] = "\\Device\\HarddiskVolume4\\";
  // Each step puts its own folder in front of the remainder: \x becomes \B\x, then \C\B\x, and so
  // on up to \P. Q: is the 16th and last allowed lookup, and its trailing backslash is dropped
  // before joining.
  Result<std::string> ok = nativePresentationDirectory("b:\\x", lookup);
  ASSERT_TRUE(ok.ok()) << ok.status().text();
  EXPECT_EQ(*ok, "\\Device\\HarddiskVolume4\\P\\O\\N\\M\\L\\K\\J\\I\\H\\G\\F\\E\\D\\C\\B\\x");
  // One more substitution in front would make Q: the 17th lookup, which is refused.
  table["A:"] = "\\??\\B:\\";
  EXPECT_EQ(nativePresentationDirectory("A:\\x", lookup).status().text(), "DOS device mapping exceeds limit");

  const std::vector<std::pair<std::string, std::string>> targets = {
      {"\\Device\\Harddisk/Volume1", "invalid DOS device target"},
      {std::string("\\Device\\Hard\0disk", 16), "invalid DOS device target"},
      {"\\Device\\..\\HarddiskVolume1", "ambiguous DOS device target"},
      {"\\??\\C:\\.\\x", "ambiguous DOS device target"},
      {"\\Device\\Mup\\server\\share", "local filesystem device required"},
      {"\\Device\\LanmanRedirector\\;Z:0\\server\\share", "local filesystem device required"},
      {"\\Device\\", "local filesystem device required"},
      {"\\Device\\HarddiskVolume1:", "local filesystem device required"},
      {"\\??\\UNC\\server\\share", "unsupported DOS device mapping"},
      {"C:\\dir", "unsupported DOS device mapping"},
      {"\\??\\C:dir", "unsupported DOS device mapping"},
  };
  for (const auto& [target, error] : targets) {
    table["Z:"] = target;
    EXPECT_EQ(nativePresentationDirectory("Z:\\x", lookup).status().text(), error) << target;
  }
  EXPECT_EQ(nativePresentationDirectory("Y:\\x", lookup).status().text(), Win32Error(2, "QueryDosDevice").text());
}

}  // namespace
}  // namespace pexo::presentation
