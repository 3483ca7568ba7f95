/*
 * Answers security queries and updates on host files, keeping each object's descriptor as text in
 * an extended attribute and deriving one where none is stored. A lookup reads the attribute and,
 * if it is absent, climbs from directory to directory until it meets a stored descriptor or the
 * volume root, then applies inheritance on the way back down. An update checks the handle's
 * rights, merges the change into the descriptor in force, writes it and, for a directory, walks
 * the tree below so that the children follow. The calls by path open the object with the rights
 * that the calls by handle then check. Nothing is cached in memory: the attributes on disk are the
 * whole state.
 */
#include "core/platform/emulated/security_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"

namespace pexo::win::emulated {
namespace {

// The write limit and the largest read buffer are the same number, so whatever WriteStoredSecurity
// accepts, ReadStoredSecurity can read back.
constexpr size_t kMaxStored = 64 * 1024;
// Bounds the recursion of PropagateBelow, which uses one stack frame and one open descriptor per
// directory level.
constexpr int kMaxDepth = 512;

// Opening or naming this path reaches the very object behind the descriptor, even if its own path
// has been renamed since. The attribute calls need it because fgetxattr and fsetxattr refuse an
// O_PATH descriptor with EBADF.
std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The standard descriptor of a volume root.
SecurityDescriptor RootDescriptor() {
  const std::string ti = sids::TrustedInstaller().ToString();
  // The text is fixed apart from the SID, so a parse failure could only be a programming error and
  // value() is taken without a check. The P in "D:PAI" marks the DACL as protected from
  // inheritance.
  return SddlToSecurityDescriptor("O:" + ti + "G:" + ti +
                                  "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)"
                                  "(A;OICI;0x1200a9;;;BU)")
      .value();
}

// What an object without a stored descriptor holds: the inheritance of its
// directory, owned like the directory.
SecurityDescriptor Derived(const SecurityDescriptor& parent, bool is_dir) {
  // Only owner and group are given explicitly; the entries are left to come from the parent. A
  // parent without an owner or group yields LocalSystem for that part.
  SecurityDescriptor ex;
  ex.owner = parent.owner.value_or(sids::LocalSystem());
  ex.group = parent.group.value_or(sids::LocalSystem());
  return CreateObjectSecurity(&parent, &ex, LocalSystemToken(), is_dir);
}

// The parts of `sd` that `info` names.
SecurityDescriptor Select(const SecurityDescriptor& sd, uint32_t info) {
  // Starts from an empty descriptor, so a part that was not asked for stays absent instead of
  // being copied by accident.
  SecurityDescriptor out;
  if (info & secinfo::kOwner) out.owner = sd.owner;
  if (info & secinfo::kGroup) out.group = sd.group;
  if ((info & secinfo::kDacl) && sd.dacl_present()) {
    out.SetDacl(sd.dacl);
    // These control bits describe the DACL as a whole, not an entry in it, so they have to be
    // carried over separately from the list.
    out.control |= sd.control & (sd_control::kDaclProtected | sd_control::kDaclAutoInherited |
                                 sd_control::kDaclAutoInheritReq);
  }
  // The mandatory label is an entry inside the SACL, so a request for the label alone still has to
  // go through the SACL.
  if ((info & (secinfo::kSacl | secinfo::kLabel)) && sd.sacl_present()) {
    // A SACL can be present and still hold no list, hence the second test before filtering. The
    // filter works on a copy and leaves `sd` untouched.
    std::optional<Acl> sacl = sd.sacl;
    if (sacl && !(info & secinfo::kSacl)) {
      // Without kSacl the caller has only shown the right to read the label, so the other entries
      // must not leave this function. If there is no label entry, the result is a present but
      // empty SACL.
      std::erase_if(*sacl, [](const Ace& a) { return a.type != AceType::kMandatoryLabel; });
    }
    out.SetSacl(std::move(sacl));
    out.control |= sd.control & (sd_control::kSaclProtected | sd_control::kSaclAutoInherited |
                                 sd_control::kSaclAutoInheritReq);
  }
  return out;
}

// All bits of `right` must be granted, not just one of them, which is why the masked value is
// compared with `right` and not with zero.
Status NeedRight(uint32_t granted, uint32_t right, std::string_view op) {
  if ((granted & right) == right) return Status::Ok();
  return Annotate("the handle lacks the right", Win32Error(win32::kAccessDenied, op));
}

Result<bool> IsDirectoryFd(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return PosixError(errno, "fstat");
  return S_ISDIR(st.st_mode);
}

// Depth-first walk: each child's new descriptor is computed from its directory's new one, and is
// in turn what its own children inherit from. With A/B/f and a change on A, f is computed from the
// new descriptor of B, never directly from A.
Status PropagateBelow(const std::string& dir, const SecurityDescriptor& dir_sd, int depth) {
  if (depth > kMaxDepth) return Win32Error(win32::kInvalidParameter, "propagate: tree too deep");
  DIR* d = opendir(dir.c_str());
  if (!d) return PosixError(errno, "opendir " + dir);
  // The names are gathered and the stream closed before any child is handled, so a level of
  // recursion keeps one descriptor open instead of two. Nothing may return between opendir and
  // closedir, or the stream would leak.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  for (const std::string& n : names) {
    std::string path = dir + "/" + n;
    // O_PATH needs no read permission on the object and does not block on a FIFO. With O_NOFOLLOW
    // a link is opened as itself, so the check below can skip it and the walk cannot leave the
    // tree.
    UniqueFd fd(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) continue;  // gone meanwhile
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> stored, ReadStoredSecurity(fd.get()));
    // A stored descriptor has its inherited part recomputed; an object without one gets a wholly
    // derived descriptor, which the next line then stores.
    SecurityDescriptor next = stored ? Reinherit(*stored, dir_sd, S_ISDIR(st.st_mode)) : Derived(dir_sd, S_ISDIR(st.st_mode));
    if (!stored || next != *stored) PEXO_RETURN_IF_ERROR(WriteStoredSecurity(fd.get(), next));
    // A directory that comes out unchanged is not entered, since what its children inherit has not
    // changed either. Objects below it that have no stored descriptor go on being derived when
    // they are read.
    if (S_ISDIR(st.st_mode) && (!stored || next != *stored)) PEXO_RETURN_IF_ERROR(PropagateBelow(path, next, depth + 1));
  }
  return Status::Ok();
}

}  // namespace

