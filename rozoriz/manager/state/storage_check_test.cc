/*
 * Runs the storage self-test on an emulated host, once intact and then with one file-system rule
 * broken at a time, and checks which error comes back. Each test also makes sure the temporary
 * directory holds no fixture afterwards, including when the run stopped halfway.
 */
#include "rozoriz/manager/state/storage_check.h"

#include <gtest/gtest.h>

#include "core/platform/emulated/host.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/system.h"
#include "rozoriz/manager/provision/provision_private_settings.h"

namespace pexo::manager::state {
namespace {

// Uses the real settings reader and keeps only its status, which is all the self-test asks for.
Status ReadSettings(std::string_view path) { return provision::ReadPrivateSettings(path).status(); }

// Nothing of the fixture is left in the temporary directory.
void ExpectNoFixtureLeft() {
  auto temp = win::GetTempPath();
  ASSERT_TRUE(temp.ok());
  auto entries = win::ReadDirectory(*temp);
  ASSERT_TRUE(entries.ok());
  // Searching backwards from position 0 can match only at the start of the name, so npos means the
  // entry does not begin with the prefix.
  for (const win::DirEntry& e : *entries) {
    EXPECT_EQ(e.name.rfind("pexo-runtime-storage-check-", 0), std::string::npos) << e.name;
  }
}

TEST(StorageCheck, PassesEveryCheckOnTheEmulatedHost) {
  win::testing::TempHost host;
  auto report = CheckWindowsStorage(ReadSettings);
  ASSERT_TRUE(report.ok()) << report.status().text();
  auto text = json::EncodeCompact(*report);
  ASSERT_TRUE(text.ok());
  // Compares the whole text, so field order matters too. The ten checks appear sorted by name, not
  // in the order they ran, because the report keeps them in a std::map.
  EXPECT_EQ(*text,
            R"({"formatVersion":1,"platform":"windows-amd64","scope":"current-user-temporary-filesystem","checks":{)"
            R"("controlled-data-swap-retains-guard":true,"data-directory-pinned":true,)"
            R"("exposed-private-settings-rejected":true,"handle-acl-round-trip":true,)"
            R"("hard-linked-state-rejected":true,"manager-owner-excludes-runtime":true,)"
            R"("private-settings-use-ntfs-acl":true,"rozoriz-owner-excludes-manager":true,)"
            R"("rozoriz-owner-reacquires-after-release":true,"stable-root-guard-excludes-runtime":true},)"
            R"("networkContacted":false,"servicesChanged":false,"serviceAccountTested":false,"productionQualified":false})");
  ExpectNoFixtureLeft();
}

TEST(StorageCheck, EachBrokenSemanticsFailsItsOwnCheck) {
  struct Case {
    std::string_view semantics;
    std::string_view error;
  };
  // Each break surfaces at the first step that depends on it: sharing at the very first lock
  // attempt, replacement during the swap, link counts only after the access repair.
  const Case cases[] = {
      {win::emulated::kBreakSharing, kCheckOwnerNotExcluded},
      {win::emulated::kBreakLinkCounts, kCheckHardLinkAccepted},
      {win::emulated::kBreakNoReplace, kCheckReplaced},
  };
  for (const Case& c : cases) {
    // A new host for each case, so one break does not carry over into the next.
    win::testing::TempHost host;
    ASSERT_TRUE(host.Break(c.semantics).ok());
    auto report = CheckWindowsStorage(ReadSettings);
    ASSERT_FALSE(report.ok()) << c.semantics;
    EXPECT_EQ(report.status().text(), c.error) << c.semantics;
    ExpectNoFixtureLeft();
  }
}

TEST(StorageCheck, ExposedSettingsAreCaughtThroughTheReader) {
  win::testing::TempHost host;
  // A reader that accepts anything lets exposed settings through.
  auto report = CheckWindowsStorage([](std::string_view) { return Status(); });
  // The private read passes with this reader as well, so the run gets as far as the exposed file
  // before it fails.
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.status().text(), kCheckExposedAccepted);
  ExpectNoFixtureLeft();
}

}  // namespace
}  // namespace pexo::manager::state
