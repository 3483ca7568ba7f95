/*
 * Checks the text form of security descriptors by parsing strings and comparing the results with
 * expected text, fields or error codes. The round-trip table writes each parsed value back and
 * passes both the text and the binary form through their readers, so the three forms must agree on
 * one value. The other tests look at parsed fields, malformed strings, partial output and single
 * SIDs. Each test builds its own descriptors and shares no state with the others.
 */
#include "core/platform/sddl.h"

#include <gtest/gtest.h>

namespace pexo::win {
namespace {

// Parses text that must be valid. A failure is recorded without ending the test, and the default
// descriptor returned then lets the remaining checks run.
SecurityDescriptor Sd(std::string_view text) {
  auto sd = SddlToSecurityDescriptor(text);
  EXPECT_TRUE(sd.ok()) << text << ": " << sd.status().text();
  return sd.ok() ? *sd : SecurityDescriptor{};
}

TEST(Sddl, RoundTripsToWindowsCanonicalText) {
  const std::string ti = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  struct Case {
    std::string in;
    std::string out;  // empty: same as in
  };
  // Rows with a second string show the normal form of masks. Octal 0777 is 0x1FF, nine low bits
  // and so nine two-letter codes; decimal 2032127 is 0x1F01FF, written FA; 0x200a0 is 0x20000 +
  // 0x80 + 0x20, written WPLORC from the lowest bit up.
  const Case cases[] = {
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", ""},
      {"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
      {"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-80-1-2-3-4-5)", ""},
      {"O:" + ti + "G:" + ti + "D:PAI(A;;FA;;;" + ti + ")(A;;0x1200a9;;;BA)(A;OICIIO;GA;;;CO)", ""},
      {"D:AI(A;OICIID;FA;;;SY)(A;CIIOID;GXGR;;;BU)(D;NP;WDWO;;;WD)", ""},
      {"D:(A;;FRFX;;;BU)", "D:(A;;0x1200a9;;;BU)"},
      {"D:(A;;GRGX;;;AU)", "D:(A;;GXGR;;;AU)"},
      {"D:(A;;0x1F01FF;;;SY)(A;;0x0;;;BU)(A;;2032127;;;BA)", "D:(A;;FA;;;SY)(A;;0x0;;;BU)(A;;FA;;;BA)"},
      {"D:(A;;0777;;;SY)", "D:(A;;CCDCLCSWRPWPDTLOCR;;;SY)"},
      {"D:(A;;0x200a0;;;S-1-5-18)", "D:(A;;WPLORC;;;SY)"},
      {"O:S-1-5-32-544", "O:BA"},
      {"D:NO_ACCESS_CONTROL", ""},
      {"D:PNO_ACCESS_CONTROL", ""},
      {"D:", ""},
      {"D:P", ""},
      {"S:(ML;;NW;;;HI)", ""},
      {"S:(ML;OICI;NWNR;;;LW)", ""},
      {"D:(A;;FA;;;SY)S:(AU;SAFA;FA;;;WD)", ""},
      {"G:SYO:BA", "O:BAG:SY"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto sd = SddlToSecurityDescriptor(c.in);
    ASSERT_TRUE(sd.ok()) << c.in << ": " << sd.status().text();
    std::string want = c.out.empty() ? c.in : c.out;
    EXPECT_EQ(SecurityDescriptorToSddl(*sd), want) << c.in;
    // The written text reads back to the same descriptor, in text and binary.
    EXPECT_EQ(Sd(want), *sd) << want;
    // Equality covers the control word too, so it holds only because the reader clears the
    // self-relative bit that the binary writer sets.
    EXPECT_EQ(SecurityDescriptorFromBinary(SecurityDescriptorToBinary(*sd)).value(), *sd) << want;
  }
}

TEST(Sddl, DistinguishesAbsentNullEmptyAndProtectedLists) {
  SecurityDescriptor absent = Sd("O:SY");
  EXPECT_FALSE(absent.dacl_present());
  SecurityDescriptor null_list = Sd("D:NO_ACCESS_CONTROL");
  EXPECT_TRUE(null_list.null_dacl());
  SecurityDescriptor empty = Sd("D:");
  EXPECT_TRUE(empty.dacl_present());
  ASSERT_TRUE(empty.dacl.has_value());
  EXPECT_TRUE(empty.dacl->empty());
  SecurityDescriptor prot = Sd("D:PAI(A;OICI;FA;;;SY)");
  EXPECT_TRUE(prot.dacl_protected());
  EXPECT_TRUE(prot.control & sd_control::kDaclAutoInherited);
  const Ace& a = prot.dacl->at(0);
  EXPECT_EQ(a.type, AceType::kAccessAllowed);
  EXPECT_EQ(a.flags, ace_flags::kObjectInherit | ace_flags::kContainerInherit);
  EXPECT_EQ(a.mask, kFileAllAccess);
  EXPECT_EQ(a.sid, sids::LocalSystem());
  // 8 bytes of header and mask plus a 12-byte SID: 8 fixed bytes and one 4-byte sub-authority for
  // S-1-5-18.
  EXPECT_EQ(a.size(), 20u);
}

TEST(Sddl, RefusesMalformedText) {
  const char* bad[] = {
      "D:(A;;FA;;;SY",            // unterminated
      "D:(X;;FA;;;SY)",           // type
      "D:(OA;;CC;;;SY)",          // object entry type
      "D:(A;;FA;6da8a4ff-0e52-11d0-a286-00aa00304e49;;SY)",  // object GUID
      "D:(A;;ZZ;;;SY)",           // rights code
      "D:(A;;F;;;SY)",            // odd rights text
      "D:(A;;0x1FFFFFFFF;;;SY)",  // wider than 32 bits
      "D:(A;;0x;;;SY)",
      "D:(A;XX;FA;;;SY)",         // flag
      "D:(A;OIOI;FA;;;SY)",       // repeated flag
      "D:(A;;FA;;;XX)",           // alias
      "D:(A;;FA;;;S-1-5-)",       // SID
      "D:(A;;FA;;;)",             // no SID
      "D:(A;;FA;;SY)",            // five fields
      "D:(A;;FA;;;SY;)",          // seven fields
      "D:(ML;;NW;;;HI)",          // label in the DACL
      "S:(A;;FA;;;SY)",           // allow in the SACL
      "S:(ML;;NW;;;SY)",          // label naming no level
      "D:NO_ACCESS_CONTROL(A;;FA;;;SY)",
      "D:Q(A;;FA;;;SY)",          // list flag
      "O:SYO:BA",                 // repeated section
      "X:SY",
      "O:",
      "D:(A;;FA;;;SY) ",
  };
  for (const char* text : bad) {
    auto sd = SddlToSecurityDescriptor(text);
    EXPECT_FALSE(sd.ok()) << text;
    auto code = Win32Code(sd.status());
    // Either code passes, as the table does not record which one a given string should produce.
    EXPECT_TRUE(code == win32::kInvalidSecurityDescr || code == win32::kInvalidSid) << text;
  }
  EXPECT_FALSE(SddlToSecurityDescriptor(std::string(70000, 'D')).ok());
}

TEST(Sddl, WritesOnlyTheRequestedParts) {
  SecurityDescriptor sd = Sd("O:SYG:BAD:P(A;;FA;;;SY)S:(AU;SA;FA;;;WD)(ML;;NW;;;HI)");
  EXPECT_EQ(SecurityDescriptorToSddl(sd, secinfo::kDacl), "D:P(A;;FA;;;SY)");
  // The label shares the SACL with an audit entry, so asking for the label alone must filter the
  // list by entry type.
  EXPECT_EQ(SecurityDescriptorToSddl(sd, secinfo::kOwner | secinfo::kLabel), "O:SYS:(ML;;NW;;;HI)");
}

TEST(SddlSid, ReadsAliasesAndStrings) {
  EXPECT_EQ(SidFromSddl("SY").value(), sids::LocalSystem());
  EXPECT_EQ(SidFromSddl("S-1-5-32-545").value(), sids::Users());
  EXPECT_EQ(SidToSddl(sids::AuthenticatedUsers()), "AU");
  // This SID is expected as its full S-1 string, not as an alias.
  EXPECT_EQ(SidToSddl(sids::TrustedInstaller()), sids::TrustedInstaller().ToString());
  EXPECT_TRUE(IsWin32(SidFromSddl("ZZ").status(), win32::kInvalidSid));
}

}  // namespace
}  // namespace pexo::win
