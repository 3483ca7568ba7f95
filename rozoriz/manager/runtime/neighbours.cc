/*
 * Connects the command dispatcher to the subsystems that do the work. Most operations pass their
 * arguments to one subsystem function and turn its result into compact JSON or an answer document,
 * so the dispatcher does not handle the subsystem's own types. DefaultNeighbours creates one
 * object for each role. The roles meet in a serve: DaemonSupervision builds and remembers the
 * process services, StagingManagerFactory wraps a Manager around them, and
 * DaemonSupervision::serve takes that Manager back out and looks up the remembered services. The
 * list of built services is the state kept between calls, and a mutex guards it.
 */
#include "rozoriz/manager/runtime/neighbours.h"
#include "rozoriz/manager/runtime/compiled_presentation.h"
#include "rozoriz/manager/runtime/recovery.h"
#include "rozoriz/manager/runtime/software.h"

#include "core/platform/process_image.h"
#include "core/remoteweb/store.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/commands/remote_web.h"
#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/device/device.h"
#include "rozoriz/manager/managed/install.h"
#include "rozoriz/manager/managed/signed_install.h"
#include "rozoriz/manager/managed/service_unit.h"
#include "rozoriz/manager/runtime/managed.h"
#include "rozoriz/manager/runtime/manager_defaults.h"
#include "rozoriz/manager/runtime/serve.h"
#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/process/backend_host.h"
#include "rozoriz/manager/provision/provision_private_settings.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/release/staging.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/state/storage_check.h"
#include "rozoriz/manager/updates/transfer.h"
#include "rozoriz/manager/view/view.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::runtime {
namespace {

using services::OperationUnavailable;

// A package verified into its own directory under the cache by the staging
// core the Manager uses; the directory goes with this object.
class PackageInCache final : public VerifiedPackage {
 public:
  explicit PackageInCache(manager::release::StagingPackage p) : p_(std::move(p)) {}
  Json Manifest() const override {
    // Manifest has no way to return an error, so a manifest that cannot be encoded becomes the
    // JSON text null. Callers have to expect that value.
    auto text = json::EncodeCompact(p_.package().manifest);
    return text.ok() ? *text : Json("null");
  }
  Status Compatible(const Config& config) const override { return p_.Compatible(config); }
  // A release of the same name already there is re-verified and matched
  // instead of refused, so staging the same package again writes nothing.
  Result<Extracted> Extract(const Context& ctx, const Config& config) override {
    PEXO_ASSIGN_OR_RETURN(manager::format::Release r, p_.Stage(ctx, config));
    // Staging has finished by this point. If encoding fails, the caller gets an error although the
    // release is already in place; a second call then takes the path for an existing release.
    PEXO_ASSIGN_OR_RETURN(Json record, json::EncodeCompact(r));
    return Extracted{r.name, std::move(record)};
  }

 private:
  manager::release::StagingPackage p_;
};

// The Manager object behind the command line.
class ManagerObject final : public ManagerControl {
 public:
  // The Manager is moved to the heap under shared ownership so that Object() can hand it to serve,
  // which may then hold it independently of this wrapper.
  explicit ManagerObject(manager::activation::Manager m)
      : m_(std::make_shared<manager::activation::Manager>(std::move(m))) {}
  Result<Json> ReadJournal() override {
    manager::activation::Journal j;
    // readJournal fills j through a reference. On failure the status is returned and whatever j
    // holds is not encoded.
    PEXO_RETURN_IF_ERROR(m_->readJournal(j));
    return json::EncodeCompact(j);
  }
  Result<Json> Activate(const Context& ctx, const std::string& release) override {
    return journalOf(m_->Activate(ctx, release));
  }
  Result<Json> Rollback(const Context& ctx) override { return journalOf(m_->Rollback(ctx)); }
  Result<Json> Recover(const Context& ctx) override { return journalOf(m_->Recover(ctx)); }
  std::shared_ptr<manager::activation::Manager> Object() override { return m_; }

 private:
  // Activate, Rollback and Recover share this conversion. The status is looked at first: when an
  // operation fails, only its status reaches the caller and the journal in the outcome is left
  // behind. ReadJournal is the way to see the journal after such a failure.
  static Result<Json> journalOf(const manager::activation::JournalOutcome& out) {
    if (!out.status.ok()) return out.status;
    return json::EncodeCompact(out.journal);
  }
  // Set once by make_shared in the constructor, so the methods use it without a null check.
  std::shared_ptr<manager::activation::Manager> m_;
};

}  // namespace

