/*
 * Runs the private access rule against a TempHost, with real calls for creating, reading and
 * writing descriptors. Expected lists are written as SDDL around the account's SID, and
 * impersonation supplies the rights that a step needs or must lack. The tests cover the directory
 * setter, the comparison it relies on, the lists left by AtomicWrite for different modes, and the
 * refusals of CheckPrivateHandle.
 */
#include "core/platform/protect.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/atomic_write.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

// On failure the error text takes the place of the SDDL, so a comparison that fails shows why the
// read did.
std::string NamedSddl(const std::string& path) {
  Result<SecurityDescriptor> sd = GetNamedSecurityInfo(path, secinfo::kOwner | secinfo::kDacl);
  return sd.ok() ? SecurityDescriptorToSddl(*sd, secinfo::kOwner | secinfo::kDacl) : sd.status().text();
}

// Asks for kReadControl, the right to read the descriptor, and shares everything. Windows opens a
// directory only with kFileFlagBackupSemantics. A failed open is recorded without ending the test,
// and an empty File goes back.
File Open(const std::string& path, bool dir) {
  Result<File> f = CreateFile(path, kReadControl, kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr,
                              kOpenExisting, dir ? kFileFlagBackupSemantics : 0);
  EXPECT_TRUE(f.ok()) << path;
  return f.ok() ? std::move(f).value() : File();
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { me_ = CurrentAccountSid().value().ToString(); }
  testing::TempHost host_;
  // The "S-1-..." form, which the parser takes in any SID position of the texts below.
  std::string me_;
};

