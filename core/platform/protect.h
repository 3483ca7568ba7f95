// The private access rule: a file or directory that only the current account
// and LocalSystem may use, how it is set and how an open handle is checked.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/security.h"

namespace pexo::win {

inline constexpr std::string_view kPrivateTypeRequired = "private file/directory of the expected type required";
inline constexpr std::string_view kPrivateDescriptorUnavailable = "private file security descriptor unavailable";
inline constexpr std::string_view kPrivateOwnerRequired = "private file must belong to the current user or SYSTEM";
inline constexpr std::string_view kPrivateDaclRequired = "explicit private user/SYSTEM file DACL required";
inline constexpr std::string_view kPrivateUnsupportedEntry = "unsupported private file access rule";
inline constexpr std::string_view kPrivateForeignEntry =
    "private file grants access outside the current user and SYSTEM";

// The user SID of the current process token.
Result<Sid> CurrentAccountSid();

// Puts the protected, inheritable list "SYSTEM and the current account, full
// access" on `path`. Writes nothing when exactly that protected list is there.
Status ProtectPrivateDirectory(std::string_view path);

// Whether `current` carries a protected list entry for entry equal to the list
// of `wanted` (allow entries only).
bool SameProtectedDacl(const SecurityDescriptor* current, const SecurityDescriptor* wanted);

// Checks an open file (or directory when `want_directory`): its type, an
// owner that is the current account or SYSTEM, and a non-empty list of allow
// entries for those two only.
Status CheckPrivateHandle(const File& file, bool want_directory);

}  // namespace pexo::win