Result<manager::services::HeldPtr> DaemonSupervision::directControlLock(const Config& config) const {
  return control::DirectControlLock(config);
}

// The command line's request over the control pipe; the answer as received.
Result<control::AnswerDocument> DaemonSupervision::remoteControl(const Context& ctx, int64_t expected,
                                                                 const Config& config,
                                                                 const control::ControlRequest& request) const {
  // The control:: qualifier is needed, because a plain remoteControl here would find this member
  // function instead of the pipe client.
  PEXO_ASSIGN_OR_RETURN(control::ControlResponse answer, control::remoteControl(ctx, expected, config, request));
  return control::answerDocument(answer);
}

// Returns the services through the general interface but remembers the concrete ProcessServices,
// which serve needs later and cannot get from the Manager's interface pointer. A service that was
// not created through this object, or through a copy sharing its built_, will not be found by
// serve.
Result<std::shared_ptr<manager::services::Services>> DaemonSupervision::newProcessServices(
    const Config& config, const manager::services::ProcessOptions& options) const {
  PEXO_ASSIGN_OR_RETURN(std::shared_ptr<manager::process::ProcessServices> services,
                        NewProcessServices(config, options));
  // Taken only after the services are built, so a slow or failing construction does not hold the
  // lock and a failure leaves no entry.
  std::lock_guard<std::mutex> lock(built_->mu);
  // Stored as a weak_ptr, so the list does not keep services alive after their last user is gone.
  // The entry must be added before the return below moves services away.
  built_->processes.push_back(services);
  return std::shared_ptr<manager::services::Services>(std::move(services));
}

// Starts the daemon for the Manager inside control and finds the concrete process services that
// Manager was built with. A null control and a control without a Manager give the same error,
// before anything starts.
Status DaemonSupervision::serve(const Context& ctx, std::shared_ptr<ManagerControl> control,
                                const manager::services::DaemonOptions& options) const {
  std::shared_ptr<manager::activation::Manager> m = control ? control->Object() : nullptr;
  if (m == nullptr) return Error("Manager controller required");
  // Stays null when the Manager's services were not built here, for example when a test supplies
  // its own. ServeManager is then called with a null pointer for them.
  std::shared_ptr<manager::process::ProcessServices> processes;
  {
    // The inner block releases the lock before ServeManager runs. Held any longer, it would block
    // newProcessServices for as long as the daemon serves.
    std::lock_guard<std::mutex> lock(built_->mu);
    for (const auto& weak : built_->processes) {
      std::shared_ptr<manager::process::ProcessServices> p = weak.lock();
      // Compares object identity, with both sides as Services pointers. If A and B were both built
      // here and the Manager holds B, A compares unequal and B is kept, even when both came from
      // the same config. An expired entry locks to null and is skipped.
      if (p && static_cast<const manager::services::Services*>(p.get()) == m->services().get()) processes = p;
    }
  }
  return ServeManager(ctx, std::move(m), options, std::move(processes));
}

Status DaemonSupervision::runWindowsBackendHost(const Context& ctx, const std::string& launchFile,
                                                std::function<void()> ready) const {
  // The verifier is obtained anew for this call and passed by reference, so the host should use it
  // only until the call returns.
  return manager::process::RunWindowsBackendHost(ctx, launchFile, ready, *manager::release::ProtectedReleaseVerifier());
}

Status PlatformDeviceProxy::windowsDeviceProxy(const Context& ctx, std::string_view request, std::ostream& out,
                                               std::ostream& err) const {
  return device::WindowsDeviceProxy(ctx, request, out, err);
}

Result<managerwire::ManagerRequest> PlatformDeviceProxy::decodeDeviceRequest(std::string_view request) const {
  return device::DecodeDeviceRequest(request);
}

// The answer and the status are independent, and callers must look at both. Without a response the
// result is no answer plus the failure. With a response that converts, the result is the document
// plus the original status, so a device that answered and also reported a failure delivers both.
// If the conversion fails, there is no answer and the status is the conversion's.
std::pair<std::optional<control::AnswerDocument>, Status> PlatformDeviceProxy::windowsDeviceRequest(
    const Context& ctx, const managerwire::ManagerRequest& request) const {
  using Answer = std::pair<std::optional<control::AnswerDocument>, Status>;
  auto [response, failure] = device::WindowsDeviceRequest(ctx, request);
  if (!response) return Answer{std::nullopt, failure};
  Result<control::AnswerDocument> document = control::answerDocument(*response);
  if (!document.ok()) return Answer{std::nullopt, document.status()};
  return Answer{std::move(*document), failure};
}

