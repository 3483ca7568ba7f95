// Everything the command dispatcher calls outside itself, one interface per
// concern. The composition root (runtime/neighbours.h) holds this build's
// implementations; an operation whose subsystem is not built yet answers with
// the coded "not available" error.
//
// Results whose record belongs to another subsystem travel as one compact
// JSON document (`Json`), encoded by that subsystem in its declared order.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/request.h"
#include "core/platform/files.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::activation {
class Manager;
}  // namespace pexo::manager::activation

namespace pexo::manager::commands {

using config::Config;
using config::PrivateSettings;

// One compact JSON document.
using Json = std::string;

// A result record that is written also when its operation failed.
struct RecordOutcome {
  std::optional<Json> record;
  Status status;
};

// What the command line asks of the Manager object.
class ManagerControl {
 public:
  virtual ~ManagerControl() = default;
  // The activation journal as readJournal reports it.
  virtual Result<Json> ReadJournal() = 0;
  virtual Result<Json> Activate(const Context& ctx, const std::string& release) = 0;
  virtual Result<Json> Rollback(const Context& ctx) = 0;
  virtual Result<Json> Recover(const Context& ctx) = 0;
  // The Manager object itself, for the daemon; null when there is none.
  virtual std::shared_ptr<activation::Manager> Object() { return nullptr; }
};

// A package verified into a temporary directory under the cache; the
// directory is removed when this object is destroyed.
class VerifiedPackage {
 public:
  virtual ~VerifiedPackage() = default;
  // The verified Manifest record.
  virtual Json Manifest() const = 0;
  // compatibleManifestWithSupport with enforcement on and no extra features.
  virtual Status Compatible(const Config& config) const = 0;
  // The release staged into the release root (extracted, or matched with the
  // release already there) and validated once; its name and record.
  struct Extracted {
    std::string name;
    Json release;
  };
  virtual Result<Extracted> Extract(const Context& ctx, const Config& config) = 0;
};

// The package file the dispatcher opened (no link followed), for verification.
struct PackageFile {
  std::string path;
  uint64_t size = 0;
  std::shared_ptr<win::File> file;
};

// The remote Web setup read from standard input.
struct RemoteWebSetup {
  int64_t formatVersion = 0;
  std::string address;
  std::vector<std::string> origins;
};

// Control daemon and backend supervision.
class ControlSupervision {
 public:
  virtual ~ControlSupervision() = default;
  virtual Result<services::HeldPtr> directControlLock(const Config& config) const = 0;
  virtual Result<control::AnswerDocument> remoteControl(const Context& ctx, int64_t expectedPid, const Config& config,
                                                        const control::ControlRequest& request) const = 0;
  virtual Result<std::shared_ptr<services::Services>> newProcessServices(
      const Config& config, const services::ProcessOptions& options) const = 0;
  virtual Status serve(const Context& ctx, std::shared_ptr<ManagerControl> control,
                       const services::DaemonOptions& options) const = 0;
  virtual Status runWindowsBackendHost(const Context& ctx, const std::string& launchFile,
                                       std::function<void()> ready) const = 0;
};

// The device proxy.
class DeviceProxy {
 public:
  virtual ~DeviceProxy() = default;
  virtual Status windowsDeviceProxy(const Context& ctx, std::string_view request, std::ostream& out,
                                    std::ostream& err) const = 0;
  virtual Result<managerwire::ManagerRequest> decodeDeviceRequest(std::string_view request) const = 0;
  virtual std::pair<std::optional<control::AnswerDocument>, Status> windowsDeviceRequest(
      const Context& ctx, const managerwire::ManagerRequest& request) const = 0;
  virtual Result<Json> windowsSoftwareTaskStatus(std::string_view taskId) const = 0;
};

// What the state controller is opened with.
struct StateOptions {
  std::string backupPassphrase;
  std::map<std::string, std::string> environment;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string mysqlAdminUrl;
};

// The state controller and its backups.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Result<std::shared_ptr<services::StateController>> newSQLiteState(const StateOptions& options,
                                                                                     const Config& config) const = 0;
  // Prune: the removed backup ids, none when nothing was removed.
  virtual Result<std::optional<std::vector<std::string>>> prune(const Context& ctx,
                                                                services::StateController& state) const = 0;
  virtual Result<Json> checkWindowsStorage() const = 0;
};

