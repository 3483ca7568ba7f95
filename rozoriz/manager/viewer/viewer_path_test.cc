/*
 * Checks which owners, access lists, path depths and file kinds the viewer path functions accept.
 * The tests build directories from SDDL text, some add small files or links, and then they compare
 * a success flag or the exact refusal text. The fixture finds the current account's SID first,
 * because the descriptors have to name that account as owner.
 */
#include "rozoriz/manager/viewer/viewer_path.h"

#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::manager::viewer {
namespace {

class ViewerPathTest : public ::testing::Test {
 protected:
  void SetUp() override { me_ = win::CurrentAccountSid().value().ToString(); }

  // A directory with the descriptor `sddl` ("<me>" stands for the user).
  void Directory(const std::string& path, std::string sddl) const {
    // Replaces every marker, since a descriptor names the user both as owner and in its access
    // entries. The loop ends because SID text contains no marker.
    for (size_t at; (at = sddl.find("<me>")) != std::string::npos;) sddl.replace(at, 4, me_);
    auto sd = win::SddlToSecurityDescriptor(sddl);
    ASSERT_TRUE(sd.ok()) << sd.status().text();
    win::SecurityAttributes sa{&*sd};
    win::ScopedImpersonation system(win::LocalSystemToken());  // may name any owner
    ASSERT_TRUE(win::CreateDirectory(path, &sa).ok()) << path;
  }
  void File(const std::string& path) const {
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, "{}", 2).ok());
  }

  win::testing::TempHost host_;
  std::string me_;
};

TEST_F(ViewerPathTest, AncestorAndLeafRules) {
  // `ancestor_ok` is the expected result with strict false, `leaf_ok` with strict true.
  struct Case {
    const char* name;
    const char* sddl;
    bool ancestor_ok;
    bool leaf_ok;
  };
  // Mask 0x2 lies in kLeafDangerous (0x500D0156) but not in kAncestorDangerous (0x500D0040), so
  // the add-file row passes as an ancestor and fails as a leaf. Mask 0x40 lies in both, so
  // delete-child fails twice. A deny entry grants nothing, and an inherit-only entry does not
  // apply to the directory itself.
  const Case cases[] = {
      {"owner and SYSTEM only", "O:<me>D:P(A;;FA;;;SY)(A;;FA;;;<me>)", true, true},
      {"add-file for authenticated users", "O:<me>D:P(A;;FA;;;<me>)(A;;0x2;;;AU)", true, false},
      {"deny for everyone", "O:<me>D:P(D;;0x40002;;;WD)(A;;FA;;;<me>)", true, true},
      {"delete-child for users", "O:<me>D:P(A;;FA;;;<me>)(A;;0x40;;;BU)", false, false},
      {"inherit-only full access for users", "O:<me>D:P(A;;FA;;;<me>)(A;OICIIO;FA;;;BU)", true, true},
      {"foreign owner", "O:BUD:P(A;;FA;;;<me>)", false, false},
      {"null list", "O:<me>D:NO_ACCESS_CONTROL", false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "C:\\ProgramData\\case" + std::to_string(n++);
    Directory(path, c.sddl);
    auto f = openWindowsViewerObject(path, true);
    ASSERT_TRUE(f.ok()) << f.status().text();
    EXPECT_EQ(viewerAncestorACL(*f, false).ok(), c.ancestor_ok) << c.name << ": " << viewerAncestorACL(*f, false).text();
    EXPECT_EQ(viewerAncestorACL(*f, true).ok(), c.leaf_ok) << c.name << ": " << viewerAncestorACL(*f, true).text();
  }
}

TEST_F(ViewerPathTest, CreatesAMissingPrivateStateDirectory) {
  Directory("C:\\ProgramData\\Viewer", "O:<me>D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;<me>)");
  const std::string state = "C:\\ProgramData\\Viewer\\state\\session";
  Result<WindowsViewerPath> held = openWindowsViewerPath(state, true, true);
  ASSERT_TRUE(held.ok()) << held.status().text();
  // One handle per level: the volume root, ProgramData, Viewer, state and session.
  EXPECT_EQ(held->handles().size(), 5u);
  // The state directory cannot be removed while the path is held.
  EXPECT_FALSE(win::RemoveDirectory(state).ok());
  ASSERT_TRUE(held->Close().ok());
  EXPECT_TRUE(held->Close().ok());
  auto sd = win::GetNamedSecurityInfo(state, win::secinfo::kOwner | win::secinfo::kDacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_EQ(sd->owner->ToString(), me_);
  EXPECT_TRUE(sd->dacl_protected());
  EXPECT_EQ(sd->dacl->size(), 2u);
}

TEST_F(ViewerPathTest, DepthBound) {
  Directory("C:\\d", "O:<me>D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;<me>)");
  std::string path = "C:\\d";
  // The loop adds 126 elements to the first one, which with the root reaches exactly
  // kViewerPathDepth, 128. One more element must be refused.
  for (int i = 2; i < 128; ++i) path += "\\d";  // 127 elements and the root
  EXPECT_TRUE(openWindowsViewerPath(path, true, true).ok());
  EXPECT_EQ(openWindowsViewerPath(path + "\\d", true, true).status().text(), kViewerPathTooDeep);
  EXPECT_EQ(openWindowsViewerPath("\\\\server\\share\\x", true, true).status().text(), kViewerPathRequired);
}

TEST_F(ViewerPathTest, PolicyFileMustBeARegularSingleLinkFile) {
  Directory("C:\\Policy", "O:<me>D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;<me>)");
  File("C:\\Policy\\viewer.json");
  EXPECT_TRUE(trustedViewerFile("C:\\Policy\\viewer.json", false).ok());
  // The same file passed a moment ago; the second name raises its link count to two, and that
  // alone must turn the result.
  ASSERT_TRUE(win::CreateHardLink("C:\\Policy\\second.json", "C:\\Policy\\viewer.json").ok());
  EXPECT_EQ(trustedViewerFile("C:\\Policy\\viewer.json", false).text(), kRegularPolicyRequired);
  ASSERT_TRUE(win::CreateSymbolicLink("C:\\Policy\\link.json", "C:\\Policy\\viewer.json", 0).ok());
  EXPECT_FALSE(trustedViewerFile("C:\\Policy\\link.json", false).ok());
  // A stream name is refused for the form of the path, hence a different text from the hard link
  // case.
  EXPECT_EQ(trustedViewerFile("C:\\Policy\\viewer.json:alt", false).text(), kPolicyPathRequired);
}

}  // namespace
}  // namespace pexo::manager::viewer
