/*
 * Runs the path walk against a temporary host whose directories, links and access lists each test
 * plants itself. Objects are created with explicit descriptors, then checked under a chosen
 * impersonated account, so a result depends on the planted tree and the token. Most refusals are
 * compared by full text, which also pins down which component was blamed. The scope tests change
 * the tree between walks to show which proofs are reused and which are made again.
 */
#include "rozoriz/manager/access/trusted_path.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"
#include "core/platform/dirhandle.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::manager::access {
namespace {

using namespace pexo::win;

// An ordinary account SID. The table uses it as a foreign owner and as a trustee; AccountTest
// varies its administrator standing through the token alone.
const Sid kUser = Sid::Parse("S-1-5-21-7-8-9-1001").value();

// Creates a directory (or file) as SYSTEM with an explicit descriptor.
void Make(const std::string& path, const std::string& sddl, bool dir = true) {
  // Impersonation lasts only for this call, so a test can call Make before or inside its own
  // impersonation.
  ScopedImpersonation as(LocalSystemToken());
  SecurityDescriptor sd = SddlToSecurityDescriptor(sddl).value();
  SecurityAttributes sa{&sd, false};
  if (dir) {
    ASSERT_TRUE(CreateDirectory(path, &sa).ok()) << path;
  } else {
    // kCreateNew fails on an existing name, so a test cannot end up judging an older object that
    // carries another descriptor.
    Result<File> f = CreateFile(path, kGenericWrite, 0, &sa, kCreateNew, kFileAttributeNormal);
    ASSERT_TRUE(f.ok()) << path << ": " << f.status().text();
  }
}

// Owner SYSTEM and a protected list: full access for SYSTEM and administrators, read for users.
// The read entry also shows that read access for non-administrators is accepted.
const std::string kSafe = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)";

// The text of an ownership or access list refusal, which names the component judged. Link and
// account refusals carry no path, so tests compare those with the bare constant.
std::string TrustText(const std::string& path, std::string_view inner) {
  return "Manager path " + Quote(path) + ": " + std::string(inner);
}

// C:\T gets an acceptable list up front, so a refusal comes from what the test plants below it or
// from the account in use.
class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override { Make("C:\\T", kSafe); }
  testing::TempHost host_;
};

TEST_F(TrustedPathTest, ProductionJudgesLeafAndAncestors) {
  struct Case {
    const char* name;
    std::string parent;  // SDDL of C:\T\p
    std::string leaf;    // SDDL of C:\T\p\leaf
    std::string_view want;  // "" passes
  };
  const std::string user = kUser.ToString();
  // The same right can weigh differently by position: 0x6 (add file and folder) for users passes
  // on an ancestor, while 0x4 (add folder) alone is refused on a leaf. Delete child, 0x40, is
  // refused on an ancestor because it would allow the next component to be replaced. An empty list
  // grants nothing and passes; a null list grants everyone everything and does not. An
  // inherit-only entry does not apply to the object that carries it.
  const Case cases[] = {
      {"system owner", kSafe, kSafe, ""},
      {"administrators owner", kSafe, "O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)", ""},
      {"empty list", kSafe, "O:SYD:P", ""},
      {"foreign owner", kSafe, "O:" + user + "D:P(A;;FA;;;SY)", kTrustedPathOwner},
      {"users add subdirectory on leaf", kSafe, "O:SYD:P(A;;FA;;;SY)(A;;0x4;;;BU)", kTrustedPathWritable},
      {"authenticated users write on leaf", kSafe, "O:SYD:P(A;;FA;;;SY)(A;;FW;;;AU)", kTrustedPathWritable},
      {"user write attributes on leaf", kSafe, "O:SYD:P(A;;0x100;;;" + user + ")", kTrustedPathWritable},
      {"users add file and folder on ancestor", "O:SYD:P(A;OICI;FA;;;SY)(A;CI;0x6;;;BU)", kSafe, ""},
      {"delete child on ancestor", "O:SYD:P(A;;FA;;;SY)(A;;0x40;;;BU)", kSafe, kTrustedPathWritable},
      {"generic write on ancestor", "O:SYD:P(A;;FA;;;SY)(A;;GW;;;WD)", kSafe, kTrustedPathWritable},
      {"deny everyone", kSafe, "O:SYD:P(D;;FA;;;WD)(A;;FA;;;SY)", ""},
      {"inherit-only full control", kSafe, "O:SYD:P(A;;FA;;;SY)(A;OICIIO;GA;;;WD)", ""},
      {"full control applies", kSafe, "O:SYD:P(A;;FA;;;SY)(A;OICI;GA;;;WD)", kTrustedPathWritable},
      {"null list", kSafe, "O:SYD:NO_ACCESS_CONTROL", kTrustedPathDacl},
      {"null list on ancestor", "O:SYD:NO_ACCESS_CONTROL", kSafe, kTrustedPathDacl},
  };
  // Each row gets its own pair, such as C:\T\p0 and C:\T\p0\leaf, because Make cannot reuse a
  // name.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = "C:\\T\\p" + std::to_string(n++);
    const std::string leaf = parent + "\\leaf";
    Make(parent, c.parent);
    Make(leaf, c.leaf);
    // SYSTEM passes the account test that ends a production walk, so the row's result comes from
    // the access lists.
    ScopedImpersonation as(LocalSystemToken());
    Status st = checkTrustedPath(leaf, true);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      // A refused row has just one side that differs from kSafe, and that side must be named.
      // "delete child on ancestor" is row 8 with a kSafe leaf, so the text names C:\T\p8.
      const std::string& judged = c.leaf == kSafe ? parent : leaf;
      EXPECT_EQ(st.text(), TrustText(judged, c.want));
    }
    // Without production only links matter.
    EXPECT_TRUE(checkTrustedPath(leaf, false).ok());
  }
}

