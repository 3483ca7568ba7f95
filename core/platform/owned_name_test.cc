/*
 * Checks that a fresh name has a running owner under its own prefix only, and that names with a
 * wrong stamp, an unknown process or a broken shape have none.
 */
#include "core/platform/owned_name.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/process.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

TEST(OwnedNameTest, TellsALiveOwnerFromADeadOrUnknownOne) {
  testing::TempHost host;
  const std::string mine = OwnedName(".package-");
  EXPECT_TRUE(mine.starts_with(".package-" + std::to_string(GetCurrentProcessId()) + "-"));
  EXPECT_NE(mine, OwnedName(".package-"));
  EXPECT_TRUE(OwnerRuns(mine, ".package-"));
  EXPECT_FALSE(OwnerRuns(mine, ".release-"));

  // This process id with another creation time: a reused id, a dead owner.
  const std::string self = std::to_string(GetCurrentProcessId());
  // The first two parse and fail only when compared with the running process; the rest fail
  // earlier, in order: no dash, an empty time, "zz" as hex, nothing after the prefix, an empty id.
  const std::string names[] = {".package-" + self + "-1-00000000", ".package-4194304999-1dc0000-00000000",
                               ".package-0123456789abcdef",        ".package-" + self + "--x",
                               ".package-" + self + "-zz-1",       ".package-",
                               ".package--1-2"};
  for (const std::string& name : names) {
    EXPECT_FALSE(OwnerRuns(name, ".package-")) << name;
  }
}

}  // namespace
}  // namespace pexo::win
