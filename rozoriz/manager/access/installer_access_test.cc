/*
 * Exercises the installer's access rules on an emulated Windows host: the descriptor text for new
 * objects, the administrator check, the private-descriptor rule, bounded file reads, directory
 * creation and ACL changes on existing objects. SetUp gives each test a host with a protected
 * C:\ProgramData\Pexo, and the tests build good and bad objects in or beside it with MakeObject.
 * Refusals are matched by message text, so a case fails if the right object is refused for the
 * wrong reason. Where a refused call could have written something, the descriptor or the name is
 * looked up again afterwards.
 */
#include "rozoriz/manager/access/installer_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/testing/access.h"

namespace pexo::manager::access {
namespace {

using namespace pexo::win;
using manager::testing::InOtherProcess;
using manager::testing::MakeObject;
using manager::testing::NamedSddl;

// The list is protected, so nothing flows in from C:\ProgramData, while OICI passes both entries
// on to files and folders below. The text ends inside the list, which lets tests append one more
// entry to it.
constexpr char kDirSddl[] = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class InstallerAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both accounts are kept as SID strings because the tests splice them into SDDL as owner or
    // trustee.
    operator_ = LookupAccountName(host_.operator_name()).value().sid.ToString();
    plain_ = emulated::AddLocalUser("Plain", false).value().ToString();
    ASSERT_TRUE(MakeObject("C:\\ProgramData\\Pexo", kDirSddl, true).ok());
  }
  // Declared first, so the host exists before SetUp looks up accounts and outlives the strings.
  win::testing::TempHost host_;
  std::string operator_;
  std::string plain_;
};