TEST_F(TrustedPathTest, TrustedInstallerOnlyForAncestors) {
  // C:\Program Files belongs to TrustedInstaller on a fresh host.
  Make("C:\\Program Files\\Pexo", kSafe);
  Make("C:\\Program Files\\Pexo\\bin", kSafe);
  EXPECT_TRUE(checkWindowsProtectedReadPath("C:\\Program Files\\Pexo\\bin", true).ok());
  // The directory that was accepted as an ancestor just above is refused once it is itself the
  // leaf.
  Status st = checkWindowsProtectedReadPath("C:\\Program Files", true);
  EXPECT_EQ(st.text(), TrustText("C:\\Program Files", kTrustedPathOwner));
}

TEST_F(TrustedPathTest, AccountTest) {
  Make("C:\\T\\a", kSafe);
  {
    ScopedImpersonation as(UserToken(kUser, true, true));
    EXPECT_TRUE(checkTrustedPath("C:\\T\\a", true).ok());
  }
  // Being an administrator is not enough without elevation, so both values fail here. The walk
  // alone and the development mode do not ask about the account and still pass.
  for (bool admin : {true, false}) {
    ScopedImpersonation as(UserToken(kUser, admin, false));
    EXPECT_EQ(checkTrustedPath("C:\\T\\a", true).text(), kTrustedPathAccount);
    EXPECT_TRUE(checkWindowsProtectedReadPath("C:\\T\\a", true).ok());
    EXPECT_TRUE(checkTrustedPath("C:\\T\\a", false).ok());
  }
}

TEST_F(TrustedPathTest, MissingLeafAndLinks) {
  for (bool production : {false, true}) {
    EXPECT_TRUE(IsNotFound(checkTrustedPath("C:\\T\\missing", production)));
  }
  Make("C:\\T\\real", kSafe);
  // This leaf exists behind both links, so the refusals below come from the link and not from a
  // name that cannot be found.
  Make("C:\\T\\real\\leaf", kSafe);
  {
    ScopedImpersonation as(LocalSystemToken());
    ASSERT_TRUE(CreateJunction("C:\\T\\junction", "C:\\T\\real").ok());
    ASSERT_TRUE(CreateSymbolicLink("C:\\T\\link", "C:\\T\\real", kSymbolicLinkFlagDirectory).ok());
  }
  for (bool production : {false, true}) {
    ScopedImpersonation as(LocalSystemToken());
    EXPECT_TRUE(checkTrustedPath("C:\\T\\real\\leaf", production).ok());
    // A junction among the ancestors is refused like a symbolic link.
    EXPECT_EQ(checkTrustedPath("C:\\T\\junction\\leaf", production).text(), kTrustedPathLink);
    EXPECT_EQ(checkTrustedPath("C:\\T\\link\\leaf", production).text(), kTrustedPathLink);
    EXPECT_EQ(checkTrustedPath("C:\\T\\link", production).text(), kTrustedPathLink);
  }
}

