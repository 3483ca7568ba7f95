// Security descriptors of host objects: stored as SDDL in the extended
// attribute "user.winhost.sd" of the Linux file, directory or socket. An
// object without one (a link, or a file made outside the seam) holds what it
// would inherit from its directory, with the directory's owner.
#pragma once

#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/platform/security.h"
#include "core/platform/token.h"

namespace pexo::win::emulated {

inline constexpr const char* kSecurityXattr = "user.winhost.sd";

// The stored descriptor of an open Linux descriptor (O_PATH allowed); empty
// when none is stored.
Result<std::optional<SecurityDescriptor>> ReadStoredSecurity(int fd);
Status WriteStoredSecurity(int fd, const SecurityDescriptor& sd);

// The descriptor in force for a Linux path of the host: the stored one, or
// the one derived from its directory (a volume root without one gets the
// standard root descriptor).
Result<SecurityDescriptor> EffectiveSecurity(const std::string& host_path);
// The same for an open object whose Linux path is known.
Result<SecurityDescriptor> EffectiveSecurity(int fd, const std::string& host_path);
// The descriptor an open object without a stored one has: derived from its
// directory, or the standard root descriptor for a volume root.
Result<SecurityDescriptor> DerivedSecurity(int fd, const std::string& host_path);
// The Linux path of the directory holding `host_path`, or "" when it is a
// volume root (or lies outside the host's drives).
std::string ParentHostPath(const std::string& host_path);

// Error 1307 unless `owner` may be set by `token`: its user, one of its groups
// flagged as owner, or anything for LocalSystem.
Status CheckOwnerAllowed(const Token& token, const Sid& owner);

// Rewrites the inherited entries of every object below `dir_host_path` after
// its descriptor changed (links are not followed).
Status PropagateInheritance(const std::string& dir_host_path, const SecurityDescriptor& dir_sd);

// The realistic descriptors of a fresh host's folders, applied at creation.
// `root` is the host root's Linux path.
Status ApplyStandardDescriptors(const std::string& root);

}  // namespace pexo::win::emulated
