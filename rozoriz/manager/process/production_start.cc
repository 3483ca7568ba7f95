/*
 * Starts the backend through an installed Windows service, proves which process came of it, and
 * later judges how that process and its service host ended. A start first checks the service's
 * configuration, writes a launch file carrying a new request id, marks the start pending and
 * starts the service. It then polls until a receipt for that id can be matched against the live
 * processes. The open service handle then passes to a waiter thread, which reports the end through
 * a tracker shared with ProcessServices. Stop checks made from a stored record reopen the service
 * under the same configuration policy and depend on the host pid that the start put in the record.
 */
#include "rozoriz/manager/process/production_start.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/process/backend_host.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/process/launch_file.h"
#include "rozoriz/manager/process/observer.h"
#include "rozoriz/manager/process/start_proof.h"

namespace pexo::manager::process {
namespace {

// Shared by the child, service-stop and receipt polls. With the default receipt timeout of 30 s
// this allows at most about 600 rounds.
constexpr auto kPollTick = std::chrono::milliseconds(50);

Result<std::string> OwnImage() {
  PEXO_ASSIGN_OR_RETURN(win::ProcessHandle self,
                        win::OpenProcess(win::kProcessQueryLimitedInformation, win::GetCurrentProcessId()));
  Result<std::string> image = win::QueryFullProcessImageName(self);
  (void)self.Close();
  return image;
}

// A manifest without the rozoriz section yields an empty list, so the search for "native" finds
// nothing.
std::vector<std::string> Renderers(const format::Release& release) {
  return release.manifest.rozoriz ? release.manifest.rozoriz->renderers : std::vector<std::string>{};
}

// For outcomes where the service may still have started. A caller can tell them by the code from
// kScmStartFailedCode, which is used when the service is seen stopped or cannot be queried.
Status StartUnconfirmed(std::string message, Status cause) {
  return OperationError(std::string(kScmStartUnconfirmedCode), std::move(message), std::move(cause));
}

// The backend service's own failure record, as a cause beside the Manager's
// verdict; none when the host left none.
Status HostFailure(const config::Config& config) {
  std::optional<std::string> message = ReadBackendServiceFailure(config);
  if (!message) return Status();
  return Error("backend service failure record: " + *message);
}

// Holds a pointer to the caller's variable, not a copy of the handle, so it acts on whatever the
// variable holds at scope exit. startPlatformBackend relies on this when it hands the handle to
// the waiter.
struct ServiceCloser {
  win::Service* service;
  ~ServiceCloser() {
    if (service != nullptr && service->valid()) (void)service->Close();
  }
};

// The service waiter of one production start: the child's end, then the
// service host's stop; the verdict goes into the tracker, `done` last.
void WaitForServiceChild(const config::Config& config, std::unique_ptr<ProcessObserver> observer, win::Service service,
                         int64_t hostPid, Clock::duration hostStopTimeout,
                         std::shared_ptr<ProcessServices::ProcessExit> exit) {
  Status childErr;
  while (true) {
    Result<bool> ended = observer->Exited();
    // A failed observation ends the loop but not the work: the child is asked once more below and
    // the host's stop is still awaited.
    if (!ended.ok()) {
      childErr = ended.status();
      break;
    }
    if (*ended) {
      Result<uint32_t> code = observer->ExitCode();
      if (!code.ok()) {
        childErr = code.status();
      } else if (*code != 0) {
        childErr = Error(std::string(kUncleanExit));
      }
      break;
    }
    // An abandoned wait closes its handles and leaves the tracker untouched: done stays unset and
    // nobody is notified. The flag is read only while the child still runs; after that the thread
    // can stay for up to hostStopTimeout.
    if (exit->abandon.load()) {
      (void)observer->Close();
      (void)service.Close();
      return;
    }
    std::this_thread::sleep_for(kPollTick);
  }
  // The loop may have ended on an error, so the child's end is established afresh here.
  Result<bool> again = observer->Exited();
  // With a background context only hostStopTimeout bounds this wait. The variant that leaves the
  // exit codes unjudged is used, so that an unclean stop can be told from an unconfirmed one.
  Result<win::SERVICE_STATUS_PROCESS> stopped =
      waitWindowsBackendServiceStopped(Context::Background(), service, hostPid, hostStopTimeout);
  std::vector<Status> errors{childErr};
  if (!again.ok()) {
    errors.push_back(again.status());
  } else if (!*again) {
    errors.push_back(Error(std::string(kChildExitUnconfirmed)));
  }
  if (!stopped.ok()) {
    errors.push_back(stopped.status());
  } else if (stopped->dwWin32ExitCode != 0 || stopped->dwServiceSpecificExitCode != 0) {
    errors.push_back(Error(std::string(kScmUnclean)));
    errors.push_back(HostFailure(config));
  }
  // Says that both processes are known to be gone, not that they ended well. If the child exits
  // with code 1 and the host stops with both codes 0, verified is true while err carries
  // kUncleanExit.
  const bool verified = again.ok() && *again && stopped.ok();
  Status verdict = Join(std::move(errors));
  (void)observer->Close();
  {
    // The three fields change under one lock, so a reader that holds the mutex and sees done also
    // sees the matching err and verified.
    std::lock_guard<std::mutex> lock(exit->mu);
    exit->err = std::move(verdict);
    exit->verified = verified;
    exit->done = true;
  }
  exit->cv.notify_all();
  (void)service.Close();
}

}  // namespace

const ProductionStartHost& DefaultProductionStartHost() {
  static const ProductionStartHost host{OwnImage, std::chrono::seconds(30), std::chrono::seconds(30)};
  return host;
}

Result<win::Service> openEnrolledWindowsBackendService(const config::Config& config, const ProductionStartHost& host) {
  Result<win::Token> token = win::GetCurrentProcessToken();
  if (!token.ok() || !token->IsLocalSystem()) return Error(std::string(kScmNeedsSystem));
  if (!config.production() || config.platform != config::kExecutablePlatform)
    return Error(std::string(kScmNeedsProduction));
  PEXO_ASSIGN_OR_RETURN(std::string image, host.managerImage());
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(image, true));

  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  // Closes the manager handle on every return path. The service handle stays usable, because
  // Windows keeps the two independent.
  struct ScmCloser {
    win::ServiceManager& scm;
    ~ScmCloser() { (void)scm.Close(); }
  } scmCloser{scm};
  // These rights cover the policy queries, the status polls and the start. The handle cannot stop
  // or reconfigure the service.
  Result<win::Service> opened =
      win::OpenService(scm, kBackendService,
                       win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS | win::SERVICE_START);
  if (!opened.ok()) return Wrap(opened.status(), std::string(kScmNotInstalled));
  win::Service service = std::move(opened).value();
  // From here each early return must go through this, since the handle has no other owner until it
  // is returned.
  auto fail = [&service](Status st) -> Status {
    (void)service.Close();
    return st;
  };

