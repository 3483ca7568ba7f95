/*
 * Connects the software update, start-up and recovery code to the running executable, the host
 * network guard and the recovery checkpoint. The three seam builders mostly do no work themselves:
 * they fill structures with functions that run later, when a task, the start-up decision or the
 * recovery service calls them. WindowsSoftwareUpdater is the daemon's side: it forwards task
 * requests with fresh seams and builds the status answer from the current task and the updater.
 */
#include "rozoriz/manager/runtime/software.h"

#include <optional>
#include <string>

#include "core/platform/process_image.h"
#include "rozoriz/manager/device/device.h"
#include "core/platform/process.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/host_control/host_control_root.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/process/launch_file.h"
#include "rozoriz/manager/provision/provision_plan.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/runtime/feature_readers.h"
#include "rozoriz/manager/runtime/recovery.h"
#include "rozoriz/manager/software/feature_scan.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/software_recovery/refresh.h"

namespace pexo::manager::runtime {

namespace {

// The digest is computed from the executable's path at each call and is not cached. The start-up
// decision and the network recovery publisher both use this function, so they identify the
// executable in the same way.
Result<std::string> RunningDigest() {
  PEXO_ASSIGN_OR_RETURN(std::string self, win::GetModuleFileName());
  return software::managerExecutableDigest(self);
}

Status FeatureCompatibility(const Context& ctx, const software::SoftwareUpdater& updater,
                            const software::SoftwareRelease& release) {
  return software::verifyProjectCompatibility(ctx, software::FeatureScan{updater, ProductFeatureScanReaders()},
                                              release);
}

}  // namespace

software_host::SoftwareTaskSeams WindowsSoftwareTaskSeams() {
  software_host::SoftwareTaskSeams seams;
  seams.self = [] { return win::GetModuleFileName(); };
  seams.recoveryOwner = WindowsRecoveryOwner();
  seams.checkpoint = software_recovery::readWindowsRecoveryRefresh;
  seams.neighbours = [](const software::SoftwareUpdater& updater) {
    software::SoftwareNeighbours n;
    n.networkGuard = host_control::lockPlatformHostForSoftware;
    // The updater is captured by copy because this function outlives the reference parameter of
    // the enclosing lambda. Alignment is pending only if a checkpoint exists and has not finished:
    // no checkpoint gives false, phase "complete" gives false, and another phase gives true. A
    // failed read is returned as an error and not taken as "nothing pending".
    n.alignmentPending = [updater](const config::Config&) -> Result<bool> {
      PEXO_ASSIGN_OR_RETURN(std::optional<software::WindowsRecoveryRefresh> checkpoint,
                            software_recovery::readWindowsRecoveryRefresh(updater));
      return checkpoint.has_value() && checkpoint->phase != "complete";
    };
    n.compatibility = [updater](const Context& ctx, const software::SoftwareRelease& release) {
      return FeatureCompatibility(ctx, updater, release);
    };
    return n;
  };
  seams.refreshRecovery = [](const Context& ctx, const software::SoftwareUpdater& updater, std::string_view requestId,
                             const managerwire::ManagerRecoveryRefresh& review) {
    software_recovery::RefreshSeams refresh;
    // The refresh gets the same admission probes as the release gate and the same network guard as
    // the ordinary software tasks above, so a change to either has to be made for both paths.
    refresh.admission = WindowsAdmissionSeams();
    refresh.networkGuard = host_control::lockPlatformHostForSoftware;
    return software_recovery::refreshWindowsRecovery(ctx, updater, requestId, review, refresh);
  };
  return seams;
}


software::StartupSeams WindowsSoftwareStartupSeams() {
  software::StartupSeams seams;
  seams.updater = WindowsUpdaterWithRecovery;
  seams.runningDigest = RunningDigest;
  seams.checkpoint = software_recovery::readWindowsRecoveryRefresh;
  seams.alignmentWorkerAlive = software_recovery::alignmentWorkerAlive;
  return seams;
}

software_recovery::BootSeams WindowsSoftwareBootSeams() {
  software_recovery::BootSeams seams;
  // The enrollment is located and loaded when the seam is called, not when it is wired, so a
  // missing or invalid file surfaces as this call's error. The path is built from the known
  // folders: their product layout gives managerData, and below it lies config\enrollment.json.
  seams.updater = []() -> Result<software::SoftwareUpdater> {
    PEXO_ASSIGN_OR_RETURN(auto folders, provision::windowsProvisionKnownFolders());
    const provision::WindowsProductLayout layout = provision::windowsProductLayout(folders.first, folders.second);
    PEXO_ASSIGN_OR_RETURN(config::Config config,
                          config::LoadConfig(winpath::Join(winpath::Join(layout.managerData, "config"), "enrollment.json")));
    return WindowsUpdaterWithRecovery(config);
  };
  seams.self = [] { return win::GetModuleFileName(); };
  seams.compatibility = FeatureCompatibility;
  seams.networkRecovery = [](const Context& ctx, const software::SoftwareUpdater& updater,
                             std::string_view) -> Result<std::function<Status()>> {
    const config::Config& config = updater.Config;
    // Without host control there is no network to watch. The caller still gets a callable stop
    // function, one that just succeeds, and needs no special case.
    if (!config.hostControl) return std::function<Status()>([] { return Status(); });
    // Host is tested before it is dereferenced. An updater with no host, or with one not backed by
    // the service control manager, ends here before anything is prepared.
    if (!updater.Host || !updater.Host->ServiceControlManager()) {
      return Error("actual SCM software host required for network recovery");
    }
    {
      // Both services run recorded signed code.
      PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, software::load(updater));
      // Opening the services against the loaded state is the check itself. They are closed at once
      // and nothing from this block is used later; a failure returns before host control is
      // prepared or the loop started.
      PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                            software_host::openServices(updater, std::nullopt, state));
      services.close();
    }
    PEXO_ASSIGN_OR_RETURN(win::Sid backend, config::backendServiceSID());
    PEXO_RETURN_IF_ERROR(host_control::prepareWindowsHostControl(backend, config));
    PEXO_ASSIGN_OR_RETURN(std::string digest, RunningDigest());
    host_control::hostNetworkRecovery loop;
    // The recovery service is the network's independent owner: its own
    // roll-back needs no heartbeat of itself.
    PEXO_ASSIGN_OR_RETURN(loop.network,
                          host_control::newWindowsHostNetwork(config, [](const Context&) { return Status(); }));
    // The publisher is bound to this process's id and executable digest. Both publish and network
    // have to be set before start, which receives only the context.
    loop.publish = host_control::windowsHostRecoveryPublisher(config, win::GetCurrentProcessId(), digest);
    PEXO_ASSIGN_OR_RETURN(host_control::hostNetworkRecovery::Stop stop, loop.start(ctx));
    // The caller receives the stop function and with it the task of ending the loop; each earlier
    // failure returns an error and no function.
    return std::function<Status()>(std::move(stop));
  };
  return seams;
}

