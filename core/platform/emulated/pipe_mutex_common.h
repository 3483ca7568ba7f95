// Helpers shared by the emulated named pipes and named mutexes: their
// directories under the host root, open-file-description locks, hashed
// object names and the security parts a handle may read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/security.h"
#include "core/platform/token.h"

namespace pexo::win::emulated {

// "<root>/<leaf>", created when missing.
Result<std::string> ObjectDirectory(std::string_view leaf);

// 32 lower-case hex digits naming an object by `key`.
std::string ObjectHash(std::string_view key);

// The key of a pipe name "\\.\pipe\<name>": the name part upper-cased
// (pipe names ignore letter case). Error 123 for another prefix, an empty
// name, more than 256 bytes, a '\', a NUL or bad UTF-8.
Result<std::string> PipeNameKey(std::string_view name);
// The key of a mutex name: "<namespace>\<name>", the namespace "global"
// for "Global\", else "session<id>" of the caller's session. Error 206 for
// more than 260 bytes, 123 for a NUL, 3 for an empty name or a '\' in it.
Result<std::string> MutexNameKey(std::string_view name, uint32_t session_id);

// OFD locks on one byte at `offset`. TryLock answers false when another open
// file description holds a conflicting lock.
Result<bool> OfdTryLock(int fd, short type, off_t offset);
Status OfdWaitLock(int fd, short type, off_t offset);
Status OfdUnlock(int fd, off_t offset);
// Whether another open file description holds any lock on the byte.
Result<bool> OfdHeldByOthers(int fd, off_t offset);

// The descriptor of a new object created by `token` with the explicit
// descriptor `explicit_sd` (may be null): its owner must be one the token
// may set (error 1307).
Result<SecurityDescriptor> NewObjectSecurity(const SecurityDescriptor* explicit_sd, const Token& token);

// Access check when opening an object: the mask granted or error 5 (1314 for
// ACCESS_SYSTEM_SECURITY without the privilege).
Result<uint32_t> CheckObjectAccess(const SecurityDescriptor& sd, const Token& token, uint32_t desired,
                                   std::string_view op);

// GetSecurityInfo over a stored descriptor and the rights of the handle.
Result<SecurityDescriptor> SelectSecurityParts(const SecurityDescriptor& sd, uint32_t granted, uint32_t info,
                                               std::string_view op);

}  // namespace pexo::win::emulated
