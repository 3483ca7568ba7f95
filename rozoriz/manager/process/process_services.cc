/*
 * Builds the backend supervisor from checked options and reports the state of the backend named in
 * the owner record. NewProcessServices runs every check before it constructs the object, so the
 * constructor itself refuses nothing. An inspection moves from the record to the process and then
 * to the control channel, and stops at the first stage that does not hold. The record is read
 * through load, where the in-memory copy wins over the file, and both load and save rely on the
 * caller holding mu_.
 */
#include "rozoriz/manager/process/process_services.h"

#include <array>

#include <openssl/rand.h>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/process.h"
#include "core/platform/protect.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "core/presentation/pipe_name.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/process/observer.h"
#include "rozoriz/manager/process/production_start.h"

namespace pexo::manager::process {
namespace {

// Runs the full identity check for its verdict only; the two SIDs it finds are dropped.
Status NativeLaunchIdentity(std::string_view rendererSid, const config::Config& config) {
  return windowsNativeLaunchIdentity(rendererSid, config).status();
}

// The enrolled backend service passes its policy; the handle is closed again.
Status EnrolledBackendService(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(win::Service service, openEnrolledWindowsBackendService(config));
  return service.Close();
}

// Unix account settings are refused rather than ignored, so a caller cannot believe they took
// effect. The other two checks go through `checks`, which lets tests replace the account lookups.
Status ValidateProcessAccount(const config::Config& config, const services::ProcessOptions& options,
                              const ProcessAccountChecks& checks) {
  if (options.uid != 0 || options.gid != 0 || options.rendererUid != 0 || options.rendererGid != 0 ||
      !options.nativeSocketDirectory.empty()) {
    return Error(std::string(kUnixAccountOverrides));
  }
  // An empty SID means no native renderer was asked for, and the demand for protocol 31 is skipped
  // with it.
  if (!options.windowsRendererSid.empty()) {
    PEXO_RETURN_IF_ERROR(checks.nativeLaunchIdentity(options.windowsRendererSid, config));
  }
  if (config.production()) PEXO_RETURN_IF_ERROR(checks.enrolledBackendService(config));
  return Status::Ok();
}

}  // namespace

Result<WindowsViewerIdentity> windowsNativeLaunchIdentity(std::string_view rendererSid, const config::Config& config) {
  // The whole list is compared: an empty list or 31 beside another protocol is refused too.
  if (config.nativeProtocols != std::vector<int64_t>{31}) return Error(std::string(kNativeProtocolRequired));
  // A real, canonical user account: not a service identity.
  Result<win::Sid> sid = win::Sid::Parse(rendererSid);
  // The SID must print back as exactly the text given, so one account cannot appear under two
  // spellings. S-1-5-19 and S-1-5-20 are the LocalService and NetworkService accounts.
  if (!sid.ok() || sid->ToString() != rendererSid || *sid == win::sids::LocalSystem() ||
      sid->ToString() == "S-1-5-19" || sid->ToString() == "S-1-5-20") {
    return Error(std::string(kNativeViewerAccount));
  }
  Result<win::AccountInfo> account = win::LookupAccountSid(*sid);
  // A well-formed SID is not enough: one that resolves to no account, or to a group, stops here.
  if (!account.ok() || account->use != win::SidNameUse::kUser) return Error(std::string(kNativeViewerAccount));
  if (config.production()) {
    // The backend's SID is looked up from the fixed service account name, never taken from the
    // caller, and must differ from the renderer's.
    PEXO_ASSIGN_OR_RETURN(win::AccountInfo backend, win::LookupAccountName(config::kBackendServiceAccount));
    if (backend.sid == *sid) return Error("desktop and backend service accounts must be separate");
    return WindowsViewerIdentity{backend.sid.ToString(), sid->ToString()};
  }
  // In development the renderer's own account runs the backend too.
  PEXO_ASSIGN_OR_RETURN(win::Sid me, win::CurrentAccountSid());
  if (me != *sid) return Error("development native desktop must use its own actual account");
  return WindowsViewerIdentity{sid->ToString(), sid->ToString()};
}

Result<std::vector<std::string>> windowsNativeEnvironment(const WindowsViewerIdentity& identity,
                                                          const config::Config& config) {
  const std::string dir = winpath::Join({config.rozorizDataRoot, "data", "native-ui"});
  // The path must be absolute, already in clean form and free of a leading double backslash, so
  // \\host\share is refused. The explicit length 3 matters: the set begins with a NUL, and without
  // it the literal would count as empty and line breaks would pass.
  if (!winpath::IsAbs(dir) || winpath::Clean(dir) != dir || dir.size() > 32700 ||
      dir.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos || dir.rfind("\\\\", 0) == 0) {
    return Error(std::string(kNativeNamespaceRequired));
  }
  // The pipe name is derived only to see that this directory yields one; the name itself is
  // dropped.
  PEXO_RETURN_IF_ERROR(presentation::WindowsPipeName(dir).status());
  return std::vector<std::string>{"PEXO_GO_NATIVE_SOCKET_DIRECTORY=" + dir,
                                  "PEXO_GO_NATIVE_RENDERER_SID=" + identity.rendererSid,
                                  "PEXO_GO_NATIVE_BACKEND_SID=" + identity.backendSid};
}

// The result is bound as a default argument by reference, so the object has to outlive the call;
// the static is built once, on first use.
const ProcessAccountChecks& DefaultProcessAccountChecks() {
  static const ProcessAccountChecks checks{NativeLaunchIdentity, EnrolledBackendService};
  return checks;
}

Result<std::unique_ptr<ProcessServices>> NewProcessServices(const config::Config& config,
                                                            const services::ProcessOptions& options,
                                                            std::shared_ptr<const StartGates> gates,
                                                            const ProcessAccountChecks& checks) {
  if (!gates) return Error("backend start gates required");
  PEXO_RETURN_IF_ERROR(config.Validate());
  // Port 0 passes this range check but is refused for production just below, while 65536 fails
  // here in either mode.
  if (options.port < 0 || options.port > 65535) return Error(std::string(kInvalidControlPort));
  if (config.production() && (options.allowPilot || !options.developmentInventory.empty() || options.port == 0)) {
    return Error(std::string(kProductionProcessOptions));
  }
  PEXO_RETURN_IF_ERROR(ValidateProcessAccount(config, options, checks));
  PEXO_RETURN_IF_ERROR(config::validateBackendEnvironment(options.environment));
  services::ProcessOptions copy = options;
  copy.environment = std::map<std::string, std::string>(options.environment);
  // Host control is bound after the validation, so that check sees only the caller's own entries.
  // The binding works on the copy, which leaves the caller's map as it was.
  PEXO_RETURN_IF_ERROR(config::bindHostControlEnvironment(copy.environment, config));
  return std::make_unique<ProcessServices>(config, std::move(copy), std::move(gates));
}

// The channel is built from the members because the parameters have been moved from by then.
// Members are initialised in the order of their declaration, so config_ and options_ must stay
// declared above channel_.
ProcessServices::ProcessServices(config::Config config, services::ProcessOptions options,
                                 std::shared_ptr<const StartGates> gates)
    : config_(std::move(config)),
      options_(std::move(options)),
      gates_(std::move(gates)),
      channel_(options_.allowPilot, config_.projectId) {}

// Destroying a std::thread that is still joinable ends the program, so the waiter is dealt with
// before the members go.
ProcessServices::~ProcessServices() { joinWaiter(); }

Result<std::optional<ProcessRecord>> ProcessServices::load() {
  // While this process has a backend of its own, the file is not read at all, so a change made to
  // it from outside goes unseen.
  if (live_) return live_;
  return config::readRecordFile(ProcessRecordPath(config_), kOwnerRecordLimit, decodeProcessRecord);
}

// Writes the file only. While live_ is set, load keeps returning the old values until live_ is
// updated or cleared as well.
Status ProcessServices::save(const ProcessRecord& record) {
  return config::atomicJSON(ProcessRecordPath(config_), record, 0600);
}

// The mutex is not recursive, so code that already holds it must call inspectLocked instead.
Result<services::BackendState> ProcessServices::Inspect(const Context& ctx, const format::Release& release) {
  std::lock_guard<std::mutex> lock(mu_);
  return inspectLocked(ctx, release);
}

Result<services::BackendState> ProcessServices::inspectLocked(const Context& ctx, const format::Release& release) {
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> loaded, load());
  // A missing record is an error and not a stopped backend, since it proves nothing about what may
  // still run.
  if (!loaded) return Error(std::string(kOwnerRecordMissing));
  const ProcessRecord& record = *loaded;
  // A start whose process id was never recorded: no older record is
  // trusted, and only a stop can prove that nothing of it runs.
  if (record.startPending) return pendingStartUnconfirmed();
  if (record.releaseName != release.name || record.buildId != release.manifest.buildId) {
    return Error(std::string(kOwnerRecordOtherRelease));
  }
  // Answered before the process is looked at: Windows reuses process ids, and the recorded one may
  // belong to another program by now.
  if (record.exitVerified) return services::BackendState{.stopped = true};

