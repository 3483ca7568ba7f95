#include "rozoriz/manager/software_host/host.h"

#include "core/platform/process.h"
#include "core/platform/winpath.h"

namespace pexo::manager::software_host {

std::vector<std::string> serviceArguments(bool backend, std::string_view exe, std::string_view configDir) {
  if (backend) return {std::string(exe), "backend-host"};
  return {std::string(exe),
          "serve",
          "--config",
          winpath::Join(configDir, "enrollment.json"),
          "--private-settings",
          winpath::Join(configDir, "private.json")};
}

bool windowsServicePolicy(bool backend, std::string_view exe, std::string_view configDir,
                          const win::QUERY_SERVICE_CONFIG& config, uint32_t sidType) {
  const std::vector<std::string> want = serviceArguments(backend, exe, configDir);
  const std::vector<std::string> got = win::CommandLineToArgv(config.lpBinaryPathName);
  if (config.lpBinaryPathName.empty() || got.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!winpath::EqualFold(got[i], want[i])) return false;
  }
  const std::string_view account = backend ? "NT SERVICE\\PexoRozorizBackend" : "LocalSystem";
  const bool dependencies =
      backend ? config.lpDependencies.empty()
              : config.lpDependencies.size() == 1 && winpath::EqualFold(config.lpDependencies[0], kRecoveryService);
  return winpath::EqualFold(config.lpServiceStartName, account) &&
         config.dwServiceType == win::SERVICE_WIN32_OWN_PROCESS &&
         config.dwStartType == (backend ? win::SERVICE_DEMAND_START : win::SERVICE_AUTO_START) &&
         sidType == win::SERVICE_SID_TYPE_UNRESTRICTED && dependencies;
}

std::vector<SoftwareRelease> candidateReleases(const std::optional<SoftwareRelease>& exact,
                                               const SoftwareState& state) {
  if (exact) return {*exact};
  std::vector<SoftwareRelease> out{state.current};
  if (state.previous) out.push_back(*state.previous);
  if (state.pending) {
    out.push_back(state.pending->before);
    out.push_back(state.pending->candidate);
  }
  return out;
}

void WindowsSoftwareServices::close() {
  if (backend.valid()) (void)backend.Close();
  if (manager.valid()) (void)manager.Close();
  if (controller.valid()) (void)controller.Close();
  backend = win::Service();
  manager = win::Service();
  controller = win::ServiceManager();
}

Result<std::string> serviceImage(const SoftwareUpdater& updater, const win::Service& service, bool backend,
                                 const std::optional<SoftwareRelease>& exact, const SoftwareState& state) {
  PEXO_ASSIGN_OR_RETURN(win::QUERY_SERVICE_CONFIG config, win::QueryServiceConfig(service));
  win::SERVICE_SID_INFO sid;
  PEXO_RETURN_IF_ERROR(win::QueryServiceConfig2(service, &sid));
  PEXO_ASSIGN_OR_RETURN(software::SoftwarePaths paths, software::installedSoftwarePaths(updater.Config));
  const std::string configDir = winpath::Dir(paths.policyPath);
  std::optional<std::string> image;
  for (const SoftwareRelease& r : candidateReleases(exact, state)) {
    const std::string exe =
        software::softwareExecutableForPlatform(updater.CodeRoot, updater.Config.platform, r);
    if (windowsServicePolicy(backend, exe, configDir, config, sid.dwServiceSidType)) {
      image = exe;
      break;
    }
  }
  if (!image) return Error(std::string(kServiceDiffers));
  win::SERVICE_FAILURE_ACTIONS actions;
  PEXO_RETURN_IF_ERROR(win::QueryServiceConfig2(service, &actions));
  if (actions.lpsaActions) {
    for (const win::SC_ACTION& a : *actions.lpsaActions) {
      if (a.Type != win::SC_ACTION_NONE) return Error(std::string(kAutomaticRecoveryRefused));
    }
  }
  return *image;
}

Result<WindowsSoftwareServices> openServices(const SoftwareUpdater& updater,
                                             const std::optional<SoftwareRelease>& exact,
                                             const SoftwareState& state) {
  WindowsSoftwareServices s;
  PEXO_ASSIGN_OR_RETURN(s.controller, win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS));
  PEXO_ASSIGN_OR_RETURN(s.manager, win::OpenService(s.controller, kManagerService, win::SERVICE_ALL_ACCESS));
  PEXO_ASSIGN_OR_RETURN(s.backend, win::OpenService(s.controller, kBackendService, win::SERVICE_ALL_ACCESS));
  PEXO_ASSIGN_OR_RETURN(s.managerImage, serviceImage(updater, s.manager, false, exact, state));
  PEXO_ASSIGN_OR_RETURN(s.backendImage, serviceImage(updater, s.backend, true, exact, state));
  return s;
}

}  // namespace pexo::manager::software_host