Result<Json> PlatformDeviceProxy::windowsSoftwareTaskStatus(std::string_view taskId) const {
  return device::WindowsSoftwareTaskStatus(taskId);
}

Result<std::shared_ptr<manager::services::StateController>> LocalStateStore::newSQLiteState(
    const StateOptions& so, const Config& config) const {
  // Carries the command line's options over field by field. A new field in StateOptions has no
  // effect on the state controller until it is copied here as well.
  manager::state::SQLiteStateOptions options;
  options.Passphrase = so.backupPassphrase;
  options.PrivateEnvironment = so.environment;
  options.UID = so.uid;
  options.GID = so.gid;
  options.MySQLAdminURL = so.mysqlAdminUrl;
  // Gives the state controller its view of past admissions through a reader from the process
  // subsystem; it does not come from the command's options.
  options.Admissions = manager::process::AdmissionHistoryReader();
  PEXO_ASSIGN_OR_RETURN(auto state, manager::state::NewSQLiteState(std::move(options), config));
  return std::shared_ptr<manager::services::StateController>(std::move(state));
}

// Tells "nothing to remove" from "these were removed": an empty list becomes an empty optional,
// while one removed backup gives a vector with one name. If pruning stops with an error, the names
// collected up to then are not returned.
Result<std::optional<std::vector<std::string>>> LocalStateStore::prune(
    const Context& ctx, manager::services::StateController& state) const {
  std::vector<std::string> removed;
  PEXO_RETURN_IF_ERROR(daemon::PruneBackups(ctx, state, &removed));
  if (removed.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(removed));
}

Result<Json> LocalStateStore::checkWindowsStorage() const {
  PEXO_ASSIGN_OR_RETURN(manager::state::StorageCheckReport report,
                        manager::state::CheckWindowsStorage([](std::string_view path) {
                          // The check needs to know only whether the private settings can be read,
                          // so the lambda passes on the status and drops the settings themselves.
                          return manager::provision::ReadPrivateSettings(path).status();
                        }));
  return json::EncodeCompact(report);
}

// SignedSoftwareUpdate overrides all four operations of this class, and DefaultNeighbours installs
// that one. The answers here therefore apply where this class itself is wired in.
Result<Json> UnavailableSoftwareUpdate::inspectInitialWindowsManager(const Context&, std::string_view) const {
  return OperationUnavailable("InspectInitialWindowsManager");
}

Result<Json> SignedSoftwareUpdate::inspectInitialWindowsManager(const Context& ctx, std::string_view version) const {
  // The inspection is given the path of the running executable. If the path cannot be read, the
  // inspection does not start.
  PEXO_ASSIGN_OR_RETURN(std::string self, win::GetModuleFileName());
  PEXO_ASSIGN_OR_RETURN(manager::updates::InitialWindowsInspection r,
                        manager::updates::InspectInitialWindowsManager(ctx, version, self));
  return json::EncodeCompact(r);
}

Status UnavailableSoftwareUpdate::runWindowsSoftwareRecovery(const Context&, std::string_view,
                                                             std::function<void()>) const {
  return OperationUnavailable("RunWindowsSoftwareRecovery");
}

Status UnavailableSoftwareUpdate::runWindowsSoftwareWorker(const Context&, std::string_view, std::string_view) const {
  return OperationUnavailable("RunWindowsSoftwareWorker");
}

// The three software operations of this class that do background work or start-up each take their
// own seams: the task seams here, the boot seams for recovery and the start-up seams for the
// start-up check.
Status SignedSoftwareUpdate::runWindowsSoftwareWorker(const Context& ctx, std::string_view taskId,
                                                      std::string_view version) const {
  return software_host::RunWindowsSoftwareWorker(ctx, taskId, version, WindowsSoftwareTaskSeams());
}

Result<bool> UnavailableSoftwareUpdate::platformSoftwareStartup(const Config&, const PrivateSettings&) const {
  // Succeeds with false where the other operations here return an error, so asking about a
  // start-up does not itself fail.
  return false;
}

Status SignedSoftwareUpdate::runWindowsSoftwareRecovery(const Context& ctx, std::string_view version,
                                                        std::function<void()> ready) const {
  return software_recovery::RunWindowsSoftwareRecovery(ctx, version, ready, WindowsSoftwareBootSeams());
}

Result<bool> SignedSoftwareUpdate::platformSoftwareStartup(const Config& config, const PrivateSettings&) const {
  return software::platformSoftwareStartup(config, WindowsSoftwareStartupSeams());
}

