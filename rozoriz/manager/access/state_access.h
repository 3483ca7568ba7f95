// The state rule: the Rozoriz's data, its locks, the host-control queues and
// the remote Web key material belong to exactly LocalSystem and the backend
// account. Every operation works on a handle the caller holds, so the object
// judged is the object used.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/security.h"
#include "core/platform/sid.h"

namespace pexo::manager::access {

inline constexpr std::string_view kStateObjectShape =
    "regular non-linked Windows state object of the expected type required";
inline constexpr std::string_view kStateReadDescriptor = "read Windows state security descriptor";
inline constexpr std::string_view kStateOwner = "state owner must be SYSTEM or the registered backend account";
inline constexpr std::string_view kStateDacl = "explicit private state DACL required";
inline constexpr std::string_view kStateEntry = "unsupported Windows state access rule";
inline constexpr std::string_view kStateForeign = "state ACL grants access beyond SYSTEM and the backend account";
inline constexpr std::string_view kStatePolicy =
    "state ACL does not provide the enrolled SYSTEM/backend access and directory inheritance";
inline constexpr std::string_view kStateApply = "apply Windows state handle ACL";
inline constexpr std::string_view kStateReopen = "reopen Windows state ACL handle";

// "D:P(A;<i>;FA;;;SY)(A;<i>;FA;;;<backend>)", <i> "OICI" for a directory.
Result<win::SecurityDescriptor> windowsStateDescriptor(const win::Sid& backend, bool directory);

// Opens the object of `handle` again (never by name, never through a
// reparse point) with `access` plus SYNCHRONIZE and `share`.
Result<win::File> reopenWindowsStateObject(const win::File& handle, uint32_t access, uint32_t share,
                                           bool directory);

// Type and links of the handle, then validateWindowsStateDescriptor of its
// descriptor.
Status checkWindowsStateObject(const win::File& handle, const win::Sid& backend, bool directory, bool check_list);

// Owner SYSTEM or the backend account; with `check_list`, a non-empty list of
// allow entries for those two only.
Status validateWindowsStateDescriptor(const win::SecurityDescriptor& sd, const win::Sid& backend, bool check_list);

// The strict rule plus full access for both principals among the entries
// that apply to the object (inheritable to files and folders on a directory).
bool windowsStateHasPolicy(const win::SecurityDescriptor& sd, const win::Sid& backend, bool directory);

Status checkWindowsStatePolicy(const win::File& handle, const win::Sid& backend, bool directory);

// Sets the protected state list on `handle` (opened with WRITE_DAC) and
// verifies the result.
Status applyWindowsStateACL(const win::File& handle, const win::Sid& backend, bool directory);

// Puts the state list on an object owned by SYSTEM or the backend account
// unless it already meets the policy, in which case nothing is written.
Status protectWindowsStateFile(const win::File& file, const win::Sid& backend, bool directory);

}  // namespace pexo::manager::access
