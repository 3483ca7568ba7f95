/*
 * Moves a never-activated Manager installation from its initial executable to a signed candidate,
 * and back. The forward path stops the Manager, writes the recorded files, sets up the recovery
 * service, repoints both services, starts them and polls until the candidate answers. The backward
 * path repoints the stopped services, removes the recovery service, the files and the boot guard,
 * and starts the initial Manager. Progress is kept outside the process, in the service manager, on
 * disk and in a receipt whose phase is rewritten early in each path and at its end. Steps judge
 * what they find before changing it, so an interrupted run can be repeated.
 */
#include "rozoriz/manager/managed/signed_apply.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/uuid.h"
#include "core/platform/close_on_exit.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/process/observer.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/service_policy.h"

namespace pexo::manager::managed {
namespace {

using namespace std::chrono_literals;

// Limit of the whole health wait, applied by applyWindowsSignedBootstrap. If each exchange used up
// its own 30 s, only about three would fit.
constexpr auto kHealthLimit = 90s;
constexpr auto kHealthTick = 100ms;
// Each status exchange of the health wait: the answer proves the recovery
// service, which runs its release's feature probe, so a loaded machine
// needs more than a bare round trip; the whole wait stays bounded.
constexpr auto kExchangeLimit = 30s;

Status Refuse(std::string_view text) { return Error(std::string(text)); }

// The close result is dropped so that the caller sees the failure that came first.
Status CloseWith(win::Service& service, Status failure) {
  (void)service.Close();
  return failure;
}

// Absent: not-exist, Windows error 2 or 3.
bool Absent(const Status& status) { return IsNotFound(status); }

// The initial plan with the candidate executable: the signed layout.
provision::WindowsProvisionPlan SignedLayout(const WindowsSignedProvisionPlan& plan) {
  // Works on a copy, because plan.initial remains the reference for the initial layout.
  provision::WindowsProvisionPlan signedPlan = plan.initial;
  signedPlan.managerExecutable = plan.candidateExecutable();
  return signedPlan;
}

// Sends one command under a fresh request id. A positive `pid` ties the request to that process,
// as the stop needs; the health poll passes 0 and identifies the answering Manager from the reply
// instead.
Result<control::ControlResponse> Exchange(const Context& ctx, int64_t pid, const config::Config& enrollment,
                                          std::string_view command) {
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  control::ControlRequest request;
  request.requestId = std::move(id);
  request.command = std::string(command);
  if (pid > 0) return control::RemoteControlFromProcess(ctx, pid, enrollment, request);
  return control::remoteControl(ctx, 0, enrollment, request);
}

// Sets the phase in the caller's record, then writes the whole record. Callers return on a failed
// write, so no later step runs under a phase that was not stored.
Status WriteRecord(const WindowsSignedProvisionPlan& plan, software::SoftwareBootstrapReceipt& record,
                   std::string_view phase) {
  record.phase = std::string(phase);
  return provision::writeWindowsProvisionJSON(plan.recordPath(), record);
}

// Waits for the observed process to end; a failed wait counts only when the
// process is not proven gone.
Status WaitExited(const Context& ctx, process::ProcessObserver& observer) {
  Status waited = observer.Wait(ctx);
  if (waited.ok()) return Status();
  Result<bool> exited = observer.Exited();
  if (exited.ok() && *exited) return Status();
  // Reports both causes: why the wait ended, and either that the process still runs or why its
  // state could not be read.
  return Join(waited, exited.ok() ? Error("observed process still runs") : exited.status());
}

// The stop control; a service that already left running does not need it.
Status SendStop(const win::Service& service) {
  Result<win::SERVICE_STATUS> sent = win::ControlService(service, win::SERVICE_CONTROL_STOP);
  // These two codes may pass as success because both callers go on to wait for the process exit
  // and the stopped state; that wait is the proof, not this answer.
  if (sent.ok() || IsWin32(sent.status(), 1062) || IsWin32(sent.status(), 1061)) return Status();
  return sent.status();
}

// The software status a candidate Manager reports, when it is up.
std::optional<software::SoftwareStatus> CandidateUp(const control::ControlResponse& reply,
                                                    const WindowsSignedProvisionPlan& plan) {
  // An empty result means "not yet" and keeps the health poll going. This first check settles who
  // answered: the enrolled project and profile, the candidate's version, a real process id and an
  // inactive boot state.
  const config::Config& e = plan.initial.enrollment;
  if (reply.error || reply.identity.projectId != e.projectId || reply.identity.profileId != e.profileId ||
      reply.managerProtocol != 1 || reply.managerProcessId <= 0 || reply.managerVersion != plan.candidate.version ||
      reply.boot.state != activation::phase::kInactive) {
    return std::nullopt;
  }
  software::SoftwareStatus status;
  // The second check settles what is installed: the report must parse strictly, be healthy, name
  // the candidate by both hash and version, and have nothing pending.
  if (!json::strictJSON(reply.software.bytes, status).ok() || !status.health ||
      status.current.sha256 != plan.candidate.sha256 || status.current.version != plan.candidate.version ||
      !status.pending.empty() || !status.healthError.empty()) {
    return std::nullopt;
  }
  return status;
}

}  // namespace

Result<ManagedServiceConfig> windowsSignedServiceConfig(const win::Service& service, bool backend,
                                                        const WindowsSignedProvisionPlan& plan) {
  PEXO_ASSIGN_OR_RETURN(ManagedServiceConfig found, readManagedServiceConfig(service));
  // Either layout is enough, and each service is judged alone. A switch interrupted halfway leaves
  // the backend on the candidate and the Manager on the initial executable, and both still pass.
  if (!windowsManagedServicePolicy(backend, false, found, plan.initial).ok() &&
      !windowsManagedServicePolicy(backend, true, found, SignedLayout(plan)).ok()) {
    return Refuse(kSignedLayoutDiffers);
  }
  win::SERVICE_FAILURE_ACTIONS actions;
  PEXO_RETURN_IF_ERROR(win::QueryServiceConfig2(service, &actions));
  // A failure action would let the service manager restart the service by itself, while the steps
  // here count on it staying stopped.
  if (!actions.OnlyNoneActions()) return Refuse(kSignedFailureAction);
  return found;
}

Status windowsSignedNeverActivated(const config::Config& enrollment) {
  activation::Journal journal;
  Result<std::optional<std::string>> bytes =
      config::readOptionalFile(activation::JournalPath(enrollment), activation::kJournalReadLimit);
  // A missing journal file still counts as fresh. A file that cannot be read or decoded does not,
  // because it proves nothing about the past.
  bool fresh = bytes.ok();
  if (fresh && bytes->has_value()) {
    fresh = activation::decodeJournal(**bytes, journal).ok();
  } else if (fresh) {
    // Stands in for the missing file, so the single condition below judges both cases.
    journal.formatVersion = 1;
    journal.phase = std::string(activation::phase::kInactive);
  }
  // The phase alone is not enough: a journal that is inactive again but names a release or records
  // an attempt has a history and is refused.
  if (!fresh || journal.phase != activation::phase::kInactive || journal.current || journal.previous ||
      journal.candidate || journal.startAttempted || journal.enableAttempted) {
    return Refuse(kSignedNeverActivated);
  }
  const std::string data = config::StateDataDir(enrollment);
  for (const std::string& path : {winpath::Join(enrollment.releaseRoot, "current.json"),
                                  winpath::Join(data, "backend-process.json"),
                                  winpath::Join(data, "software-task-current.json")}) {
    Result<win::FileStat> st = win::Lstat(path);
    // Only proven absence lets a path pass. An existing file and a failed lookup, such as denied
    // access, both refuse.
    if (st.ok() || !Absent(st.status())) return Refuse(kSignedOwnershipExists);
  }
  return Status();
}

Status windowsSignedStop(const Context& ctx, const win::ServiceManager& scm, const WindowsSignedProvisionPlan& plan) {
  const config::Config& enrollment = plan.initial.enrollment;
  // Checked before any service is touched, so an activated project is refused with its Manager
  // still running.
  PEXO_RETURN_IF_ERROR(windowsSignedNeverActivated(enrollment));
  {
    PEXO_ASSIGN_OR_RETURN(win::Service backend, win::OpenService(scm, kBackendServiceName, win::SERVICE_ALL_ACCESS));
    win::CloseOnExit<win::Service> closer{backend};
    PEXO_RETURN_IF_ERROR(windowsSignedServiceConfig(backend, true, plan).status());
    Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(backend);
    // The backend is never stopped here; a running one is a refusal. The state must be stopped and
    // the process id 0, since a stopped state with a process left over is not a finished stop.
    if (!st.ok() || st->dwCurrentState != win::SERVICE_STOPPED || st->dwProcessId != 0) {
      return Refuse(kSignedBackendRunning);
    }
  }
  {
    PEXO_ASSIGN_OR_RETURN(win::Service manager, win::OpenService(scm, kManagerServiceName, win::SERVICE_ALL_ACCESS));
    win::CloseOnExit<win::Service> closer{manager};
    PEXO_ASSIGN_OR_RETURN(ManagedServiceConfig found, windowsSignedServiceConfig(manager, false, plan));
    // The Windows parser answers an empty line with the calling program's own path, so an empty
    // command becomes an empty list and is refused below.
    const std::vector<std::string> command = found.config.lpBinaryPathName.empty()
                                                 ? std::vector<std::string>{}
                                                 : win::CommandLineToArgv(found.config.lpBinaryPathName);
    if (command.empty() || command[0].empty()) return Refuse(kSignedCommandUninspectable);
    // Names whichever executable the service is set to now, initial or candidate, and the running
    // Manager's version is verified against that one.
    const std::string& executable = command[0];

    PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st, win::QueryServiceStatusEx(manager));
    if (st.dwCurrentState == win::SERVICE_STOPPED) {
      // Stopped with process id 0 needs no action, which is how a repeated run passes this point.
      if (st.dwProcessId != 0) return Refuse(kSignedStoppedWithProcess);
    } else if (st.dwCurrentState == win::SERVICE_RUNNING && st.dwProcessId != 0) {
      // Opened before the stop is requested, so the exit awaited later is that of the process that
      // was asked, even if its id is reused.
      PEXO_ASSIGN_OR_RETURN(std::unique_ptr<process::ProcessObserver> observer, process::observeProcess(st.dwProcessId));
      // The lambda collects the early returns, so the observer is closed on each outcome before
      // the status is acted on.
      Status stopped = [&]() -> Status {
        Result<control::ControlResponse> reply = Exchange(ctx, st.dwProcessId, enrollment, "stop");
        // The service control below is sent only after the process itself has answered as inactive
        // and with the version that belongs to its configured executable.
        if (!reply.ok() || reply->error || reply->boot.state != activation::phase::kInactive ||
            !plan.verifyManagerVersion(executable, reply->managerVersion).ok()) {
          return Refuse(kSignedStopNotAuthenticated);
        }
        PEXO_RETURN_IF_ERROR(SendStop(manager));
        // Process exit and service state are separate facts, so both are awaited before the
        // executable is switched.
        PEXO_RETURN_IF_ERROR(WaitExited(ctx, *observer));
        return software_host::waitWindowsSoftwareServiceStopped(ctx, manager, st.dwProcessId);
      }();
      (void)observer->Close();
      PEXO_RETURN_IF_ERROR(stopped);
    } else {
      // Reached for the pending and paused states, and for a running service that reports no
      // process id.
      return Refuse(kSignedManagerBusy);
    }
  }
  // `owner` is not used again but must stay: it holds the lock until the return expression has
  // been evaluated. The check at entry ran while the Manager could still act, so it is repeated
  // here under the lock.
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr owner, control::DirectControlLock(enrollment));
  return windowsSignedNeverActivated(enrollment);
}