  Result<win::QUERY_SERVICE_CONFIG> cfg = win::QueryServiceConfig(service);
  if (!cfg.ok()) return fail(cfg.status());
  win::SERVICE_SID_INFO sid;
  if (Status st = win::QueryServiceConfig2(service, &sid); !st.ok()) return fail(st);
  // Splitting the command line catches extra arguments and unquoted paths: C:\Program Files\m.exe
  // backend-host without quotes gives three words and fails the test for two.
  const std::vector<std::string> words = win::CommandLineToArgv(cfg->lpBinaryPathName);
  const bool policy = words.size() == 2 && !cfg->lpBinaryPathName.empty() &&
                      EqualFoldAscii(winpath::Clean(words[0]), image) && words[1] == "backend-host" &&
                      cfg->dwServiceType == win::SERVICE_WIN32_OWN_PROCESS &&
                      cfg->dwStartType == win::SERVICE_DEMAND_START &&
                      EqualFoldAscii(cfg->lpServiceStartName, "NT SERVICE\\PexoRozorizBackend") &&
                      sid.dwServiceSidType == win::SERVICE_SID_TYPE_UNRESTRICTED && cfg->lpDependencies.empty();
  if (!policy) return fail(Error(std::string(kScmPolicyDiffers)));

  win::SERVICE_FAILURE_ACTIONS actions;
  if (Status st = win::QueryServiceConfig2(service, &actions); !st.ok()) return fail(st);
  if (!actions.OnlyNoneActions() || !actions.lpCommand.empty()) {
    return fail(Error(std::string(kScmFailureActions)));
  }
  return service;
}

