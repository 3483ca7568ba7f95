/*
 * Switches the two Windows services, Manager and backend, from one release to another and reads
 * back what the system reports before accepting a step. The order is stop, select, start: the stop
 * yields evidence, the selection rewrites both command lines while nothing runs, and the start
 * launches the Manager and polls it until its health matches. Each operation loads the persisted
 * software state and opens both services, which must match the fixed service policy for a release
 * known to that state. Calls share nothing in memory; they meet through that state, the backend's
 * process record and the service configuration itself.
 */
#include "rozoriz/manager/software_host/host.h"

#include <chrono>
#include <thread>

#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/process/observer.h"
#include "rozoriz/manager/process/start_proof.h"
#include "core/platform/system.h"
#include "rozoriz/manager/control/client.h"

namespace pexo::manager::software_host {

// Both the policy check and the rewrite in SelectConfirmed build on this list, so a line written
// there passes the check afterwards. A change to an argument makes services configured with the
// old list fail windowsServicePolicy.
std::vector<std::string> serviceArguments(bool backend, std::string_view exe, std::string_view configDir) {
  if (backend) return {std::string(exe), "backend-host"};
  return {std::string(exe),
          "serve",
          "--config",
          winpath::Join(configDir, "enrollment.json"),
          "--private-settings",
          winpath::Join(configDir, "private.json")};
}

// Accepts a service only if its whole configuration fits its role; one deviation is enough to
// refuse. The command line is compared argument by argument after parsing, so differences in
// quoting or letter case pass, while an extra, missing or reordered argument does not.
bool windowsServicePolicy(bool backend, std::string_view exe, std::string_view configDir,
                          const win::QUERY_SERVICE_CONFIG& config, uint32_t sidType) {
  const std::vector<std::string> want = serviceArguments(backend, exe, configDir);
  const std::vector<std::string> got = win::CommandLineToArgv(config.lpBinaryPathName);
  // Windows' own parser answers an empty command line with the path of the calling program, so
  // emptiness is tested by itself. The equal count also keeps the loop below within both vectors.
  if (config.lpBinaryPathName.empty() || got.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!winpath::EqualFold(got[i], want[i])) return false;
  }
  // The backend runs under its own virtual account, is started on demand and depends on nothing.
  // The Manager runs as LocalSystem, starts automatically and must depend on the recovery service
  // and nothing else.
  const std::string_view account = backend ? "NT SERVICE\\PexoRozorizBackend" : "LocalSystem";
  const bool dependencies =
      backend ? config.lpDependencies.empty()
              : config.lpDependencies.size() == 1 && winpath::EqualFold(config.lpDependencies[0], kRecoveryService);
  return winpath::EqualFold(config.lpServiceStartName, account) &&
         config.dwServiceType == win::SERVICE_WIN32_OWN_PROCESS &&
         config.dwStartType == (backend ? win::SERVICE_DEMAND_START : win::SERVICE_AUTO_START) &&
         sidType == win::SERVICE_SID_TYPE_UNRESTRICTED && dependencies;
}

// With `exact` set, no other release can match. Otherwise every release the state knows is tried,
// because an interrupted update may have left a service on either side: with 1.4 current and an
// update to 1.5 pending, the list is 1.4, the previous release if there is one, then `before` and
// `candidate`. Duplicates do no harm, as the search stops at the first match.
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

// Closes the two services before the controller they were opened through. The members are then
// reset to empty handles, so a second call finds nothing valid to close. Close errors are dropped.
void WindowsSoftwareServices::close() {
  if (backend.valid()) (void)backend.Close();
  if (manager.valid()) (void)manager.Close();
  if (controller.valid()) (void)controller.Close();
  backend = win::Service();
  manager = win::Service();
  controller = win::ServiceManager();
}

// Finds which release a service is set to by testing its configuration against each candidate's
// executable path. The returned path is the one computed from the release, not the text stored in
// the service, so callers compare paths of one form.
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
  // A service that Windows restarts by itself after a failure could come back after its stop was
  // confirmed, so any real failure action refuses the service even though its command line
  // matched.
  if (!actions.OnlyNoneActions()) return Error(std::string(kAutomaticRecoveryRefused));
  return *image;
}

// Both services must fit the policy, but their images may differ: a selection interrupted halfway
// still has to be opened to be completed. Callers that need one common image compare the two
// themselves.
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

