// The enrolled operator's desktop as the SYSTEM Manager service keeps it:
// the public viewer policy "viewer.json", written once and only compared
// afterwards, and the logon task that starts the viewer on that user's
// desktop, registered through the task script with compare-before-replace.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/provision/native_desktop.h"
#include "rozoriz/manager/provision/provision_plan.h"

namespace pexo::manager::desktop {

inline constexpr std::string_view kManagerServiceName = "PexoRozorizManager";
inline constexpr std::string_view kViewerPolicySddl = "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;AU)";

inline constexpr std::string_view kOnlySystem = "only the enrolled SYSTEM Manager may install desktop policy";
inline constexpr std::string_view kProtectedExecutable = "protected selected Manager executable required";
inline constexpr std::string_view kNotPrimaryService =
    "desktop policy may be installed only by the actual primary Manager service";
inline constexpr std::string_view kLauncherDiffers = "desktop launcher differs from the primary Manager selection";
inline constexpr std::string_view kPolicyDiffers = "public desktop policy differs from protected enrollment; no overwrite";
inline constexpr std::string_view kForeignExecutable = "existing desktop task selects a foreign/unprotected executable";
inline constexpr std::string_view kImageDiffers = "existing desktop launch image differs from its protected task receipt";
inline constexpr std::string_view kOutcomeUnconfirmed = "desktop task installation outcome unconfirmed; inspect before retrying";

// <Rozoriz install>\config\viewer.json
std::string windowsViewerPolicyPath(const provision::WindowsProvisionPlan& plan);

// The whole step: nothing without an enrolled desktop user; otherwise the
// caller must be the SYSTEM process the service control manager runs as
// "PexoRozorizManager" from a protected executable, started exactly with the
// plan's enrollment and private settings; then ensureWindowsDesktopTask for
// the running executable.
Status ensureWindowsNativeDesktop(const provision::WindowsProvisionPlan& plan);

// What the proven Manager service does for `executable` (the running one):
// the policy file created once and compared, its access list set, then the
// task inspected and, unless it already starts this executable, registered
// for it. Both script runs share `deadline`.
Status ensureWindowsDesktopTask(const provision::WindowsProvisionPlan& plan, std::string_view executable,
                                std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The installation's seam over ensureWindowsNativeDesktop.
std::shared_ptr<const provision::NativeDesktop> WindowsNativeDesktop();

}  // namespace pexo::manager::desktop
