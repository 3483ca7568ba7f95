// The security hooks of the emulated file system: descriptors applied at
// creation, access checked at open against the caller's effective token.
#include "core/platform/emulated/security_hooks.h"

#include <sys/stat.h>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/security_store.h"
#include "core/platform/security_api.h"

namespace pexo::win::emulated {
namespace {

// Tokens that hold the security privilege (SACL access).
bool HoldsSecurityPrivilege(const Token& t) { return t.IsLocalSystem() || t.elevated; }

// Has three outcomes: an error, an empty optional when the object has no parent path, or the
// descriptor that governs the parent. An empty optional is not a failure; callers skip the
// parent's checks and inheritance for it.
Result<std::optional<SecurityDescriptor>> ReadParentSecurity(const SecurityObject& object) {
  if (object.parent_fd >= 0) {
    // Mostly the directory holds its own descriptor; its path is needed only
    // to derive one from further up.
    Result<std::optional<SecurityDescriptor>> stored = ReadStoredSecurity(object.parent_fd);
    if (!stored.ok()) return stored.status();
    if (*stored) return stored;
  }
  std::string parent = ParentHostPath(object.HostPath());
  if (parent.empty()) return std::optional<SecurityDescriptor>();
  // Reuses the open directory when there is one, and falls back to a lookup purely by path when
  // `parent_fd` is -1.
  Result<SecurityDescriptor> sd =
      object.parent_fd >= 0 ? DerivedSecurity(object.parent_fd, parent) : EffectiveSecurity(parent);
  if (!sd.ok()) return sd.status();
  return std::optional<SecurityDescriptor>(std::move(sd).value());
}

// Fills the object's cache on the first call. The outer optional says whether the parent was read,
// the inner one whether there is a parent, so "no parent" is remembered too. An error returns
// before the assignment, and the next call reads again.
Result<std::optional<SecurityDescriptor>> ParentSecurity(const SecurityObject& object) {
  if (!object.parent_sd) {
    PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> sd, ReadParentSecurity(object));
    object.parent_sd = std::move(sd);
  }
  return *object.parent_sd;
}

// Fixes the effective token at the first call, impersonation included. A SecurityObject must
// therefore not outlive the call it was built for, or a later check would use the identity of an
// earlier caller.
Result<Token> ObjectToken(const SecurityObject& object) {
  if (!object.token) {
    PEXO_ASSIGN_OR_RETURN(Token t, GetEffectiveToken());
    object.token = std::move(t);
  }
  return *object.token;
}

// Rights a token holds on a descriptor (0 when none).
uint32_t MaximumRights(const SecurityDescriptor& sd, const Token& token) {
  // A refused or failed check counts as no rights instead of an error, so CheckAccess can still
  // add what the parent directory grants.
  auto r = AccessCheck(sd, token, kMaximumAllowed);
  return r.ok() ? *r : 0;
}

}  // namespace

const std::string& SecurityObject::HostPath() const {
  if (host_path.empty() && fd >= 0) {
    if (auto hp = FdPath(fd); hp.ok()) host_path = *hp;
  }
  return host_path;
}

Status ApplyCreationSecurity(const SecurityObject& object, const SecurityAttributes* sa) {
  if (object.reparse_point) return Status::Ok();  // links carry no descriptor of their own
  PEXO_ASSIGN_OR_RETURN(Token token, ObjectToken(object));
  const SecurityDescriptor* ex = sa ? sa->descriptor : nullptr;
  // The owner is checked before anything is written, so a refused owner leaves no descriptor
  // stored on the new object.
  if (ex && ex->owner) PEXO_RETURN_IF_ERROR(CheckOwnerAllowed(token, *ex->owner));
  PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> parent, ParentSecurity(object));
  SecurityDescriptor sd = CreateObjectSecurity(parent ? &*parent : nullptr, ex, token, object.directory);
  return WriteStoredSecurity(object.fd, sd);
}

