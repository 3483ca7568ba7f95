/*
 * Checks the task's naming, access rule, answer decoding, failure text and output buffer on
 * literal inputs, without starting PowerShell. Most table cases compare the complete status text,
 * where an empty expectation means success. Changing an error constant's wording therefore keeps
 * these tests passing, but returning a different constant does not.
 */
#include "rozoriz/manager/desktop/desktop_task.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/sha256.h"

namespace pexo::manager::desktop {
namespace {

constexpr char kUser[] = "S-1-5-21-1-2-3-1001";
// Sixty-four lower-case hex digits, the shortest way to satisfy the snapshot's digest rule.
const std::string kSha(64, 'a');

TEST(DesktopTaskIdentity, NameDependsOnProjectAndProfileOnly) {
  auto a = windowsViewerTaskIdentity("p1", "a");
  ASSERT_TRUE(a.ok());
  // The explicit length of 4 keeps the zero byte and the letter after it; built from the bare
  // literal, the string would end at p1.
  EXPECT_EQ(a->name, "PexoRozorizViewer-" + Sha256Hex(std::string("p1\0a", 4)).substr(0, 24));
  EXPECT_EQ(a->path, "\\" + a->name);
  EXPECT_EQ(windowsViewerTaskIdentity("p1", "a")->name, a->name);
  // The separator keeps "p1"+"a" apart from "p"+"1a".
  for (auto [project, profile] : {std::pair{"p2", "a"}, {"p1", "b"}, {"p", "1a"}}) {
    EXPECT_NE(windowsViewerTaskIdentity(project, profile)->name, a->name) << project << "/" << profile;
  }
  // An empty part, a space and a leading dash are each refused, on either side of the pair.
  for (auto [project, profile] : {std::pair{"", "a"}, {"p1", ""}, {"p 1", "a"}, {"p1", "-a"}}) {
    EXPECT_EQ(windowsViewerTaskIdentity(project, profile).status().text(), kIdentityRequired);
  }
}

// The first row is the reference. Each refused row departs from it in one respect, such as the
// owner, the protection flag, one entry's type or one mask, so the expected text shows which check
// stopped it. The second row spells the masks differently and must still pass.
TEST(DesktopTaskACL, OnlyTheFixedThreeEntriesPass) {
  const std::string u = kUser;
  struct Case {
    std::string sddl;
    std::string_view want;  // empty: accepted
  } cases[] = {
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + u + ")", ""},
      {"O:SYD:P(A;;GA;;;SY)(A;;0x1f01ff;;;BA)(A;;0x1200a9;;;" + u + ")", ""},
      {"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + u + ")", kAclOwner},
      {"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + u + ")", kAclInherits},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + u + ")(A;;FR;;;BU)", kAclShape},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", kAclShape},
      {"O:SYD:P(A;;FA;;;SY)(D;;FA;;;BA)(A;;FRFX;;;" + u + ")", kAclEntry},
      {"O:SYD:P(A;OICI;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + u + ")", kAclEntry},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;SY)(A;;FRFX;;;" + u + ")", kAclIdentity},
      {"O:SYD:P(A;;FR;;;SY)(A;;FA;;;BA)(A;;FRFX;;;" + u + ")", kAclFull},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + u + ")", kAclForeign},
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)", kAclForeign},
  };
  for (const Case& c : cases) {
    Status st = windowsViewerTaskACL(c.sddl, kUser);
    EXPECT_EQ(st.text(), c.want) << c.sddl;
  }
  // Only failure is asserted, since the text comes from the SDDL parser and not from this rule.
  EXPECT_FALSE(windowsViewerTaskACL("not sddl", kUser).ok());
}

// The present record is valid and the other rows vary it. Two records in a row, a second
// byte-order mark, an unknown field and empty output fail as JSON; well-formed records with a bad
// field fail in validation and give the other two texts.
TEST(DesktopTaskAnswer, OneStrictValidatedObject) {
  const std::string present = R"({"exists":true,"policyMatches":true,"executable":"C:\\m.exe","sha256":")" + kSha +
                              R"(","xml":"<Task/>","security":"O:SYD:P"})";
  struct Case {
    std::string out;
    std::string_view want;
  } cases[] = {
      {present, ""},
      {"\xEF\xBB\xBF" + present, ""},
      {R"({"exists":false})", ""},
      {present + present, kInvalidResult},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + present, kInvalidResult},
      {R"({"exists":false,"other":1})", kInvalidResult},
      {"", kInvalidResult},
      {R"({"exists":true,"policyMatches":false,"executable":"C:\\m.exe","sha256":")" + kSha +
           R"(","xml":"<Task/>","security":"O:SYD:P"})",
       kTaskDiffers},
      {R"({"exists":true,"policyMatches":true,"executable":"C:\\m.exe","sha256":"ABC","xml":"x","security":"s"})",
       kTaskDiffers},
      {R"({"exists":true,"policyMatches":true,"executable":"C:\\m.exe","sha256":")" + kSha +
           R"(","xml":"","security":"s"})",
       kTaskDiffers},
      {R"({"exists":false,"xml":"<Task/>"})", kAbsentInconsistent},
  };
  for (const Case& c : cases) {
    auto r = decodeWindowsViewerTaskAnswer(c.out);
    EXPECT_EQ(r.status().text(), c.want) << c.out;
  }
}

// Surrounding blanks, including the line ending, are trimmed before matching. Five line digits, a
// lower-case HRESULT or an extra line is enough to fall back to the fixed text.
TEST(DesktopTaskFailure, OnlyTheScriptsOwnLineIsPassedOn) {
  const std::string fixed = "Windows desktop task apply: PowerShell registration/inspection failed; no automatic retry";
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {"PexoDesktopTask error: line 97; HRESULT 80070005\r\n",
       "Windows desktop task apply: PexoDesktopTask error: line 97; HRESULT 80070005; no automatic retry"},
      {"  PexoDesktopTask error: line 1; HRESULT 8007000A  ",
       "Windows desktop task apply: PexoDesktopTask error: line 1; HRESULT 8007000A; no automatic retry"},
      {"PexoDesktopTask error: line 12345; HRESULT 80070005", fixed},
      {"PexoDesktopTask error: line 9; HRESULT 8007000a", fixed},
      {"PexoDesktopTask error: line 9; HRESULT 80070005\nmore", fixed},
      {"", fixed},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsViewerTaskFailure("apply", c.err).text(), c.want) << c.err;
}

// Starting one byte below the limit, the two-byte write must be refused whole rather than cut to
// fit. The one-byte write after it shows that the buffer stays usable and that the limit itself is
// allowed.
TEST(DesktopTaskOutput, AWritePastTheLimitStoresNothing) {
  boundedTaskOutput out;
  ASSERT_TRUE(out.write(std::string(kTaskOutputLimit - 1, 'x')).ok());
  EXPECT_EQ(out.write("yz").text(), kOutputExceeded);
  EXPECT_EQ(out.bytes().size(), kTaskOutputLimit - 1);
  EXPECT_TRUE(out.write("y").ok());
  EXPECT_EQ(out.bytes().size(), kTaskOutputLimit);
}

}  // namespace
}  // namespace pexo::manager::desktop
