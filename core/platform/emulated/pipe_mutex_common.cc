/*
 * Keeps no state of its own: names become lookup keys, lock calls act on a file descriptor the
 * caller owns, and the security helpers work on descriptors and tokens passed in. POSIX failures
 * come back through PosixError and Windows codes through Win32Error, while a lock held elsewhere
 * is an ordinary false. The mask CheckObjectAccess grants has the form SelectSecurityParts takes
 * as `granted` when parts of a descriptor are read later.
 */
#include "core/platform/emulated/pipe_mutex_common.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/security_store.h"

namespace pexo::win::emulated {

Result<std::string> ObjectDirectory(std::string_view leaf) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  std::string dir = root + "/" + std::string(leaf);
  // Creating first and accepting EEXIST lets two processes race here without either failing. Only
  // the last level is made, so the root must already exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + dir);
  return dir;
}

std::string ObjectHash(std::string_view key) { return Sha256Hex(key).substr(0, 32); }

Result<std::string> PipeNameKey(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  constexpr size_t kMaxName = 256;
  // The prefix has 9 characters, and `<=` also refuses the bare prefix, so the shortest accepted
  // name has 10.
  if (name.size() <= kPrefix.size() || !EqualFoldAscii(name.substr(0, kPrefix.size()), kPrefix)) {
    return Win32Error(win32::kInvalidName, "pipe name " + Quote(name));
  }
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.size() > kMaxName || rest.find('\\') != std::string_view::npos ||
      rest.find('\0') != std::string_view::npos || !ValidUtf8(rest)) {
    return Win32Error(win32::kInvalidName, "pipe name " + Quote(name));
  }
  return AsciiUpper(rest);
}

Result<std::string> MutexNameKey(std::string_view name, uint32_t session_id) {
  constexpr size_t kMaxName = 260;
  constexpr uint32_t kErrorFilenameExcedRange = 206;
  // The limit counts the namespace prefix too. It is tested before the NUL, so a long name holding
  // one still reports 206.
  if (name.size() > kMaxName) return Win32Error(kErrorFilenameExcedRange, "mutex name too long");
  if (name.find('\0') != std::string_view::npos) return Win32Error(win32::kInvalidName, "mutex name " + Quote(name));
  std::string ns = "session" + std::to_string(session_id);
  std::string_view rest = name;
  // The match is case-sensitive: "global\x" keeps its backslash and ends in the path error below.
  // In session 1, "Local\x" and "x" both give "session1\x", while "Global\x" gives "global\x".
  if (rest.starts_with("Global\\")) {
    ns = "global";
    rest.remove_prefix(7);
  } else if (rest.starts_with("Local\\")) {
    rest.remove_prefix(6);
  }
  if (rest.empty() || rest.find('\\') != std::string_view::npos) {
    return Win32Error(win32::kPathNotFound, "mutex name " + Quote(name));
  }
  return ns + "\\" + std::string(rest);
}

namespace {

struct flock OneByte(short type, off_t offset) {
  // The empty initializer also zeroes l_pid, which the F_OFD commands require; otherwise they fail
  // with EINVAL.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = 1;
  return fl;
}

}  // namespace

Result<bool> OfdTryLock(int fd, short type, off_t offset) {
  struct flock fl = OneByte(type, offset);
  if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  // POSIX allows either errno for a conflicting lock.
  if (errno == EAGAIN || errno == EACCES) return false;
  return PosixError(errno, "F_OFD_SETLK");
}

Status OfdWaitLock(int fd, short type, off_t offset) {
  struct flock fl = OneByte(type, offset);
  while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    // A signal only restarts the wait, so it cannot end it early.
    if (errno != EINTR) return PosixError(errno, "F_OFD_SETLKW");
  }
  return Status::Ok();
}

Status OfdUnlock(int fd, off_t offset) {
  struct flock fl = OneByte(F_UNLCK, offset);
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) return PosixError(errno, "F_OFD_SETLK unlock");
  return Status::Ok();
}

Result<bool> OfdHeldByOthers(int fd, off_t offset) {
  // A write lock conflicts with read and write locks alike, so this probe notices both. The kernel
  // sets l_type to F_UNLCK when nothing conflicts; locks taken through the same open file
  // description never do. The answer may be stale once returned.
  struct flock fl = OneByte(F_WRLCK, offset);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return PosixError(errno, "F_OFD_GETLK");
  return fl.l_type != F_UNLCK;
}

Result<SecurityDescriptor> NewObjectSecurity(const SecurityDescriptor* explicit_sd, const Token& token) {
  if (explicit_sd && explicit_sd->owner) PEXO_RETURN_IF_ERROR(CheckOwnerAllowed(token, *explicit_sd->owner));
  return CreateObjectSecurity(nullptr, explicit_sd, token, false);
}

Result<uint32_t> CheckObjectAccess(const SecurityDescriptor& sd, const Token& token, uint32_t desired,
                                   std::string_view op) {
  Result<uint32_t> granted = AccessCheck(sd, token, desired);
  if (!granted.ok()) return Annotate(op, granted.status());
  return granted;
}

Result<SecurityDescriptor> SelectSecurityParts(const SecurityDescriptor& sd, uint32_t granted, uint32_t info,
                                               std::string_view op) {
  auto need = [&](uint32_t right) -> Status {
    if ((granted & right) == right) return Status::Ok();
    return Annotate("the handle lacks the right", Win32Error(win32::kAccessDenied, op));
  };
  if (info & (secinfo::kOwner | secinfo::kGroup | secinfo::kDacl | secinfo::kLabel)) {
    PEXO_RETURN_IF_ERROR(need(kReadControl));
  }
  // Asking for the DACL and the SACL together needs both rights; lacking one refuses the whole
  // request.
  if (info & secinfo::kSacl) PEXO_RETURN_IF_ERROR(need(kAccessSystemSecurity));
  SecurityDescriptor out;
  if (info & secinfo::kOwner) out.owner = sd.owner;
  if (info & secinfo::kGroup) out.group = sd.group;
  if ((info & secinfo::kDacl) && sd.dacl_present()) {
    out.SetDacl(sd.dacl);
    out.control |= sd.control & (sd_control::kDaclProtected | sd_control::kDaclAutoInherited);
  }
  if ((info & (secinfo::kSacl | secinfo::kLabel)) && sd.sacl_present()) {
    std::optional<Acl> sacl = sd.sacl;
    // The label is stored in the SACL but needs only kReadControl. When kSacl was not asked for,
    // the other entries are dropped from the copy, so a handle without kAccessSystemSecurity never
    // sees them.
    if (sacl && !(info & secinfo::kSacl)) {
      std::erase_if(*sacl, [](const Ace& a) { return a.type != AceType::kMandatoryLabel; });
    }
    out.SetSacl(std::move(sacl));
    out.control |= sd.control & (sd_control::kSaclProtected | sd_control::kSaclAutoInherited);
  }
  return out;
}

}  // namespace pexo::win::emulated
