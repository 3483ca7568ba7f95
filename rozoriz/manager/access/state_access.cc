/*
 * Builds, checks and repairs the access list of state objects, always through an open handle.
 * validateWindowsStateDescriptor holds the base rule; checkWindowsStateObject adds the object's
 * shape, and windowsStateHasPolicy adds full access for both principals. protectWindowsStateFile
 * ties them together: it checks shape and owner, stops if the policy already holds, and otherwise
 * reopens the object, sets the list and checks the result.
 */
#include "rozoriz/manager/access/state_access.h"

#include <string>

#include "core/platform/sddl.h"
#include "core/platform/security_api.h"

namespace pexo::manager::access {
namespace {

using namespace pexo::win;

bool Principal(const Sid& sid, const Sid& backend) { return sid == sids::LocalSystem() || sid == backend; }

// A generic-all bit counts by itself; otherwise no bit may be missing. 0x1F01FE fails because it
// lacks the lowest bit of FILE_ALL_ACCESS, 0x1F01FF.
bool FullAccess(uint32_t mask) {
  return (mask & kGenericAll) != 0 || (mask & kFileAllAccess) == kFileAllAccess;
}

}  // namespace

Result<SecurityDescriptor> windowsStateDescriptor(const Sid& backend, bool directory) {
  const std::string inherit = directory ? "OICI" : "";
  // P cuts off entries from the parent. No owner is named, as the list is applied without touching
  // the owner.
  return SddlToSecurityDescriptor("D:P(A;" + inherit + ";FA;;;SY)(A;" + inherit + ";FA;;;" + backend.ToString() +
                                  ")");
}

Result<File> reopenWindowsStateObject(const File& handle, uint32_t desired, uint32_t share, bool directory) {
  NtCreateOptions o;
  // Synchronous I/O, chosen below, requires SYNCHRONIZE on the handle.
  o.desired_access = desired | kSynchronize;
  o.object_attributes = kObjCaseInsensitive | kObjDontReparse;
  o.share_access = share;
  o.disposition = kFileOpen;
  o.create_options = kFileSynchronousIoNonalert | kFileOpenReparsePointOption |
                     (directory ? kFileDirectoryFile : kFileNonDirectoryFile);
  // An empty name relative to the handle means the handle's own object, so a rename in between
  // can't redirect the open.
  return NtCreateFile(&handle, "", o);
}

Status validateWindowsStateDescriptor(const SecurityDescriptor& sd, const Sid& backend, bool check_list) {
  if (!sd.owner.has_value() || !Principal(*sd.owner, backend)) return Error(std::string(kStateOwner));
  if (!check_list) return Status();
  // A null list would grant everyone access and an empty one nobody; neither is a private list.
  if (!sd.dacl_present() || !sd.dacl.has_value() || sd.dacl->empty()) return Error(std::string(kStateDacl));
  for (const Ace& a : *sd.dacl) {
    if (a.type != AceType::kAccessAllowed || a.size() < 16) return Error(std::string(kStateEntry));
    if (!Principal(a.sid, backend)) return Error(std::string(kStateForeign));
  }
  return Status();
}

Status checkWindowsStateObject(const File& handle, const Sid& backend, bool directory, bool check_list) {
  PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(handle));
  // A file with a second hard link could be reached under another name. Directories are exempt
  // from the link count.
  if (info.IsReparsePoint() || info.IsDirectory() != directory || (!info.IsDirectory() && info.links != 1)) {
    return Error(std::string(kStateObjectShape));
  }
  Result<SecurityDescriptor> sd = GetSecurityInfo(handle, secinfo::kOwner | secinfo::kDacl);
  if (!sd.ok()) return Annotate(kStateReadDescriptor, sd.status());
  return validateWindowsStateDescriptor(*sd, backend, check_list);
}

bool windowsStateHasPolicy(const SecurityDescriptor& sd, const Sid& backend, bool directory) {
  // Must come first: the loop dereferences sd.dacl, which this check proves present.
  if (!validateWindowsStateDescriptor(sd, backend, true).ok()) return false;
  bool system = false;
  bool account = false;
  for (const Ace& a : *sd.dacl) {
    // Rights are not added up across entries: one entry has to carry full access and, on a
    // directory, both inheritance flags.
    if (a.inherit_only() || !FullAccess(a.mask)) continue;
    if (directory && ((a.flags & ace_flags::kObjectInherit) == 0 || (a.flags & ace_flags::kContainerInherit) == 0)) {
      continue;
    }
    system = system || a.sid == sids::LocalSystem();
    account = account || a.sid == backend;
  }
  return system && account;
}

Status checkWindowsStatePolicy(const File& handle, const Sid& backend, bool directory) {
  PEXO_RETURN_IF_ERROR(checkWindowsStateObject(handle, backend, directory, true));
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, GetSecurityInfo(handle, secinfo::kOwner | secinfo::kDacl));
  if (!windowsStateHasPolicy(sd, backend, directory)) return Error(std::string(kStatePolicy));
  return Status();
}

Status applyWindowsStateACL(const File& handle, const Sid& backend, bool directory) {
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, windowsStateDescriptor(backend, directory));
  if (Status set = SetSecurityInfo(handle, secinfo::kDacl | secinfo::kProtectedDacl, sd); !set.ok()) {
    return Annotate(kStateApply, set);
  }
  // The list is read back, so success means the policy holds and not just that the call returned.
  return checkWindowsStatePolicy(handle, backend, directory);
}

Status protectWindowsStateFile(const File& file, const Sid& backend, bool directory) {
  // The list is left out here, since a bad list is what gets repaired; a wrong owner or shape ends
  // the call.
  PEXO_RETURN_IF_ERROR(checkWindowsStateObject(file, backend, directory, false));
  if (checkWindowsStatePolicy(file, backend, directory).ok()) return Status();
  Result<File> writable =
      reopenWindowsStateObject(file, kMaximumAllowed, kFileShareRead | kFileShareWrite, directory);
  if (!writable.ok()) return Annotate(kStateReopen, writable.status());
  Status applied = applyWindowsStateACL(*writable, backend, directory);
  (void)writable->Close();
  return applied;
}

}  // namespace pexo::manager::access