// Judges whether the backend's last run has provably ended. Without a record, that holds only if
// no launch is selected either; a selected launch without a record counts as missing evidence.
// With a record, the exit must be verified and carry a host process and a canonical request UUID.
Status windowsSoftwareBackendStopped(const std::optional<process::ProcessRecord>& record,
                                     const std::optional<activation::LaunchPointer>& selected) {
  if (!record) return selected ? Error(std::string(kNoExitEvidence)) : Status();
  if (!record->exitVerified || record->serviceHostPid <= 0 || !software::IsCanonicalUuid(record->serviceRequestId)) {
    return Error(std::string(kExitUnverified));
  }
  // A verified exit of another release or build says nothing about the selected one. Release r2
  // selected with a record of r1 is therefore refused, even if r1 ended properly.
  if (selected && (selected->releaseName != record->releaseName || selected->buildId != record->buildId)) {
    return Error(std::string(kExitOfAnother));
  }
  return Status();
}

// A failed query counts as not stopped, so an unreadable service never passes for a stopped one.
bool stoppedWithoutProcess(const win::Service& service) {
  Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(service);
  return st.ok() && st->dwCurrentState == win::SERVICE_STOPPED && st->dwProcessId == 0;
}

// Needs two kinds of proof: Windows reports both services stopped without a process, and the
// backend's own record shows a verified exit. The services are tested first, and
// confirmStoppedAtBoot relies on the kNotStopped text to recognise that failure.
Status confirmStopped(const Context& ctx, const WindowsSoftwareServices& services, const config::Config& config) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  if (!stoppedWithoutProcess(services.manager) || !stoppedWithoutProcess(services.backend)) {
    return Error(std::string(kNotStopped));
  }
  std::optional<activation::LaunchPointer> selected;
  Result<activation::LaunchPointer> pointer = activation::ReadLaunchPointer(config);
  if (pointer.ok()) {
    selected = *pointer;
  } else if (!IsNotFound(pointer.status())) {
    // A missing launch pointer means that nothing is selected; any other read error ends the
    // check, since it would otherwise look the same as no selection.
    return pointer.status();
  }
  PEXO_ASSIGN_OR_RETURN(std::optional<process::ProcessRecord> record,
                        config::readRecordFile(process::ProcessRecordPath(config), process::kOwnerRecordLimit,
                                               [](std::string_view bytes) { return process::decodeProcessRecord(bytes); }));
  return windowsSoftwareBackendStopped(record, selected);
}

// Replaces missing exit evidence by a restart of the machine, which no process survives. If the
// start proof places the recorded startup in boot A and the system now runs boot B, the backend is
// accepted as stopped; if it is still boot A, the original failure is returned. A service that is
// not stopped is never excused this way.
Status confirmStoppedAtBoot(const Context& ctx, const WindowsSoftwareServices& services,
                            const config::Config& config) {
  Status verified = confirmStopped(ctx, services, config);
  if (verified.ok() || verified.text() == kNotStopped) return verified;
  PEXO_ASSIGN_OR_RETURN(std::optional<process::ProcessRecord> record,
                        config::readRecordFile(process::ProcessRecordPath(config), process::kOwnerRecordLimit,
                                               [](std::string_view bytes) { return process::decodeProcessRecord(bytes); }));
  if (!record) return verified;
  Result<std::optional<process::StartProof>> proof = process::loadStartProof(process::StartProofPath(config));
  // From here on, absent or unreadable proof returns the first failure unchanged, so the caller
  // sees why the ordinary check refused.
  if (!proof.ok() || !*proof) return verified;
  const process::StartProofEntry* entry = (*proof)->find(record->startupOperationId);
  if (entry == nullptr) return verified;
  Result<std::string> recorded = CanonicalUuid(entry->hostBootId);
  PEXO_ASSIGN_OR_RETURN(std::string bootText, win::QueryBootIdentifier());
  // Both boot identifiers are brought to canonical form before comparison; a mere difference in
  // spelling would otherwise look like a restart. A recorded identifier that cannot be parsed
  // proves nothing and keeps the failure.
  PEXO_ASSIGN_OR_RETURN(std::string boot, CanonicalUuid(bootText));
  if (!recorded.ok() || *recorded == boot) return verified;
  return Status();
}

Result<std::string> selectedImage(const SoftwareUpdater& updater) {
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
  PEXO_ASSIGN_OR_RETURN(WindowsSoftwareServices services, openServices(updater, std::nullopt, state));
  // Services on different images mean a selection that stopped between its two changes, so there
  // is no single selected image to report.
  if (!winpath::EqualFold(services.managerImage, services.backendImage)) return Error(std::string(kPartiallySelected));
  return services.managerImage;
}