  Result<std::unique_ptr<ProcessObserver>> observed = observeProcess(static_cast<uint32_t>(record.processId));
  if (!observed.ok()) {
    return ExitUnconfirmed("Stato del precedente backend non verificato; recupero richiesto", observed.status());
  }
  std::unique_ptr<ProcessObserver> observer = std::move(observed).value();
  Result<bool> exited = observer->Exited();
  (void)observer->Close();
  // A process that is gone, or whose state cannot be read, is not reported as stopped. Only a
  // verified exit in the record gives that answer.
  if (!exited.ok() || *exited) {
    Status cause = exited.ok() ? Status::Ok() : exited.status();
    // The waiter's verdict on this child, once it has one, says why.
    if (cause.ok() && exit_ && live_ && live_->processId == record.processId) {
      // Taken while mu_ is held, in the same order as in BackendAbsenceProven; the reverse order
      // elsewhere could deadlock. Once done is seen under this lock, err has been written.
      std::lock_guard<std::mutex> lock(exit_->mu);
      if (exit_->done) cause = exit_->err;
    }
    return ExitUnconfirmed("Backend terminato senza una conferma di arresto sicuro", std::move(cause));
  }
  PEXO_ASSIGN_OR_RETURN(BackendStatus status, channel_.checkStatus(ctx, record, release));
  // The backend must agree with the record on admission, and one that does not admit must be
  // paused. With admission off in both, paused = true passes and paused = false is refused.
  if (status.preparedForUpdate || status.admissionEnabled != record.admissionEnabled ||
      (!status.admissionEnabled && !status.paused)) {
    return Error(std::string(kLifecycleInconsistent));
  }
  services::BackendState state;
  state.stopped = false;
  state.processId = record.processId;
  state.admissionEnabled = status.admissionEnabled;
  state.apiAdmissionFenced = status.apiAdmissionFenced;
  state.maintenanceSuspended = status.maintenanceSuspended;
  return state;
}

}  // namespace pexo::manager::process