Status windowsSignedFiles(bool remove, const WindowsSignedProvisionPlan& plan) {
  // The first pass only reads. An edit in the second file therefore refuses before the first one
  // has been written or deleted.
  for (const software::SoftwareBootstrapFile& f : plan.expected.files) {
    Result<std::string> found =
        access::windowsInstallerFileSharing(f.path, false, software::kBootstrapReceiptLimit, win::kFileShareRead);
    if (!found.ok() && Absent(found.status())) continue;
    // Content equal to the recorded bytes passes, so files left by an earlier run are accepted in
    // both directions.
    if (!found.ok() || *found != f.after.data) return Refuse(kSignedUnrecordedEdit);
  }
  for (const software::SoftwareBootstrapFile& f : plan.expected.files) {
    if (!remove) {
      PEXO_RETURN_IF_ERROR(provision::writeWindowsProvisionBytes(f.path, f.after.data));
      continue;
    }
    Status deleted = win::DeleteFile(f.path);
    // A file that is already gone counts as deleted, which lets an interrupted removal be
    // repeated.
    if (!deleted.ok() && !Absent(deleted)) return deleted;
  }
  return Status();
}

Status windowsSignedSelect(const win::ServiceManager& scm, bool restore, const WindowsSignedProvisionPlan& plan) {
  const std::string& exe = restore ? plan.initialExecutable() : plan.candidateExecutable();
  // Each service is judged right before its own change. If the Manager's turn fails, the backend
  // stays switched, and the next run accepts that because either layout passes.
  for (bool backend : {true, false}) {
    PEXO_ASSIGN_OR_RETURN(win::Service service,
                          win::OpenService(scm, backend ? kBackendServiceName : kManagerServiceName,
                                           win::SERVICE_ALL_ACCESS));
    win::CloseOnExit<win::Service> closer{service};
    Result<ManagedServiceConfig> found = windowsSignedServiceConfig(service, backend, plan);
    Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(service);
    // Any doubt, including a failed query or an unknown layout, ends in the same refusal before
    // the configuration is changed.
    if (!found.ok() || !st.ok() || st->dwCurrentState != win::SERVICE_STOPPED || st->dwProcessId != 0) {
      return Refuse(kSignedSwitchNeedsStopped);
    }
    // These argument lists must match what the policy expects for the layout; otherwise the next
    // windowsSignedServiceConfig call would refuse the service written here.
    std::vector<std::string> args = {exe, "backend-host"};
    if (!backend) {
      args = {exe, "serve", "--config", plan.initial.enrollmentPath, "--private-settings",
              plan.initial.privateSettingsPath};
    }
    PEXO_ASSIGN_OR_RETURN(std::string line, win::BuildCommandLine(args));
    win::ChangeServiceConfigArgs change;
    change.binary_path_name = std::move(line);
    // Removal has to be explicit, because Windows takes a null dependency argument as "leave
    // unchanged". Only the Manager on the candidate gets the recovery dependency.
    change.dependencies = (backend || restore) ? win::ClearDependencies()
                                               : std::optional<std::vector<std::string>>(std::vector<std::string>{
                                                     std::string(kRecoveryServiceName)});
    PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig(service, change));
  }
  return Status();
}