// A pid of 0 is accepted because a stopped service has no process, while another nonzero pid means
// a different host took over. With hostPid 4120, a running status with 4120 polls on, a stopped
// status with 0 returns, and 5000 gives kScmOwnerChanged. A failed query ends the wait at once.
Result<win::SERVICE_STATUS_PROCESS> waitWindowsBackendServiceStopped(const Context& ctx, const win::Service& service,
                                                                    int64_t hostPid, Clock::duration timeout) {
  const Context limited = Context::WithTimeout(ctx, timeout);
  while (true) {
    PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st, win::QueryServiceStatusEx(service));
    if (hostPid == 0 || (st.dwProcessId != 0 && st.dwProcessId != hostPid)) {
      return Error(std::string(kScmOwnerChanged));
    }
    if (st.dwCurrentState == win::SERVICE_STOPPED) {
      if (st.dwProcessId != 0) return Error(std::string(kScmStoppedWithOwner));
      return st;
    }
    // The sleep fails when the timeout runs out and also when the caller's context ends;
    // limited.Err() carries which one it was.
    if (!limited.Sleep(kPollTick).ok()) return Wrap(limited.Err(), std::string(kScmExitUnconfirmed));
  }
}

Status waitWindowsBackendServiceExit(const Context& ctx, const win::Service& service, int64_t hostPid,
                                     Clock::duration timeout) {
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS st,
                        waitWindowsBackendServiceStopped(ctx, service, hostPid, timeout));
  // The wait has already established the state and the pid; what this adds is the demand that both
  // exit codes are 0.
  if (st.dwCurrentState != win::SERVICE_STOPPED || st.dwProcessId != 0 || st.dwWin32ExitCode != 0 ||
      st.dwServiceSpecificExitCode != 0) {
    return Error(std::string(kScmUnclean));
  }
  return Status();
}

Status verifyPlatformBackendExit(const Context& ctx, const config::Config& config, const ProcessRecord& record,
                                 const ProductionStartHost& host) {
  if (!config.production()) return Status();
  // startPlatformBackend sets these two fields together, after its checks pass. Without them no
  // host can be tied to the record, so the result is an error, not a clean exit.
  if (record.serviceHostPid < 1 || !IsUuid(record.serviceRequestId)) {
    return Error(std::string(kScmOwnershipUnavailable));
  }
  PEXO_ASSIGN_OR_RETURN(win::Service service, openEnrolledWindowsBackendService(config, host));
  ServiceCloser closer{&service};
  return waitWindowsBackendServiceExit(ctx, service, record.serviceHostPid, host.hostStopTimeout);
}

// Asks only for the status right and skips the policy checks. A service that cannot be opened or
// queried is an error, not "not idle", and pending states count as not idle.
Result<bool> backendServiceIdle() {
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  Result<win::Service> service = win::OpenService(scm, kBackendService, win::SERVICE_QUERY_STATUS);
  (void)scm.Close();
  if (!service.ok()) return service.status();
  Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(*service);
  (void)service->Close();
  if (!st.ok()) return st.status();
  return st->dwCurrentState == win::SERVICE_STOPPED && st->dwProcessId == 0;
}