Status WindowsSoftwareUpdater::task(const activation::Manager& m, const Context& ctx,
                                    const control::ControlRequest& request, control::ControlResponse& answer) const {
  return software_host::windowsSoftwareTaskControl(ctx, m.config(), request, answer, WindowsSoftwareTaskSeams());
}

Status WindowsSoftwareUpdater::status(const activation::Manager& m, const Context& ctx,
                                      control::ControlResponse& answer) const {
  // The task is read before the updater is built, and the order matters: if the updater refuses,
  // the function returns that error while the answer already carries the task view. A failure of
  // the task lookup itself returns with the answer untouched.
  PEXO_ASSIGN_OR_RETURN(std::optional<software::SoftwareTaskRecord> task,
                        software::currentWindowsSoftwareTask(m.config()));
  if (task) {
    PEXO_ASSIGN_OR_RETURN(std::string view, json::EncodeCompact(device::StatusOf(*task)));
    answer.softwareTask = json::RawJson{std::move(view)};
    // The result is copied only for phase "complete". A "running" task shows its view and leaves
    // softwareResult as the caller passed it.
    if (task->phase == "complete") answer.softwareResult = task->result;
  }
  PEXO_ASSIGN_OR_RETURN(software::SoftwareUpdater updater, WindowsUpdaterWithRecovery(m.config()));
  // On Windows the recovery part is always present and never a fixed
  // baseline.
  software::StatusSources sources;
  // The lambda refers to the local updater, which is declared before sources and so outlives it.
  // It must not be stored beyond this function.
  sources.recovery = [&updater](const Context& c, const software::SoftwareState& state)
      -> std::optional<software::StatusPart> {
    Result<std::string> bytes =
        json::EncodeCompact(software_recovery::recoveryStatus(c, updater, WindowsAdmissionSeams(), state));
    // If the recovery part cannot be encoded it is left out, and the rest of the status is still
    // answered.
    if (!bytes.ok()) return std::nullopt;
    return software::StatusPart{json::RawJson{std::move(*bytes)}};
  };
  PEXO_ASSIGN_OR_RETURN(software::SoftwareStatus status, software::softwareStatus(ctx, updater, sources));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, json::EncodeCompact(status));
  // Assigned last, so that an error in any step above leaves the software member unset while the
  // task members may already be filled.
  answer.software = json::RawJson{std::move(bytes)};
  return Status();
}

}  // namespace pexo::manager::runtime