Result<win::Service> windowsSignedRecoveryService(const win::ServiceManager& scm, bool create,
                                                  const WindowsSignedProvisionPlan& plan) {
  const std::string exe = plan.candidateExecutable();
  Result<win::Service> opened = win::OpenService(scm, kRecoveryServiceName, win::SERVICE_ALL_ACCESS);
  if (!opened.ok()) {
    // Only the "does not exist" error leads to creation. Other errors, and a missing service with
    // `create` off, are returned unchanged; recoverWindowsSignedBootstrap relies on that to
    // recognise a service that is already gone.
    if (!create || !IsWin32(opened.status(), win32::kServiceDoesNotExist)) return opened.status();
    win::CreateServiceArgs args;
    args.service_name = std::string(kRecoveryServiceName);
    args.display_name = std::string(kRecoveryDisplayName);
    args.service_type = win::SERVICE_WIN32_OWN_PROCESS;
    args.start_type = win::SERVICE_AUTO_START;
    args.error_control = win::SERVICE_ERROR_NORMAL;
    args.service_start_name = std::string(kLocalSystemAccount);
    PEXO_ASSIGN_OR_RETURN(args.binary_path_name,
                          win::BuildCommandLine(software_recovery::recoveryServiceArguments(exe)));
    opened = win::CreateService(scm, args);
    PEXO_RETURN_IF_ERROR(opened.status());
    // Windows sets the SID type in a step after creation, so an interruption between the two
    // leaves a service without it. The policy branch below completes that case.
    Status sid = win::ChangeServiceConfig2(*opened, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED});
    if (!sid.ok()) return CloseWith(*opened, sid);
  }
  win::Service service = std::move(*opened);
  // A service created just now and one found are judged by the same policy.
  Status policy = software_recovery::windowsRecoveryServicePolicy(service, exe);
  if (!policy.ok()) {
    // A creation cut short before its SID type was set: only the SID type
    // is completed, and the whole policy judged again.
    win::SERVICE_SID_INFO sid;
    // Limited to SID type NONE, so a service set to another type is refused as it stands.
    if (win::QueryServiceConfig2(service, &sid).ok() && sid.dwServiceSidType == win::SERVICE_SID_TYPE_NONE &&
        win::ChangeServiceConfig2(service, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}).ok()) {
      policy = software_recovery::windowsRecoveryServicePolicy(service, exe);
      // `sid` still holds the type read earlier. If the policy fails for another reason as well,
      // the service is put back as it was found.
      if (!policy.ok()) {
        (void)win::ChangeServiceConfig2(service, sid);
      }
    }
  }
  // On failure the handle is closed here; on success it passes to the caller, who must close it.
  if (!policy.ok()) return CloseWith(service, policy);
  return service;
}

