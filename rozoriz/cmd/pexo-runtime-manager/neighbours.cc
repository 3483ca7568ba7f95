/*
 * Builds the table of functions through which the command line reaches the Manager's subsystems.
 * DefaultNeighbours sets its entries to subsystem functions, to adapters that convert arguments
 * and often encode results as JSON text, or to functions that answer "not available".
 * PackageInCache and ManagerObject put a staged package and a Manager behind the interfaces the
 * command line knows. The serve entry later takes the Manager back out of its ManagerControl
 * through Object(), so both work on the same object.
 */
#include "rozoriz/cmd/pexo-runtime-manager/neighbours.h"

#include "core/platform/process_image.h"
#include "core/remoteweb/store.h"
#include "rozoriz/cmd/pexo-runtime-manager/remote_web.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_failure.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_unit.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/daemon/serve.h"
#include "rozoriz/manager/device/device.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/runtime/serve.h"
#include "rozoriz/manager/process/backend_host.h"
#include "rozoriz/manager/provision/provision_private_settings.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/release/staging.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/storage_check.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::cli {
namespace {

using manager::OperationUnavailable;

// A package verified into its own directory under the cache by the staging
// core the Manager uses; the directory goes with this object.
class PackageInCache final : public VerifiedPackage {
 public:
  explicit PackageInCache(manager::StagingPackage p) : p_(std::move(p)) {}
  Json Manifest() const override {
    // The return type has no room for an error, so a manifest that cannot be encoded is returned
    // as the JSON literal null.
    auto text = json::EncodeCompact(p_.package().manifest);
    return text.ok() ? *text : Json("null");
  }
  Status Compatible(const Config& config) const override { return p_.Compatible(config); }
  // A release of the same name already there is re-verified and matched
  // instead of refused, so staging the same package again writes nothing.
  Result<Extracted> Extract(const Context& ctx, const Config& config) override {
    PEXO_ASSIGN_OR_RETURN(manager::Release r, p_.Stage(ctx, config));
    // The record is encoded after staging. If encoding fails, the caller gets an error although
    // Stage has already succeeded, and nothing here undoes it.
    PEXO_ASSIGN_OR_RETURN(Json record, json::EncodeCompact(r));
    return Extracted{r.name, std::move(record)};
  }

 private:
  manager::StagingPackage p_;
};

Result<std::unique_ptr<VerifiedPackage>> VerifyInCache(const Context& ctx, const PackageFile& file,
                                                       const Config& config) {
  // Reads through file.file, which must be set. The reader is a local object and exists only until
  // this function returns.
  manager::FileReader reader(*file.file);
  // The expected project and profile come from the enrollment, not from the package, so the
  // package cannot name the identity it is checked against.
  const manager::ExpectedIdentity identity{config.projectId, config.profileId};
  PEXO_ASSIGN_OR_RETURN(manager::StagingPackage p,
                        manager::StagingPackage::Verify(ctx, reader, config, manager::releaseTrustedPath, identity));
  return std::unique_ptr<VerifiedPackage>(std::make_unique<PackageInCache>(std::move(p)));
}

// The Manager object behind the command line.
class ManagerObject final : public ManagerControl {
 public:
  // The Manager is moved into shared ownership so that Object() can hand it out. A holder of that
  // pointer keeps it alive after this wrapper is gone.
  explicit ManagerObject(manager::Manager m) : m_(std::make_shared<manager::Manager>(std::move(m))) {}
  Result<Json> ReadJournal() override {
    manager::Journal j;
    PEXO_RETURN_IF_ERROR(m_->readJournal(j));
    return json::EncodeCompact(j);
  }
  Result<Json> Activate(const Context& ctx, const std::string& release) override {
    return journalOf(m_->Activate(ctx, release));
  }
  Result<Json> Rollback(const Context& ctx) override { return journalOf(m_->Rollback(ctx)); }
  Result<Json> Recover(const Context& ctx) override { return journalOf(m_->Recover(ctx)); }
  std::shared_ptr<manager::Manager> Object() override { return m_; }

