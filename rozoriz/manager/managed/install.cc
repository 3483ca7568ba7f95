/*
 * Installs the Manager and backend as Windows services from a provisioning request, in steps that
 * can be repeated. Both entry points check the acceptance flag and administrator rights, take the
 * installer lock and pass a request to one shared routine. That routine keeps its progress in a
 * receipt on disk, whose phase decides which steps a run still has to do. Success is reported only
 * when the receipt, read again at the end, matches the request and says complete.
 */
#include "rozoriz/manager/managed/install.h"

#include "core/platform/close_on_exit.h"
#include "core/platform/service.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/installer_access_lock.h"
#include "rozoriz/manager/managed/services_policy.h"
#include "rozoriz/manager/provision/provision_plan.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/provision/provision_request.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::managed {
namespace {

// A fresh installation finds neither service.
Status RequireNoService(const win::ServiceManager& scm, std::string_view name) {
  // Only the "does not exist" error counts as absence. Any other failure, such as denied access,
  // is returned, because it says nothing about whether the service is there.
  Result<win::Service> found = win::OpenService(scm, name, win::SERVICE_QUERY_STATUS);
  if (found.ok()) {
    (void)found->Close();
    return Error(std::string(kUnrecognizedService));
  }
  return IsWin32(found.status(), win32::kServiceDoesNotExist) ? Status() : found.status();
}

// Starts the Manager only while the backend is fully stopped, with no process left; a failed
// backend query is treated as running. A Manager that is already running or starting is accepted,
// so a repeated installation passes. Other states, such as stopping or paused, are reported as
// busy.
Status StartStoppedManager(const win::Service& backend, const win::Service& manager) {
  Result<win::SERVICE_STATUS_PROCESS> b = win::QueryServiceStatusEx(backend);
  if (!b.ok() || b->dwCurrentState != win::SERVICE_STOPPED || b->dwProcessId != 0) {
    return Error(std::string(kBackendRunning));
  }
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS m, win::QueryServiceStatusEx(manager));
  switch (m.dwCurrentState) {
    case win::SERVICE_STOPPED:
      return win::StartService(manager);
    case win::SERVICE_START_PENDING:
    case win::SERVICE_RUNNING:
      return Status();
    default:
      return Error(std::string(kManagerBusy));
  }
}

// The installation after the request is read, under the installer mutex.
Result<WindowsProvisionResult> ProvisionManagedLocked(const Context& ctx,
                                                      const provision::WindowsProvisionRequest& request,
                                                      std::string_view version);

}  // namespace

Result<WindowsProvisionResult> ProvisionManagedWindows(const Context& ctx, std::string_view requestPath,
                                                       std::string_view version, bool engineeringAccepted) {
  if (!engineeringAccepted) return Error(std::string(kNotQualified));
  PEXO_RETURN_IF_ERROR(access::requireWindowsInstallerAdmin());
  // Taken before the request is read and held by this local until the function returns, so the
  // whole installation runs under it.
  PEXO_ASSIGN_OR_RETURN(access::InstallerLock lock, access::windowsInstallerLock());

  // The size is limited, and the share mode lets others read the file but not write to it while it
  // is open.
  PEXO_ASSIGN_OR_RETURN(
      std::string bytes,
      access::windowsInstallerFileSharing(requestPath, true, provision::kProvisionRequestLimit, win::kFileShareRead));
  PEXO_ASSIGN_OR_RETURN(provision::WindowsProvisionRequest request, provision::DecodeWindowsProvisionRequest(bytes));
  return ProvisionManagedLocked(ctx, request, version);
}

// Serves a caller that already has the request in memory. It validates the request where the other
// entry point reads and decodes a file.
Result<WindowsProvisionResult> ProvisionManagedWindowsRequest(const Context& ctx,
                                                              const provision::WindowsProvisionRequest& request,
                                                              std::string_view version, bool engineeringAccepted) {
  if (!engineeringAccepted) return Error(std::string(kNotQualified));
  PEXO_RETURN_IF_ERROR(access::requireWindowsInstallerAdmin());
  PEXO_ASSIGN_OR_RETURN(access::InstallerLock lock, access::windowsInstallerLock());
  PEXO_RETURN_IF_ERROR(request.Validate());
  return ProvisionManagedLocked(ctx, request, version);
}

