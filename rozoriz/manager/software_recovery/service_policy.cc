/*
 * Checks the recovery service's SCM configuration and live process against an expected executable.
 * Selection reads the stored checkpoint, turns the permitted releases into executable paths and
 * takes the first path that the configuration check accepts. The health check then takes such a
 * path and a digest, and runs the same configuration check both before and after it inspects the
 * process. Nothing is cached between calls, so a result describes only the moment it was taken.
 */
#include "rozoriz/manager/software_recovery/service_policy.h"

#include <optional>

#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/sid.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"

namespace pexo::manager::software_recovery {
namespace {

using software::SoftwareRelease;

Status Fail(std::string_view message) { return Error(std::string(message)); }

// A service that is still starting or stopping fails here too, because only the RUNNING state with
// a nonzero process id is accepted.
Result<uint32_t> RunningProcess(const win::Service& service) {
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st, win::QueryServiceStatusEx(service));
  if (st.dwCurrentState != win::SERVICE_RUNNING || st.dwProcessId == 0) return Fail(kRecoveryNotRunning);
  return st.dwProcessId;
}

}  // namespace

std::vector<std::string> recoveryServiceArguments(std::string_view exe) {
  return {std::string(exe), std::string(kRecoveryCommand)};
}

Status windowsRecoveryServicePolicy(const win::Service& service, std::string_view exe) {
  PEXO_ASSIGN_OR_RETURN(win::QUERY_SERVICE_CONFIG config, win::QueryServiceConfig(service));
  win::SERVICE_SID_INFO sid;
  PEXO_RETURN_IF_ERROR(win::QueryServiceConfig2(service, &sid));
  // Splitting into arguments makes quoting irrelevant: a quoted path followed by the command
  // yields two entries, while one extra argument yields three and is refused below.
  const std::vector<std::string> got = win::CommandLineToArgv(config.lpBinaryPathName);
  // Account and path compare without regard to case, but the command must match exactly.
  if (config.dwServiceType != win::SERVICE_WIN32_OWN_PROCESS || config.dwStartType != win::SERVICE_AUTO_START ||
      !winpath::EqualFold(config.lpServiceStartName, "LocalSystem") ||
      sid.dwServiceSidType != win::SERVICE_SID_TYPE_UNRESTRICTED || !config.lpDependencies.empty() ||
      config.lpBinaryPathName.empty() || got.size() != 2 || !winpath::EqualFold(got[0], exe) ||
      got[1] != kRecoveryCommand) {
    return Fail(kRecoveryServiceDiffers);
  }
  win::SERVICE_FAILURE_ACTIONS actions;
  PEXO_RETURN_IF_ERROR(win::QueryServiceConfig2(service, &actions));
  if (!actions.OnlyNoneActions()) return Fail(kRecoveryFailureActions);
  return Status();
}

Status windowsRecoveryProcessHealthy(const win::Service& service, std::string_view exe, std::string_view sha256) {
  PEXO_RETURN_IF_ERROR(windowsRecoveryServicePolicy(service, exe));
  PEXO_ASSIGN_OR_RETURN(uint32_t pid, RunningProcess(service));
  // Held to the end of the function, this handle keeps Windows from reusing the pid, so the token
  // lookup by pid reaches the same process. The wait below needs the synchronize right.
  PEXO_ASSIGN_OR_RETURN(win::ProcessHandle process,
                        win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation, pid));
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetProcessToken(pid));
  if (!token.IsLocalSystem()) return Fail(kRecoveryNotSystem);
  PEXO_ASSIGN_OR_RETURN(std::string image, win::QueryFullProcessImageName(process));
  if (!winpath::EqualFold(winpath::Clean(image), exe)) return Fail(kRecoveryOtherExecutable);
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(image, true));
  // A digest that cannot be computed is reported the same way as a mismatch.
  Result<std::string> digest = software::managerExecutableDigest(image);
  if (!digest.ok() || *digest != sha256) return Fail(kRecoveryExecutableDiffers);
  // With a zero timeout the wait only polls: a timeout means the process is still alive, a
  // signaled handle means it has exited.
  Result<uint32_t> waited = win::WaitForSingleObject(process, 0);
  if (!waited.ok() || *waited != win::wait::kTimeout) return Fail(kRecoveryExited);
  // A restart during the checks would show a new pid here, even though the service is running
  // again.
  Result<win::SERVICE_STATUS_PROCESS> again = win::QueryServiceStatusEx(service);
  if (!again.ok() || again->dwCurrentState != win::SERVICE_RUNNING || again->dwProcessId != pid) {
    return Fail(kRecoveryOwnerChanged);
  }
  // The configuration is read afresh, since it could have changed while the process was being
  // examined.
  return windowsRecoveryServicePolicy(service, exe);
}

Result<std::vector<SoftwareRelease>> windowsRecoveryChoices(const software::SoftwareUpdater& updater) {
  PEXO_ASSIGN_OR_RETURN(std::optional<software::WindowsRecoveryRefresh> checkpoint,
                        readWindowsRecoveryRefresh(updater));
  if (!checkpoint) return std::vector<SoftwareRelease>{updater.Policy.bootstrap};
  if (checkpoint->phase == "complete") return std::vector<SoftwareRelease>{checkpoint->effective()};
  std::vector<SoftwareRelease> choices{checkpoint->before};
  // An equal candidate is skipped, so an unfinished refresh yields one or two distinct releases,
  // with the earlier one first.
  if (checkpoint->allows(checkpoint->candidate) && checkpoint->candidate != checkpoint->before) {
    choices.push_back(checkpoint->candidate);
  }
  return choices;
}

Result<RecoverySelection> selectedWindowsRecovery(const software::SoftwareUpdater& updater) {
  PEXO_ASSIGN_OR_RETURN(std::vector<SoftwareRelease> choices, windowsRecoveryChoices(updater));
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  PEXO_ASSIGN_OR_RETURN(win::Service service,
                        win::OpenService(scm, kRecoveryServiceName, win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS));
  for (const SoftwareRelease& r : choices) {
    const std::string exe = software::softwareExecutableForPlatform(updater.CodeRoot, updater.Config.platform, r);
    // A failed query counts as a mismatch too, so it surfaces as the selection error after the
    // loop.
    if (windowsRecoveryServicePolicy(service, exe).ok()) {
      // An ok result says only that the configuration matched; callers must check `verified`
      // separately.
      return RecoverySelection{r, exe, software::verifyRelease(updater, r)};
    }
  }
  return Error(std::string(kRecoverySelectionDiffers));
}

}  // namespace pexo::manager::software_recovery