Status windowsSignedRecoveryHealthy(const win::Service& recovery, const WindowsSignedProvisionPlan& plan) {
  return software_recovery::windowsRecoveryProcessHealthy(recovery, plan.candidateExecutable(), plan.candidate.sha256);
}

Status windowsSignedHealth(const Context& ctx, const WindowsSignedProvisionPlan& plan) {
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS));
  win::CloseOnExit<win::ServiceManager> scmCloser{scm};
  // Opened with creation off: the health check requires the service that apply set up and does not
  // make one.
  PEXO_ASSIGN_OR_RETURN(win::Service recovery, windowsSignedRecoveryService(scm, false, plan));
  win::CloseOnExit<win::Service> recoveryCloser{recovery};
  const config::Config& enrollment = plan.initial.enrollment;
  for (;;) {
    Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(recovery);
    // A stopped recovery service ends the wait at once rather than using up the remaining time.
    if (!st.ok() || st->dwCurrentState == win::SERVICE_STOPPED) return Refuse(kSignedRecoveryStopped);
    // Derived anew in each round, so a slow exchange costs at most its own 30 s and leaves the
    // outer limit in force.
    Context limited = Context::WithTimeout(ctx, kExchangeLimit);
    Result<control::ControlResponse> reply = Exchange(limited, 0, enrollment, "software-status");
    // A failed exchange or an answer that is not yet the candidate's is no error; the loop sleeps
    // and asks again.
    if (reply.ok()) {
      if (std::optional<software::SoftwareStatus> up = CandidateUp(*reply, plan)) {
        const activation::Journal& j = reply->journal;
        // The right Manager is up but its journal shows activation. Waiting cannot undo that, so
        // this is a refusal and not another round.
        if (j.startAttempted || j.enableAttempted || j.current || j.previous || j.candidate) {
          return Refuse(kReadinessAdmitted);
        }
        Result<bool> guardPending = software::windowsSoftwareBootPending(enrollment);
        // A guard that is still pending, or cannot be read, means another round.
        if (j.formatVersion == 1 && j.phase == activation::phase::kInactive && guardPending.ok() && !*guardPending) {
          // The recovery process is judged once, and its verdict is final, whether good or bad.
          return windowsSignedRecoveryHealthy(recovery, plan);
        }
      }
    }
    // The sleep fails once the context has ended, which is how the overall limit leaves this loop.
    if (!ctx.Sleep(kHealthTick).ok()) return Refuse(kSignedReadinessUnconfirmed);
  }
}

