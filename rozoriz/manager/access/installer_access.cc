/*
 * Builds the owner and access list for installer objects and checks files and directories before
 * they are used. A file is opened by name, then its shape, owner, entries and contents are all
 * taken from that one handle, so the answers cannot come from two different files. For a new
 * directory the order is ancestors first, then creation, then a check of the result, because the
 * creation step also accepts a directory that is already there.
 */
#include "rozoriz/manager/access/installer_access.h"

#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/access.h"
#include "rozoriz/manager/access/trusted_path.h"

namespace pexo::manager::access {
namespace {

using namespace pexo::win;

// Opens of a record that was replaced under the reader before it gives up.
constexpr int kReplacedRetries = 16;

// Bit in a reparse tag that marks an object standing for another name, as symbolic links and
// junctions do.
constexpr uint32_t kNameSurrogate = 0x20000000;

bool ProcessIsLocalSystem() {
  Result<Token> token = GetCurrentProcessToken();
  return token.ok() && token->user == sids::LocalSystem();
}

bool PlainDirectory(const FileStat& st) {
  if (!st.IsDir() || st.IsLink()) return false;
  // A reparse point without the surrogate bit still counts as a plain directory, since it does not
  // lead to another name.
  return (st.attributes & kFileAttributeReparsePoint) == 0 || (st.reparse_tag & kNameSurrogate) == 0;
}

bool Exists(const Status& st) { return IsWin32(st, win32::kAlreadyExists) || IsWin32(st, win32::kFileExists); }

}  // namespace

Status requireWindowsInstallerAdmin() {
  if (ProcessIsLocalSystem()) return Status();
  Result<bool> admin = CheckCurrentTokenMembership(sids::Administrators());
  // A membership query that fails is treated like a caller without the right.
  if (!admin.ok() || !*admin) return Error(std::string(kInstallerAdminRequired));
  return Status();
}

std::string windowsInstallerSddl(bool directory, bool system_only) {
  const std::string inherit = directory ? "OICI" : "";
  std::string sddl = "O:";
  sddl += system_only || ProcessIsLocalSystem() ? "SY" : "BA";
  // P keeps entries of the parent directory from being inherited. For a directory made by an
  // administrator outside LocalSystem the full text is O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA).
  sddl += "D:P(A;" + inherit + ";FA;;;SY)";
  if (!system_only) sddl += "(A;" + inherit + ";FA;;;BA)";
  return sddl;
}

Result<SecurityDescriptor> windowsInstallerDescriptor(bool directory, bool system_only) {
  return SddlToSecurityDescriptor(windowsInstallerSddl(directory, system_only));
}

Status windowsInstallerPrivateDescriptor(const SecurityDescriptor& sd, const std::optional<Sid>& account) {
  auto trusted = [&](const Sid& sid) {
    return sid == sids::LocalSystem() || sid == sids::Administrators() || (account && sid == *account);
  };
  if (!sd.owner.has_value() || !trusted(*sd.owner)) return Error(std::string(kInstallerOwner));
  // Windows reads a missing or null list as full access for everyone, so neither may pass as
  // private.
  if (!sd.dacl_present() || !sd.dacl.has_value() || sd.dacl->empty()) return Error(std::string(kInstallerDacl));
  for (const Ace& a : *sd.dacl) {
    if (a.type != AceType::kAccessAllowed || a.size() < 16) return Error(std::string(kInstallerEntry));
    if (!trusted(a.sid)) return Error(std::string(kInstallerForeign));
  }
  return Status();
}

Result<std::string> windowsInstallerFileSharing(std::string_view path, bool admit_user, uint64_t limit,
                                                uint32_t share) {
  if (!canonicalLocalWindowsPath(path)) return Error(std::string(kInstallerPath));
  File f;
  FileInformation info;
  // Shared for delete, the record may be replaced between the open and the
  // look at its links: the handle then holds the old file, unlinked, and
  // the name already holds the new one.
  for (int attempt = 0;; ++attempt) {
    // The flags let a directory be opened and a link be opened as itself, so the shape check below
    // can refuse both instead of the link being followed.
    PEXO_ASSIGN_OR_RETURN(f, CreateFile(path, kFileReadData | kFileReadAttributes | kReadControl | kSynchronize,
                                        share, nullptr, kOpenExisting,
                                        kFileFlagBackupSemantics | kFileFlagOpenReparsePoint));
    PEXO_ASSIGN_OR_RETURN(info, GetFileInformationByHandle(f));
    // Without delete sharing a retry is not attempted. When the last attempt still sees zero
    // links, the loop ends and the shape check refuses the handle.
    if (info.links != 0 || (share & kFileShareDelete) == 0 || attempt == kReplacedRetries) break;
  }
  if (info.IsReparsePoint() || info.IsDirectory() || info.links != 1) return Error(std::string(kInstallerFileShape));
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, GetSecurityInfo(f, secinfo::kOwner | secinfo::kDacl));
  std::optional<Sid> account;
  if (admit_user) {
    if (!sd.owner.has_value()) return Error(std::string(kInstallerOwner));
    const Sid& owner = *sd.owner;
    // Any other owner must resolve to a user account; a group, or a SID that cannot be looked up,
    // is refused. The accepted owner is then also allowed in the access entries.
    if (owner != sids::LocalSystem() && owner != sids::Administrators()) {
      Result<AccountInfo> who = LookupAccountSid(owner);
      if (!who.ok() || who->use != SidNameUse::kUser) return Error(std::string(kInstallerUserOwner));
      account = owner;
    }
  }
  PEXO_RETURN_IF_ERROR(windowsInstallerPrivateDescriptor(sd, account));
  // Asking for one byte more tells an oversized file from one that just fits: with a limit of
  // 4096, a result of 4097 bytes is refused.
  PEXO_ASSIGN_OR_RETURN(std::string bytes, readAtMost(f, limit + 1));
  if (bytes.empty() || bytes.size() > limit) return Error(std::string(kInstallerBounded));
  return bytes;
}