Status startPlatformBackend(const Context& ctx, ProcessServices& services, ProcessRecord record,
                            const std::map<std::string, std::string>& environment, const format::Release& release,
                            bool initialOwnerStart, const ProductionStartHost& host) {
  const config::Config& config = services.config();
  PEXO_ASSIGN_OR_RETURN(win::Service service, openEnrolledWindowsBackendService(config, host));
  ServiceCloser closer{&service};

  Result<win::SERVICE_STATUS_PROCESS> before = win::QueryServiceStatusEx(service);
  // A failed query is treated like a running service: without proof that nothing owns it, no start
  // is attempted.
  if (!before.ok() || before->dwCurrentState != win::SERVICE_STOPPED || before->dwProcessId != 0) {
    return Error(std::string(kScmExistingOwner));
  }

  BackendServiceLaunch launch;
  launch.config = config;
  // New for each start. It selects the receipt path polled below and ends up in the process
  // record.
  PEXO_ASSIGN_OR_RETURN(launch.requestId, NewUuidString());
  launch.releaseName = release.name;
  launch.buildId = release.manifest.buildId;
  launch.manifestSha256 = release.manifestSha256;
  launch.port = record.port;
  launch.startupOperationId = record.startupOperationId;
  launch.managerSecret = record.secret;
  launch.environment = environment;
  const std::vector<std::string> renderers = Renderers(release);
  if (std::find(renderers.begin(), renderers.end(), "native") != renderers.end()) {
    PEXO_ASSIGN_OR_RETURN(launch.windowsNative,
                          windowsNativeLaunchIdentity(services.options().windowsRendererSid, config));
  }
  PEXO_RETURN_IF_ERROR(launch.validateNativeRenderer(renderers));
  // Written before the ownership claim and the pending mark, so a failed write leaves both undone.
  // The returned hash is needed later to validate the receipt.
  PEXO_ASSIGN_OR_RETURN(WrittenLaunch written, writeWindowsBackendLaunch(launch));

  // The first production start consumes the initial ownership before any
  // process of it can exist.
  if (initialOwnerStart) PEXO_RETURN_IF_ERROR(claimInitialOwner(record.startupOperationId, config, release));
  // From here a backend of this start may come to exist: the pending mark
  // is durable before the service is asked to start.
  PEXO_RETURN_IF_ERROR(services.markStartPending(record));
  // A record left by an earlier run is not this start's.
  Status stale = win::DeleteFile(BackendServiceFailurePath(config));
  // An already missing file is as good as a deleted one. If deletion fails otherwise, the start
  // goes on, but a failure record found later is not reported, as it could belong to an earlier
  // run.
  const bool freshRecord = stale.ok() || IsNotFound(stale);
  if (Status st = win::StartService(service, {"--launch-file", written.path}); !st.ok()) {
    return StartUnconfirmed("Avvio servizio backend non confermato; verificare lo stato, nessun nuovo tentativo automatico",
                            st);
  }

  const Context limited = Context::WithTimeout(ctx, host.receiptTimeout);
  const std::string receiptPath = BackendServiceReceiptPath(config, launch.requestId);
  while (true) {
    Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(service);
    // Stopping before a receipt was accepted ends the start as failed. The host's own record is
    // added as the cause only when the query worked and the old record is known to be gone.
    if (!st.ok() || st->dwCurrentState == win::SERVICE_STOPPED) {
      Status cause = st.ok() ? Status() : st.status();
      if (st.ok() && freshRecord) cause = HostFailure(config);
      return OperationError(std::string(kScmStartFailedCode), "Il servizio backend non ha confermato l'avvio del processo",
                            std::move(cause));
    }
    // While the service is still starting, the receipt is not read. A missing receipt file is no
    // error either; both cases go on to the next poll.
    if (st->dwCurrentState == win::SERVICE_RUNNING && st->dwProcessId != 0) {
      PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(receiptPath, kReceiptFileLimit));
      if (bytes) {
        Result<BackendServiceReceipt> receipt = decodeBackendServiceReceipt(*bytes);
        // The receipt must fit this launch, the hash of the written launch file and the pid the
        // service control manager reports now. A mismatch ends the start at once and is not polled
        // again.
        if (!receipt.ok() || !receipt->validate(launch, written.sha256, st->dwProcessId).ok()) {
          return Error(std::string(kScmReceiptInvalid));
        }
        const uint32_t childPid = static_cast<uint32_t>(receipt->processId);
        PEXO_ASSIGN_OR_RETURN(win::ProcessHandle child, win::OpenProcess(win::kProcessQueryLimitedInformation, childPid));
        // The process opened here is the host's child only when it was made
        // at the time the host read through its own handle.
        Result<ProvenProcess> backendProcess = provenProcess(child, childPid);
        // The token is looked up by pid, so the child handle must stay open until afterwards:
        // Windows does not reuse a pid while a handle to its process is open.
        Result<win::Token> childToken = win::GetProcessToken(childPid);
        (void)child.Close();
        if (!backendProcess.ok()) return backendProcess.status();
        // A pid alone can be reused. If the receipt names pid 812 created at T1 and the process
        // now at 812 was created at T2, it is a different process and is refused.
        if (backendProcess->creationTime != receipt->processCreationTime) return Error(std::string(kScmReceiptInvalid));
        if (!childToken.ok()) return childToken.status();
        PEXO_ASSIGN_OR_RETURN(win::Sid backend, config::backendServiceSID());
        if (childToken->user != backend) return Error(std::string(kScmChildAccount));
        PEXO_ASSIGN_OR_RETURN(std::unique_ptr<ProcessObserver> observer, observeProcess(childPid));
        // The service host, while the service control manager names it.
        const uint32_t hostPid = static_cast<uint32_t>(receipt->hostProcessId);
        PEXO_ASSIGN_OR_RETURN(win::ProcessHandle hostHandle, win::OpenProcess(win::kProcessQueryLimitedInformation, hostPid));
        Result<ProvenProcess> hostProcess = provenProcess(hostHandle, hostPid);
        (void)hostHandle.Close();
        if (!hostProcess.ok()) return hostProcess.status();
        // Asked again after the host process was opened and read, so that the pid proven above is
        // still the service's own.
        Result<win::SERVICE_STATUS_PROCESS> still = win::QueryServiceStatusEx(service);
        if (!still.ok() || still->dwProcessId != hostPid) return Error(std::string(kScmReceiptInvalid));
        // In the start proof before the record names them.
        PEXO_RETURN_IF_ERROR(recordStartProcesses(config, record.startupOperationId, *backendProcess, *hostProcess));

        record.processId = receipt->processId;
        record.serviceHostPid = receipt->hostProcessId;
        record.serviceRequestId = launch.requestId;
        auto tracker = std::make_shared<ProcessServices::ProcessExit>();
        // The local variable must be emptied after this copy, or ServiceCloser would close the
        // handle on return while the waiter still polls it.
        win::Service handed = service;
        service = win::Service();  // the waiter closes it
        // std::thread stores its own copies of the arguments, config included, so the waiter does
        // not depend on this frame once the function returns.
        std::thread waiter(WaitForServiceChild, config, std::move(observer), std::move(handed), record.serviceHostPid,
                           host.hostStopTimeout, tracker);
        return services.adoptServiceChild(std::move(record), std::move(tracker), std::move(waiter));
      }
    }
    // Running out of time does not stop the service; the pending mark was set before the start,
    // and the backend may still come up.
    if (!limited.Sleep(kPollTick).ok()) {
      return StartUnconfirmed("Esito avvio servizio backend non confermato; recupero richiesto", limited.Err());
    }
  }
}

}  // namespace pexo::manager::process
