// The installer's access rule: objects shared by the elevated installer and
// the Manager's LocalSystem service are reachable only by LocalSystem and
// BUILTIN\Administrators, and two installers never run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/security.h"
#include "core/platform/sid.h"

namespace pexo::manager::access {

inline constexpr std::string_view kInstallerAdminRequired =
    "elevated administrator required for Windows Rozoriz installation";
inline constexpr std::string_view kInstallerBusy = "another Rozoriz installation is in progress";
inline constexpr std::string_view kInstallerOwner = "protected installer owner required";
inline constexpr std::string_view kInstallerDacl = "explicit private installer DACL required";
inline constexpr std::string_view kInstallerEntry = "unsupported installer access rule";
inline constexpr std::string_view kInstallerForeign = "installer secrets grant access to another principal";
inline constexpr std::string_view kInstallerPath = "local canonical installer file required";
inline constexpr std::string_view kInstallerFileShape = "regular non-linked installer file required";
inline constexpr std::string_view kInstallerUserOwner =
    "external enrollment must be private to an identified user, not a shared group";
inline constexpr std::string_view kInstallerBounded = "bounded installer JSON required";
inline constexpr std::string_view kInstallerAncestor = "existing protected installer ancestor required";
inline constexpr std::string_view kInstallerNamespace = "regular protected company namespace required";
inline constexpr std::string_view kInstallerLinkedTarget = "linked installer target refused";

inline constexpr std::string_view kInstallerMutexName = "Global\\PexoTechnology.PexoRozorizManager.Provision";

// The caller is LocalSystem, or its effective token holds Administrators
// enabled (a filtered administrator does not).
Status requireWindowsInstallerAdmin();

// The SDDL of installer-created objects: owner SY inside LocalSystem, BA
// otherwise; a protected list of full access for SYSTEM and Administrators
// (SYSTEM only when `system_only`), inheritable on directories.
std::string windowsInstallerSddl(bool directory, bool system_only);
Result<win::SecurityDescriptor> windowsInstallerDescriptor(bool directory, bool system_only);

// Owner and every entry are LocalSystem, Administrators or `account`; the
// list is present, not null, not empty, and holds allow entries only.
Status windowsInstallerPrivateDescriptor(const win::SecurityDescriptor& sd,
                                         const std::optional<win::Sid>& account = std::nullopt);

// Reads an installer-owned file through one handle: a canonical local path,
// a regular file with one link, the installer's private rule (with
// `admit_user`, an owner that is a local user account is trusted too), and
// 1..limit bytes. `share` is the share mode of the open.
Result<std::string> windowsInstallerFileSharing(std::string_view path, bool admit_user, uint64_t limit,
                                                uint32_t share);

// Every component from `directory` up to its volume root is an existing
// plain directory (no link or junction) that passes the Manager's ancestor
// rule.
Status windowsInstallerAncestors(std::string_view directory);
// Creates `path` under protected ancestors with the installer directory
// descriptor (an existing directory is kept as it is), then requires the
// Manager path rule of the result.
Status windowsInstallerDirectory(std::string_view path);
// The maker's namespace directory: created like windowsInstallerDirectory
// when missing, otherwise judged by the ancestor rule.
Status windowsInstallerNamespaceDirectory(std::string_view path);
// Sets owner and protected list of `sd` on an existing object opened without
// following a reparse point; hard-linked files are refused.
Status setWindowsInstallerACL(std::string_view path, const win::SecurityDescriptor& sd);

}  // namespace pexo::manager::access