// The Manager's software update.
class SoftwareUpdate {
 public:
  virtual ~SoftwareUpdate() = default;
  virtual Result<Json> inspectInitialWindowsManager(const Context& ctx, std::string_view version) const = 0;
  virtual Status runWindowsSoftwareRecovery(const Context& ctx, std::string_view version,
                                            std::function<void()> ready) const = 0;
  virtual Status runWindowsSoftwareWorker(const Context& ctx, std::string_view taskId,
                                          std::string_view version) const = 0;
  // Whether the daemon must start observe-only.
  virtual Result<bool> platformSoftwareStartup(const Config& config, const PrivateSettings& settings) const = 0;
};

// The recovery service's repair.
class RecoveryRepair {
 public:
  virtual ~RecoveryRepair() = default;
  virtual RecordOutcome repairWindowsRecovery(const Context& ctx, std::string_view request, std::string_view version,
                                              bool confirm) const = 0;
};

// Provisioning and the private settings.
class Provisioning {
 public:
  virtual ~Provisioning() = default;
  virtual Result<PrivateSettings> readPrivateSettings(std::string_view path) const = 0;
  virtual Status preparePlatformServe(std::string_view configPath, std::string_view privatePath,
                                      std::string_view version, const Config& config) const = 0;
  virtual Result<Json> provisionManagedWindows(const Context& ctx, std::string_view request, std::string_view version,
                                               bool engineeringUnsigned) const = 0;
  virtual RecordOutcome provisionSignedWindows(const Context& ctx, std::string_view request, std::string_view version,
                                               bool acceptUnqualifiedPlatform, bool recover,
                                               bool adoptEngineering) const = 0;
};

// The desktop viewer.
class DesktopViewer {
 public:
  virtual ~DesktopViewer() = default;
  virtual Status runViewer(const Context& ctx, std::string_view enrollment, std::string_view state, bool development,
                           Clock::duration poll, std::function<void(std::string_view word)> onState) const = 0;
  virtual Status runEnrolledWindowsViewer(const Context& ctx, std::function<void(std::string_view)> onState) const = 0;
  virtual Result<Json> viewerEnrollmentFromSettings(std::string_view rendererSid, const Config& config,
                                                    const PrivateSettings& settings) const = 0;
};

// The remote Web setup.
class RemoteWeb {
 public:
  virtual ~RemoteWeb() = default;
  // Authorities of the setup: success when the setup is valid.
  virtual Status remoteWebAuthorities(const RemoteWebSetup& setup) const = 0;
  // configure(dataRoot, setup, replace, initial): the remote Web report.
  virtual Result<Json> remoteWebConfigure(std::string_view dataRoot, const RemoteWebSetup& setup, bool replace,
                                          bool initial) const = 0;
};

// The Manager object and package verification.
class ManagerFactory {
 public:
  virtual ~ManagerFactory() = default;
  // New(services, state, config); null services and state give a Manager
  // that only reads.
  virtual Result<std::shared_ptr<ManagerControl>> newManager(std::shared_ptr<services::Services> services,
                                                             std::shared_ptr<services::StateController> state,
                                                             const Config& config) const = 0;
  // VerifyPackage of an opened package into the cache directory.
  virtual Result<std::unique_ptr<VerifiedPackage>> verifyPackage(const Context& ctx, const PackageFile& file,
                                                                 const Config& config) const = 0;
};

// Feature words and catalogs.
class FeatureCatalogs {
 public:
  virtual ~FeatureCatalogs() = default;
  virtual Result<std::vector<std::string>> projectFeatures() const = 0;
  virtual Result<Json> featureCatalog(const Context& ctx, int64_t catalogVersion, std::string_view version) const = 0;
};

// Service unit text of the Linux form.
class ServiceUnit {
 public:
  virtual ~ServiceUnit() = default;
  virtual Result<std::string> systemdUnit(const Config& config, std::string_view executable,
                                          std::string_view configPath, std::string_view privatePath,
                                          std::string_view nativeSocketDirectory) const = 0;
  virtual Result<std::string> executablePath() const = 0;
};

struct Neighbours {
  // Enrollment access rules.
  std::shared_ptr<const config::PathRules> pathRules;

  std::shared_ptr<const ControlSupervision> supervision;
  std::shared_ptr<const DeviceProxy> device;
  std::shared_ptr<const StateStore> state;
  std::shared_ptr<const SoftwareUpdate> software;
  std::shared_ptr<const RecoveryRepair> recovery;
  std::shared_ptr<const Provisioning> provisioning;
  std::shared_ptr<const DesktopViewer> viewer;
  std::shared_ptr<const RemoteWeb> remoteWeb;
  std::shared_ptr<const ManagerFactory> managers;
  std::shared_ptr<const FeatureCatalogs> features;
  std::shared_ptr<const ServiceUnit> serviceUnit;
};

}  // namespace pexo::manager::commands
