/*
 * Tests the state access rules on an emulated host, first on bare descriptors, then on open
 * handles, and last through the repair done by protectWindowsStateFile. Objects are made below one
 * root directory and opened mostly as LocalSystem, because their lists often admit nobody but
 * SYSTEM and the backend account. The impersonation is scoped to single steps where possible, as a
 * handle keeps its granted access after the identity is dropped.
 */
#include "rozoriz/manager/access/state_access.h"

#include <gtest/gtest.h>

#include <string>

#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/testing/access.h"

namespace pexo::manager::access {
namespace {

using namespace pexo::win;
using manager::testing::MakeObject;

class StateAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = ServiceSid("PexoRozorizBackend").value();
    b_ = backend_.ToString();
    // The root admits Administrators, whom the state rule counts as foreign, so an object with an
    // unprotected list can pick up an entry that breaks the rule.
    ASSERT_TRUE(MakeObject(kRoot, "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true).ok());
  }
  // Opens `path` as SYSTEM with read-control (and `extra`).
  File Open(const std::string& path, bool directory, uint32_t extra = 0,
            uint32_t share = kFileShareRead | kFileShareWrite) {
    ScopedImpersonation as(LocalSystemToken());
    // Opening the reparse point itself matters for the junction case, which must judge the link
    // and not its target. Windows needs backup semantics to open a directory.
    Result<File> f = CreateFile(path, kReadControl | kFileReadAttributes | extra, share,
                                nullptr, kOpenExisting,
                                kFileFlagOpenReparsePoint | (directory ? kFileFlagBackupSemantics : 0));
    EXPECT_TRUE(f.ok()) << path << ": " << f.status().text();
    // ASSERT can't be used in a function that returns a value, so a failure is recorded above and
    // an empty File is returned.
    return f.ok() ? std::move(f).value() : File();
  }
  std::string Sddl(const std::string& path) {
    ScopedImpersonation as(LocalSystemToken());
    return manager::testing::NamedSddl(path);
  }
  // The flags go to the SYSTEM entry alone; the backend entry keeps OICI. Dir("OI") therefore
  // breaks directory inheritance for just one of the two principals.
  std::string Dir(const std::string& flags) const {
    return "O:SYD:P(A;" + flags + ";FA;;;SY)(A;OICI;FA;;;" + b_ + ")";
  }

  static constexpr char kRoot[] = "C:\\ProgramData\\Data";
  win::testing::TempHost host_;
  Sid backend_;
  std::string b_;
};

// Each descriptor is judged twice, by the strict rule and by the policy. An empty strict text with
// policy false marks a list that names nobody foreign but gives one principal too little.
TEST_F(StateAccessTest, DescriptorRules) {
  struct Case {
    const char* name;
    std::string sddl;
    bool directory;
    std::string_view strict;  // validateWindowsStateDescriptor with the list
    bool policy;
  };
  // In "one bit short" the backend has 0x1F01FE where full access is 0x1F01FF. In "inherit-only
  // backend" the mask is full, but the entry doesn't apply to the file itself. "inherit-only
  // other" fails even the strict rule, which looks at entries regardless of that flag.
  const Case cases[] = {
      {"file", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;" + b_ + ")", false, "", true},
      {"backend owner", "O:" + b_ + "D:P(A;;FA;;;SY)(A;;FA;;;" + b_ + ")", false, "", true},
      {"generic all", "O:SYD:P(A;;GA;;;SY)(A;;GA;;;" + b_ + ")", false, "", true},
      {"one bit short", "O:SYD:P(A;;FA;;;SY)(A;;0x1F01FE;;;" + b_ + ")", false, "", false},
      {"directory", Dir("OICI"), true, "", true},
      {"directory without CI", Dir("OI"), true, "", false},
      {"inherit-only backend", "O:SYD:P(A;;FA;;;SY)(A;IO;FA;;;" + b_ + ")", false, "", false},
      {"administrators owner", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;" + b_ + ")", false, kStateOwner, false},
      {"extra administrators", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;" + b_ + ")(A;;FR;;;BA)", false, kStateForeign, false},
      {"inherit-only other", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;" + b_ + ")(A;OIIO;FR;;;BU)", false, kStateForeign,
       false},
      {"deny entry", "O:SYD:P(D;;FA;;;BU)(A;;FA;;;SY)(A;;FA;;;" + b_ + ")", false, kStateEntry, false},
      {"empty list", "O:SYD:P", false, kStateDacl, false},
      {"null list", "O:SYD:NO_ACCESS_CONTROL", false, kStateDacl, false},
  };
  for (const Case& c : cases) {
    SecurityDescriptor sd = SddlToSecurityDescriptor(c.sddl).value();
    EXPECT_EQ(validateWindowsStateDescriptor(sd, backend_, true).text(), c.strict) << c.name;
    EXPECT_EQ(windowsStateHasPolicy(sd, backend_, c.directory), c.policy) << c.name;
  }
  // Without the list only the owner counts.
  EXPECT_TRUE(validateWindowsStateDescriptor(SddlToSecurityDescriptor("O:SYD:P").value(), backend_, false).ok());
}

// The handles f and d stay open throughout, so later results show changes to the object behind a
// handle that had already passed.
TEST_F(StateAccessTest, ObjectShapeByHandle) {
  const std::string root = kRoot;
  const std::string file_sddl = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;" + b_ + ")";
  ASSERT_TRUE(MakeObject(root + "\\f", file_sddl, false, "x").ok());
  ASSERT_TRUE(MakeObject(root + "\\d", Dir("OICI"), true).ok());
  File f = Open(root + "\\f", false);
  File d = Open(root + "\\d", true);
  EXPECT_TRUE(checkWindowsStatePolicy(f, backend_, false).ok());
  EXPECT_TRUE(checkWindowsStatePolicy(d, backend_, true).ok());
  // Correct objects asked for as the wrong type: the shape error comes before any look at the
  // descriptor.
  EXPECT_EQ(checkWindowsStateObject(f, backend_, true, false).text(), kStateObjectShape);
  EXPECT_EQ(checkWindowsStateObject(d, backend_, false, false).text(), kStateObjectShape);
  // A second link makes the file unusable; a directory's link count is never
  // judged.
  ASSERT_TRUE(MakeObject(root + "\\d\\sub", Dir("OICI"), true).ok());
  {
    ScopedImpersonation as(LocalSystemToken());
    // The link is added under another name, yet the next check on f fails, because the link count
    // is read afresh on each call.
    ASSERT_TRUE(CreateHardLink(root + "\\f2", root + "\\f").ok());
    ASSERT_TRUE(CreateJunction(root + "\\j", root + "\\d").ok());
  }
  EXPECT_EQ(checkWindowsStatePolicy(f, backend_, false).text(), kStateObjectShape);
  EXPECT_TRUE(checkWindowsStatePolicy(d, backend_, true).ok());
  EXPECT_EQ(checkWindowsStateObject(Open(root + "\\j", true), backend_, true, false).text(), kStateObjectShape);
  // A handle without read-control cannot show its descriptor.
  File blind;
  {
    ScopedImpersonation as(LocalSystemToken());
    // Opened with attribute access alone. The type check can still pass, so the failure has to
    // come from reading the descriptor.
    blind = CreateFile(root + "\\d", kFileReadAttributes, kFileShareRead | kFileShareWrite, nullptr, kOpenExisting,
                       kFileFlagBackupSemantics)
                .value();
  }
  Status st = checkWindowsStateObject(blind, backend_, true, true);
  // rfind with position 0 tests for a prefix: the annotation must stand in front, with the
  // system's own reason after it.
  EXPECT_EQ(st.text().rfind(std::string(kStateReadDescriptor) + ": ", 0), 0u) << st.text();
  // The annotation must keep the Win32 code, so callers can still test for it.
  EXPECT_TRUE(IsWin32(st, win32::kAccessDenied));
}

