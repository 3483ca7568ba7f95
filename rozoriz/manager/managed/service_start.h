// The SYSTEM half of a managed installation, run at the start of every
// production `serve` before anything else: proves that the service was
// started exactly as the installation recorded, and until the receipt says
// "complete" finishes the layout only the Manager itself may make.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/provision/native_desktop.h"
#include "rozoriz/manager/provision/provision_plan.h"

namespace pexo::manager::managed {

inline constexpr std::string_view kNotSystemService = "production Windows Manager must start through its SYSTEM SCM service";
inline constexpr std::string_view kStrictSettings = "strict protected Windows settings required";
inline constexpr std::string_view kReceiptRequired = "prepared Windows installation receipt required";
inline constexpr std::string_view kServicePathsDiffer =
    "Windows service paths or private settings differ from fixed provisioning";
inline constexpr std::string_view kExactReceiptRequired = "prepared exact Windows installation receipt required";
inline constexpr std::string_view kBytesChanged = "prepared Windows configuration/private bytes changed";
inline constexpr std::string_view kInitialExecutableDiffers =
    "Windows initial service executable differs from its provision receipt";
inline constexpr std::string_view kUnfinishedUpdate =
    "Windows software update cannot replace an unfinished initial installation";
inline constexpr std::string_view kAdoptionWithoutReceipt =
    "signed Windows adoption has no matching retained installation receipt";
inline constexpr std::string_view kNotEnrolledProcess = "updated Windows Manager is not the enrolled SCM process";
inline constexpr std::string_view kBackendMustStayStopped = "backend must remain stopped throughout first installation";
inline constexpr std::string_view kDesktopPolicyDiffers = "unfinished public desktop policy differs; no overwrite";
inline constexpr std::string_view kUnexpectedProjectData =
    "unexpected pre-existing project/state data; initial installer does not adopt or reset it";
inline constexpr std::string_view kIdentityChanged = "initial Windows HTTPS identity changed during installation";

// Nothing outside production. In production: the proofs, then the
// completion of a prepared installation, or on a complete one the initial
// owner and the desktop task.
Status PreparePlatformServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                            const config::Config& config, const provision::NativeDesktop& desktop);

// The running process is the executable the installation put in charge;
// once a software state exists, the software start-up proves it instead.
Status verifyWindowsProvisionExecutable(const provision::WindowsProvisionReceipt& receipt, std::string_view version,
                                        const provision::WindowsProvisionPlan& plan);

// Finishes a prepared installation and marks `receipt` "complete".
Status completeWindowsProvision(provision::WindowsProvisionReceipt& receipt,
                                const provision::WindowsProvisionPlan& plan, const provision::NativeDesktop& desktop);

}  // namespace pexo::manager::managed