TEST_F(TrustedPathTest, ScopeJudgesASwappedAncestorAgain) {
  const std::string writable = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;GW;;;WD)";
  for (bool production : {false, true}) {
    SCOPED_TRACE(production ? "production" : "development");
    // Each mode needs its own tree, as a pass leaves a and gone behind.
    const std::string top = production ? "C:\\T\\p" : "C:\\T\\d";
    Make(top, kSafe);
    Make(top + "\\a", kSafe);
    Make(top + "\\a\\b", kSafe);
    Make(top + "\\a\\b\\f1", kSafe, false);
    Make(top + "\\a\\b\\f2", kSafe, false);
    ScopedImpersonation as(LocalSystemToken());
    // One scope spans all the swaps below. The moves and removals must succeed while it holds
    // handles on the proved directories.
    TrustedPathScope scope;
    // The second walk finds the proved ancestors at their names and from then
    // on leaves them to the change watch.
    EXPECT_TRUE(checkTrustedPath(top + "\\a\\b\\f1", production).ok());
    EXPECT_TRUE(checkTrustedPath(top + "\\a\\b\\f2", production).ok());

    // b moved aside and a junction to it put in its place: the same files, through a link.
    ASSERT_TRUE(MoveFileEx(top + "\\a\\b", top + "\\a\\old", 0).ok());
    ASSERT_TRUE(CreateJunction(top + "\\a\\b", top + "\\a\\old").ok());
    EXPECT_EQ(checkTrustedPath(top + "\\a\\b\\f2", production).text(), kTrustedPathLink);
    // Removes the junction, not the directory it points to, so the proved b can return to its name
    // and pass again.
    ASSERT_TRUE(RemoveDirectory(top + "\\a\\b").ok());
    ASSERT_TRUE(MoveFileEx(top + "\\a\\old", top + "\\a\\b", 0).ok());
    EXPECT_TRUE(checkTrustedPath(top + "\\a\\b\\f1", production).ok());
    EXPECT_TRUE(checkTrustedPath(top + "\\a\\b\\f2", production).ok());

    // a swapped for a plain directory everyone may write to, holding the
    // proved b itself.
    ASSERT_TRUE(MoveFileEx(top + "\\a", top + "\\gone", 0).ok());
    Make(top + "\\a", writable);
    ASSERT_TRUE(MoveFileEx(top + "\\gone\\b", top + "\\a\\b", 0).ok());
    Status st = checkTrustedPath(top + "\\a\\b\\f2", production);
    if (production) {
      // The blame falls on the new a, although b and the file below it are unchanged. Development
      // mode looks for links only and accepts the plain directory.
      EXPECT_EQ(st.text(), TrustText(top + "\\a", kTrustedPathWritable));
    } else {
      EXPECT_TRUE(st.ok()) << st.text();
    }
    // A removed ancestor is missing, not still proved.
    ASSERT_TRUE(DeleteFile(top + "\\a\\b\\f1").ok());
    ASSERT_TRUE(DeleteFile(top + "\\a\\b\\f2").ok());
    ASSERT_TRUE(RemoveDirectory(top + "\\a\\b").ok());
    // Production expects not found as well, even though a would be refused for its list.
    EXPECT_TRUE(IsNotFound(checkTrustedPath(top + "\\a\\b\\f2", production)));
  }
}