namespace {

using StopConfirmation = Status (*)(const Context&, const WindowsSoftwareServices&, const config::Config&);

// Points both services at `release`, with `confirm` deciding what counts as stopped. The release
// is checked against the state and verified on disk before any service is touched. A failure
// between the two changes leaves the services on different images; a later call can open them in
// that condition and rewrites both.
Status SelectConfirmed(const Context& ctx, const SoftwareUpdater& updater, const SoftwareRelease& release,
                       StopConfirmation confirm) {
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
  PEXO_RETURN_IF_ERROR(software::windowsSoftwareSelectionAllowed(release, state));
  PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, release));
  PEXO_ASSIGN_OR_RETURN(WindowsSoftwareServices services, openServices(updater, std::nullopt, state));
  // `owner` is not used again, but its lifetime keeps the control lock held across both changes
  // and their checks.
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr owner, control::DirectControlLock(updater.Config));
  const std::string exe = software::softwareExecutableForPlatform(updater.CodeRoot, updater.Config.platform, release);
  PEXO_ASSIGN_OR_RETURN(software::SoftwarePaths paths, software::installedSoftwarePaths(updater.Config));
  const std::string configDir = winpath::Dir(paths.policyPath);
  for (bool backend : {true, false}) {
    const win::Service& service = backend ? services.backend : services.manager;
    // Repeated for each service, because time passes between the two changes and a service might
    // have been started meanwhile.
    PEXO_RETURN_IF_ERROR(confirm(ctx, services, updater.Config));
    PEXO_ASSIGN_OR_RETURN(win::QUERY_SERVICE_CONFIG read, win::QueryServiceConfig(service));
    std::string line;
    for (const std::string& arg : serviceArguments(backend, exe, configDir)) {
      // Each argument is quoted separately, so a path with spaces stays one argument when
      // windowsServicePolicy parses the line again.
      line += (line.empty() ? "" : " ") + win::QuoteArgument(arg);
    }
    win::ChangeServiceConfigArgs change;
    // Everything except the command line is written back as just read. Account, start type and
    // dependencies are part of the policy and were matched when the services were opened, so they
    // have to survive the change.
    change.service_type = read.dwServiceType;
    change.start_type = read.dwStartType;
    change.error_control = read.dwErrorControl;
    change.binary_path_name = line;
    change.dependencies = read.lpDependencies;
    change.service_start_name = read.lpServiceStartName;
    change.display_name = read.lpDisplayName;
    PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig(service, change));
    // Reads the service back with `release` as the sole candidate, so the old image no longer
    // passes. The backend comes first; if its check fails, the Manager's configuration is left
    // unchanged.
    PEXO_RETURN_IF_ERROR(serviceImage(updater, service, backend, release, state).status());
  }
  return Status();
}

}  // namespace

Status selectWindowsSoftware(const Context& ctx, const SoftwareUpdater& updater, const SoftwareRelease& release) {
  return SelectConfirmed(ctx, updater, release, &confirmStopped);
}

Status selectWindowsSoftwareAtBoot(const Context& ctx, const SoftwareUpdater& updater, const SoftwareRelease& release) {
  return SelectConfirmed(ctx, updater, release, &confirmStoppedAtBoot);
}

namespace {

// A failed query, another state and a missing process ID all give the same error, so callers can
// use the returned process ID without testing it for zero.
Result<win::SERVICE_STATUS_PROCESS> RunningManager(const win::Service& manager) {
  Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(manager);
  if (!st.ok() || st->dwCurrentState != win::SERVICE_RUNNING || st->dwProcessId == 0) {
    return Error(std::string(kManagerNotRunning));
  }
  return st;
}

Result<std::string> ImageDigest(const std::string& image) {
  Result<std::string> digest = software::managerExecutableDigest(image);
  if (!digest.ok()) return Error(std::string(kImageIntegrity));
  return digest;
}

// Addresses the request to one process ID, and each call carries a fresh request UUID.
Result<control::ControlResponse> Ask(const Context& ctx, uint32_t pid, const config::Config& config,
                                     std::string_view command) {
  control::ControlRequest request;
  PEXO_ASSIGN_OR_RETURN(request.requestId, NewUuidString());
  request.command = std::string(command);
  return control::RemoteControlFromProcess(ctx, pid, config, request);
}

}  // namespace

