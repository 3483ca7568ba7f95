// The Manager's path rule: nobody but the machine's administrators may have
// planted or be able to replace a path the Manager reads or writes.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/security.h"

namespace pexo::manager::access {

inline constexpr std::string_view kTrustedPathLink = "symlink in manager trusted path";
inline constexpr std::string_view kTrustedPathOwner =
    "Manager paths and ancestors require protected SYSTEM/administrator ownership";
inline constexpr std::string_view kTrustedPathDacl = "Manager path has missing/unrestricted DACL";
inline constexpr std::string_view kTrustedPathAceType =
    "unsupported Manager DACL ACE type; explicit protected ACL required";
inline constexpr std::string_view kTrustedPathWritable = "non-administrator can modify/replace Manager path";
inline constexpr std::string_view kTrustedPathAccount =
    "production Manager requires an administrator/service account and protected installer ACLs";

// For the length of one operation on this thread (a staging, a validation),
// the walk keeps a handle on every ancestor it proved and judges an ancestor
// again only when the object at its name is no longer the one proved; the
// leaf is judged every time. The proved directories are watched for name
// changes: while nothing changed, an ancestor once found at its name is not
// asked again. Scopes nest: an inner one shares the outer one's proofs.
// Without a scope every walk judges every component.
class TrustedPathScope {
 public:
  TrustedPathScope();
  ~TrustedPathScope();
  TrustedPathScope(const TrustedPathScope&) = delete;
  TrustedPathScope& operator=(const TrustedPathScope&) = delete;

  struct Proofs;

 private:
  Proofs* owned_ = nullptr;
};

// Under a scope, the held handle of the directory holding `path` when the
// last walk on this thread was of `path` and ended well: every ancestor was
// found by name as proved. The caller opens the leaf by its last name through
// it, so what it opens is what the walk judged. nullptr otherwise.
const win::File* provedParentOf(std::string_view path);

// The walk from `path` up to its volume root (no link or junction anywhere),
// then, in production, the account test: LocalSystem or an elevated
// administrator.
Status checkTrustedPath(std::string_view path, bool production);
// The walk; with `check_acl` every component is judged by checkManagerACL.
Status checkWindowsProtectedReadPath(std::string_view path, bool check_acl);
// Owner and list of `path`, read through a handle that does not follow a
// reparse point, judged as leaf or ancestor.
Status checkManagerACL(std::string_view path, bool leaf);
Status checkManagerACLDescriptor(const win::SecurityDescriptor& sd, bool leaf);
// Text shape of a SID: "S-1-", a 48-bit authority and 1..15 32-bit
// sub-authorities, all canonical decimal, at most 184 characters.
bool windowsSIDShape(std::string_view text);

}  // namespace pexo::manager::access