TEST_F(ProtectTest, PrivateDirectoryGetsExactListOnce) {
  const std::string dir = "C:\\ProgramData\\Priv";
  ASSERT_TRUE(CreateDirectory(dir, nullptr).ok());
  ASSERT_TRUE(ProtectPrivateDirectory(dir).ok());
  Result<SecurityDescriptor> sd = GetNamedSecurityInfo(dir, secinfo::kDacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_TRUE(sd->dacl_protected());
  const SecurityDescriptor wanted =
      SddlToSecurityDescriptor("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me_ + ")").value();
  // Compares the whole optional list, so order, flags and masks count as well as the SIDs.
  EXPECT_EQ(sd->dacl, wanted.dacl);
}

TEST_F(ProtectTest, ListInPlaceWritesNothing) {
  // A high no-write-up label: a medium token of the same account may read the
  // list but not write it, so only a step that writes nothing succeeds.
  const std::string label = "S:(ML;;NW;;;HI)";
  const std::string in_place = "C:\\ProgramData\\InPlace";
  const std::string reordered = "C:\\ProgramData\\Reordered";
  {
    // Creates both directories as SYSTEM, which can set the SYSTEM owner and the high label. The
    // block ends this impersonation before the one for the user starts.
    ScopedImpersonation as(LocalSystemToken());
    for (const auto& [dir, dacl] :
         {std::pair{in_place, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me_ + ")"},
          std::pair{reordered, "D:P(A;OICI;FA;;;" + me_ + ")(A;OICI;FA;;;SY)"}}) {
      SecurityDescriptor sd = SddlToSecurityDescriptor("O:SY" + dacl + label).value();
      SecurityAttributes sa{&sd, false};
      ASSERT_TRUE(CreateDirectory(dir, &sa).ok()) << dir;
    }
  }
  // Both directories are now tried with the same rights, so the order of their entries is what
  // makes the results differ.
  ScopedImpersonation as(UserToken(CurrentAccountSid().value(), false, false));
  EXPECT_TRUE(ProtectPrivateDirectory(in_place).ok());
  // The refusal shows that this token really cannot write the list, which gives the success above
  // its meaning.
  EXPECT_TRUE(IsWin32(ProtectPrivateDirectory(reordered), win32::kAccessDenied));
}

TEST_F(ProtectTest, SameProtectedDaclRules) {
  auto sd = [](const std::string& s) { return SddlToSecurityDescriptor(s).value(); };
  const SecurityDescriptor wanted = sd("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me_ + ")");
  struct Case {
    const char* name;
    std::string current;
    bool same;
  };
  // Apart from the first, each row departs from `wanted` in one respect. The deny row keeps count,
  // flags and masks, so the type comparison must catch it; the null row is protected and fails for
  // want of a list.
  const Case cases[] = {
      {"identical", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me_ + ")", true},
      {"not protected", "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me_ + ")", false},
      {"other order", "D:P(A;OICI;FA;;;" + me_ + ")(A;OICI;FA;;;SY)", false},
      {"other flags", "D:P(A;OICIID;FA;;;SY)(A;OICI;FA;;;" + me_ + ")", false},
      {"other mask", "D:P(A;OICI;FR;;;SY)(A;OICI;FA;;;" + me_ + ")", false},
      {"deny entries", "D:P(D;OICI;FA;;;SY)(D;OICI;FA;;;" + me_ + ")", false},
      {"extra entry", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me_ + ")(A;;FR;;;BU)", false},
      {"null list", "D:PNO_ACCESS_CONTROL", false},
  };
  for (const Case& c : cases) {
    SecurityDescriptor cur = sd(c.current);
    EXPECT_EQ(SameProtectedDacl(&cur, &wanted), c.same) << c.name;
  }
  EXPECT_FALSE(SameProtectedDacl(nullptr, &wanted));
}

// The two entries already match and only P is missing, so this fails if the comparison ever stops
// looking at the protected bit.
TEST_F(ProtectTest, UnprotectedIdenticalListIsRewritten) {
  const std::string dir = "C:\\ProgramData\\Open";
  SecurityDescriptor open = SddlToSecurityDescriptor("D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me_ + ")").value();
  SecurityAttributes sa{&open, false};
  ASSERT_TRUE(CreateDirectory(dir, &sa).ok());
  ASSERT_TRUE(ProtectPrivateDirectory(dir).ok());
  Result<SecurityDescriptor> sd = GetNamedSecurityInfo(dir, secinfo::kDacl);
  ASSERT_TRUE(sd.ok());
  EXPECT_TRUE(sd->dacl_protected());
  EXPECT_EQ(sd->dacl->size(), 2u);
}

TEST_F(ProtectTest, AtomicFileModes) {
  const std::string dir = "C:\\ProgramData\\Atomic";
  ASSERT_TRUE(CreateDirectory(dir, nullptr).ok());
  ASSERT_TRUE(AtomicWrite(dir + "\\private.json", "{}", 0600).ok());
  // SidToSddl is used here instead of me_ because the writer prefers an alias where the SID has
  // one. The expected AI flag is not in the text ProtectAtomicFile passes in; it shows up when the
  // list is read back.
  EXPECT_EQ(NamedSddl(dir + "\\private.json"), "O:" + SidToSddl(CurrentAccountSid().value()) +
                                                   "D:PAI(A;;FA;;;SY)(A;;FA;;;" + SidToSddl(CurrentAccountSid().value()) +
                                                   ")");
  EXPECT_TRUE(CheckPrivateHandle(Open(dir + "\\private.json", false), false).ok());

  // Both modes have bits in 0077, so no private list is set. to_string prints decimal: 0644 gives
  // shared420.json and 0444 gives shared292.json.
  for (uint32_t mode : {0644u, 0444u}) {
    const std::string f = dir + "\\shared" + std::to_string(mode) + ".json";
    ASSERT_TRUE(AtomicWrite(f, "{}", mode).ok());
    Result<SecurityDescriptor> sd = GetNamedSecurityInfo(f, secinfo::kDacl);
    ASSERT_TRUE(sd.ok());
    EXPECT_FALSE(sd->dacl_protected()) << mode;
    Result<uint32_t> attrs = GetFileAttributes(f);
    ASSERT_TRUE(attrs.ok());
    EXPECT_EQ((*attrs & kFileAttributeReadonly) != 0, mode == 0444u);
    // The inherited list (and owner) are not private.
    EXPECT_FALSE(CheckPrivateHandle(Open(f, false), false).ok());
  }
}

TEST_F(ProtectTest, CheckPrivateHandleRefusals) {
  const std::string dir = "C:\\ProgramData\\Check";
  ASSERT_TRUE(CreateDirectory(dir, nullptr).ok());
  struct Case {
    const char* name;
    std::string sddl;
    std::string_view want;  // "" passes
  };
  // Each refused row passes the checks that come before the one it names. The deny row also names
  // a foreign SID, WD, yet expects the unsupported text because the entry's form is tested before
  // its SID. The first two rows show that neither the mask nor the inherit-only flag matters.
  const Case cases[] = {
      {"system owned, two entries", "O:SYD:P(A;;FA;;;SY)(A;;FR;;;" + me_ + ")", ""},
      {"inherit-only own entry", "O:SYD:P(A;;FA;;;SY)(A;IO;FA;;;" + me_ + ")", ""},
      {"administrators entry", "O:SYD:P(A;;FA;;;SY)(A;;FR;;;BA)", kPrivateForeignEntry},
      {"deny entry", "O:SYD:P(D;;FA;;;WD)(A;;FA;;;SY)", kPrivateUnsupportedEntry},
      {"empty list", "O:SYD:P", kPrivateDaclRequired},
      {"null list", "O:SYD:NO_ACCESS_CONTROL", kPrivateDaclRequired},
      {"foreign owner", "O:BAD:P(A;;FA;;;SY)", kPrivateOwnerRequired},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each row its own file, since kCreateNew fails on a name that exists.
    const std::string path = dir + "\\f" + std::to_string(n++);
    {
      ScopedImpersonation as(LocalSystemToken());
      SecurityDescriptor sd = SddlToSecurityDescriptor(c.sddl).value();
      SecurityAttributes sa{&sd, false};
      ASSERT_TRUE(CreateFile(path, kGenericWrite, 0, &sa, kCreateNew, kFileAttributeNormal).ok());
    }
    ScopedImpersonation as(LocalSystemToken());  // may open any of them
    Result<File> f = CreateFile(path, kReadControl, kFileShareRead, nullptr, kOpenExisting, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    // Entries for me_ still count while SYSTEM is impersonated, because the account comes from the
    // process token.
    Status st = CheckPrivateHandle(*f, false);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.text();
    } else {
      EXPECT_EQ(st.text(), c.want);
    }
  }
  // A directory where a file is wanted, and the other way round.
  ASSERT_TRUE(ProtectPrivateDirectory(dir).ok());
  // The type is checked before owner and list, so a private object of the wrong kind still gets
  // this text.
  EXPECT_EQ(CheckPrivateHandle(Open(dir, true), false).text(), kPrivateTypeRequired);
  ASSERT_TRUE(AtomicWrite(dir + "\\p.json", "{}", 0600).ok());
  EXPECT_EQ(CheckPrivateHandle(Open(dir + "\\p.json", false), true).text(), kPrivateTypeRequired);
}

}  // namespace
}  // namespace pexo::win