Result<std::optional<SecurityDescriptor>> ReadStoredSecurity(int fd) {
  // Most texts fit the first buffer. One of 5000 bytes fails with ERANGE, the buffer grows to
  // 65536, and the second pass reads it; `by_path` survives between passes, so the refused call is
  // not repeated.
  std::string buf(4096, '\0');
  bool by_path = false;  // an O_PATH descriptor: through /proc
  for (int attempt = 0; attempt < 3; attempt++) {
    ssize_t n = by_path ? -1 : fgetxattr(fd, kSecurityXattr, buf.data(), buf.size());
    if (!by_path && n < 0 && errno == EBADF) {
      // Only an O_PATH descriptor can stand for a link. Through /proc the
      // query names the link itself, never its target, and a link holds no
      // user attribute: no descriptor, as below.
      by_path = true;
    }
    // The result and errno of this call replace those of the refused one, so the tests below serve
    // both routes.
    if (by_path) n = getxattr(ProcFdPath(fd).c_str(), kSecurityXattr, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      auto sd = SddlToSecurityDescriptor(buf);
      // Text that does not parse is an error and not "none stored"; otherwise a damaged descriptor
      // would silently be replaced by an inherited one.
      if (!sd.ok()) return Annotate("stored security descriptor", sd.status());
      return std::optional<SecurityDescriptor>(std::move(sd).value());
    }
    // No attribute, a file system without user attributes, and an object that may not carry them
    // all read as "none stored". Reading therefore works on such file systems, while writing
    // reports an error.
    if (errno == ENODATA || errno == ENOTSUP || errno == EPERM) return std::optional<SecurityDescriptor>();
    // ERANGE is worth another pass only while the buffer can still grow; at the full size it is
    // reported like any other failure.
    if (errno != ERANGE || buf.size() >= kMaxStored) return PosixError(errno, "read security descriptor");
    buf.resize(kMaxStored);
  }
  return Win32Error(win32::kInvalidSecurityDescr, "read security descriptor");
}