TEST_F(TrustedPathTest, ScopeProvesAnAncestorOncePerOperation) {
  Make("C:\\T\\a", kSafe);
  Make("C:\\T\\a\\f", kSafe, false);
  ScopedImpersonation as(LocalSystemToken());
  const std::string writable = "O:SYD:P(A;;FA;;;SY)(A;;GW;;;WD)";
  // Changes the list in place: the object and its name stay the same, so neither the identity
  // check nor the name watch has a reason to judge the ancestor again.
  auto loosen = [&](const std::string& path) {
    SecurityDescriptor sd = SddlToSecurityDescriptor(writable).value();
    ASSERT_TRUE(SetNamedSecurityInfo(path, secinfo::kOwner | secinfo::kDacl, sd).ok());
  };
  {
    TrustedPathScope scope;
    ASSERT_TRUE(checkTrustedPath("C:\\T\\a\\f", true).ok());
    TrustedPathScope nested;  // shares the outer proofs
    loosen("C:\\T\\a");
    // Still passes with the loosened ancestor, which shows that the nested scope did not start
    // with empty proofs.
    EXPECT_TRUE(checkTrustedPath("C:\\T\\a\\f", true).ok());
    // The leaf is judged on every call.
    loosen("C:\\T\\a\\f");
    EXPECT_EQ(checkTrustedPath("C:\\T\\a\\f", true).text(), TrustText("C:\\T\\a\\f", kTrustedPathWritable));
  }
  // The next operation proves the ancestor afresh.
  TrustedPathScope next;
  EXPECT_EQ(checkTrustedPath("C:\\T\\a", true).text(), TrustText("C:\\T\\a", kTrustedPathWritable));
}

TEST_F(TrustedPathTest, ProvedParentOnlyForTheLastGoodWalk) {
  Make("C:\\T\\a", kSafe);
  Make("C:\\T\\a\\f", kSafe, false);
  Make("C:\\T\\a\\g", kSafe, false);
  ASSERT_TRUE(CreateJunction("C:\\T\\link", "C:\\T\\a").ok());
  ScopedImpersonation as(LocalSystemToken());
  EXPECT_TRUE(checkTrustedPath("C:\\T\\a\\f", false).ok());
  // A good walk alone is not enough; without a scope no handle is kept.
  EXPECT_EQ(provedParentOf("C:\\T\\a\\f"), nullptr);  // no scope
  TrustedPathScope scope;
  ASSERT_TRUE(checkTrustedPath("C:\\T\\a\\f", false).ok());
  const File* parent = provedParentOf("C:\\T\\a\\f");
  ASSERT_NE(parent, nullptr);
  // Looks up the last name through the held handle and must reach the same file as the full path
  // does.
  Result<FileStat> f = GetFileIdentityByNameAt(*parent, "f");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->SameFile(*Lstat("C:\\T\\a\\f")));
  // g lies in the same directory, but the answer is tied to the whole path last walked, not to its
  // parent.
  EXPECT_EQ(provedParentOf("C:\\T\\a\\g"), nullptr);  // not the last walk
  ASSERT_TRUE(checkTrustedPath("C:\\T\\a\\f", false).ok());  // every ancestor stands
  // The same pointer comes back, so the second walk kept the handle instead of replacing it.
  EXPECT_EQ(provedParentOf("C:\\T\\a\\f"), parent);
  EXPECT_FALSE(checkTrustedPath("C:\\T\\link\\f", false).ok());
  // A failed walk withdraws the earlier answer too, so neither path has a proved parent now.
  EXPECT_EQ(provedParentOf("C:\\T\\a\\f"), nullptr);
  EXPECT_EQ(provedParentOf("C:\\T\\link\\f"), nullptr);
}

TEST(WindowsSIDShape, Table) {
  // The longest valid shape: a 15-digit authority and 15 ten-digit parts.
  std::string longest = "S-1-281474976710655";
  for (int i = 0; i < 15; ++i) longest += "-4294967295";
  // 4 characters for "S-1-", 15 for the authority, then 15 times 11 for a dash and ten digits: 4 +
  // 15 + 165 = 184.
  ASSERT_EQ(longest.size(), 184u);
  struct Case {
    std::string text;
    bool want;
  };
  // The limits are tested from both sides: 281474976710655 is 2^48 - 1 and 4294967295 is 2^32 - 1,
  // and one more is refused in each case. Fifteen sub-authorities pass; none or sixteen do not.
  const Case cases[] = {
      {longest, true},
      {"S-1-5-18", true},
      {"S-1-0-0", true},
      {"S-1-5", false},
      {"S-1-05-18", false},
      {"S-1-5-18-", false},
      {"S-1--18", false},
      {"S-1-5-+18", false},
      {"s-1-5-18", false},
      {"S-1-281474976710655-1", true},
      {"S-1-281474976710656-1", false},
      {"S-1-5-4294967295", true},
      {"S-1-5-4294967296", false},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsSIDShape(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pexo::manager::access