RecordOutcome UnavailableRecoveryRepair::repairWindowsRecovery(const Context&, std::string_view, std::string_view,
                                                               bool) const {
  // The empty optional says there is no record to show; the reason is in the status.
  return RecordOutcome{std::nullopt, OperationUnavailable("RepairWindowsRecovery")};
}

Result<PrivateSettings> PlatformProvisioning::readPrivateSettings(std::string_view path) const {
  return manager::provision::ReadPrivateSettings(path);
}

Status PlatformProvisioning::preparePlatformServe(std::string_view configPath, std::string_view privatePath,
                                                  std::string_view version, const Config& config) const {
  // Goes through PrepareManagedServe because that function adds this build's desktop, which the
  // dispatcher's interface does not carry.
  return PrepareManagedServe(configPath, privatePath, version, config);
}

Result<Json> PlatformProvisioning::provisionManagedWindows(const Context& ctx, std::string_view request,
                                                           std::string_view version, bool engineeringUnsigned) const {
  // A failure here returns the status alone. provisionSignedWindows below differs: it can return a
  // record together with a failure.
  PEXO_ASSIGN_OR_RETURN(manager::managed::WindowsProvisionResult result,
                        manager::managed::ProvisionManagedWindows(ctx, request, version, engineeringUnsigned));
  return json::EncodeCompact(result);
}

RecordOutcome PlatformProvisioning::provisionSignedWindows(const Context& ctx, std::string_view request,
                                                           std::string_view version, bool acceptUnqualifiedPlatform,
                                                           bool recover, bool adoptEngineering) const {
  auto [result, status] = manager::managed::ProvisionSignedWindows(ctx, request, version, acceptUnqualifiedPlatform,
                                                                   recover, adoptEngineering);
  // The record is encoded before status is considered, so a failed installation still reports what
  // it recorded. With a failed status and a good encoding, the caller receives the record and the
  // failure.
  Result<Json> record = json::EncodeCompact(result);
  // Join keeps both errors, so an encoding failure does not hide why the installation itself
  // failed.
  if (!record.ok()) return RecordOutcome{std::nullopt, Join(status, record.status())};
  return RecordOutcome{std::move(*record), std::move(status)};
}

Status SupervisingViewer::runViewer(const Context& ctx, std::string_view enrollment, std::string_view state,
                                    bool development, Clock::duration poll,
                                    std::function<void(std::string_view)> onState) const {
  manager::view::ViewerOptions options;
  options.developmentPilot = development;
  options.poll = poll;
  options.status = std::move(onState);
  // Each run gets its own CompiledViewerPresentation, so two viewers started from this object do
  // not share one. Options not assigned here keep the defaults of ViewerOptions.
  options.compiled = std::make_shared<CompiledViewerPresentation>();
  return manager::view::RunViewer(ctx, enrollment, state, options);
}

Status SupervisingViewer::runEnrolledWindowsViewer(const Context& ctx,
                                                   std::function<void(std::string_view)> onState) const {
  // Takes neither a poll interval nor a development flag, unlike runViewer; the presentation is
  // the same type in both.
  return manager::view::RunEnrolledWindowsViewer(ctx, onState, std::make_shared<CompiledViewerPresentation>());
}

Result<Json> SupervisingViewer::viewerEnrollmentFromSettings(std::string_view rendererSid, const Config& config,
                                                                const PrivateSettings& settings) const {
  PEXO_ASSIGN_OR_RETURN(manager::viewer::ViewerEnrollment e,
                        manager::viewer::viewerEnrollmentFromSettings(rendererSid, config, settings));
  return json::EncodeCompact(e);
}

Status StoreRemoteWeb::remoteWebAuthorities(const RemoteWebSetup& setup) const { return commands::ValidateRemoteWebSetup(setup); }

Result<Json> StoreRemoteWeb::remoteWebConfigure(std::string_view dataRoot, const RemoteWebSetup& s, bool, bool) const {
  // The setup is converted to the store's own type by position: format version, address, origins.
  // This method does not call ValidateRemoteWebSetup; remoteWebAuthorities is the separate
  // operation for that.
  PEXO_ASSIGN_OR_RETURN(remoteweb::Report report,
                        remoteweb::configure(dataRoot, remoteweb::Setup{s.formatVersion, s.address, s.origins}));
  return json::EncodeCompact(report);
}