Status windowsInstallerAncestors(std::string_view directory) {
  std::string component(directory);
  while (true) {
    Result<FileStat> st = Lstat(component);
    if (!st.ok() || !PlainDirectory(*st)) return Error(std::string(kInstallerAncestor));
    PEXO_RETURN_IF_ERROR(checkManagerACL(component, false));
    std::string parent = winpath::Dir(component);
    // The parent of a volume root is the root itself, so the walk ends only after the root has
    // been checked too.
    if (parent == component) return Status();
    component = std::move(parent);
  }
}

Status windowsInstallerDirectory(std::string_view path) {
  PEXO_RETURN_IF_ERROR(windowsInstallerAncestors(winpath::Dir(path)));
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, windowsInstallerDescriptor(true, false));
  SecurityAttributes sa{&sd, false};
  // The descriptor applies only to a directory created here. One that already exists keeps its
  // own, and the check below decides whether it is acceptable.
  if (Status made = CreateDirectory(path, &sa); !made.ok() && !Exists(made)) return made;
  return checkTrustedPath(path, true);
}

Status windowsInstallerNamespaceDirectory(std::string_view path) {
  Result<FileStat> st = Lstat(path);
  if (!st.ok()) {
    // Only a missing path leads to creation; other lookup failures go back to the caller.
    if (IsNotFound(st.status())) return windowsInstallerDirectory(path);
    return st.status();
  }
  if (!PlainDirectory(*st)) return Error(std::string(kInstallerNamespace));
  // The walk starts at path itself, so the existing directory is judged along with its parents.
  return windowsInstallerAncestors(path);
}

Status setWindowsInstallerACL(std::string_view path, const SecurityDescriptor& sd) {
  PEXO_ASSIGN_OR_RETURN(File f, CreateFile(path, kMaximumAllowed, kFileShareRead | kFileShareWrite, nullptr,
                                           kOpenExisting, kFileFlagBackupSemantics | kFileFlagOpenReparsePoint));
  PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(f));
  // Hard links share one security descriptor, so a change made here would also show under the
  // file's other names. The link count is not applied to directories.
  if (info.IsReparsePoint() || (!info.IsDirectory() && info.links != 1)) {
    return Error(std::string(kInstallerLinkedTarget));
  }
  if (!sd.dacl_present() || !sd.dacl.has_value()) return Win32Error(win32::kFileNotFound, "setWindowsInstallerACL");
  return SetSecurityInfo(f, secinfo::kOwner | secinfo::kDacl | secinfo::kProtectedDacl, sd);
}

}  // namespace pexo::manager::access