// Ties service, process, file and control answer to one Manager. The process ID comes from
// Windows, its image must be the selected one, and the answer must name the same process and the
// configured project and profile. The health combines what the Manager reports with a digest
// computed here from the file.
Result<software::SoftwareHealth> inspectManager(const Context& ctx, const SoftwareUpdater& updater) {
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
  PEXO_ASSIGN_OR_RETURN(WindowsSoftwareServices services, openServices(updater, std::nullopt, state));
  if (!winpath::EqualFold(services.managerImage, services.backendImage)) return Error(std::string(kPartiallySelected));
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS running, RunningManager(services.manager));
  const uint32_t pid = running.dwProcessId;
  // Observation begins before the checks and is queried after them, so an exit in between is
  // noticed and the collected facts are not returned for a process that has gone.
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<process::ProcessObserver> observer, process::observeProcess(pid));
  {
    PEXO_ASSIGN_OR_RETURN(win::ProcessHandle h, win::OpenProcess(win::kProcessQueryLimitedInformation, pid));
    PEXO_ASSIGN_OR_RETURN(std::string path, win::QueryFullProcessImageName(h));
    if (!winpath::EqualFold(winpath::Clean(path), services.managerImage)) return Error(std::string(kAnotherImage));
  }
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(services.managerImage, true));
  PEXO_ASSIGN_OR_RETURN(std::string digest, ImageDigest(services.managerImage));
  PEXO_ASSIGN_OR_RETURN(control::ControlResponse answer, Ask(ctx, pid, updater.Config, "status"));
  if (answer.error || answer.managerProcessId != static_cast<int64_t>(pid) ||
      answer.identity.projectId != updater.Config.projectId || answer.identity.profileId != updater.Config.profileId ||
      answer.managerProtocol != 1 || !software::IsSoftwareVersion(answer.managerVersion)) {
    return Error(std::string(kPipeIdentity));
  }
  Result<bool> exited = observer->Exited();
  if (!exited.ok() || *exited) return Error(std::string(kExitedDuringInspection));
  // The service is asked once more, since the observer knows only the process: the service must
  // still be running under the same process ID.
  Result<win::SERVICE_STATUS_PROCESS> again = win::QueryServiceStatusEx(services.manager);
  if (!again.ok() || again->dwCurrentState != win::SERVICE_RUNNING || again->dwProcessId != pid) {
    return Error(std::string(kOwnerChanged));
  }
  return software::SoftwareHealth{answer.identity.projectId, answer.identity.profileId, answer.managerVersion, digest,
                                  answer.boot.state, answer.boot.buildId};
}