Result<uint32_t> CheckAccess(const SecurityObject& object, uint32_t desired_access, bool creating) {
  PEXO_ASSIGN_OR_RETURN(Token token, ObjectToken(object));
  // This bit is granted by the token's privilege and not by an access list. It is taken out before
  // the descriptor is checked and joined to the result at each successful return.
  uint32_t privileged = desired_access & kAccessSystemSecurity;
  if (privileged && !HoldsSecurityPrivilege(token)) {
    return Win32Error(win32::kPrivilegeNotHeld, "open with ACCESS_SYSTEM_SECURITY " + object.windows_path);
  }
  uint32_t desired = MapGenericFileAccess(desired_access & ~kAccessSystemSecurity);
  bool maximum = desired & kMaximumAllowed;
  // MAXIMUM_ALLOWED is a request, not a right a descriptor can grant. Left in `desired`, it would
  // make the comparisons with `granted` fail.
  desired &= ~kMaximumAllowed;

  if (creating) {
    // The directory must let the caller add the entry; the creator then holds
    // what it asked for, whatever the new descriptor says.
    PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> parent, ParentSecurity(object));
    if (parent) {
      uint32_t need = object.directory ? kFileAddSubdirectory : kFileAddFile;
      auto r = AccessCheck(*parent, token, need);
      if (!r.ok()) return Annotate("create " + object.windows_path, r.status());
    }
    return (maximum ? kFileAllAccess : 0) | desired | privileged;
  }

  PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> stored, ReadStoredSecurity(object.fd));
  SecurityDescriptor sd;
  if (stored) {
    sd = *std::move(stored);
  } else {
    PEXO_ASSIGN_OR_RETURN(sd, DerivedSecurity(object.fd, object.HostPath()));
  }
  uint32_t granted = MaximumRights(sd, token);
  // The parent is read only when the object's own descriptor falls short or the maximum is asked
  // for. If DELETE is wanted and the list grants only reading, FILE_DELETE_CHILD on the parent
  // adds kDelete and the check below passes.
  if ((granted & desired) != desired || maximum) {
    // DELETE through FILE_DELETE_CHILD of the directory, FILE_READ_ATTRIBUTES
    // through FILE_LIST_DIRECTORY.
    PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> parent, ParentSecurity(object));
    if (parent) {
      uint32_t p = MaximumRights(*parent, token);
      if (p & kFileDeleteChild) granted |= kDelete;
      if (p & kFileListDirectory) granted |= kFileReadAttributes;
    }
  }
  // Specific rights asked for along with the maximum must still all be granted. A maximum request
  // that yields nothing is refused, not opened with no rights.
  if ((granted & desired) != desired || (maximum && granted == 0)) {
    return Annotate(object.windows_path, Win32Error(win32::kAccessDenied, "open"));
  }
  // A plain request gets exactly what it asked for, even when the descriptor would grant more.
  return (maximum ? granted : desired) | privileged;
}

Status InitializeHostSecurity(const std::string& root) {
  // Reads the settings from `root` itself, because the operator's name is needed to create the
  // accounts. The accounts come before the descriptors, as the profile folder is owned by the
  // operator's account.
  PEXO_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(root + "/host.conf"));
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, ParseSettings(text));
  PEXO_RETURN_IF_ERROR(CreateAccounts(root, settings.operator_name));
  return ApplyStandardDescriptors(root);
}

Result<std::string> CurrentAccountProfile() {
  // Takes the process token, not the effective one, so impersonating another account does not
  // change the profile folder.
  PEXO_ASSIGN_OR_RETURN(Token token, GetCurrentProcessToken());
  if (token.IsLocalSystem()) return std::string("C:\\Windows\\System32\\config\\systemprofile");
  if (token.user == sids::LocalService()) return std::string("C:\\Windows\\ServiceProfiles\\LocalService");
  if (token.user == sids::NetworkService()) return std::string("C:\\Windows\\ServiceProfiles\\NetworkService");
  auto account = LookupAccountSid(token.user);
  if (account.ok() && account->domain == "NT SERVICE") return "C:\\Windows\\ServiceProfiles\\" + account->name;
  if (account.ok() && account->use == SidNameUse::kUser) return "C:\\Users\\" + account->name;
  // Reached when the lookup fails or finds something other than a service or a user; the
  // operator's profile then stands in.
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  return "C:\\Users\\" + settings.operator_name;
}

}  // namespace pexo::win::emulated
