// Passive clients: the Manager processes that may outlive the stop of the
// Manager's services while the recovery service's command line is switched.
// The desktop viewer and two short console commands of a known signed
// release qualify; anything else, an error included, keeps the switch from
// going on. Nothing here touches the inspected process.
//
//   Result<bool> passive = verifiedPassiveClient(updater, process, image);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/process.h"
#include "rozoriz/manager/software/policy.h"

namespace pexo::manager::software_recovery {

inline constexpr std::string_view kCommandLineInspectionUnavailable =
    "native process command line inspection is unavailable; owner is not ignored";
inline constexpr std::string_view kBoundedCommandLine = "bounded native process command line required";
inline constexpr std::string_view kCommandLineUnavailable =
    "native process command line unavailable; owner is not ignored";
inline constexpr std::string_view kInvalidBoundedString =
    "native process command line returned an invalid bounded string";
inline constexpr std::string_view kEmbeddedNulls = "native process command line contains embedded nulls";
inline constexpr std::string_view kUnknownPassiveRelease =
    "passive client executable is not a known signed Manager release";
inline constexpr std::string_view kDesktopEnrollmentDiffers =
    "protected desktop enrollment differs from this recovery owner";
inline constexpr std::string_view kSeparateBackendAccount =
    "desktop enrollment must retain the separate registered backend account";
inline constexpr std::string_view kTokenRoleUnavailable =
    "desktop process token role is unavailable; owner is not ignored";
inline constexpr std::string_view kOwnerUninspectable =
    "another Manager process owner cannot be inspected before recovery selection";
inline constexpr std::string_view kOwnerImageUninspectable =
    "Manager process image could not be inspected before recovery selection";
inline constexpr std::string_view kOtherOwnerRemains =
    "another live Manager/recovery process remains after SCM stop; no force termination";

// The native command-line buffer: a 16-byte counted-string header and at
// most this many bytes in all.
inline constexpr size_t kCommandLineHeader = 16;
inline constexpr size_t kCommandLineLimit = 131'072;

// The arguments of the process, read from the process itself.
Result<std::vector<std::string>> windowsProcessArguments(const win::ProcessHandle& process);

// The desktop viewer: the image itself, then "view-enrolled-windows".
bool windowsRecoveryViewerOnly(std::string_view image, const std::vector<std::string>& args);
// A device request, or a task status with a canonical task id.
bool windowsRecoveryConsoleOnly(std::string_view image, const std::vector<std::string>& args);

// Whether the process, whose image is `image`, is a passive client: a
// console command or a viewer of a known signed release that verifies, the
// viewer also as the enrolled desktop user (verifiedDesktopToken).
Result<bool> verifiedPassiveClient(const software::SoftwareUpdater& updater, const win::ProcessHandle& process,
                                   std::string_view image);

// Whether the process runs as the enrolled renderer account in an
// interactive logon session, not elevated.
Result<bool> verifiedDesktopToken(const software::SoftwareUpdater& updater, const win::ProcessHandle& process);

// Whether every live process of a Manager image under the code root, but
// this one, is a passive client. Never touches a process it finds.
Status noOtherCodeOwners(const software::SoftwareUpdater& updater);

}  // namespace pexo::manager::software_recovery