Status WriteStoredSecurity(int fd, const SecurityDescriptor& sd) {
  std::string text = SecurityDescriptorToSddl(sd);
  if (text.size() > kMaxStored) return Win32Error(win32::kInvalidAcl, "security descriptor larger than 64 KiB");
  // With flags 0 the call creates the attribute or replaces an existing one, so first and later
  // writes need no distinction.
  int r = fsetxattr(fd, kSecurityXattr, text.data(), text.size(), 0);
  // Retried by path for an O_PATH descriptor. If this fails too, the errno examined below is the
  // one from this second call.
  if (r != 0 && errno == EBADF) r = setxattr(ProcFdPath(fd).c_str(), kSecurityXattr, text.data(), text.size(), 0);
  if (r != 0) {
    if (errno == EPERM) return Win32Error(win32::kNotSupported, "security descriptor of a link");
    if (errno == ENOTSUP) {
      return Annotate("the host's Linux file system keeps no user extended attributes",
                      Win32Error(win32::kNotSupported, "write security descriptor"));
    }
    return PosixError(errno, "write security descriptor");
  }
  return Status::Ok();
}

// Works on the text of the path alone and does not touch the object. With root /h,
// "/h/drives/C/Windows/" gives "/h/drives/C", while "/h/drives/C" gives "". Callers take "" to
// mean that there is no parent to inherit from.
std::string ParentHostPath(const std::string& host_path) {
  auto root = HostRoot();
  if (!root.ok()) return "";
  std::vector<std::string> roots{*root};
  // The resolved root only when the path is not under the root as named.
  if (host_path.rfind(*root + "/drives/", 0) != 0) {
    char real[PATH_MAX];
    // Covers a root that is reached through a link while the given path is already resolved. The
    // answer keeps whichever form of the root matched.
    if (realpath(root->c_str(), real) != nullptr && *root != real) roots.emplace_back(real);
  }
  for (const std::string& r : roots) {
    // The slash at the end matters: without it a sibling such as "/h/drives2" would match as well.
    std::string prefix = r + "/drives/";
    if (host_path.rfind(prefix, 0) != 0) continue;
    // Begins with the volume name, for example "C/Windows". Trailing slashes go first, or "C/"
    // would be split into "C" and an empty name and the volume root would seem to have a parent.
    std::string rest = host_path.substr(prefix.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    size_t slash = rest.rfind('/');
    if (slash == std::string::npos) return "";  // the volume root
    return prefix + rest.substr(0, slash);
  }
  return "";
}

Result<SecurityDescriptor> EffectiveSecurity(int fd, const std::string& host_path) {
  PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> stored, ReadStoredSecurity(fd));
  // A stored descriptor is final: the parent is not consulted, because inherited entries were
  // already merged into it when it was written.
  if (stored) return *stored;
  return DerivedSecurity(fd, host_path);
}

// Recurses through EffectiveSecurity, one directory up each time, and ends because the path gets
// shorter. For C/a/b/f with only C stored, the descriptor of a is derived from C, b from a, and f
// from b. The intermediate results are not written to disk.
Result<SecurityDescriptor> DerivedSecurity(int fd, const std::string& host_path) {
  std::string parent = ParentHostPath(host_path);
  // Taken for a volume root and for every other path to which ParentHostPath gives no parent.
  if (parent.empty()) return RootDescriptor();
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor parent_sd, EffectiveSecurity(parent));
  struct stat st;
  if (fstat(fd, &st) != 0) return PosixError(errno, "fstat " + host_path);
  return Derived(parent_sd, S_ISDIR(st.st_mode));
}