Result<std::shared_ptr<ManagerControl>> StagingManagerFactory::newManager(
    std::shared_ptr<manager::services::Services> services, std::shared_ptr<manager::services::StateController> state,
    const Config& config) const {
  // The test is "either", not "both", so that half a pair is not quietly turned into a reading
  // Manager. With services but no state, this branch is taken and New refuses the missing half.
  // Only when both are null does the code below build a Reader, and New's layout preparation is
  // not run for it.
  if (services || state) {
    PEXO_ASSIGN_OR_RETURN(manager::activation::Manager m,
                          New(std::move(services), std::move(state), config));
    return std::shared_ptr<ManagerControl>(std::make_shared<ManagerObject>(std::move(m)));
  }
  // Only the enrollment: a Manager that reads its records and changes nothing.
  return std::shared_ptr<ManagerControl>(std::make_shared<ManagerObject>(
      manager::activation::Manager::Reader(config, manager::config::DefaultPathRules())));
}

Result<std::unique_ptr<VerifiedPackage>> StagingManagerFactory::verifyPackage(const Context& ctx,
                                                                              const PackageFile& file,
                                                                              const Config& config) const {
  // The reader borrows the caller's open file, so file.file must not be null. It ends with this
  // call, while the returned package lives on.
  manager::config::FileReader reader(*file.file);
  // The expected identity comes from this enrollment's config rather than from the package, so the
  // package is measured against the project and profile it is meant for.
  const manager::release::ExpectedIdentity identity{config.projectId, config.profileId};
  PEXO_ASSIGN_OR_RETURN(
      manager::release::StagingPackage p,
      manager::release::StagingPackage::Verify(ctx, reader, config, manager::release::releaseTrustedPath, identity));
  return std::unique_ptr<VerifiedPackage>(std::make_unique<PackageInCache>(std::move(p)));
}

Result<std::vector<std::string>> PlatformFeatureCatalogs::projectFeatures() const {
  // Uses the platform constants of the build, so the list describes the platform this executable
  // was built for.
  return manager::compat::projectFeaturesForPlatform(manager::compat::kBuildOS, manager::compat::kBuildArch);
}

Result<Json> PlatformFeatureCatalogs::featureCatalog(const Context& ctx, int64_t catalogVersion,
                                                     std::string_view version) const {
  // Only 3 selects the V3 builder. Every other number, such as 1, 2 or 4, gets the general
  // catalog, and no number is refused here. In both branches the status is checked before the
  // catalog is encoded.
  if (catalogVersion == 3) {
    auto [catalog, st] = manager::compat::BuildProjectFeatureCatalogV3(ctx, version);
    if (!st.ok()) return st;
    return json::EncodeCompact(catalog);
  }
  auto [catalog, st] = manager::compat::ProjectFeatureCatalog(ctx, version);
  if (!st.ok()) return st;
  return json::EncodeCompact(catalog);
}

Result<std::string> SystemdServiceUnit::systemdUnit(const Config& config, std::string_view executable,
                                                    std::string_view configPath, std::string_view privatePath,
                                                    std::string_view socketDirectory) const {
  // The views are copied into strings, so the inputs own their text. The values are matched by
  // position and the paths share one type, so a swapped pair would compile and put the wrong path
  // in the unit.
  managed::SystemdUnitInputs in{std::string(executable), std::string(configPath), std::string(privatePath),
                       std::string(socketDirectory), ""};
  return managed::SystemdUnit(config, in);
}

Result<std::string> SystemdServiceUnit::executablePath() const { return win::GetModuleFileName(); }

// Each call creates a fresh set of objects. Process services built through one set are unknown to
// the serve of another, so a command should use the same Neighbours, or a copy of it, from start
// to finish. Copies share the objects behind the pointers.
commands::Neighbours DefaultNeighbours() {
  commands::Neighbours n;
  n.pathRules = manager::config::DefaultPathRules();
  n.supervision = std::make_shared<DaemonSupervision>();
  n.device = std::make_shared<PlatformDeviceProxy>();
  n.state = std::make_shared<LocalStateStore>();
  n.software = std::make_shared<SignedSoftwareUpdate>();
  // Comes from a factory function and not from UnavailableRecoveryRepair, so the refusal in that
  // class is not what this wiring installs.
  n.recovery = WindowsRecoveryRepair();
  n.provisioning = std::make_shared<PlatformProvisioning>();
  n.viewer = std::make_shared<SupervisingViewer>();
  n.remoteWeb = std::make_shared<StoreRemoteWeb>();
  n.managers = std::make_shared<StagingManagerFactory>();
  n.features = std::make_shared<PlatformFeatureCatalogs>();
  n.serviceUnit = std::make_shared<SystemdServiceUnit>();
  return n;
}

}  // namespace pexo::manager::runtime