// The first argument adds OICI for directories; the second leaves SYSTEM as owner and sole
// trustee. Without the second, the owner depends on the process account: Administrators here,
// SYSTEM in the other process below.
TEST_F(InstallerAccessTest, DescriptorFollowsTheProcessAccount) {
  EXPECT_EQ(windowsInstallerSddl(false, false), "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(windowsInstallerSddl(true, false), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(windowsInstallerSddl(false, true), "O:SYD:P(A;;FA;;;SY)");
  EXPECT_EQ(windowsInstallerSddl(true, true), "O:SYD:P(A;OICI;FA;;;SY)");
  // The text must also parse, so all four combinations are turned into descriptors.
  for (bool dir : {false, true}) {
    for (bool system_only : {false, true}) EXPECT_TRUE(windowsInstallerDescriptor(dir, system_only).ok());
  }
  // Inside a LocalSystem process the owner is SYSTEM.
  EXPECT_TRUE(InOtherProcess([] {
    // The token is recorded for the pid running this lambda, so the change of account concerns a
    // whole process and not just an impersonating thread. Running it in another process keeps the
    // fixture's own account as it was for the checks above.
    if (!emulated::RecordProcessToken(getpid(), LocalSystemToken()).ok()) return false;
    return windowsInstallerSddl(false, false) == "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)" &&
           requireWindowsInstallerAdmin().ok();
  }));
}

// The first call passes without impersonation, so the refusals in the loop come from the token
// placed on the thread. Both tokens are refused, whatever their admin argument says.
TEST_F(InstallerAccessTest, AdminRequirement) {
  EXPECT_TRUE(requireWindowsInstallerAdmin().ok());
  const Sid user = Sid::Parse(operator_).value();
  for (bool admin : {true, false}) {
    ScopedImpersonation as(UserToken(user, admin, false));
    EXPECT_EQ(requireWindowsInstallerAdmin().text(), kInstallerAdminRequired) << admin;
  }
}

// Unlike checkManagerACLDescriptor, which skips deny and inherit-only entries and looks just at
// write bits, this rule refuses a deny entry, an inherit-only foreign entry and a foreign entry
// with mask 0x1.
TEST_F(InstallerAccessTest, PrivateDescriptorRule) {
  const Sid user = Sid::Parse(plain_).value();
  struct Case {
    const char* name;
    std::string sddl;
    // Whether the plain user's SID is handed over as the additional account.
    bool with_account;
    std::string_view want;
  };
  // "user owner" and "admitted user" carry the same descriptor; passing the account alone turns
  // kInstallerOwner into success. The null, empty and absent lists are three different states in
  // Windows, yet all must give kInstallerDacl.
  const Case cases[] = {
      {"system and administrators", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, ""},
      {"administrators owner", "O:BAD:P(A;;FA;;;SY)", false, ""},
      {"user owner", "O:" + plain_ + "D:P(A;;FA;;;SY)(A;;FA;;;" + plain_ + ")", false, kInstallerOwner},
      {"admitted user", "O:" + plain_ + "D:P(A;;FA;;;SY)(A;;FA;;;" + plain_ + ")", true, ""},
      {"no owner", "D:P(A;;FA;;;SY)", false, kInstallerOwner},
      {"null list", "O:SYD:NO_ACCESS_CONTROL", false, kInstallerDacl},
      {"empty list", "O:SYD:P", false, kInstallerDacl},
      {"no list", "O:SY", false, kInstallerDacl},
      {"deny entry", "O:SYD:P(D;;FA;;;WD)(A;;FA;;;SY)", false, kInstallerEntry},
      {"inherited users read", "O:SYD:P(A;;FA;;;SY)(A;ID;FR;;;BU)", false, kInstallerForeign},
      {"inherit-only foreign", "O:SYD:P(A;;FA;;;SY)(A;OICIIO;FR;;;WD)", false, kInstallerForeign},
      {"read-only foreign", "O:SYD:P(A;;FA;;;SY)(A;;0x1;;;AU)", false, kInstallerForeign},
  };
  for (const Case& c : cases) {
    SecurityDescriptor sd = SddlToSecurityDescriptor(c.sddl).value();
    Status st = windowsInstallerPrivateDescriptor(sd, c.with_account ? std::optional<Sid>(user) : std::nullopt);
    // A successful status has empty text, so a wanted "" means the descriptor is accepted.
    EXPECT_EQ(st.text(), c.want) << c.name;
  }
}

TEST_F(InstallerAccessTest, FileSharingReadsOnlyPrivateBoundedFiles) {
  const std::string dir = "C:\\ProgramData\\Pexo\\";
  const std::string safe = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  // Has no owner part on purpose: each use puts its own "O:" in front, so "request" and "group"
  // differ in nothing but the owner.
  const std::string mine = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + operator_ + ")";
  // These three sizes surround the limit of 10 passed below: 10 bytes are read, 11 are refused,
  // and 0 bytes are refused with the same error as too many.
  ASSERT_TRUE(MakeObject(dir + "exact", safe, false, "0123456789").ok());
  ASSERT_TRUE(MakeObject(dir + "over", safe, false, "0123456789X").ok());
  ASSERT_TRUE(MakeObject(dir + "empty", safe, false).ok());
  ASSERT_TRUE(MakeObject(dir + "linked", safe, false, "{}").ok());
  // The second name raises the link count of "linked", whose owner and list are otherwise
  // acceptable. Likewise the symlink points at "exact", which reads fine under its own name, so
  // both refusals come from the shape of the object.
  ASSERT_TRUE(CreateHardLink(dir + "linked2", dir + "linked").ok());
  ASSERT_TRUE(CreateSymbolicLink(dir + "symlink", dir + "exact", 0).ok());
  ASSERT_TRUE(MakeObject(dir + "folder", kDirSddl, true).ok());
  ASSERT_TRUE(MakeObject(dir + "request", "O:" + operator_ + mine, false, "{}").ok());
  ASSERT_TRUE(MakeObject(dir + "group", "O:BU" + mine, false, "{}").ok());
  // The appended Users entry is inheritable and the file below has an unprotected list, so that
  // file ends up with a foreign entry its own SDDL doesn't mention.
  ASSERT_TRUE(MakeObject(dir + "open", std::string(kDirSddl) + "(A;OICI;FR;;;BU)", true).ok());
  ASSERT_TRUE(MakeObject(dir + "open\\inherits", "O:SYD:(A;;FA;;;SY)", false, "{}").ok());
  struct Case {
    std::string path;
    bool admit_user;
    std::string_view want;  // "" reads
  };
  // "request" appears twice: its user owner is accepted only with admit_user. The dotted path
  // would lead to the readable "exact", but a path that isn't in plain absolute drive form is
  // refused before that matters.
  const Case cases[] = {
      {dir + "exact", false, ""},
      {dir + "over", false, kInstallerBounded},
      {dir + "empty", false, kInstallerBounded},
      {dir + "linked", false, kInstallerFileShape},
      {dir + "symlink", false, kInstallerFileShape},
      {dir + "folder", false, kInstallerFileShape},
      {dir + "request", true, ""},
      {dir + "request", false, kInstallerOwner},
      {dir + "group", true, kInstallerUserOwner},
      // Users read access passed on from C:\ProgramData.
      {dir + "open\\inherits", false, kInstallerForeign},
      {"C:\\ProgramData\\Pexo\\.\\exact", false, kInstallerPath},
      {"\\\\server\\share\\exact", false, kInstallerPath},
      {"Pexo\\exact", false, kInstallerPath},
  };
  for (const Case& c : cases) {
    Result<std::string> got = windowsInstallerFileSharing(c.path, c.admit_user, 10, kFileShareRead);
    EXPECT_EQ(got.status().text(), c.want) << c.path;
  }
  EXPECT_EQ(windowsInstallerFileSharing(dir + "exact", false, 10, kFileShareRead).value(), "0123456789");
  // A missing file stays recognisable as not found, so a caller can tell it from a refused one.
  EXPECT_TRUE(IsNotFound(windowsInstallerFileSharing(dir + "missing", false, 10, kFileShareRead).status()));
}

// The order matters: the namespace has to exist before a directory below it can be made. Each call
// is repeated to show that an existing directory with the right descriptor is accepted.
TEST_F(InstallerAccessTest, DirectoriesUnderProtectedAncestors) {
  const std::string ns = "C:\\ProgramData\\PexoTechnology";
  ASSERT_TRUE(windowsInstallerNamespaceDirectory(ns).ok());
  EXPECT_EQ(NamedSddl(ns), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(windowsInstallerNamespaceDirectory(ns).ok());
  const std::string sub = ns + "\\install";
  ASSERT_TRUE(windowsInstallerDirectory(sub).ok());
  ASSERT_TRUE(windowsInstallerDirectory(sub).ok());
  EXPECT_EQ(NamedSddl(sub), "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

  // An existing directory of an ordinary user is refused and left as it is.
  const std::string squatted = ns + "\\squatted";
  // SYSTEM and Administrators have full access here too; the owner is what makes the directory
  // unacceptable.
  const std::string user_dir = "O:" + plain_ + "D:P(A;OICI;FA;;;" + plain_ + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  ASSERT_TRUE(MakeObject(squatted, user_dir, true).ok());
  const std::string before = NamedSddl(squatted);
  // checkManagerACL puts the path in front of its reason, so the reason is searched for within the
  // text and not compared whole.
  EXPECT_NE(windowsInstallerDirectory(squatted).text().find(kTrustedPathOwner), std::string::npos);
  EXPECT_EQ(NamedSddl(squatted), before);

  // Links are no ancestors and no namespace.
  ASSERT_TRUE(CreateJunction("C:\\ProgramData\\PexoJunction", ns).ok());
  EXPECT_EQ(windowsInstallerDirectory("C:\\ProgramData\\PexoJunction\\x").text(), kInstallerAncestor);
  EXPECT_EQ(windowsInstallerNamespaceDirectory("C:\\ProgramData\\PexoJunction").text(), kInstallerNamespace);
  // Had the refused call gone through the junction, "x" would now exist in the namespace.
  EXPECT_FALSE(Lstat(ns + "\\x").ok());
  EXPECT_EQ(windowsInstallerDirectory("C:\\ProgramData\\missing\\x").text(), kInstallerAncestor);
  ASSERT_TRUE(MakeObject("C:\\ProgramData\\file", kDirSddl, false, "x").ok());
  EXPECT_EQ(windowsInstallerNamespaceDirectory("C:\\ProgramData\\file").text(), kInstallerNamespace);
  // A namespace where users may delete entries fails the ancestor rule.
  ASSERT_TRUE(MakeObject("C:\\ProgramData\\Loose", std::string(kDirSddl) + "(A;;0x40;;;BU)", true).ok());
  EXPECT_NE(windowsInstallerNamespaceDirectory("C:\\ProgramData\\Loose").text().find(kTrustedPathWritable),
            std::string::npos);
}

TEST_F(InstallerAccessTest, SetAclOnExistingObjects) {
  const std::string dir = "C:\\ProgramData\\Pexo\\";
  ASSERT_TRUE(CreateDirectory(dir + "d", nullptr).ok());
  // Both lists start unprotected and owned by Administrators, so a successful call has to change
  // owner, protection and entries.
  ASSERT_TRUE(MakeObject(dir + "f", "O:BAD:(A;;FA;;;BA)", false, "x").ok());
  ASSERT_TRUE(MakeObject(dir + "h", "O:BAD:(A;;FA;;;BA)", false, "x").ok());
  ASSERT_TRUE(CreateHardLink(dir + "h2", dir + "h").ok());
  ASSERT_TRUE(CreateSymbolicLink(dir + "s", dir + "f", 0).ok());
  const SecurityDescriptor dsd = windowsInstallerDescriptor(true, false).value();
  const SecurityDescriptor fsd = windowsInstallerDescriptor(false, true).value();
  // Reads the descriptor back and wants the owner, the protection flag and the complete list to
  // match; a failed read counts as not applied.
  auto applied = [](const std::string& path, const SecurityDescriptor& want) {
    Result<SecurityDescriptor> sd = GetNamedSecurityInfo(path, secinfo::kOwner | secinfo::kDacl);
    return sd.ok() && sd->owner == want.owner && sd->dacl_protected() && sd->dacl == want.dacl;
  };
  ASSERT_TRUE(setWindowsInstallerACL(dir + "d", dsd).ok());
  EXPECT_TRUE(applied(dir + "d", dsd));
  {
    // The SYSTEM-only form is applied by the LocalSystem service.
    ScopedImpersonation as(LocalSystemToken());
    ASSERT_TRUE(setWindowsInstallerACL(dir + "f", fsd).ok());
    EXPECT_TRUE(applied(dir + "f", fsd));
  }
  // Taken after the second link was made, so the later comparison shows that the refused call left
  // the shared object's descriptor alone.
  const std::string linked = NamedSddl(dir + "h");
  EXPECT_EQ(setWindowsInstallerACL(dir + "h", fsd).text(), kInstallerLinkedTarget);
  EXPECT_EQ(setWindowsInstallerACL(dir + "s", fsd).text(), kInstallerLinkedTarget);
  EXPECT_EQ(NamedSddl(dir + "h"), linked);
  EXPECT_TRUE(IsNotFound(setWindowsInstallerACL(dir + "missing", fsd)));
}

}  // namespace
}  // namespace pexo::manager::access
