// The Windows software host: the two services "PexoRozorizManager" and
// "PexoRozorizBackend" as the service control manager holds them, proved
// against the signed releases the software state knows.
//
//   PEXO_ASSIGN_OR_RETURN(WindowsSoftwareServices s, openServices(updater, std::nullopt, state));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/service.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software_host {

using software::SoftwareRelease;
using software::SoftwareState;
using software::SoftwareUpdater;

inline constexpr std::string_view kManagerService = "PexoRozorizManager";
inline constexpr std::string_view kBackendService = "PexoRozorizBackend";
inline constexpr std::string_view kRecoveryService = "PexoRozorizManagerRecovery";

inline constexpr std::string_view kServiceDiffers =
    "Windows service command/account/startup differs from the signed software journal";
inline constexpr std::string_view kAutomaticRecoveryRefused =
    "Windows software update refuses automatic recovery/reboot/process replacement";
inline constexpr std::string_view kPartiallySelected = "Windows Manager/backend SCM images are only partially selected";
inline constexpr std::string_view kNotStopped =
    "both Windows services must have verified stopped owners before switching code";
inline constexpr std::string_view kNoExitEvidence = "selected backend has no recorded exit evidence";
inline constexpr std::string_view kExitUnverified = "managed backend drain and exit remain unverified";
inline constexpr std::string_view kExitOfAnother = "managed backend exit belongs to another project release";
inline constexpr std::string_view kManagerNotRunning = "Windows Manager service is not running";
inline constexpr std::string_view kAnotherImage = "Windows SCM PID runs another Manager image";
inline constexpr std::string_view kImageIntegrity = "Windows Manager image integrity unavailable";
inline constexpr std::string_view kPipeIdentity = "Windows Manager pipe identity differs from the SCM process";
inline constexpr std::string_view kExitedDuringInspection = "Windows Manager exited during software inspection";
inline constexpr std::string_view kOwnerChanged = "Windows Manager SCM owner changed during software inspection";
inline constexpr std::string_view kDrainNotAcknowledged =
    "Windows Manager has not acknowledged backend command drain; service retained";
inline constexpr std::string_view kManagerBusy = "Windows Manager is busy; stop ownership remains uncertain";
inline constexpr std::string_view kStopOwnerChanged = "Windows software service owner changed during verified exit";
inline constexpr std::string_view kStopUnconfirmed = "Manager process exited but Windows SCM stop is still unconfirmed";
inline constexpr std::string_view kNeedsRecovery = "new Windows Manager requires project recovery";
inline constexpr std::string_view kReadinessUnconfirmed = "new Windows Manager identity/project readiness unconfirmed";

// The command line a service runs a release's executable with.
std::vector<std::string> serviceArguments(bool backend, std::string_view exe, std::string_view configDir);
// The fixed policy of one service for the executable `exe`.
bool windowsServicePolicy(bool backend, std::string_view exe, std::string_view configDir,
                          const win::QUERY_SERVICE_CONFIG& config, uint32_t sidType);

// The releases a service may run: `exact` alone, else current, previous,
// and the pending operation's before and candidate.
std::vector<SoftwareRelease> candidateReleases(const std::optional<SoftwareRelease>& exact,
                                               const SoftwareState& state);

// The open handles of one host operation; closed by close() or on
// destruction (backend, Manager, then the connection).
struct WindowsSoftwareServices {
  win::ServiceManager controller;
  win::Service manager;
  win::Service backend;
  std::string managerImage;
  std::string backendImage;

  WindowsSoftwareServices() = default;
  WindowsSoftwareServices(WindowsSoftwareServices&&) = default;
  WindowsSoftwareServices& operator=(WindowsSoftwareServices&&) = default;
  ~WindowsSoftwareServices() { close(); }
  void close();
};

// The executable a service is proved to run: the first candidate release
// whose fixed policy it meets, and no failure action but none.
Result<std::string> serviceImage(const SoftwareUpdater& updater, const win::Service& service, bool backend,
                                 const std::optional<SoftwareRelease>& exact, const SoftwareState& state);

// Connects to the SCM, opens both services and proves their images.
Result<WindowsSoftwareServices> openServices(const SoftwareUpdater& updater,
                                             const std::optional<SoftwareRelease>& exact,
                                             const SoftwareState& state);

// The backend's recorded exit against the release the launch pointer
// selects.
Status windowsSoftwareBackendStopped(const std::optional<process::ProcessRecord>& record,
                                     const std::optional<activation::LaunchPointer>& selected);

// The SCM reports the service stopped and owning no process.
bool stoppedWithoutProcess(const win::Service& service);

// Both services stopped with no process, and the selected release's backend
// exit recorded as verified.
Status confirmStopped(const Context& ctx, const WindowsSoftwareServices& services, const config::Config& config);

// The boot path's confirmation after a power cut: both services stopped
// with no process, and the backend's recorded exit verified (as
// confirmStopped) or its recorded start made in an earlier boot of the
// host, so that none of its processes can run. Nothing is recorded.
Status confirmStoppedAtBoot(const Context& ctx, const WindowsSoftwareServices& services,
                            const config::Config& config);

// The executable both services run; refused while they run different ones.
Result<std::string> selectedImage(const SoftwareUpdater& updater);

// Makes both services run `release` from their next start: only in the
// pending phase that names it, with both services proved stopped before
// each rewrite, the backend first, under the daemon's owner lock.
Status selectWindowsSoftware(const Context& ctx, const SoftwareUpdater& updater, const SoftwareRelease& release);
// The same at boot, with confirmStoppedAtBoot before each rewrite.
Status selectWindowsSoftwareAtBoot(const Context& ctx, const SoftwareUpdater& updater, const SoftwareRelease& release);

// The health of the Manager the SCM runs, proved by its image, its digest
// and its own answer over the control pipe. The recovery service's owner
// check is the caller's.
Result<software::SoftwareHealth> inspectManager(const Context& ctx, const SoftwareUpdater& updater);

// The proof that the recovery service runs beside the Manager services of
// the state's release in force; unset where no proof is asked for.
using RecoveryOwnerCheck =
    std::function<Status(const Context&, const SoftwareUpdater&, const software::SoftwareState&)>;

// inspectManager, then the recovery owner check against the state as it
// is now.
Result<software::SoftwareHealth> inspectManagerAndRecovery(const Context& ctx, const SoftwareUpdater& updater,
                                                           const RecoveryOwnerCheck& owner);

// Waits until the SCM reports the service stopped, polling every 50 ms.
Status waitWindowsSoftwareServiceStopped(const Context& ctx, const win::Service& service, uint32_t processId);

// Stops the Manager through its own drain, then the SCM, then its exit;
// confirms both services stopped under the daemon's owner lock. The
// evidence is all true only on success.
std::pair<software::SoftwareStopEvidence, Status> stopWindowsSoftware(const Context& ctx,
                                                                      const SoftwareUpdater& updater);

// Starts the Manager service on `release` (both services must already run
// it and be stopped) and waits up to 90 s for the expected health.
Result<software::SoftwareHealth> startWindowsSoftware(const Context& ctx, const SoftwareUpdater& updater,
                                                      const SoftwareRelease& release,
                                                      const software::SoftwareHealth& expected,
                                                      const RecoveryOwnerCheck& owner);

}  // namespace pexo::manager::software_host
