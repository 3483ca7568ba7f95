// The recovery service "PexoRozorizManagerRecovery" as the SCM holds it:
// its fixed configuration, the releases it may run now, the one it is
// configured to run, and the proof that its process is that release
// running as SYSTEM. Nothing here changes anything.
//
//   PEXO_ASSIGN_OR_RETURN(RecoverySelection s, selectedWindowsRecovery(updater));
//   PEXO_RETURN_IF_ERROR(s.verified);
//   PEXO_RETURN_IF_ERROR(windowsRecoveryProcessHealthy(service, s.executable, s.release.sha256));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/service.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software_recovery {

inline constexpr std::string_view kRecoveryServiceName = "PexoRozorizManagerRecovery";
inline constexpr std::string_view kRecoveryCommand = "software-recovery-windows";

inline constexpr std::string_view kRecoveryServiceDiffers = "Windows recovery service differs from the fixed signed bootstrap";
inline constexpr std::string_view kRecoveryFailureActions =
    "Windows recovery service may not run automatic replacement/reboot commands";
inline constexpr std::string_view kRecoveryNotRunning = "signed recovery service is not running";
inline constexpr std::string_view kRecoveryNotSystem = "actual recovery process is not the SYSTEM service owner";
inline constexpr std::string_view kRecoveryOtherExecutable = "actual recovery process runs another executable";
inline constexpr std::string_view kRecoveryExecutableDiffers =
    "actual recovery process executable differs from the signed bootstrap";
inline constexpr std::string_view kRecoveryExited = "recovery process exited during readiness verification";
inline constexpr std::string_view kRecoveryOwnerChanged = "recovery service owner changed during readiness verification";
inline constexpr std::string_view kRecoverySelectionDiffers =
    "recovery SCM selection differs from the signed installation/checkpoint";

// The recovery service's command line for `exe`.
std::vector<std::string> recoveryServiceArguments(std::string_view exe);

// The fixed configuration: own process, automatic start, LocalSystem, an
// unrestricted service SID, no dependency, exactly `exe` and the recovery
// command, and no failure action but none.
Status windowsRecoveryServicePolicy(const win::Service& service, std::string_view exe);

// The policy, then the running process the SCM names: SYSTEM, `exe`
// trusted and hashing to `sha256`, alive, and still the service's owner.
Status windowsRecoveryProcessHealthy(const win::Service& service, std::string_view exe, std::string_view sha256);

// The releases the recovery service may run now, in order of preference.
Result<std::vector<software::SoftwareRelease>> windowsRecoveryChoices(const software::SoftwareUpdater& updater);

struct RecoverySelection {
  software::SoftwareRelease release;
  std::string executable;
  Status verified;  // the release verification of the selection
};

// The choice the service's configuration names, with its verification.
Result<RecoverySelection> selectedWindowsRecovery(const software::SoftwareUpdater& updater);

}  // namespace pexo::manager::software_recovery