namespace {

// Must be called with the installer lock held. Safe repetition rests on the order below: identity
// checks come before changes, and each phase is recorded only after its work is done.
Result<WindowsProvisionResult> ProvisionManagedLocked(const Context& ctx,
                                                      const provision::WindowsProvisionRequest& request,
                                                      std::string_view version) {
  if (!request.rendererSid.empty()) {
    PEXO_RETURN_IF_ERROR(viewer::windowsDesktopAccount(request.rendererSid).status());
  }
  PEXO_ASSIGN_OR_RETURN(provision::KnownProvision known, provision::windowsKnownProvision(version, request));
  const provision::WindowsProvisionPlan& plan = known.plan;
  PEXO_ASSIGN_OR_RETURN(provision::WindowsProvisionReceipt expected,
                        provision::newWindowsProvisionReceipt(version, known.executableSha256, request, plan));
  PEXO_ASSIGN_OR_RETURN(std::optional<provision::WindowsProvisionReceipt> stored,
                        provision::windowsReadProvisionReceipt(plan.receiptPath));
  // A receipt from a different version or request stops the run before anything is changed.
  if (stored && !provision::matches(*stored, expected)) return Error(std::string(kOtherInstallation));

  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS));
  // The closers run in reverse order of declaration, so both service handles are closed before the
  // service manager.
  win::CloseOnExit<win::ServiceManager> scmCloser{scm};

  // Services are looked for only when there is no receipt. On a resumed run they may exist from
  // the earlier attempt and are no longer a reason to refuse.
  if (!stored) {
    PEXO_RETURN_IF_ERROR(RequireNoService(scm, kManagerServiceName));
    PEXO_RETURN_IF_ERROR(RequireNoService(scm, kBackendServiceName));
    PEXO_RETURN_IF_ERROR(provision::prepareWindowsProvisionDirectories(plan));
    // Written before the enrollment and settings files, so a run that stops between them is
    // recognized and continued by the next one.
    PEXO_RETURN_IF_ERROR(provision::writeWindowsProvisionJSON(plan.receiptPath, expected));
    stored = expected;
  }
  if (stored->phase == provision::kProvisionPreparing) {
    PEXO_RETURN_IF_ERROR(
        provision::ensureWindowsProvisionFile(plan.enrollmentPath, plan.enrollment, stored->enrollmentSha256));
    PEXO_RETURN_IF_ERROR(provision::ensureWindowsProvisionFile(plan.privateSettingsPath, plan.privateSettings,
                                                               stored->privateSettingsSha256));
    // The phase moves on only after both files are in place. If writing one fails, the receipt
    // still says preparing and the next run goes through both again.
    stored->phase = std::string(provision::kProvisionPrepared);
    PEXO_RETURN_IF_ERROR(provision::writeWindowsProvisionJSON(plan.receiptPath, *stored));
  }
  // Fixed before the services are touched: it tells whether this run found a finished
  // installation, and so whether the Manager is to be started.
  const bool complete = stored->phase == provision::kProvisionComplete;

  PEXO_ASSIGN_OR_RETURN(win::Service backend, ensureWindowsProvisionService(scm, true, !complete, plan));
  win::CloseOnExit<win::Service> backendCloser{backend};
  PEXO_ASSIGN_OR_RETURN(win::Service manager, ensureWindowsProvisionService(scm, false, !complete, plan));
  win::CloseOnExit<win::Service> managerCloser{manager};
  if (!complete) PEXO_RETURN_IF_ERROR(StartStoppedManager(backend, manager));

  PEXO_ASSIGN_OR_RETURN(std::string state, inspectWindowsProvisionManager(ctx, manager, !complete, plan.enrollment));

  // Read from disk again because the local copy cannot show completion reached during this run. A
  // read error, a missing receipt, another phase or a mismatch all give the same error.
  Result<std::optional<provision::WindowsProvisionReceipt>> final =
      provision::windowsReadProvisionReceipt(plan.receiptPath);
  if (!final.ok() || !final->has_value() || (*final)->phase != provision::kProvisionComplete ||
      !provision::matches(**final, expected)) {
    return Error(std::string(kNotAcknowledged));
  }
  WindowsProvisionResult result;
  // A run that found the phase prepared reports false here, even though the receipt is complete by
  // now.
  result.alreadyInstalled = complete;
  result.managerVersion = std::string(version);
  result.managerState = std::move(state);
  // Follows from the request alone, so it is also true for a repeated run that names a renderer
  // account.
  result.desktopChanged = !request.rendererSid.empty();
  result.remoteWeb = (*final)->remoteWeb;
  result.hostControlEnabled = plan.enrollment.hostControl;
  return result;
}

}  // namespace
}  // namespace pexo::manager::managed
