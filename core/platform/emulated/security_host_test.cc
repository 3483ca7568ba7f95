// The security of the emulated host: descriptors of a fresh host, creation
// with inheritance, access checks at open, security information by handle
// and by name, accounts, and the token table with real child processes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/testing/forked_child.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win {
namespace {

// A parse error fails the test but does not stop it; the caller goes on with an empty descriptor.
SecurityDescriptor Sd(std::string_view text) {
  auto sd = SddlToSecurityDescriptor(text);
  EXPECT_TRUE(sd.ok()) << text << ": " << sd.status().text();
  return sd.ok() ? *sd : SecurityDescriptor{};
}

// Returns owner and DACL unless told otherwise. On failure it gives an empty string, so a
// comparison in the caller fails as well instead of reading a missing value.
std::string NamedSddl(std::string_view path, uint32_t info = secinfo::kOwner | secinfo::kDacl) {
  auto sd = GetNamedSecurityInfo(path, info);
  EXPECT_TRUE(sd.ok()) << path << ": " << sd.status().text();
  return sd.ok() ? SecurityDescriptorToSddl(*sd) : "";
}

Status MakeDir(std::string_view path, const char* sddl = nullptr) {
  // Declared at function level because `sa` keeps a pointer to it, which must stay valid until
  // CreateDirectory returns.
  SecurityDescriptor sd;
  SecurityAttributes sa;
  if (sddl) {
    sd = Sd(sddl);
    sa.descriptor = &sd;
  }
  return CreateDirectory(path, sddl ? &sa : nullptr);
}

Status MakeFile(std::string_view path, const char* sddl = nullptr) {
  SecurityDescriptor sd;
  SecurityAttributes sa;
  if (sddl) {
    sd = Sd(sddl);
    sa.descriptor = &sd;
  }
  // kCreateNew makes an existing path an error, so a test cannot pass on a leftover file. Write
  // access is granted to the creator whatever `sddl` says, which lets an administrator create a
  // file that only LocalSystem may open later.
  auto f = CreateFile(path, kGenericWrite, 0, sddl ? &sa : nullptr, kCreateNew, kFileAttributeNormal);
  return f.ok() ? Status::Ok() : f.status();
}

Result<File> Open(std::string_view path, uint32_t access) {
  // Backup semantics let the same helper open directories, and full sharing keeps handles held by
  // a test from blocking one another.
  return CreateFile(path, access, kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr, kOpenExisting,
                    kFileFlagBackupSemantics);
}

TEST(HostSecurity, FreshHostHasRealisticFolderDescriptors) {
  testing::TempHost host;
  const std::string ti = sids::TrustedInstaller().ToString();
  auto op = LookupAccountName(host.operator_name());
  ASSERT_TRUE(op.ok()) << op.status().text();
  EXPECT_EQ(op->use, SidNameUse::kUser);

  auto pf = GetNamedSecurityInfo("C:\\Program Files", secinfo::kOwner | secinfo::kDacl);
  ASSERT_TRUE(pf.ok()) << pf.status().text();
  EXPECT_EQ(pf->owner, sids::TrustedInstaller());
  EXPECT_TRUE(pf->dacl_protected());
  EXPECT_EQ(GetNamedSecurityInfo("C:\\Windows\\System32", secinfo::kOwner)->owner, sids::TrustedInstaller());
  EXPECT_EQ(GetNamedSecurityInfo("C:\\ProgramData", secinfo::kOwner)->owner, sids::LocalSystem());
  EXPECT_EQ(GetNamedSecurityInfo("C:\\", secinfo::kOwner)->owner, sids::TrustedInstaller());
  // Users may add folders to the root but not files.
  EXPECT_NE(NamedSddl("C:\\").find("(A;;LC;;;AU)"), std::string::npos);
  // The profile belongs to the operator; what lies below inherits from it.
  EXPECT_EQ(GetNamedSecurityInfo("C:\\Users\\" + host.operator_name(), secinfo::kOwner)->owner, op->sid);
  // AI and the ID flag on each entry show that the list came from the profile folder. OICI is kept
  // beside ID, so the entries pass on to files and folders further down.
  EXPECT_EQ(NamedSddl("C:\\Users\\" + host.operator_name() + "\\AppData\\Local", secinfo::kDacl),
            "D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" + op->sid.ToString() + ")");
  // A folder an administrator creates under Program Files is trusted-looking:
  // Users may only read it.
  ASSERT_TRUE(MakeDir("C:\\Program Files\\Pexo").ok());
  // An inheritable entry with generic rights becomes two on a new folder: one in force with the
  // rights mapped to file rights, and an inherit-only one that keeps the generic form for
  // children. So GXGR for BU gives 0x1200a9 plus an inherit-only GXGR. The second FA entry for BA
  // comes from CREATOR OWNER: it is resolved to the new folder's owner, while its inherit-only
  // half still names CO.
  EXPECT_EQ(NamedSddl("C:\\Program Files\\Pexo"),
            "O:BAD:AI(A;ID;FA;;;" + ti + ")(A;CIIOID;GA;;;" + ti +
                ")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)"
                "(A;OICIIOID;GXGR;;;BU)(A;ID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;AC)(A;OICIIOID;GXGR;;;AC)");
}

TEST(HostSecurity, CreationAppliesInheritanceOrTheExplicitDescriptor) {
  testing::TempHost host;
  // The three entries differ in their flags on purpose: OICI reaches files and folders, OICIIO
  // does the same without applying to C:\Data itself, and CI reaches folders only. That is why
  // `file.txt` gets no BA entry while `sub` gets all three.
  ASSERT_TRUE(MakeDir("C:\\Data", "D:P(A;OICI;FA;;;SY)(A;OICIIO;FR;;;BU)(A;CI;FA;;;BA)").ok());
  struct Case {
    bool directory;
    const char* name;
    const char* sddl;  // explicit descriptor, or null
    const char* want;
  };
  // Wanted owners are BA even where no owner is given, since the test runs as the elevated
  // operator, whose new objects belong to Administrators.
  const Case cases[] = {
      // Inherited as ID entries; the inherit-only entry applies to children only.
      {false, "C:\\Data\\file.txt", nullptr, "O:BAD:AI(A;ID;FA;;;SY)(A;ID;FR;;;BU)"},
      {true, "C:\\Data\\sub", nullptr, "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FR;;;BU)(A;CIID;FA;;;BA)"},
      // A protected explicit list replaces inheritance.
      {false, "C:\\Data\\private.txt", "D:P(A;;FA;;;SY)", "O:BAD:P(A;;FA;;;SY)"},
      {true, "C:\\Data\\private", "O:BAD:P(A;OICI;FA;;;BA)", "O:BAD:P(A;OICI;FA;;;BA)"},
      // An unprotected one is followed by what the directory passes on.
      {false, "C:\\Data\\merged.txt", "D:(A;;FR;;;WD)", "O:BAD:AI(A;;FR;;;WD)(A;ID;FA;;;SY)(A;ID;FR;;;BU)"},
  };
  for (const auto& c : cases) {
    Status st = c.directory ? MakeDir(c.name, c.sddl) : MakeFile(c.name, c.sddl);
    // Stops at the first object that cannot be created, because the steps after the loop need
    // C:\Data\private to exist.
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.text();
    EXPECT_EQ(NamedSddl(c.name), c.want) << c.name;
  }
  // A file in the private directory inherits from it, not from C:\Data.
  ASSERT_TRUE(MakeFile("C:\\Data\\private\\x").ok());
  // The single OICI entry of the private folder arrives as one ID entry; a file cannot pass
  // anything on, so the OI and CI flags are dropped.
  EXPECT_EQ(NamedSddl("C:\\Data\\private\\x", secinfo::kDacl), "D:AI(A;ID;FA;;;BA)");
  // An owner the creator may not name is refused and nothing is left behind.
  EXPECT_TRUE(IsWin32(MakeFile("C:\\Data\\owned.txt", "O:SYD:P(A;;FA;;;SY)"), win32::kInvalidOwner));
  // The descriptor is applied after the file has been created, so a refusal there must also remove
  // the new file.
  EXPECT_TRUE(IsNotFound(Lstat("C:\\Data\\owned.txt").status()));
}

TEST(HostSecurity, OpenChecksTheDescriptorAgainstTheToken) {
  testing::TempHost host;
  // Only LocalSystem is listed, and the entry is inheritable, which the file created in this
  // folder further down relies on.
  ASSERT_TRUE(MakeDir("C:\\Locked", "D:P(A;OICI;FA;;;SY)").ok());
  ASSERT_TRUE(MakeFile("C:\\Data.txt", "D:P(A;;FA;;;SY)(A;;FR;;;BU)").ok());
  const Sid user = LookupAccountName(host.operator_name())->sid;
  struct Case {
    const char* path;
    Token token;
    uint32_t access;
    bool granted;
  };
  // The two flags of UserToken separate a plain user (false, false), an elevated administrator
  // (true, true) and the filtered token of an administrator (true, false). The plain user reads
  // Data.txt through the BU entry. The elevated administrator may not write it, since no entry
  // names Administrators and ownership brings no data rights. The filtered token cannot use the
  // ownership of Administrators, so WRITE_DAC is refused.
  const Case cases[] = {
      {"C:\\Data.txt", LocalSystemToken(), kGenericRead | kGenericWrite, true},
      {"C:\\Data.txt", UserToken(user, false, false), kGenericRead, true},
      {"C:\\Data.txt", UserToken(user, false, false), kGenericWrite, false},
      {"C:\\Data.txt", UserToken(user, true, true), kFileWriteData, false},
      // The owner (Administrators, for the elevated creator) may read and
      // change the list, whatever it says.
      {"C:\\Data.txt", UserToken(user, true, true), kReadControl | kWriteDac, true},
      {"C:\\Data.txt", UserToken(user, true, false), kWriteDac, false},
      {"C:\\Locked", UserToken(user, true, true), kFileListDirectory, false},
      {"C:\\Locked", LocalSystemToken(), kFileListDirectory, true},
  };
  for (const auto& c : cases) {
    // Must be in place before the open, as the access check takes the effective token. It ends
    // with the iteration, so no case runs under the token of the one before.
    ScopedImpersonation as(c.token);
    auto f = Open(c.path, c.access);
    EXPECT_EQ(f.ok(), c.granted) << c.path << " " << c.token.user.ToString() << " " << std::hex << c.access;
    if (!c.granted) {
      EXPECT_TRUE(IsWin32(f.status(), win32::kAccessDenied)) << f.status().text();
    }
  }
  // Adding to a directory needs FILE_ADD_FILE there.
  {
    ScopedImpersonation as(UserToken(user, true, true));
    EXPECT_TRUE(IsWin32(MakeFile("C:\\Locked\\new.txt"), win32::kAccessDenied));
  }
  {
    ScopedImpersonation as(LocalSystemToken());
    EXPECT_TRUE(MakeFile("C:\\Locked\\new.txt").ok());
    // The owner is SY because LocalSystem was the creator, unlike the BA of files made by the
    // operator.
    EXPECT_EQ(NamedSddl("C:\\Locked\\new.txt"), "O:SYD:AI(A;ID;FA;;;SY)");
  }
  // MAXIMUM_ALLOWED reports what the descriptor grants.
  auto f = Open("C:\\Data.txt", kMaximumAllowed);
  ASSERT_TRUE(f.ok());
  // Reading comes from the BU entry, and READ_CONTROL and WRITE_DAC from owning the file; nothing
  // grants writing. The mask limits the comparison to these four rights, since a maximum request
  // may also gain DELETE or FILE_READ_ATTRIBUTES through the parent directory.
  EXPECT_EQ(f->granted_access() & (kReadControl | kWriteDac | kFileReadData | kFileWriteData),
            kReadControl | kWriteDac | kFileReadData);
}

TEST(HostSecurity, SecurityInfoNeedsHandleRightsAndPropagates) {
  testing::TempHost host;
  // The tree has two kinds of children: `sub` and `leaf.txt` inherit from the top, while
  // `kept.txt` has a protected list that must survive changes made above it.
  ASSERT_TRUE(MakeDir("C:\\Tree", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").ok());
  ASSERT_TRUE(MakeDir("C:\\Tree\\sub").ok());
  ASSERT_TRUE(MakeFile("C:\\Tree\\sub\\leaf.txt").ok());
  ASSERT_TRUE(MakeFile("C:\\Tree\\kept.txt", "D:P(A;;FA;;;BA)").ok());

  // The file itself grants Administrators full access, so the two refusals below can only come
  // from the handle, which was opened without READ_CONTROL and WRITE_DAC.
  auto data_only = Open("C:\\Tree\\sub\\leaf.txt", kFileReadData);
  ASSERT_TRUE(data_only.ok());
  EXPECT_TRUE(IsWin32(GetSecurityInfo(*data_only, secinfo::kDacl).status(), win32::kAccessDenied));
  EXPECT_TRUE(IsWin32(SetSecurityInfo(*data_only, secinfo::kDacl, Sd("D:")), win32::kAccessDenied));

  // A grant on the top reaches every inheriting object below, not the protected one.
  auto top = Open("C:\\Tree", kReadControl | kWriteDac);
  ASSERT_TRUE(top.ok());
  auto dacl = GetSecurityInfo(*top, secinfo::kDacl);
  ASSERT_TRUE(dacl.ok());
  // Merges the grant into the list just read, so the SY and BA entries are kept. The new BU entry
  // comes out in front of them, which fixes the order expected below.
  auto merged = SetEntriesInAcl({{kFileGenericRead, AccessMode::kGrant, ace_flags::kObjectInherit |
                                                                            ace_flags::kContainerInherit,
                                  sids::Users()}},
                                &*dacl->dacl);
  ASSERT_TRUE(merged.ok());
  SecurityDescriptor update;
  update.SetDacl(*merged);
  ASSERT_TRUE(SetSecurityInfo(*top, secinfo::kDacl, update).ok());
  // The list stays protected although `update` does not say so: setting a DACL without naming
  // protection leaves that state as it was.
  EXPECT_EQ(NamedSddl("C:\\Tree", secinfo::kDacl), "D:P(A;OICI;FR;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  // The leaf lies two levels down, so the grant has to pass through `sub` to reach it.
  EXPECT_EQ(NamedSddl("C:\\Tree\\sub\\leaf.txt", secinfo::kDacl), "D:AI(A;ID;FR;;;BU)(A;ID;FA;;;SY)(A;ID;FA;;;BA)");
  EXPECT_EQ(NamedSddl("C:\\Tree\\kept.txt", secinfo::kDacl), "D:P(A;;FA;;;BA)");

  // Protecting the subdirectory cuts it off; later grants stop there.
  ASSERT_TRUE(SetNamedSecurityInfo("C:\\Tree\\sub", secinfo::kDacl | secinfo::kProtectedDacl,
                                   Sd("D:(A;OICI;FA;;;SY)")).ok());
  // The inherited entries are rebuilt from the new parent list, not added to the old ones: BU and
  // BA are gone and only SY remains.
  EXPECT_EQ(NamedSddl("C:\\Tree\\sub\\leaf.txt", secinfo::kDacl), "D:AI(A;ID;FA;;;SY)");
  ASSERT_TRUE(SetNamedSecurityInfo("C:\\Tree", secinfo::kDacl, Sd("D:(A;OICI;FA;;;WD)")).ok());
  EXPECT_EQ(NamedSddl("C:\\Tree\\sub\\leaf.txt", secinfo::kDacl), "D:AI(A;ID;FA;;;SY)");

  // Owners: one's own or an owner group; LocalSystem may name any.
  EXPECT_TRUE(IsWin32(SetNamedSecurityInfo("C:\\Tree\\kept.txt", secinfo::kOwner, Sd("O:SY")), win32::kInvalidOwner));
  {
    // The same change was refused to the operator just above; only the caller's token differs.
    ScopedImpersonation as(LocalSystemToken());
    ASSERT_TRUE(SetNamedSecurityInfo("C:\\Tree\\kept.txt", secinfo::kOwner, Sd("O:SY")).ok());
  }
  // Changing the owner leaves the DACL and its protection untouched.
  EXPECT_EQ(NamedSddl("C:\\Tree\\kept.txt"), "O:SYD:P(A;;FA;;;BA)");
}

TEST(HostAccounts, LookupByNameAndSid) {
  testing::TempHost host;
  // The SID follows from the service name alone, so it can be computed before the service is
  // registered. Lookups in either direction still fail until then.
  const Sid backend = ServiceSid("PexoRozorizBackend").value();
  EXPECT_TRUE(IsWin32(LookupAccountName("NT SERVICE\\PexoRozorizBackend").status(), win32::kNoneMapped));
  EXPECT_TRUE(IsWin32(LookupAccountSid(backend).status(), win32::kNoneMapped));
  ASSERT_TRUE(emulated::RegisterServiceAccount("PexoRozorizBackend").ok());
  struct Case {
    std::string name;
    Sid sid;
    SidNameUse use;
  };
  // Covers names with and without a domain, and one in lower case, since names are matched without
  // regard to case. TrustedInstaller resolves without having been registered here.
  const Case cases[] = {
      {"NT SERVICE\\TrustedInstaller", sids::TrustedInstaller(), SidNameUse::kWellKnownGroup},
      {"nt service\\pexorozorizbackend", backend, SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY\\SYSTEM", sids::LocalSystem(), SidNameUse::kWellKnownGroup},
      {"SYSTEM", sids::LocalSystem(), SidNameUse::kWellKnownGroup},
      {"BUILTIN\\Administrators", sids::Administrators(), SidNameUse::kAlias},
      {"Users", sids::Users(), SidNameUse::kAlias},
      {"Everyone", sids::Everyone(), SidNameUse::kWellKnownGroup},
      {"NT AUTHORITY\\LOCAL SERVICE", sids::LocalService(), SidNameUse::kWellKnownGroup},
      {"Mandatory Label\\Medium Mandatory Level", sids::MediumIntegrity(), SidNameUse::kLabel},
  };
  for (const auto& c : cases) {
    auto a = LookupAccountName(c.name);
    ASSERT_TRUE(a.ok()) << c.name << ": " << a.status().text();
    EXPECT_EQ(a->sid, c.sid) << c.name;
    EXPECT_EQ(a->use, c.use) << c.name;
    auto back = LookupAccountSid(c.sid);
    ASSERT_TRUE(back.ok()) << c.name;
    // Only the SID is compared on the way back. Two names in the table stand for LocalSystem, so
    // the name returned need not be the one looked up.
    EXPECT_EQ(back->sid, c.sid);
  }
  auto op = LookupAccountName(host.operator_name());
  ASSERT_TRUE(op.ok());
  auto settings = emulated::LoadSettings();
  ASSERT_TRUE(settings.ok());
  // A local user's domain is the computer name from the settings, and the qualified form resolves
  // to the same SID as the bare name.
  EXPECT_EQ(op->domain, settings->computer_name);
  EXPECT_EQ(LookupAccountName(settings->computer_name + "\\" + host.operator_name())->sid, op->sid);
  EXPECT_EQ(LookupAccountSid(op->sid)->name, host.operator_name());
  auto added = emulated::AddLocalUser("Technician", false);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(LookupAccountName("technician")->sid, *added);
  // Differs from the existing account only in case, so it counts as a duplicate.
  EXPECT_TRUE(IsWin32(emulated::AddLocalUser("TECHNICIAN", false).status(), win32::kAlreadyExists));
  // A known name under the wrong domain must fail as well: SYSTEM belongs to NT AUTHORITY, not
  // BUILTIN. The last two entries cover an empty name with and without a domain.
  for (const char* unknown : {"Nobody", "NT SERVICE\\Unknown", "BUILTIN\\SYSTEM", "", "NT SERVICE\\"}) {
    EXPECT_TRUE(IsWin32(LookupAccountName(unknown).status(), win32::kNoneMapped)) << unknown;
  }
  // Unregistering takes the name out of the lookup again, which shows that the result does not
  // come from a stale copy.
  ASSERT_TRUE(emulated::UnregisterServiceAccount("PexoRozorizBackend").ok());
  EXPECT_TRUE(IsWin32(LookupAccountName("NT SERVICE\\PexoRozorizBackend").status(), win32::kNoneMapped));
}

TEST(HostTokens, ConsoleUserAndImpersonation) {
  testing::TempHost host;
  auto t = GetCurrentProcessToken();
  ASSERT_TRUE(t.ok()) << t.status().text();
  EXPECT_EQ(t->user, LookupAccountName(host.operator_name())->sid);
  EXPECT_TRUE(t->elevated);
  EXPECT_TRUE(CheckCurrentTokenMembership(sids::Administrators()).value());
  // The filtered mode keeps the user but turns off membership of Administrators, and the token
  // reports itself as limited. The process sees the change without a restart.
  ASSERT_TRUE(emulated::SetConsoleMode(emulated::ConsoleMode::kFiltered).ok());
  EXPECT_FALSE(CheckCurrentTokenMembership(sids::Administrators()).value());
  EXPECT_EQ(GetCurrentProcessToken()->elevation_type, ElevationType::kLimited);
  {
    ScopedImpersonation as(LocalSystemToken());
    // Membership is tested against the effective token, so it turns true here although the process
    // token is still the filtered one.
    EXPECT_TRUE(CheckCurrentTokenMembership(sids::Administrators()).value());
    EXPECT_TRUE(GetEffectiveToken()->IsLocalSystem());
    // The process token itself is unchanged.
    EXPECT_FALSE(GetCurrentProcessToken()->IsLocalSystem());
  }
  // Leaving the scope restores the process's own identity.
  EXPECT_FALSE(GetEffectiveToken()->IsLocalSystem());
  ASSERT_TRUE(emulated::SetConsoleMode(emulated::ConsoleMode::kSystem).ok());
  EXPECT_TRUE(GetCurrentProcessToken()->IsLocalSystem());
  // Process id 0 is refused as a bad argument; it does not stand for the calling process.
  EXPECT_TRUE(IsWin32(GetProcessToken(0).status(), win32::kInvalidParameter));
}

// Accounts and settings are kept parsed per process; a change made by another
// process is seen by the next open or lookup here.
TEST(HostTokens, KeptAccountsAndSettingsFollowOtherProcesses) {
  testing::TempHost host;
  // Only Administrators are listed, so whether this file opens depends directly on the console
  // mode that the children change below.
  ASSERT_TRUE(MakeFile("C:\\AdminOnly.txt", "D:P(A;;FA;;;BA)").ok());
  // These first calls make the process load the token, accounts and drives in their old state.
  // Without them, the later checks could pass on a first read and would prove nothing about
  // refreshing.
  ASSERT_TRUE(Open("C:\\AdminOnly.txt", kGenericRead).ok());
  ASSERT_FALSE(LookupAccountName("Shift2").ok());
  ASSERT_TRUE(IsWin32(Open("D:\\AdminOnly.txt", kGenericRead).status(), win32::kPathNotFound));

  // The change is made in a child process, so this process gets no direct notice of it. The result
  // is asserted before the next open, which makes sure that the change is complete.
  testing::Child demote([] { return emulated::SetConsoleMode(emulated::ConsoleMode::kUser).ok(); });
  ASSERT_TRUE(demote.result());
  EXPECT_TRUE(IsWin32(Open("C:\\AdminOnly.txt", kGenericRead).status(), win32::kAccessDenied));

  testing::Child add([] { return emulated::AddLocalUser("Shift2", false).ok(); });
  ASSERT_TRUE(add.result());
  EXPECT_TRUE(LookupAccountName("Shift2").ok());

  // Elevation has to come back before the drive test, or opening the file through D: would fail on
  // access and not show whether the drive is known.
  testing::Child elevate([] { return emulated::SetConsoleMode(emulated::ConsoleMode::kElevated).ok(); });
  ASSERT_TRUE(elevate.result());
  EXPECT_TRUE(Open("C:\\AdminOnly.txt", kGenericRead).ok());

  testing::Child subst([] {
    // Loads the current settings and appends to them, so the drives and the console mode already
    // stored are kept when the whole is saved.
    auto s = emulated::LoadSettings();
    if (!s.ok()) return false;
    emulated::Drive d;
    d.letter = 'D';
    d.kind = emulated::DriveKind::kSubst;
    // D: points at the root of C:, so D:\AdminOnly.txt names the file created at the start.
    d.target = "C:\\";
    s->drives.push_back(d);
    return emulated::SaveSettings(*s).ok();
  });
  ASSERT_TRUE(subst.result());
  EXPECT_TRUE(Open("D:\\AdminOnly.txt", kGenericRead).ok());
}

// What a process keeps of a host is of that host only: a host made again at
// the same root starts anew, and the write cache switch of another process is
// seen at once.
TEST(HostTokens, KeptStateFollowsAHostMadeAgainAndTheWriteCacheSwitch) {
  testing::TempHost host;
  // Also makes the process resolve and keep a token for the first host, which the new host must
  // then replace.
  const Sid before = GetCurrentProcessToken()->user;
  // Empties the root but keeps the directory itself, so the second host has the same path and
  // cannot be told apart by it.
  for (const auto& e : std::filesystem::directory_iterator(host.root())) std::filesystem::remove_all(e.path());
  emulated::CreateHostOptions o;
  // The name is the same as before, so only the SID can show that the account is a new one.
  o.operator_name = host.operator_name();
  ASSERT_TRUE(emulated::CreateHost(host.root(), o).ok());
  // A new machine, so a new account for the same name.
  EXPECT_NE(GetCurrentProcessToken()->user, before);
  EXPECT_EQ(GetCurrentProcessToken()->user, LookupAccountName(host.operator_name())->sid);

  // Reads the switch once while it is off, so that the next read has an older value to get past.
  // It is then turned back off to check the other direction too.
  ASSERT_FALSE(emulated::WriteCacheOn());
  testing::Child on([] { return emulated::SetWriteCache(true).ok(); });
  ASSERT_TRUE(on.result());
  EXPECT_TRUE(emulated::WriteCacheOn());
  testing::Child off([] { return emulated::SetWriteCache(false).ok(); });
  ASSERT_TRUE(off.result());
  EXPECT_FALSE(emulated::WriteCacheOn());
}

// The process token is resolved once per process and host, yet a record of
// the process's own token and another host are seen at once.
TEST(HostTokens, OwnTokenFollowsItsRecordAndTheHost) {
  {
    testing::TempHost host;
    // Resolves the token before a record exists; the records written next must override that kept
    // result.
    ASSERT_FALSE(GetCurrentProcessToken()->IsLocalSystem());
    ASSERT_TRUE(emulated::RecordProcessToken(static_cast<uint32_t>(getpid()), LocalSystemToken()).ok());
    EXPECT_TRUE(GetCurrentProcessToken()->IsLocalSystem());
    EXPECT_TRUE(GetProcessToken(static_cast<uint32_t>(getpid()))->IsLocalSystem());
    // A second record for the same process id replaces the first, and the kept token follows
    // again.
    ASSERT_TRUE(emulated::RecordProcessToken(static_cast<uint32_t>(getpid()), LocalServiceToken()).ok());
    EXPECT_EQ(GetCurrentProcessToken()->user, sids::LocalService());
  }
  // The first host is gone by now, but the process id is the same. The LocalService record
  // belonged to that host and must not carry over to this one.
  testing::TempHost other;
  auto t = GetCurrentProcessToken();
  ASSERT_TRUE(t.ok()) << t.status().text();
  EXPECT_EQ(t->user, LookupAccountName(other.operator_name())->sid);
}

// The first argument is the token of the caller, the second the one to be assigned. An
// administrator may hand on the same token or step down to the filtered one, but may not move to
// another identity, and a filtered token may not step up to the elevated one. LocalSystem may
// assign a user's token.
TEST(HostTokens, AssignmentNeedsLocalSystemForAnotherIdentity) {
  const Sid user = Sid::Parse("S-1-5-21-1-2-3-1001").value();
  Token admin = UserToken(user, true, true);
  EXPECT_TRUE(emulated::CheckTokenAssignment(LocalSystemToken(), admin).ok());
  EXPECT_TRUE(emulated::CheckTokenAssignment(admin, admin).ok());
  EXPECT_TRUE(emulated::CheckTokenAssignment(admin, UserToken(user, true, false)).ok());
  EXPECT_TRUE(IsWin32(emulated::CheckTokenAssignment(admin, LocalSystemToken()), win32::kPrivilegeNotHeld));
  EXPECT_TRUE(IsWin32(emulated::CheckTokenAssignment(UserToken(user, true, false), admin), win32::kPrivilegeNotHeld));
  EXPECT_TRUE(IsWin32(emulated::CheckTokenAssignment(admin, ServiceAccountToken(sids::TrustedInstaller())),
                      win32::kPrivilegeNotHeld));
}

TEST(HostTokens, ChildTokenDefaultsToTheCreatorsProcessToken) {
  testing::TempHost host;
  Token self = GetCurrentProcessToken().value();
  ScopedImpersonation as(LocalSystemToken());  // impersonation does not pass to children
  EXPECT_EQ(emulated::TokenForChild(nullptr).value(), self);
  Token system = LocalSystemToken();
  // Refused even though the thread impersonates LocalSystem: what counts is the creator's process
  // token, here the operator's.
  EXPECT_TRUE(IsWin32(emulated::TokenForChild(&system).status(), win32::kPrivilegeNotHeld));
  Token filtered = UserToken(self.user, true, false);
  EXPECT_EQ(emulated::TokenForChild(&filtered).value(), filtered);
}

// ---- real child processes ----

std::string ProbePath() { return PEXO_SECURITY_PROBE; }

// Gives the exit status, or -1 when waiting fails or the child was ended by a signal. As -1 is no
// valid exit status, it cannot be taken for a result of the probe.
int Wait(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A file that cannot be opened gives an empty string, so the prefix checks fail instead of
// stopping the test.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HostTokens, ChildrenCarryTheirTokenWithoutTheEnvironment) {
  testing::TempHost host;
  // Checked first so that a missing probe is reported by its path and not as a failed child.
  ASSERT_EQ(::access(ProbePath().c_str(), X_OK), 0) << ProbePath();
  // One output file serves all runs. The probe opens it with "w", so an earlier result is cut off
  // before the new one is written.
  const std::string out = host.root() + "/probe-out";
  struct Case {
    const char* what;
    Token token;
    std::vector<std::string> args;
    bool empty_env;
    std::string want_prefix;
  };
  const Sid svc = ServiceSid("PexoRozorizBackend").value();
  // The prefixes follow the probe's output: user SID, elevation type, integrity SID. In the
  // "spawn" cases the probe forks and runs itself without naming a token, so the grandchild must
  // find its identity through its parent. The cases with an empty environment rule out that the
  // token travels in a variable.
  const Case cases[] = {
      {"system child", LocalSystemToken(), {"whoami", out}, false, "S-1-5-18 1 S-1-16-16384"},
      {"system grandchild", LocalSystemToken(), {"spawn", "whoami", out}, false, "S-1-5-18 1 S-1-16-16384"},
      {"system, exact empty environment", LocalSystemToken(), {"whoami", out}, true, "S-1-5-18 "},
      {"grandchild, exact empty environment", LocalSystemToken(), {"spawn", "whoami", out}, true, "S-1-5-18 "},
      {"virtual service account", ServiceAccountToken(svc), {"spawn", "whoami", out}, false, svc.ToString() + " 1 "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{ProbePath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    emulated::SpawnOptions opts;
    // An empty list asks for an environment with no variables at all; leaving the option unset is
    // the ordinary case.
    if (c.empty_env) opts.environment = std::vector<std::string>{};
    auto pid = emulated::SpawnWithToken(argv, c.token, opts);
    ASSERT_TRUE(pid.ok()) << pid.status().text();
    // The child must have ended before its output is read, or the file could still be incomplete.
    ASSERT_EQ(Wait(*pid), 0) << c.what << ": " << ReadText(out);
    // rfind with position 0 can match only at the start, so 0 means that the text begins with the
    // prefix.
    EXPECT_EQ(ReadText(out).rfind(c.want_prefix, 0), 0u) << c.what << ": " << ReadText(out);
  }
  // A child with no entry of its own holds the console user's token.
  auto pid = emulated::SpawnWithToken({ProbePath(), "whoami", out}, GetCurrentProcessToken().value());
  ASSERT_TRUE(pid.ok());
  ASSERT_EQ(Wait(*pid), 0);
  // The 2 is the elevation type of a full token, as the console user is elevated on a fresh host;
  // the service and system tokens above report 1.
  EXPECT_EQ(ReadText(out).rfind(LookupAccountName(host.operator_name())->sid.ToString() + " 2 ", 0), 0u);
}

TEST(HostTokens, AnotherProcessTokenByIdAndItsAccess) {
  testing::TempHost host;
  // Administrators own the file but have no entry in its list, and ownership gives no right to
  // read the data.
  ASSERT_TRUE(MakeFile("C:\\system-only.txt", "D:P(A;;FA;;;SY)").ok());
  // A real child opens the file: refused as the console administrator,
  // granted as LocalSystem.
  auto as_admin = emulated::SpawnWithToken({ProbePath(), "open", "C:\\system-only.txt", "80000000"},
                                           GetCurrentProcessToken().value());
  ASSERT_TRUE(as_admin.ok());
  // The probe exits with the low byte of the Win32 code, so 5 is access denied. Its argument
  // 80000000 is read as hexadecimal and means GENERIC_READ.
  EXPECT_EQ(Wait(*as_admin), 5);
  auto as_system =
      emulated::SpawnWithToken({ProbePath(), "open", "C:\\system-only.txt", "80000000"}, LocalSystemToken());
  ASSERT_TRUE(as_system.ok());
  EXPECT_EQ(Wait(*as_system), 0);

  // The token of a running process by id; a plain user may not read it.
  auto sleeper = emulated::SpawnWithToken({"/bin/sleep", "30"}, LocalSystemToken());
  // The sleep is long enough for the lookups below, yet ends by itself if an assertion leaves the
  // test before the kill.
  ASSERT_TRUE(sleeper.ok());
  auto t = GetProcessToken(static_cast<uint32_t>(*sleeper));
  ASSERT_TRUE(t.ok()) << t.status().text();
  EXPECT_TRUE(t->IsLocalSystem());
  {
    ScopedImpersonation as(UserToken(Sid::Parse("S-1-5-21-1-2-3-1005").value(), false, false));
    EXPECT_TRUE(IsWin32(GetProcessToken(static_cast<uint32_t>(*sleeper)).status(), win32::kAccessDenied));
  }
  kill(*sleeper, SIGKILL);
  // Reaps the child; until then its process id stays in the system's table and could still be
  // found. The return value is not needed, as a killed child gives -1.
  Wait(*sleeper);
  EXPECT_TRUE(IsWin32(GetProcessToken(static_cast<uint32_t>(*sleeper)).status(), win32::kInvalidParameter));
}

}  // namespace
}  // namespace pexo::win