Result<SecurityDescriptor> EffectiveSecurity(const std::string& host_path) {
  // The final component is not followed, so the descriptor of a link is that of the link and not
  // of its target.
  UniqueFd fd(open(host_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return PosixError(errno, "open " + host_path);
  return EffectiveSecurity(fd.get(), host_path);
}

Status CheckOwnerAllowed(const Token& token, const Sid& owner) {
  if (token.IsLocalSystem() || owner == token.user) return Status::Ok();
  for (const TokenGroup& g : token.groups) {
    // Three conditions together: the group matches, it is enabled in the token, and it carries the
    // owner flag. Mere membership is not enough.
    if (g.sid == owner && g.enabled() && (g.attributes & group_attr::kOwner)) return Status::Ok();
  }
  return Annotate("owner " + owner.ToString() + " is not the caller's", Win32Error(win32::kInvalidOwner, "set owner"));
}

Status PropagateInheritance(const std::string& dir_host_path, const SecurityDescriptor& dir_sd) {
  return PropagateBelow(dir_host_path, dir_sd, 0);
}

Status ApplyStandardDescriptors(const std::string& root) {
  PEXO_ASSIGN_OR_RETURN(std::string settings_text, ReadWholeFile(root + "/host.conf"));
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, ParseSettings(settings_text));
  PEXO_ASSIGN_OR_RETURN(std::string accounts_text, ReadWholeFile(root + "/security/accounts"));
  PEXO_ASSIGN_OR_RETURN(AccountDatabase db, ParseAccounts(accounts_text));
  // The operator's SID is needed for the profile folder below, so a host whose settings name an
  // unknown account fails here, before anything has been written.
  const LocalUser* op = db.FindUser(settings.operator_name);
  if (!op) return Error("host accounts lack the operator " + settings.operator_name);
  const std::string ti = sids::TrustedInstaller().ToString();
  const std::string opsid = db.UserSid(*op).ToString();
  const std::string system_folder =
      "O:" + ti + "G:" + ti +
      "D:PAI(A;;FA;;;" + ti + ")(A;CIIO;GA;;;" + ti +
      ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
      "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
  const std::string shared_data =
      "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)";
  struct Folder {
    std::string path;
    std::string sddl;
  };
  const std::string c = root + "/drives/C";
  const Folder folders[] = {
      {c, SecurityDescriptorToSddl(RootDescriptor())},
      {c + "/Windows", system_folder},
      {c + "/Windows/System32", system_folder},
      {c + "/Windows/System32/config/systemprofile", "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {c + "/Windows/Temp", "O:SYG:SYD:PAI(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x100026;;;BU)"},
      {c + "/Program Files", system_folder},
      {c + "/Program Files (x86)", system_folder},
      {c + "/ProgramData", shared_data},
      {c + "/Users",
       "O:SYG:SYD:PAI(A;OICIIO;GA;;;SY)(A;;FA;;;SY)(A;OICIIO;GA;;;BA)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"
       "(A;OICIIO;GXGR;;;BU)(A;;0x1200a9;;;WD)"},
      {c + "/Users/Public", shared_data},
      {c + "/Users/" + settings.operator_name,
       "O:" + opsid + "G:" + opsid + "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + opsid + ")"},
  };
  // These have to be written before the walk at the end. PropagateBelow keeps what it finds stored
  // as its starting point, but would give a folder without a descriptor one derived from its
  // parent.
  for (const Folder& f : folders) {
    UniqueFd fd(open(f.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.ok()) {
      // A folder the host does not have is left out, not created.
      if (errno == ENOENT) continue;
      return PosixError(errno, "open " + f.path);
    }
    PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, SddlToSecurityDescriptor(f.sddl));
    PEXO_RETURN_IF_ERROR(WriteStoredSecurity(fd.get(), sd));
  }
  // Everything else inherits from the folders above.
  return PropagateBelow(c, RootDescriptor(), 0);
}

}  // namespace pexo::win::emulated

namespace pexo::win {

using emulated::EffectiveSecurity;
using emulated::HandleFd;
using emulated::HandleHostPath;

Result<SecurityDescriptor> GetSecurityInfo(const File& f, uint32_t info) {
  if (!f.valid()) return Win32Error(win32::kInvalidHandle, "GetSecurityInfo");
  uint32_t granted = f.granted_access();
  // The label lives in the SACL but is readable with the ordinary read right; only the full SACL
  // asks for the stronger one.
  if (info & (secinfo::kOwner | secinfo::kGroup | secinfo::kDacl | secinfo::kLabel)) {
    PEXO_RETURN_IF_ERROR(emulated::NeedRight(granted, kReadControl, "GetSecurityInfo"));
  }
  if (info & secinfo::kSacl) {
    PEXO_RETURN_IF_ERROR(emulated::NeedRight(granted, kAccessSystemSecurity, "GetSecurityInfo"));
  }
  // Reads the descriptor in force, so an object without a stored one still gives a full answer.
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, EffectiveSecurity(HandleFd(f), HandleHostPath(f)));
  return emulated::Select(sd, info);
}

Status SetSecurityInfo(const File& f, uint32_t info, const SecurityDescriptor& update) {
  if (!f.valid()) return Win32Error(win32::kInvalidHandle, "SetSecurityInfo");
  uint32_t granted = f.granted_access();
  // Changing the label takes the same right as changing the owner, not the one for the SACL.
  if (info & (secinfo::kOwner | secinfo::kGroup | secinfo::kLabel)) {
    PEXO_RETURN_IF_ERROR(emulated::NeedRight(granted, kWriteOwner, "SetSecurityInfo"));
  }
  if (info & secinfo::kDacl) PEXO_RETURN_IF_ERROR(emulated::NeedRight(granted, kWriteDac, "SetSecurityInfo"));
  if (info & secinfo::kSacl) {
    PEXO_RETURN_IF_ERROR(emulated::NeedRight(granted, kAccessSystemSecurity, "SetSecurityInfo"));
  }
  // The right to write the owner does not allow an arbitrary owner: the new one must also be
  // acceptable for the effective token. The checks on rights and owner come before the first
  // write, so a refused call changes nothing.
  if ((info & secinfo::kOwner) && update.owner) {
    PEXO_ASSIGN_OR_RETURN(Token token, GetEffectiveToken());
    PEXO_RETURN_IF_ERROR(emulated::CheckOwnerAllowed(token, *update.owner));
  }
  int fd = HandleFd(f);
  std::string host = HandleHostPath(f);
  PEXO_ASSIGN_OR_RETURN(bool is_dir, emulated::IsDirectoryFd(fd));
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor current, EffectiveSecurity(fd, host));
  std::optional<SecurityDescriptor> parent;
  // The parent is needed so that inherited entries can be worked out again. A volume root has none
  // and passes a null pointer below.
  if (std::string p = emulated::ParentHostPath(host); !p.empty()) {
    PEXO_ASSIGN_OR_RETURN(SecurityDescriptor psd, EffectiveSecurity(p));
    parent = std::move(psd);
  }
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor next,
                        ApplySecurityInfo(current, update, info, parent ? &*parent : nullptr, is_dir));
  // Stores the complete merged descriptor. An object whose descriptor was only derived until now
  // has its own from here on.
  PEXO_RETURN_IF_ERROR(emulated::WriteStoredSecurity(fd, next));
  // Owner and group count as well as the lists, because Derived copies them from the directory. A
  // change of the label alone does not walk the tree.
  if (is_dir && (info & (secinfo::kDacl | secinfo::kSacl | secinfo::kOwner | secinfo::kGroup))) {
    return emulated::PropagateInheritance(host, next);
  }
  return Status::Ok();
}