Status applyWindowsSignedBootstrap(const Context& ctx, const WindowsSignedProvisionPlan& plan,
                                   const win::ServiceManager& scm, software::SoftwareBootstrapReceipt& record) {
  PEXO_RETURN_IF_ERROR(windowsSignedStop(ctx, scm, plan));
  // Stored after the stop succeeded and before the first file is written: a refused stop leaves
  // the phase alone, and a changed disk is preceded by "applying".
  PEXO_RETURN_IF_ERROR(WriteRecord(plan, record, kBootstrapApplying));
  PEXO_RETURN_IF_ERROR(windowsSignedFiles(false, plan));
  // Must exist before windowsSignedSelect makes the Manager depend on it, since Windows does not
  // start a service whose dependency is missing.
  PEXO_ASSIGN_OR_RETURN(win::Service recovery, windowsSignedRecoveryService(scm, true, plan));
  win::CloseOnExit<win::Service> recoveryCloser{recovery};
  PEXO_RETURN_IF_ERROR(windowsSignedSelect(scm, false, plan));

  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st, win::QueryServiceStatusEx(recovery));
  // An earlier run may have left the service starting or running, and both are kept. Other states,
  // such as stop pending, are refused because their outcome is open.
  switch (st.dwCurrentState) {
    case win::SERVICE_STOPPED:
      PEXO_RETURN_IF_ERROR(win::StartService(recovery));
      break;
    case win::SERVICE_START_PENDING:
    case win::SERVICE_RUNNING:
      break;
    default:
      return Refuse(kSignedRecoveryUncertain);
  }
  // A resumed apply may find the recovery service already running, which
  // then starts nothing: the Manager is started here too, and an "already
  // running" answer is success.
  {
    PEXO_ASSIGN_OR_RETURN(win::Service manager, win::OpenService(scm, kManagerServiceName, win::SERVICE_ALL_ACCESS));
    win::CloseOnExit<win::Service> closer{manager};
    Status started = win::StartService(manager);
    if (!started.ok() && !IsWin32(started, 1056)) return started;
  }
  PEXO_RETURN_IF_ERROR(windowsSignedHealth(Context::WithTimeout(ctx, kHealthLimit), plan));
  // Written only after the health wait succeeded, so an apply that fails earlier leaves "applying"
  // in the record.
  return WriteRecord(plan, record, kBootstrapComplete);
}

