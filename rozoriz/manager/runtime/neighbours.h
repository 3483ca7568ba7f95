// This build's implementation of each neighbour the command dispatcher
// calls (commands/neighbours.h), and DefaultNeighbours() wiring them. Tests
// derive from an implementation and override the operations they replace.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/request.h"
#include "rozoriz/manager/commands/neighbours.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::runtime {

using commands::Json;
using commands::ManagerControl;
using commands::PackageFile;
using commands::RecordOutcome;
using commands::RemoteWebSetup;
using commands::StateOptions;
using commands::VerifiedPackage;
using config::Config;
using config::PrivateSettings;

// The control pipe client, the backend supervisor and the daemon.
class DaemonSupervision : public commands::ControlSupervision {
 public:
  Result<services::HeldPtr> directControlLock(const Config& config) const override;
  Result<control::AnswerDocument> remoteControl(const Context& ctx, int64_t expectedPid, const Config& config,
                                                const control::ControlRequest& request) const override;
  Result<std::shared_ptr<services::Services>> newProcessServices(
      const Config& config, const services::ProcessOptions& options) const override;
  Status serve(const Context& ctx, std::shared_ptr<ManagerControl> control,
               const services::DaemonOptions& options) const override;
  Status runWindowsBackendHost(const Context& ctx, const std::string& launchFile,
                               std::function<void()> ready) const override;

 private:
  // The process services built here, so that serve hands the Manager's own
  // to host control.
  struct Built {
    std::mutex mu;
    std::vector<std::weak_ptr<process::ProcessServices>> processes;
  };
  std::shared_ptr<Built> built_ = std::make_shared<Built>();
};

// The device proxy of this build.
class PlatformDeviceProxy : public commands::DeviceProxy {
 public:
  Status windowsDeviceProxy(const Context& ctx, std::string_view request, std::ostream& out,
                            std::ostream& err) const override;
  Result<managerwire::ManagerRequest> decodeDeviceRequest(std::string_view request) const override;
  std::pair<std::optional<control::AnswerDocument>, Status> windowsDeviceRequest(
      const Context& ctx, const managerwire::ManagerRequest& request) const override;
  Result<Json> windowsSoftwareTaskStatus(std::string_view taskId) const override;
};

// The state controller of this build and the daemon's backup pruning.
class LocalStateStore : public commands::StateStore {
 public:
  Result<std::shared_ptr<services::StateController>> newSQLiteState(const StateOptions& options,
                                                                             const Config& config) const override;
  Result<std::optional<std::vector<std::string>>> prune(const Context& ctx,
                                                        services::StateController& state) const override;
  Result<Json> checkWindowsStorage() const override;
};

// Until the updater is built: its operations are not available, and no
// software start-up is ever under way.
class UnavailableSoftwareUpdate : public commands::SoftwareUpdate {
 public:
  Result<Json> inspectInitialWindowsManager(const Context& ctx, std::string_view version) const override;
  Status runWindowsSoftwareRecovery(const Context& ctx, std::string_view version,
                                    std::function<void()> ready) const override;
  Status runWindowsSoftwareWorker(const Context& ctx, std::string_view taskId,
                                  std::string_view version) const override;
  Result<bool> platformSoftwareStartup(const Config& config, const PrivateSettings& settings) const override;
};

// The signed releases built so far: the initial inspection of an offline
// transfer; the rest of the updater is still unavailable.
class SignedSoftwareUpdate : public UnavailableSoftwareUpdate {
 public:
  Result<Json> inspectInitialWindowsManager(const Context& ctx, std::string_view version) const override;
  // The one-start SYSTEM worker of a software task.
  Status runWindowsSoftwareWorker(const Context& ctx, std::string_view taskId,
                                  std::string_view version) const override;
  // The recovery service's boot path.
  Status runWindowsSoftwareRecovery(const Context& ctx, std::string_view version,
                                    std::function<void()> ready) const override;
  // Observe-only while software work is unfinished.
  Result<bool> platformSoftwareStartup(const Config& config, const PrivateSettings& settings) const override;
};

// Until the recovery service is built: not available.
class UnavailableRecoveryRepair : public commands::RecoveryRepair {
 public:
  RecordOutcome repairWindowsRecovery(const Context& ctx, std::string_view request, std::string_view version,
                                      bool confirm) const override;
};

// The private settings reader, the serve preparation, the managed
// installation and the signed installation of this build.
class PlatformProvisioning : public commands::Provisioning {
 public:
  Result<PrivateSettings> readPrivateSettings(std::string_view path) const override;
  Status preparePlatformServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                              const Config& config) const override;
  Result<Json> provisionManagedWindows(const Context& ctx, std::string_view request, std::string_view version,
                                       bool engineeringUnsigned) const override;
  RecordOutcome provisionSignedWindows(const Context& ctx, std::string_view request, std::string_view version,
                                       bool acceptUnqualifiedPlatform, bool recover,
                                       bool adoptEngineering) const override;
};

// The viewer of this build: the supervisor and the enrollment it reads.
class SupervisingViewer : public commands::DesktopViewer {
 public:
  Status runViewer(const Context& ctx, std::string_view enrollment, std::string_view state, bool development,
                   Clock::duration poll, std::function<void(std::string_view word)> onState) const override;
  Status runEnrolledWindowsViewer(const Context& ctx, std::function<void(std::string_view)> onState) const override;
  Result<Json> viewerEnrollmentFromSettings(std::string_view rendererSid, const Config& config,
                                            const PrivateSettings& settings) const override;
};

// The remote Web store of this build.
class StoreRemoteWeb : public commands::RemoteWeb {
 public:
  Status remoteWebAuthorities(const RemoteWebSetup& setup) const override;
  Result<Json> remoteWebConfigure(std::string_view dataRoot, const RemoteWebSetup& setup, bool replace,
                                  bool initial) const override;
};

// The Manager and the staging core of this build.
class StagingManagerFactory : public commands::ManagerFactory {
 public:
  Result<std::shared_ptr<ManagerControl>> newManager(std::shared_ptr<services::Services> services,
                                                     std::shared_ptr<services::StateController> state,
                                                     const Config& config) const override;
  Result<std::unique_ptr<VerifiedPackage>> verifyPackage(const Context& ctx, const PackageFile& file,
                                                         const Config& config) const override;
};

// The catalogs of the platform this build runs on.
class PlatformFeatureCatalogs : public commands::FeatureCatalogs {
 public:
  Result<std::vector<std::string>> projectFeatures() const override;
  Result<Json> featureCatalog(const Context& ctx, int64_t catalogVersion, std::string_view version) const override;
};

// The unit of this executable.
class SystemdServiceUnit : public commands::ServiceUnit {
 public:
  Result<std::string> systemdUnit(const Config& config, std::string_view executable, std::string_view configPath,
                                  std::string_view privatePath, std::string_view nativeSocketDirectory) const override;
  Result<std::string> executablePath() const override;
};

// The implementations of this build.
commands::Neighbours DefaultNeighbours();

}  // namespace pexo::manager::runtime