TEST_F(StateAccessTest, ProtectRepairsListsButNeverOwners) {
  const std::string root = kRoot;
  struct Case {
    const char* name;
    std::string sddl;
    bool directory;
    std::string_view want;
  };
  // The first four have an accepted owner and a list that falls short, by too little access, lost
  // inheritance or a foreign entry; these are repaired. In the last, the owner is wrong, and the
  // list must not be touched either.
  const Case cases[] = {
      {"directory lacking inheritance", Dir("OI"), true, ""},
      {"extra administrators entry", "O:SYD:P(A;;FA;;;SY)(A;;FA;;;" + b_ + ")(A;;FA;;;BA)", false, ""},
      {"inherited list", "O:SYD:(A;;FR;;;SY)", false, ""},
      {"backend owner, backend entry missing", "O:" + b_ + "D:P(A;;FA;;;SY)", false, ""},
      {"administrators owner", "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, kStateOwner},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A running number gives each case its own object, o0 to o4, so no case sees another's list.
    const std::string path = root + "\\o" + std::to_string(n++);
    ASSERT_TRUE(MakeObject(path, c.sddl, c.directory, "x").ok());
    File f = Open(path, c.directory);
    // The Manager's service runs as LocalSystem.
    auto protect = [&] {
      // The handle f has no right to change the list; the reopen inside the call is judged against
      // this identity.
      ScopedImpersonation as(LocalSystemToken());
      return protectWindowsStateFile(f, backend_, c.directory);
    };
    const std::string before = Sddl(path);
    EXPECT_EQ(protect().text(), c.want);
    if (!c.want.empty()) {
      // A refusal must come before any write, so the descriptor text has to be identical.
      EXPECT_EQ(Sddl(path), before);
      continue;
    }
    EXPECT_TRUE(checkWindowsStatePolicy(f, backend_, c.directory).ok());
    const std::string inherit = c.directory ? "OICI" : "";
    std::string now = Sddl(path);
    // "D:PAI(" becomes "D:P(": the erase skips the three characters "D:P" and drops the two of
    // "AI", which say nothing about who has access.
    if (size_t ai = now.find("D:PAI"); ai != std::string::npos) now.erase(ai + 3, 2);  // auto-inherited mark
    // The expected owner is cut from the case's own text, everything before "D:", so a repair that
    // changed the owner would fail. For "O:SYD:(A;;FR;;;SY)" that leaves "O:SY", followed by the
    // full two-entry list.
    EXPECT_EQ(now, c.sddl.substr(0, c.sddl.find("D:")) + "D:P(A;" + inherit + ";FA;;;SY)(A;" + inherit +
                              ";FA;;;" + b_ + ")");
    // In place now: a second run writes nothing. A handle that shares reading
    // only would make any open for writing fail.
    File pin = Open(path, c.directory, kFileReadData, kFileShareRead);
    Status again = protect();
    EXPECT_TRUE(again.ok()) << again.text();
  }
}

// SYSTEM as owner and the backend's read entry satisfy the strict rule, but read is not full
// access, so a repair is attempted.
TEST_F(StateAccessTest, ProtectWithoutRightToChangeTheList) {
  // The backend account may read but not re-permission a SYSTEM-owned file.
  const std::string path = std::string(kRoot) + "\\readonly";
  ASSERT_TRUE(MakeObject(path, "O:SYD:P(A;;FA;;;SY)(A;;FR;;;" + b_ + ")", false, "x").ok());
  // Lasts for the rest of the test, so the reopen inside the call also runs as the backend
  // account.
  ScopedImpersonation as(ServiceAccountToken(backend_));
  Result<File> f = CreateFile(path, kReadControl | kFileReadAttributes, kFileShareRead | kFileShareWrite, nullptr,
                              kOpenExisting, kFileFlagOpenReparsePoint);
  ASSERT_TRUE(f.ok()) << f.status().text();
  Status st = protectWindowsStateFile(*f, backend_, false);
  // The failure carries kStateApply and not kStateReopen: the maximum-allowed reopen succeeds with
  // read rights, and setting the list is what gets denied.
  EXPECT_EQ(st.text().rfind(std::string(kStateApply) + ": ", 0), 0u) << st.text();
  EXPECT_TRUE(IsWin32(st, win32::kAccessDenied));
}

}  // namespace
}  // namespace pexo::manager::access