Status recoverWindowsSignedBootstrap(const Context& ctx, const win::ServiceManager& scm,
                                     software::SoftwareBootstrapReceipt& record,
                                     const WindowsSignedProvisionPlan& plan) {
  const config::Config& enrollment = plan.initial.enrollment;
  // Unlike in apply, the phase is stored before the stop, so even a recovery that fails at the
  // stop is on record.
  PEXO_RETURN_IF_ERROR(WriteRecord(plan, record, kBootstrapRecovering));
  PEXO_RETURN_IF_ERROR(windowsSignedStop(ctx, scm, plan));
  // Done before the recovery service is deleted, because this drops the Manager's dependency on
  // it.
  PEXO_RETURN_IF_ERROR(windowsSignedSelect(scm, true, plan));

  Result<win::Service> opened = windowsSignedRecoveryService(scm, false, plan);
  // A missing service is fine here: apply may have ended before creating it, or an earlier
  // recovery may have deleted it.
  if (!opened.ok() && !IsWin32(opened.status(), win32::kServiceDoesNotExist)) return opened.status();
  if (opened.ok()) {
    win::Service recovery = std::move(*opened);
    win::CloseOnExit<win::Service> closer{recovery};
    PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st, win::QueryServiceStatusEx(recovery));
    if (st.dwCurrentState != win::SERVICE_STOPPED) {
      // Without a process id there is nothing to observe, so the exit could not be proven.
      if (st.dwProcessId == 0) return Refuse(kRecoveryOwnerExit);
      PEXO_ASSIGN_OR_RETURN(std::unique_ptr<process::ProcessObserver> observer, process::observeProcess(st.dwProcessId));
      Status stopped = [&]() -> Status {
        PEXO_RETURN_IF_ERROR(SendStop(recovery));
        PEXO_RETURN_IF_ERROR(software_host::waitWindowsSoftwareServiceStopped(ctx, recovery, st.dwProcessId));
        return WaitExited(ctx, *observer);
      }();
      (void)observer->Close();
      PEXO_RETURN_IF_ERROR(stopped);
    }
    Status deleted = win::DeleteService(recovery);
    // Windows reports 1072 when the service is already marked for deletion, which counts as done.
    if (!deleted.ok() && !IsWin32(deleted, 1072)) return deleted;
  }

  // The files go only after both services point at the initial executable and the recovery service
  // has ended.
  PEXO_RETURN_IF_ERROR(windowsSignedFiles(true, plan));

  const std::string guardPath = software::WindowsSoftwareBootGuardPath(enrollment);
  Result<std::string> guard =
      access::windowsInstallerFileSharing(guardPath, false, software::kBootGuardLimit, win::kFileShareRead);
  if (guard.ok()) {
    software::WindowsSoftwareBootGuard g;
    // The guard is deleted only if it parses strictly and validates for this enrollment; anything
    // else stays on disk and stops the recovery. An absent guard needs no work.
    if (!json::strictJSON(*guard, g).ok() || !g.Validate(enrollment).ok()) return Refuse(kUnrecognizedBootGuard);
    Status deleted = win::DeleteFile(guardPath);
    if (!deleted.ok() && !Absent(deleted)) return deleted;
  } else if (!Absent(guard.status())) {
    return guard.status();
  }

  PEXO_ASSIGN_OR_RETURN(win::Service manager, win::OpenService(scm, kManagerServiceName, win::SERVICE_ALL_ACCESS));
  win::CloseOnExit<win::Service> closer{manager};
  Status started = win::StartService(manager);
  // 1056 is the "already running" answer and is accepted, as in apply.
  if (!started.ok() && !IsWin32(started, 1056)) return started;
  // The started Manager must pass inspection before "recovered" is written; until then the record
  // stays at "recovering".
  PEXO_RETURN_IF_ERROR(inspectWindowsProvisionManager(ctx, manager, true, enrollment).status());
  return WriteRecord(plan, record, kBootstrapRecovered);
}

}  // namespace pexo::manager::managed
