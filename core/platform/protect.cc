/*
 * Gives files and directories an access list that names just the current account and LocalSystem,
 * and checks for such a list on an open handle. Both setters build the wanted descriptor from SDDL
 * text around the SID from CurrentAccountSid and write it by path; the directory setter first
 * reads what is in place and skips an equal write. CheckPrivateHandle changes nothing and accepts
 * more lists than the setters produce.
 */
#include "core/platform/protect.h"

#include <string>

#include "core/platform/atomic_write.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"

namespace pexo::win {
namespace {

// Asked before mask and sid are read, so an entry of another type, or with a size below 16, is
// refused first.
bool WellFormedAllow(const Ace& a) { return a.type == AceType::kAccessAllowed && a.size() >= 16; }

}  // namespace

Result<Sid> CurrentAccountSid() {
  PEXO_ASSIGN_OR_RETURN(Token token, GetCurrentProcessToken());
  return token.user;
}

bool SameProtectedDacl(const SecurityDescriptor* current, const SecurityDescriptor* wanted) {
  if (current == nullptr || wanted == nullptr) return false;
  if (!current->dacl_protected()) return false;
  if (!current->dacl_present() || !wanted->dacl_present()) return false;
  if (!current->dacl.has_value() || !wanted->dacl.has_value()) return false;
  const Acl& a = *current->dacl;
  const Acl& b = *wanted->dacl;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].flags != b[i].flags || a[i].size() != b[i].size()) return false;
    // Testing a[i] alone is enough, since b[i] already has the same type and size here.
    if (!WellFormedAllow(a[i]) || a[i].mask != b[i].mask || a[i].sid != b[i].sid) return false;
  }
  return true;
}

Status ProtectPrivateDirectory(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(Sid me, CurrentAccountSid());
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor wanted,
                        SddlToSecurityDescriptor("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me.ToString() + ")"));
  // A failed read is not returned: the list counts as different and the write below decides the
  // result.
  Result<SecurityDescriptor> current = GetNamedSecurityInfo(path, secinfo::kDacl);
  if (current.ok() && SameProtectedDacl(&*current, &wanted)) return Status();
  if (!wanted.dacl_present() || !wanted.dacl.has_value()) {
    return Win32Error(win32::kFileNotFound, "ProtectPrivateDirectory");
  }
  return SetNamedSecurityInfo(path, secinfo::kDacl | secinfo::kProtectedDacl, wanted);
}

Status ProtectAtomicFile(const File& file, uint32_t mode) {
  PEXO_RETURN_IF_ERROR(Fchmod(file, mode));
  // 0600 & 0077 is 0, so the private list follows; 0644 & 0077 is 0044, so the work ends with
  // Fchmod.
  if ((mode & 0077) != 0) return Status();
  PEXO_ASSIGN_OR_RETURN(Sid me, CurrentAccountSid());
  const std::string sid = me.ToString();
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor wanted,
                        SddlToSecurityDescriptor("O:" + sid + "D:P(A;;FA;;;SY)(A;;FA;;;" + sid + ")"));
  return SetNamedSecurityInfo(file.path(), secinfo::kOwner | secinfo::kDacl | secinfo::kProtectedDacl, wanted);
}

Status CheckPrivateHandle(const File& file, bool want_directory) {
  Result<FileInformation> info = GetFileInformationByHandle(file);
  if (!info.ok() || info->IsReparsePoint() || info->IsDirectory() != want_directory) {
    return Error(std::string(kPrivateTypeRequired));
  }
  if (!want_directory) {
    Result<uint32_t> type = GetFileType(file);
    if (!type.ok() || *type != kFileTypeDisk || (info->attributes & kFileAttributeDevice) != 0) {
      return Error(std::string(kPrivateTypeRequired));
    }
  }
  PEXO_ASSIGN_OR_RETURN(Sid me, CurrentAccountSid());
  const Sid system = sids::LocalSystem();
  Result<SecurityDescriptor> sd = GetSecurityInfo(file, secinfo::kOwner | secinfo::kDacl);
  if (!sd.ok()) return Wrap(sd.status(), std::string(kPrivateDescriptorUnavailable));
  if (!sd->owner.has_value() || (*sd->owner != me && *sd->owner != system)) {
    return Error(std::string(kPrivateOwnerRequired));
  }
  // A null list has no value and an empty one no entries; both are refused before the loop, which
  // would pass an empty list.
  if (!sd->dacl_present() || !sd->dacl.has_value() || sd->dacl->empty()) {
    return Error(std::string(kPrivateDaclRequired));
  }
  // Only type, size and SID count here: a read-only or inherit-only entry passes, and the
  // protected bit is not asked for.
  for (const Ace& a : *sd->dacl) {
    if (!WellFormedAllow(a)) return Error(std::string(kPrivateUnsupportedEntry));
    if (a.sid != me && a.sid != system) return Error(std::string(kPrivateForeignEntry));
  }
  return Status();
}

}  // namespace pexo::win