 private:
  // Shared by the three operations that change the journal. On failure the journal inside the
  // outcome is dropped and the caller sees only the status.
  static Result<Json> journalOf(const manager::JournalOutcome& out) {
    if (!out.status.ok()) return out.status;
    return json::EncodeCompact(out.journal);
  }
  std::shared_ptr<manager::Manager> m_;
};

Result<std::shared_ptr<ManagerControl>> NewManagerObject(std::shared_ptr<manager::Services> services,
                                                         std::shared_ptr<manager::StateController> state,
                                                         const Config& config) {
  // Either argument alone is enough to ask for a full Manager. New then receives a null pointer
  // for the other, and any error it returns is passed on. Only when both are null does the reader
  // below apply.
  if (services || state) {
    PEXO_ASSIGN_OR_RETURN(manager::Manager m, manager::New(std::move(services), std::move(state), config));
    return std::shared_ptr<ManagerControl>(std::make_shared<ManagerObject>(std::move(m)));
  }
  // Only the enrollment: a Manager that reads its records and changes nothing.
  return std::shared_ptr<ManagerControl>(
      std::make_shared<ManagerObject>(manager::Manager::Reader(config, manager::DefaultPathRules())));
}

// The command line's request over the control pipe; the answer as received.
Result<control::AnswerDocument> RemoteControl(const Context& ctx, int64_t expected, const Config& config,
                                              const control::ControlRequest& request) {
  // A failed exchange returns here, so answerDocument only sees a response that was received.
  PEXO_ASSIGN_OR_RETURN(control::ControlResponse answer, control::remoteControl(ctx, expected, config, request));
  return control::answerDocument(answer);
}

// A neighbour whose subsystem is not part of this build: answers with the
// coded "not available" error naming the operation.
template <class R>
auto Unavailable(const char* operation) {
  // The parameter pack accepts any arguments, so one template fits entries with different
  // signatures. R must be named by the caller and be constructible from the error alone. The
  // operation name is captured as a pointer, so it has to outlive the table, as a string literal
  // does.
  return [operation](auto&&...) -> R { return R(OperationUnavailable(operation)); };
}

}  // namespace