namespace {

// Backup semantics are what lets CreateFile open a directory. Sharing everything keeps this short
// open from clashing with other users of the file over share modes.
Result<File> OpenForSecurity(std::string_view path, uint32_t access_mask) {
  return CreateFile(path, access_mask, kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr, kOpenExisting,
                    kFileFlagBackupSemantics);
}

// Must agree with the checks in GetSecurityInfo, or the handle opened here would be refused there.
// For DACL plus SACL it gives kReadControl | kAccessSystemSecurity.
uint32_t ReadRights(uint32_t info) {
  uint32_t r = 0;
  if (info & (secinfo::kOwner | secinfo::kGroup | secinfo::kDacl | secinfo::kLabel)) r |= kReadControl;
  if (info & secinfo::kSacl) r |= kAccessSystemSecurity;
  return r;
}

// The counterpart for SetSecurityInfo. It asks for no read right: that function looks up the
// current descriptor through the Linux descriptor, without going through the handle's access mask.
uint32_t WriteRights(uint32_t info) {
  uint32_t r = 0;
  if (info & (secinfo::kOwner | secinfo::kGroup | secinfo::kLabel)) r |= kWriteOwner;
  if (info & secinfo::kDacl) r |= kWriteDac;
  if (info & secinfo::kSacl) r |= kAccessSystemSecurity;
  return r;
}

}  // namespace

Result<SecurityDescriptor> GetNamedSecurityInfo(std::string_view path, uint32_t info) {
  PEXO_ASSIGN_OR_RETURN(File f, OpenForSecurity(path, ReadRights(info)));
  return GetSecurityInfo(f, info);
}

Status SetNamedSecurityInfo(std::string_view path, uint32_t info, const SecurityDescriptor& sd) {
  PEXO_ASSIGN_OR_RETURN(File f, OpenForSecurity(path, WriteRights(info)));
  return SetSecurityInfo(f, info, sd);
}

}  // namespace pexo::win
