// Everything the command dispatcher calls outside itself, one function per
// neighbouring operation. DefaultNeighbours() wires the implementations this
// build has; an operation whose subsystem is not built yet answers with the
// coded "not available" error. Tests replace single members with fakes.
//
// Results whose record belongs to another subsystem travel as one compact
// JSON document (`Json`), encoded by that subsystem in its declared order.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/request.h"
#include "core/platform/files.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager {
class Manager;
}  // namespace pexo::manager

namespace pexo::cli {

using manager::Config;
using manager::PrivateSettings;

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
  virtual std::shared_ptr<manager::Manager> Object() { return nullptr; }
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

struct Neighbours {
  // Enrollment access rules.
  manager::PathRules pathRules;

  // Control daemon and backend supervision.
  std::function<Result<manager::HeldPtr>(const Config&)> directControlLock;
  std::function<Result<control::AnswerDocument>(const Context&, int64_t expectedPid, const Config&,
                                                const control::ControlRequest&)>
      remoteControl;
  std::function<Result<std::shared_ptr<manager::Services>>(const Config&, const manager::ProcessOptions&)>
      newProcessServices;
  std::function<Status(const Context&, std::shared_ptr<ManagerControl>, const manager::DaemonOptions&)> serve;
  std::function<Status(const Context&, std::string_view request, std::ostream& out, std::ostream& err)>
      windowsDeviceProxy;
  std::function<Result<managerwire::ManagerRequest>(std::string_view request)> decodeDeviceRequest;
  std::function<std::pair<std::optional<control::AnswerDocument>, Status>(const Context&,
                                                                          const managerwire::ManagerRequest&)>
      windowsDeviceRequest;
  std::function<Result<Json>(std::string_view taskId)> windowsSoftwareTaskStatus;
  std::function<Status(const Context&, const std::string& launchFile, std::function<void()> ready)>
      runWindowsBackendHost;

  // State controller and backups.
  struct StateOptions {
    std::string backupPassphrase;
    std::map<std::string, std::string> environment;
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string mysqlAdminUrl;
  };
  std::function<Result<std::shared_ptr<manager::StateController>>(const StateOptions&, const Config&)>
      newSQLiteState;
  // Prune: the removed backup ids, none when nothing was removed.
  std::function<Result<std::optional<std::vector<std::string>>>(const Context&, manager::StateController&)> prune;
  std::function<Result<Json>()> checkWindowsStorage;

  // Manager software update.
  std::function<Result<Json>(const Context&, std::string_view version)> inspectInitialWindowsManager;
  std::function<Status(const Context&, std::string_view version, std::function<void()> ready)>
      runWindowsSoftwareRecovery;
  std::function<Status(const Context&, std::string_view taskId, std::string_view version)>
      runWindowsSoftwareWorker;
  // Whether the daemon must start observe-only.
  std::function<Result<bool>(const Config&, const PrivateSettings&)> platformSoftwareStartup;

  // Recovery service.
  std::function<RecordOutcome(const Context&, std::string_view request, std::string_view version, bool confirm)>
      repairWindowsRecovery;

  // Provisioning, remote Web and desktop viewer.
  std::function<Result<PrivateSettings>(std::string_view path)> readPrivateSettings;
  std::function<Status(std::string_view configPath, std::string_view privatePath, std::string_view version,
                       const Config&)>
      preparePlatformServe;
  std::function<Result<Json>(const Context&, std::string_view request, std::string_view version,
                             bool engineeringUnsigned)>
      provisionManagedWindows;
  std::function<RecordOutcome(const Context&, std::string_view request, std::string_view version,
                              bool acceptUnqualifiedPlatform, bool recover, bool adoptEngineering)>
      provisionSignedWindows;
  std::function<Status(const Context&, std::string_view enrollment, std::string_view state, bool development,
                       Clock::duration poll, std::function<void(std::string_view word)> onState)>
      runViewer;
  std::function<Status(const Context&)> runEnrolledWindowsViewer;
  std::function<Result<Json>(std::string_view rendererSid, const Config&, const PrivateSettings&)>
      viewerEnrollmentFromSettings;
  // Authorities of the remote Web setup: success when the setup is valid.
  std::function<Status(const RemoteWebSetup&)> remoteWebAuthorities;
  // configure(dataRoot, setup, replace, initial): the remote Web report.
  std::function<Result<Json>(std::string_view dataRoot, const RemoteWebSetup&, bool replace, bool initial)>
      remoteWebConfigure;

  // The Manager object: New(services, state, config); null services and
  // state give a Manager that only reads.
  std::function<Result<std::shared_ptr<ManagerControl>>(std::shared_ptr<manager::Services>,
                                                        std::shared_ptr<manager::StateController>, const Config&)>
      newManager;
  // VerifyPackage of an opened package into the cache directory.
  std::function<Result<std::unique_ptr<VerifiedPackage>>(const Context&, const PackageFile&, const Config&)>
      verifyPackage;

  // Feature words and catalogs.
  std::function<Result<std::vector<std::string>>()> projectFeatures;
  std::function<Result<Json>(const Context&, int64_t catalogVersion, std::string_view version)> featureCatalog;

  // Service unit text of the Linux form.
  std::function<Result<std::string>(const Config&, std::string_view executable, std::string_view configPath,
                                    std::string_view privatePath, std::string_view nativeSocketDirectory)>
      systemdUnit;
  std::function<Result<std::string>()> executablePath;
};

// The implementations of this build.
Neighbours DefaultNeighbours();

}  // namespace pexo::cli