// None of the lambdas below captures a local of this function, so the table stays valid after it
// is returned.
Neighbours DefaultNeighbours() {
  Neighbours n;
  n.pathRules = manager::DefaultPathRules();

  n.directControlLock = control::DirectControlLock;
  n.remoteControl = RemoteControl;
  n.newProcessServices = [](const Config& config, const manager::ProcessOptions& options) {
    // A later service failure redacts this backend's secrets too.
    RegisterServiceFailureEnrollment(config);
    // The enrollment is registered first, so it is already known if building the supervisor fails.
    return manager::NewBackendSupervisor(config, options);
  };
  n.serve = [](const Context& ctx, std::shared_ptr<ManagerControl> control,
               const manager::DaemonOptions& options) -> Status {
    // A null control and a control whose Object() is null end in the same error below.
    std::shared_ptr<manager::Manager> m = control ? control->Object() : nullptr;
    if (m == nullptr) return Error("Manager controller required");
    return manager::ServeManager(ctx, std::move(m), options);
  };
  n.windowsDeviceProxy = device::WindowsDeviceProxy;
  n.decodeDeviceRequest = device::DecodeDeviceRequest;
  n.windowsDeviceRequest = [](const Context& ctx, const managerwire::ManagerRequest& request) {
    using Answer = std::pair<std::optional<control::AnswerDocument>, Status>;
    // A response and a failure can come together, so both are passed on. Without a response only
    // the failure remains. If the response cannot be made into a document, that error takes the
    // place of the original failure.
    auto [response, failure] = device::WindowsDeviceRequest(ctx, request);
    if (!response) return Answer{std::nullopt, failure};
    Result<control::AnswerDocument> document = control::answerDocument(*response);
    if (!document.ok()) return Answer{std::nullopt, document.status()};
    return Answer{std::move(*document), failure};
  };
  n.windowsSoftwareTaskStatus = [](std::string_view id) { return device::WindowsSoftwareTaskStatus(id); };
  n.runWindowsBackendHost = [](const Context& ctx, const std::string& launchFile, std::function<void()> ready) {
    // The verifier is dereferenced inside the call expression, so even a temporary owner would
    // last until the host returns.
    return manager::RunWindowsBackendHost(ctx, launchFile, ready, *manager::ProtectedReleaseVerifier());
  };

  n.newSQLiteState = [](const Neighbours::StateOptions& so,
                        const Config& config) -> Result<std::shared_ptr<manager::StateController>> {
    // The source options are const, so their fields are copied into a separate object that can
    // then be moved into the state.
    manager::state::SQLiteStateOptions options;
    options.Passphrase = so.backupPassphrase;
    options.PrivateEnvironment = so.environment;
    options.UID = so.uid;
    options.GID = so.gid;
    options.MySQLAdminURL = so.mysqlAdminUrl;
    PEXO_ASSIGN_OR_RETURN(auto state, manager::state::NewSQLiteState(std::move(options), config));
    return std::shared_ptr<manager::StateController>(std::move(state));
  };
  n.prune = [](const Context& ctx, manager::StateController& state) -> Result<std::optional<std::vector<std::string>>> {
    std::vector<std::string> removed;
    PEXO_RETURN_IF_ERROR(daemon::PruneBackups(ctx, state, &removed));
    // No removals give an empty optional rather than an empty list. If pruning fails partway, the
    // error is returned and the names collected so far are lost.
    if (removed.empty()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::move(removed));
  };
  n.checkWindowsStorage = []() -> Result<Json> {
    // The check gets a callback that reads the private settings but returns only the status, so
    // the contents do not reach the checker or its report.
    PEXO_ASSIGN_OR_RETURN(manager::state::StorageCheckReport report,
                          manager::state::CheckWindowsStorage(
                              [](std::string_view path) { return manager::provision::ReadPrivateSettings(path).status(); }));
    return json::EncodeCompact(report);
  };

  n.inspectInitialWindowsManager = Unavailable<Result<Json>>("InspectInitialWindowsManager");
  n.runWindowsSoftwareRecovery = Unavailable<Status>("RunWindowsSoftwareRecovery");
  n.runWindowsSoftwareWorker = Unavailable<Status>("RunWindowsSoftwareWorker");
  // No Manager software start-up is ever under way without the updater.
  n.platformSoftwareStartup = [](const Config&, const PrivateSettings&) -> Result<bool> { return false; };

  // RecordOutcome is built from an optional record and a status, so it is written out here instead
  // of using Unavailable, which passes a single error to the constructor.
  n.repairWindowsRecovery = [](auto&&...) { return RecordOutcome{std::nullopt, OperationUnavailable("RepairWindowsRecovery")}; };

  n.readPrivateSettings = manager::provision::ReadPrivateSettings;
  n.preparePlatformServe = daemon::PreparePlatformServe;
  n.provisionManagedWindows = Unavailable<Result<Json>>("ProvisionManagedWindows");
  n.provisionSignedWindows = [](auto&&...) {
    return RecordOutcome{std::nullopt, OperationUnavailable("ProvisionSignedWindows")};
  };
  n.runViewer = Unavailable<Status>("RunViewer");
  n.runEnrolledWindowsViewer = Unavailable<Status>("RunEnrolledWindowsViewer");
  n.viewerEnrollmentFromSettings = [](std::string_view rendererSid, const Config& config,
                                      const PrivateSettings& settings) -> Result<Json> {
    // The typed enrollment is built first and then encoded, so an error from either step reaches
    // the caller as the Result's status.
    PEXO_ASSIGN_OR_RETURN(manager::viewer::ViewerEnrollment e,
                          manager::viewer::viewerEnrollmentFromSettings(rendererSid, config, settings));
    return json::EncodeCompact(e);
  };
  n.remoteWebAuthorities = ValidateRemoteWebSetup;
  n.remoteWebConfigure = [](std::string_view dataRoot, const RemoteWebSetup& s, bool, bool) -> Result<Json> {
    // The setup type of the command line is separate from the one the store takes, so its three
    // fields are carried over in order: format version, address, origins.
    PEXO_ASSIGN_OR_RETURN(remoteweb::Report report,
                          remoteweb::configure(dataRoot, remoteweb::Setup{s.formatVersion, s.address, s.origins}));
    return json::EncodeCompact(report);
  };

  n.newManager = NewManagerObject;
  n.verifyPackage = VerifyInCache;

  n.projectFeatures = []() -> Result<std::vector<std::string>> {
    // The platform is taken from the build constants, not from an enrollment, so this works before
    // any configuration has been read.
    return manager::projectFeaturesForPlatform(manager::kBuildOS, manager::kBuildArch);
  };
  n.featureCatalog = [](const Context& ctx, int64_t catalogVersion, std::string_view version) -> Result<Json> {
    // Only catalog version 3 selects the V3 builder. Any other number, 1 or 4 alike, gets the
    // general catalog, which is not told the number that was asked for.
    if (catalogVersion == 3) {
      auto [catalog, st] = manager::BuildProjectFeatureCatalogV3(ctx, version);
      if (!st.ok()) return st;
      return json::EncodeCompact(catalog);
    }
    auto [catalog, st] = manager::ProjectFeatureCatalog(ctx, version);
    if (!st.ok()) return st;
    return json::EncodeCompact(catalog);
  };

  n.systemdUnit = [](const Config& config, std::string_view executable, std::string_view configPath,
                     std::string_view privatePath, std::string_view socketDirectory) -> Result<std::string> {
    // The inputs hold their own strings, so the views are copied and need to stay valid only
    // during this call.
    SystemdUnitInputs in{std::string(executable), std::string(configPath), std::string(privatePath),
                         std::string(socketDirectory), ""};
    return SystemdUnit(config, in);
  };
  // The path is looked up when the entry is called, not when the table is built, and a failure
  // therefore surfaces only in a command that needs it.
  n.executablePath = [] { return win::GetModuleFileName(); };
  return n;
}

}  // namespace pexo::cli
