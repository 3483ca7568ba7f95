/*
 * Exercises AtomicWrite and AtomicJSON on a temporary host, checking file content, the read-only
 * attribute and the names left in the directory. The directory listings matter as much as the
 * content, since a forgotten temporary shows up only there.
 */
#include "core/platform/atomic_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

using testing::Names;
using testing::ReadBack;

// A small record for AtomicJSON; the order in kJsonFields is the order of the keys in the expected
// text.
struct Settings {
  std::string owner;
  double scale = 1;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("owner", &Settings::owner), json::Field("scale", &Settings::scale));
};

// False also when the attributes cannot be read, so EXPECT_FALSE on it does not prove that the
// file exists.
bool ReadOnly(const std::string& path) {
  Result<uint32_t> a = GetFileAttributes(path);
  return a.ok() && (*a & kFileAttributeReadonly) != 0;
}

TEST(AtomicWrite, CreatesParentsAndReplacesWholeFiles) {
  testing::TempHost host;
  // Neither `deep` nor `er` is created beforehand, so the first write has to make several levels.
  const std::string dir = "C:\\Users\\Operator\\AppData\\Local\\Pexo\\deep\\er";
  const std::string path = dir + "\\config.json";
  ASSERT_TRUE(AtomicWrite(path, "first", 0600).ok());
  EXPECT_EQ(ReadBack(path), "first");
  ASSERT_TRUE(AtomicWrite(path, "second, longer", 0600).ok());
  EXPECT_EQ(ReadBack(path), "second, longer");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"config.json"});  // no temporary left

  // A read-only result (0444) can itself be replaced later.
  ASSERT_TRUE(AtomicWrite(path, "ro", 0444).ok());
  EXPECT_TRUE(ReadOnly(path));
  // This replacement meets the read-only target and needs ReplaceWithTemporary to clear the
  // attribute and move again.
  ASSERT_TRUE(AtomicWrite(path, "rw", 0600).ok());
  EXPECT_FALSE(ReadOnly(path));
  EXPECT_EQ(ReadBack(path), "rw");
}

TEST(AtomicWrite, AtomicJsonWritesTheIndentedRecord) {
  testing::TempHost host;
  const std::string path = "C:\\ProgramData\\Pexo\\settings.json";
  ASSERT_TRUE(AtomicJSON(path, Settings{"a&b", 0.5}).ok());
  EXPECT_EQ(ReadBack(path), "{\n  \"owner\": \"a\\u0026b\",\n  \"scale\": 0.5\n}\n");
  EXPECT_FALSE(ReadOnly(path));
  // A record that cannot be written leaves the file as it was.
  EXPECT_FALSE(AtomicJSON(path, Settings{"x", std::nan("")}).ok());
  EXPECT_EQ(ReadBack(path), "{\n  \"owner\": \"a\\u0026b\",\n  \"scale\": 0.5\n}\n");
}

TEST(AtomicWrite, FailuresLeaveNoTemporary) {
  testing::TempHost host;
  const std::string dir = "C:\\ProgramData\\Pexo";
  ASSERT_TRUE(CreateDirectory(dir, nullptr).ok());
  ASSERT_TRUE(CreateDirectory(dir + "\\taken", nullptr).ok());
  // The move fails late, when the temporary already exists. Mode 0444 makes that temporary
  // read-only, so its removal needs the second attempt in RemoveTemporary.
  EXPECT_FALSE(AtomicWrite(dir + "\\taken", "x", 0444).ok());  // a directory is not replaced
  EXPECT_EQ(Names(dir), std::vector<std::string>{"taken"});

  ASSERT_TRUE(AtomicWrite(dir + "\\file", "x", 0600).ok());
  // Fails early: MkdirAll finds a file where the directory should be, before a temporary is
  // created.
  Status st = AtomicWrite(dir + "\\file\\below.json", "x", 0600);  // a parent that is a file
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"file", "taken"}));
}

}  // namespace
}  // namespace pexo::win
