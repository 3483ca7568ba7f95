#include "core/platform/security.h"

#include <gtest/gtest.h>

#include "core/platform/sddl.h"
#include "core/platform/token.h"

namespace pexo::win {
namespace {

SecurityDescriptor Sd(std::string_view text) {
  auto sd = SddlToSecurityDescriptor(text);
  EXPECT_TRUE(sd.ok()) << text << ": " << sd.status().text();
  return sd.ok() ? *sd : SecurityDescriptor{};
}

const Sid kUser = Sid::Parse("S-1-5-21-100-200-300-1001").value();

Token Admin(bool elevated) { return UserToken(kUser, true, elevated); }

// ---- inheritance ----

TEST(Inheritance, ChildEntriesFollowWindowsRules) {
  struct Case {
    const char* parent_dacl;
    bool container;
    const char* want;  // the child's DACL with owner BA
  };
  const Case cases[] = {
      {"D:(A;OICI;FA;;;SY)", false, "D:AI(A;ID;FA;;;SY)"},
      {"D:(A;OICI;FA;;;SY)", true, "D:AI(A;OICIID;FA;;;SY)"},
      {"D:(A;CI;FA;;;SY)(A;OI;FR;;;BU)", false, "D:AI(A;ID;FR;;;BU)"},
      {"D:(A;CI;FA;;;SY)(A;OI;FR;;;BU)", true, "D:AI(A;CIID;FA;;;SY)(A;OIIOID;FR;;;BU)"},
      {"D:(A;OICINP;FA;;;SY)", true, "D:AI(A;ID;FA;;;SY)"},
      {"D:(A;OINP;FA;;;SY)", true, "D:(A;;FA;;;BA)(A;;FA;;;SY)"},  // nothing passed on: default DACL
      // Inherit-only entries apply to children, not to the directory itself.
      {"D:(A;OICIIO;FA;;;BU)", false, "D:AI(A;ID;FA;;;BU)"},
      // CREATOR OWNER becomes the owner; generic rights are mapped where they
      // apply and kept on the copy that passes them on.
      {"D:(A;OICIIO;GA;;;CO)", false, "D:AI(A;ID;FA;;;BA)"},
      {"D:(A;OICIIO;GA;;;CO)", true, "D:AI(A;ID;FA;;;BA)(A;OICIIOID;GA;;;CO)"},
      {"D:(A;CIIO;GXGR;;;BU)", true, "D:AI(A;ID;0x1200a9;;;BU)(A;CIIOID;GXGR;;;BU)"},
      {"D:(A;OICI;GA;;;SY)", false, "D:AI(A;ID;FA;;;SY)"},
      // Deny entries are inherited in place; explicit ones of the parent that
      // do not inherit stay behind.
      {"D:(D;OICI;WD;;;BU)(A;;FA;;;BU)(A;OICI;FA;;;SY)", false, "D:AI(D;ID;WD;;;BU)(A;ID;FA;;;SY)"},
  };
  Token creator = Admin(true);
  for (const auto& c : cases) {
    SecurityDescriptor parent = Sd(c.parent_dacl);
    SecurityDescriptor child = CreateObjectSecurity(&parent, nullptr, creator, c.container);
    EXPECT_EQ(SecurityDescriptorToSddl(child, secinfo::kDacl), c.want) << c.parent_dacl << " container=" << c.container;
    EXPECT_EQ(child.owner, sids::Administrators());
  }
}

TEST(Inheritance, ExplicitDescriptorAtCreation) {
  SecurityDescriptor parent = Sd("O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)");
  Token creator = Admin(true);
  // A protected list replaces inheritance exactly; its owner is used.
  SecurityDescriptor protected_sd = Sd("O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  SecurityDescriptor a = CreateObjectSecurity(&parent, &protected_sd, creator, false);
  EXPECT_EQ(SecurityDescriptorToSddl(a), "O:SYG:" + creator.primary_group.ToString() + "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  // An unprotected one is merged with what the parent passes on.
  SecurityDescriptor open_sd = Sd("D:(A;;FA;;;BA)");
  SecurityDescriptor b = CreateObjectSecurity(&parent, &open_sd, creator, false);
  EXPECT_EQ(SecurityDescriptorToSddl(b, secinfo::kOwner | secinfo::kDacl),
            "O:BAD:AI(A;;FA;;;BA)(A;ID;FA;;;SY)(A;ID;FR;;;BU)");
  // A null list stays null.
  SecurityDescriptor null_sd = Sd("D:NO_ACCESS_CONTROL");
  EXPECT_TRUE(CreateObjectSecurity(&parent, &null_sd, creator, false).null_dacl());
  // No parent entries and no explicit list: the creator's default DACL.
  SecurityDescriptor bare = Sd("D:P(A;;FA;;;SY)");
  SecurityDescriptor c = CreateObjectSecurity(&bare, nullptr, LocalSystemToken(), true);
  EXPECT_EQ(SecurityDescriptorToSddl(c, secinfo::kOwner | secinfo::kDacl), "O:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;BA)");
}

TEST(Inheritance, SetSecurityInfoReinheritsUnlessProtected) {
  SecurityDescriptor parent = Sd("D:(A;OICI;FA;;;SY)");
  SecurityDescriptor current = Sd("O:BAD:AI(A;;FR;;;BU)(A;ID;FA;;;SY)");
  // Entries flagged inherited in the update are dropped and re-derived.
  SecurityDescriptor update = Sd("D:(A;;FA;;;BA)(A;ID;FA;;;WD)");
  auto r = ApplySecurityInfo(current, update, secinfo::kDacl, &parent, false);
  ASSERT_TRUE(r.ok()) << r.status().text();
  EXPECT_EQ(SecurityDescriptorToSddl(*r), "O:BAD:AI(A;;FA;;;BA)(A;ID;FA;;;SY)");
  // Protecting keeps exactly the given entries and stops inheritance.
  auto p = ApplySecurityInfo(current, Sd("D:(A;;FA;;;BA)"), secinfo::kDacl | secinfo::kProtectedDacl, &parent, false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(SecurityDescriptorToSddl(*p), "O:BAD:PAI(A;;FA;;;BA)");
  // DACL information alone keeps the protection state.
  auto kept = ApplySecurityInfo(*p, Sd("D:(A;;FR;;;BA)"), secinfo::kDacl, &parent, false);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(SecurityDescriptorToSddl(*kept, secinfo::kDacl), "D:PAI(A;;FR;;;BA)");
  // Unprotecting brings the parent's entries back.
  auto un = ApplySecurityInfo(*p, Sd("D:(A;;FA;;;BA)"), secinfo::kDacl | secinfo::kUnprotectedDacl, &parent, false);
  ASSERT_TRUE(un.ok());
  EXPECT_EQ(SecurityDescriptorToSddl(*un, secinfo::kDacl), "D:AI(A;;FA;;;BA)(A;ID;FA;;;SY)");
  // Owner only leaves the list alone.
  auto owner = ApplySecurityInfo(current, Sd("O:SY"), secinfo::kOwner, &parent, false);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(SecurityDescriptorToSddl(*owner), "O:SYD:AI(A;;FR;;;BU)(A;ID;FA;;;SY)");
  // Parts named but missing are refused.
  EXPECT_TRUE(IsWin32(ApplySecurityInfo(current, Sd("D:"), secinfo::kOwner, &parent, false).status(),
                      win32::kInvalidParameter));
  EXPECT_TRUE(IsWin32(ApplySecurityInfo(current, Sd("O:SY"), secinfo::kDacl, &parent, false).status(),
                      win32::kInvalidParameter));
}

TEST(Inheritance, ReinheritFollowsAParentChange) {
  SecurityDescriptor child = Sd("O:BAD:AI(A;;FR;;;BU)(A;ID;FA;;;SY)");
  SecurityDescriptor new_parent = Sd("D:(A;OICI;FA;;;BA)");
  EXPECT_EQ(SecurityDescriptorToSddl(Reinherit(child, new_parent, false), secinfo::kDacl),
            "D:AI(A;;FR;;;BU)(A;ID;FA;;;BA)");
  SecurityDescriptor prot = Sd("D:P(A;;FR;;;BU)");
  EXPECT_EQ(Reinherit(prot, new_parent, false), prot);
}

// ---- access check ----

TEST(AccessCheck, GrantsAndDeniesByTokenAndList) {
  Token system = LocalSystemToken();
  Token elevated = Admin(true);
  Token filtered = Admin(false);
  Token user = UserToken(kUser, false, false);
  Token service = ServiceAccountToken(ServiceSid("PexoRozorizBackend").value());
  const std::string u = kUser.ToString();
  const std::string svc = service.user.ToString();
  struct Case {
    std::string sddl;
    const Token* token;
    uint32_t desired;
    bool granted;
  };
  const Case cases[] = {
      {"O:SYD:P(A;;FA;;;SY)", &system, kFileAllAccess, true},
      {"O:SYD:P(A;;FA;;;SY)", &elevated, kFileGenericRead, false},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", &elevated, kGenericAll, true},
      // A filtered administrator holds Administrators for deny only.
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", &filtered, kFileGenericRead, false},
      {"O:SYD:(D;;FA;;;BA)(A;;FA;;;BU)", &filtered, kFileGenericRead, false},
      {"O:SYD:(A;;FA;;;BU)", &filtered, kFileGenericRead, true},
      // The first entry to decide a right wins.
      {"O:SYD:(A;;FR;;;BU)(D;;FR;;;BU)", &user, kFileGenericRead, true},
      {"O:SYD:(D;;FR;;;BU)(A;;FR;;;BU)", &user, kFileGenericRead, false},
      {"O:SYD:(A;;FR;;;BU)", &user, kFileGenericRead | kFileWriteData, false},
      // Inherit-only entries do not apply to the object.
      {"O:SYD:(A;OICIIO;FA;;;BU)", &user, kFileReadData, false},
      {"O:SYD:(A;;FR;;;" + svc + ")", &service, kFileGenericRead, true},
      {"O:SYD:(A;;FR;;;" + svc + ")", &user, kFileReadData, false},
      // Missing and null lists grant everything; an empty one nothing.
      {"O:SY", &user, kGenericAll, true},
      {"O:SYD:NO_ACCESS_CONTROL", &user, kGenericAll, true},
      {"O:SYD:", &user, kReadControl, false},
      // The owner may always read and change the list...
      {"O:" + u + "D:", &user, kReadControl | kWriteDac, true},
      {"O:" + u + "D:", &user, kFileReadData, false},
      // ...unless an OWNER RIGHTS entry says what the owner gets.
      {"O:" + u + "D:(A;;FR;;;OW)", &user, kFileGenericRead, true},
      {"O:" + u + "D:(A;;FR;;;OW)", &user, kWriteDac, false},
      // Integrity: a medium token cannot write up to a high-labelled object.
      {"O:SYD:(A;;FA;;;WD)S:(ML;;NW;;;HI)", &user, kFileGenericRead, true},
      {"O:SYD:(A;;FA;;;WD)S:(ML;;NW;;;HI)", &user, kFileWriteData, false},
      {"O:SYD:(A;;FA;;;WD)S:(ML;;NW;;;HI)", &elevated, kFileWriteData, true},
      {"O:SYD:(A;;FA;;;WD)S:(ML;;NWNR;;;SI)", &elevated, kFileReadData, false},
  };
  for (const auto& c : cases) {
    auto r = AccessCheck(Sd(c.sddl), *c.token, c.desired);
    EXPECT_EQ(r.ok(), c.granted) << c.sddl << " user=" << c.token->user.ToString();
    if (!c.granted) {
      EXPECT_TRUE(IsWin32(r.status(), win32::kAccessDenied)) << c.sddl;
    }
  }
}

TEST(AccessCheck, MaximumAllowedAndSpecialRights) {
  Token user = UserToken(kUser, false, false);
  auto granted = AccessCheck(Sd("O:SYD:(A;;FR;;;BU)(D;;FR;;;WD)"), user, kMaximumAllowed);
  ASSERT_TRUE(granted.ok());
  EXPECT_EQ(*granted, kFileGenericRead);
  EXPECT_TRUE(IsWin32(AccessCheck(Sd("O:SYD:(A;;FA;;;SY)"), user, kMaximumAllowed).status(),
                      win32::kAccessDenied));
  EXPECT_TRUE(IsWin32(AccessCheck(Sd("D:NO_ACCESS_CONTROL"), user, kAccessSystemSecurity).status(),
                      win32::kPrivilegeNotHeld));
}

TEST(AccessCheck, AppContainerNeedsItsOwnGrant) {
  Token app = UserToken(kUser, false, false);
  app.integrity = sids::LowIntegrity();
  app.app_container = Sid::Parse("S-1-15-2-1-2-3-4-5-6-7").value();
  const std::string u = kUser.ToString();
  EXPECT_FALSE(AccessCheck(Sd("O:SYD:(A;;FA;;;" + u + ")"), app, kFileGenericRead).ok());
  EXPECT_TRUE(AccessCheck(Sd("O:SYD:(A;;FA;;;" + u + ")(A;;FR;;;AC)"), app, kFileGenericRead).ok());
  EXPECT_TRUE(AccessCheck(Sd("O:SYD:(A;;FA;;;" + u + ")(A;;FR;;;S-1-15-2-1-2-3-4-5-6-7)"), app,
                          kFileGenericRead).ok());
  // The package grant alone is not enough either.
  EXPECT_FALSE(AccessCheck(Sd("O:SYD:(A;;FR;;;AC)"), app, kFileGenericRead).ok());
}

// ---- SetEntriesInAcl ----

TEST(SetEntriesInAcl, MergesByMode) {
  const Sid backend = ServiceSid("PexoRozorizBackend").value();
  const std::string b = backend.ToString();
  Acl old = *Sd("D:(D;;WD;;;" + b + ")(A;;FR;;;" + b + ")(A;;FA;;;SY)(A;ID;FR;;;" + b + ")").dacl;
  struct Case {
    ExplicitAccess entry;
    std::string want;
  };
  const Case cases[] = {
      // SET: the trustee's explicit entries give way to one; inherited ones stay.
      {{0x200A0, AccessMode::kSet, 0, backend},
       "D:(A;;WPLORC;;;" + b + ")(A;;FA;;;SY)(A;ID;FR;;;" + b + ")"},
      // GRANT: merges with an explicit allow and lifts those rights from denies.
      {{kWriteDac, AccessMode::kGrant, 0, backend},
       "D:(A;;0x160089;;;" + b + ")(A;;FA;;;SY)(A;ID;FR;;;" + b + ")"},
      {{kFileGenericRead, AccessMode::kGrant, ace_flags::kObjectInherit | ace_flags::kContainerInherit,
        sids::Users()},
       "D:(D;;WD;;;" + b + ")(A;OICI;FR;;;BU)(A;;FR;;;" + b + ")(A;;FA;;;SY)(A;ID;FR;;;" + b + ")"},
      // DENY goes in front; REVOKE removes the explicit allows only.
      {{kDelete, AccessMode::kDeny, 0, sids::Everyone()},
       "D:(D;;SD;;;WD)(D;;WD;;;" + b + ")(A;;FR;;;" + b + ")(A;;FA;;;SY)(A;ID;FR;;;" + b + ")"},
      {{0, AccessMode::kRevoke, 0, backend}, "D:(D;;WD;;;" + b + ")(A;;FA;;;SY)(A;ID;FR;;;" + b + ")"},
  };
  for (const auto& c : cases) {
    auto acl = SetEntriesInAcl({c.entry}, &old);
    ASSERT_TRUE(acl.ok()) << acl.status().text();
    SecurityDescriptor sd;
    sd.SetDacl(*acl);
    EXPECT_EQ(SecurityDescriptorToSddl(sd), c.want);
  }
  auto from_null = SetEntriesInAcl({{kFileAllAccess, AccessMode::kSet, 0, sids::LocalSystem()}}, nullptr);
  ASSERT_TRUE(from_null.ok());
  EXPECT_EQ(from_null->size(), 1u);
  EXPECT_TRUE(IsWin32(SetEntriesInAcl({{1, AccessMode::kGrant, ace_flags::kInherited, backend}}, &old).status(),
                      win32::kInvalidParameter));
  EXPECT_TRUE(IsWin32(SetEntriesInAcl({{1, static_cast<AccessMode>(9), 0, backend}}, &old).status(),
                      win32::kInvalidParameter));
}

// ---- binary form ----

TEST(SecurityBinary, RefusesOffsetsAndSizesOutsideTheBuffer) {
  std::string bin = SecurityDescriptorToBinary(Sd("O:SYG:SYD:P(A;;FA;;;SY)(A;;FR;;;BU)"));
  for (size_t n = 0; n < bin.size(); n++) {
    EXPECT_FALSE(SecurityDescriptorFromBinary(bin.substr(0, n)).ok()) << n;
  }
  std::string bad_ace = bin;
  bad_ace[bin.size() - 24 + 2] = 8;  // the last entry claims 8 bytes
  EXPECT_FALSE(SecurityDescriptorFromBinary(bad_ace).ok());
  std::string not_relative = bin;
  not_relative[3] = 0;
  EXPECT_FALSE(SecurityDescriptorFromBinary(not_relative).ok());
}

}  // namespace
}  // namespace pexo::win