// Polls until Windows reports the service stopped without a process. `processId` is the process
// being stopped; a different nonzero one means the service was started again, and waiting on would
// follow the wrong process. The context is tested after the status, so a service already stopped
// succeeds even if the context has expired.
Status waitWindowsSoftwareServiceStopped(const Context& ctx, const win::Service& service, uint32_t processId) {
  for (;;) {
    PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st, win::QueryServiceStatusEx(service));
    if (st.dwCurrentState == win::SERVICE_STOPPED && st.dwProcessId == 0) return Status();
    if (st.dwProcessId != 0 && st.dwProcessId != processId) return Error(std::string(kStopOwnerChanged));
    if (!ctx.Err().ok()) return Error(std::string(kStopUnconfirmed));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Evidence is all or nothing: every failure returns an empty record with its error. A Manager that
// is already stopped skips the request and goes straight to the final confirmation, so repeating
// the call after a finished stop can succeed.
std::pair<software::SoftwareStopEvidence, Status> stopWindowsSoftware(const Context& ctx,
                                                                      const SoftwareUpdater& updater) {
  auto fail = [](Status s) { return std::make_pair(software::SoftwareStopEvidence{}, std::move(s)); };
  Result<SoftwareState> state = software::load(updater);
  if (!state.ok()) return fail(state.status());
  Result<WindowsSoftwareServices> services = openServices(updater, std::nullopt, *state);
  if (!services.ok()) return fail(services.status());
  Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(services->manager);
  if (!st.ok()) return fail(st.status());
  // A start or stop in progress (a Manager that never became ready gives up
  // on its own) is waited out untouched, within the caller's time.
  while (st->dwCurrentState == win::SERVICE_START_PENDING || st->dwCurrentState == win::SERVICE_STOP_PENDING) {
    if (!ctx.Sleep(std::chrono::milliseconds(50)).ok()) return fail(Error(std::string(kManagerBusy)));
    st = win::QueryServiceStatusEx(services->manager);
    if (!st.ok()) return fail(st.status());
  }
  if (st->dwCurrentState == win::SERVICE_RUNNING && st->dwProcessId != 0) {
    const uint32_t pid = st->dwProcessId;
    // Opened before the stop request, while the process still exists, so that its exit can be
    // awaited below.
    Result<std::unique_ptr<process::ProcessObserver>> observer = process::observeProcess(pid);
    if (!observer.ok()) return fail(observer.status());
    Result<control::ControlResponse> answer = Ask(ctx, pid, updater.Config, "stop");
    // The Manager must first answer that its project is stopped or inactive. Without that answer
    // no stop control is sent to Windows, and the service is left running.
    if (!answer.ok() || answer->error || (answer->boot.state != "stopped" && answer->boot.state != "inactive")) {
      return fail(Error(std::string(kDrainNotAcknowledged)));
    }
    Result<win::SERVICE_STATUS> control = win::ControlService(services->manager, win::SERVICE_CONTROL_STOP);
    if (!control.ok()) return fail(control.status());
    // The process exit and the service status are awaited separately; either one alone would leave
    // the other unproven.
    if (Status exited = (*observer)->Wait(ctx); !exited.ok()) return fail(exited);
    if (Status stopped = waitWindowsSoftwareServiceStopped(ctx, services->manager, pid); !stopped.ok()) {
      return fail(stopped);
    }
  } else if (st->dwCurrentState != win::SERVICE_STOPPED) {
    // Reached by a paused service, for example, or one reported running without a process ID;
    // neither can be asked to stop by process, so it is refused.
    return fail(Error(std::string(kManagerBusy)));
  }
  Result<services::HeldPtr> owner = control::DirectControlLock(updater.Config);
  if (!owner.ok()) return fail(owner.status());
  // The backend is not stopped directly here. The Manager's answer covers it at first, and this
  // check then demands its stopped service and recorded exit.
  if (Status confirmed = confirmStopped(ctx, *services, updater.Config); !confirmed.ok()) return fail(confirmed);
  return {software::SoftwareStopEvidence{true, true, true}, Status()};
}

// An empty `owner` skips the recovery check. Otherwise the state is loaded afresh after the
// inspection, so the check sees it as it stands then.
Result<software::SoftwareHealth> inspectManagerAndRecovery(const Context& ctx, const SoftwareUpdater& updater,
                                                           const RecoveryOwnerCheck& owner) {
  PEXO_ASSIGN_OR_RETURN(software::SoftwareHealth health, inspectManager(ctx, updater));
  if (owner) {
    PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
    PEXO_RETURN_IF_ERROR(owner(ctx, updater, state));
  }
  return health;
}

// Expects both services to be switched already: opening them with `release` as the sole candidate
// fails if either still names another image. Only the Manager is started.
Result<software::SoftwareHealth> startWindowsSoftware(const Context& ctx, const SoftwareUpdater& updater,
                                                      const SoftwareRelease& release,
                                                      const software::SoftwareHealth& expected,
                                                      const RecoveryOwnerCheck& owner) {
  PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, release));
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, software::load(updater));
  PEXO_ASSIGN_OR_RETURN(WindowsSoftwareServices services, openServices(updater, release, state));
  PEXO_RETURN_IF_ERROR(confirmStopped(ctx, services, updater.Config));
  PEXO_RETURN_IF_ERROR(win::StartService(services.manager));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    // While the Manager comes up, failed inspections are normal and simply retried. Each round
    // inspects before it tests the deadline, so at least one inspection takes place.
    Result<software::SoftwareHealth> h = inspectManagerAndRecovery(ctx, updater, owner);
    if (h.ok()) {
      // Ends the wait at once instead of using up the 90 seconds, whatever state was expected.
      if (h->state == "recovery_required") return Error(std::string(kNeedsRecovery));
      // Project, profile, state and build must equal `expected`, while version and digest must
      // equal `release`. After an update from 1.4 to 1.5, `expected` may still carry 1.4 without
      // harm, because its version is not compared. A mismatch is retried until the deadline, as
      // the reported state may still be changing.
      if (h->projectId == expected.projectId && h->profileId == expected.profileId && h->state == expected.state &&
          h->buildId == expected.buildId && h->version == release.version && h->sha256 == release.sha256) {
        return h;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return Error(std::string(kReadinessUnconfirmed));
    PEXO_RETURN_IF_ERROR(ctx.Err());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace pexo::manager::software_host
