/*
 * Brings the viewer policy file and the logon task in line with a provisioning plan. The entry
 * point first requires the SYSTEM account, a trusted image path and that this process is the
 * registered Manager service. The policy file is settled next, so no task is registered when that
 * fails. The task is then inspected, and applied only if it is absent or starts another image. The
 * first failure ends the sequence, and an existing policy or task that does not fit is reported,
 * not overwritten.
 */
#include "rozoriz/manager/desktop/native_desktop.h"

#include "core/base/context.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/process_image.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/desktop/desktop_task.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/state/sqlite_state.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::desktop {
namespace {

constexpr uint64_t kPolicyLimit = 1048576;

// The service control manager runs this very process as the Manager service,
// started with the plan's two configuration paths.
Status requirePrimaryService(const provision::WindowsProvisionPlan& plan, std::string_view image) {
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  Result<win::Service> service =
      win::OpenService(scm, kManagerServiceName, win::SERVICE_QUERY_STATUS | win::SERVICE_QUERY_CONFIG);
  if (!service.ok()) {
    (void)scm.Close();
    return service.status();
  }
  // Both queries run before either result is checked, so that an early return cannot skip closing
  // the two handles.
  Result<win::SERVICE_STATUS_PROCESS> status = win::QueryServiceStatusEx(*service);
  Result<win::QUERY_SERVICE_CONFIG> config = win::QueryServiceConfig(*service);
  (void)service->Close();
  (void)scm.Close();
  PEXO_RETURN_IF_ERROR(status.status());
  PEXO_RETURN_IF_ERROR(config.status());
  // The matching process id shows that the service is this very process. A pending start is
  // accepted, so the check also holds before the service reports that it is running.
  if (status->dwProcessId != win::GetCurrentProcessId() ||
      (status->dwCurrentState != win::SERVICE_START_PENDING && status->dwCurrentState != win::SERVICE_RUNNING)) {
    return Error(std::string(kNotPrimaryService));
  }
  const std::vector<std::string> words = win::CommandLineToArgv(config->lpBinaryPathName);
  // The command line must have exactly these six words. The image is compared without regard to
  // case, the two configuration paths byte for byte.
  if (words.size() != 6 || !winpath::EqualFold(words[0], image) || words[1] != "serve" || words[2] != "--config" ||
      words[3] != plan.enrollmentPath || words[4] != "--private-settings" || words[5] != plan.privateSettingsPath) {
    return Error(std::string(kLauncherDiffers));
  }
  return Status();
}

// The policy file: written once when missing, then only compared.
Status ensurePolicyFile(const std::string& path, const std::string& bytes) {
  Result<win::FileStat> present = win::Lstat(path);
  if (!present.ok()) {
    // Only a missing file leads to a write; any other error stops here, because the file may
    // exist.
    if (!IsNotFound(present.status())) return present.status();
    PEXO_RETURN_IF_ERROR(provision::writeWindowsProvisionBytes(path, bytes));
  }
  // A file just written passes through the same checks as an old one: trusted path, bounded read,
  // equal bytes. The access list is set last, on every successful call, so it is renewed even if
  // the content was already right.
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
  Result<std::string> held = config::readBoundedFile(path, kPolicyLimit);
  if (!held.ok()) return Wrap(held.status(), std::string(kPolicyDiffers));
  if (*held != bytes) return Error(std::string(kPolicyDiffers));
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor(kViewerPolicySddl));
  return access::setWindowsInstallerACL(path, sd);
}

// An existing task may be replaced only when it starts a protected Manager
// release image that still has the digest the task recorded.
Status checkExistingTask(const Context& ctx, const provision::WindowsProvisionPlan& plan,
                         const windowsViewerTaskSnapshot& task, const std::string& sid) {
  // The access list comes first: the path and digest recorded in the task count for something only
  // if no other account could have changed them.
  PEXO_RETURN_IF_ERROR(windowsViewerTaskACL(task.security, sid));
  const std::string releases = winpath::Join(plan.layout.managerInstall, "releases");
  // Requiring the path to equal its cleaned form keeps .. parts from getting past the prefix test.
  // The image must also sit below a subfolder: releases\1 can hold it, releases itself cannot.
  if (!winpath::IsAbs(task.executable) || winpath::Clean(task.executable) != task.executable ||
      !winpath::HasPrefixFold(winpath::Dir(task.executable), releases) ||
      winpath::EqualFold(winpath::Dir(task.executable), releases) ||
      winpath::Base(task.executable) != provision::kManagerExecutableName) {
    return Error(std::string(kForeignExecutable));
  }
  if (Status trusted = access::checkTrustedPath(task.executable, true); !trusted.ok()) {
    return Wrap(trusted, std::string(kForeignExecutable));
  }
  Result<std::pair<uint64_t, std::string>> image = state::fileHashContext(ctx, task.executable);
  if (!image.ok()) return Wrap(image.status(), std::string(kImageDiffers));
  if (image->second != task.sha256) return Error(std::string(kImageDiffers));
  return Status();
}

}  // namespace

std::string windowsViewerPolicyPath(const provision::WindowsProvisionPlan& plan) {
  return winpath::Join({plan.layout.rozorizInstall, "config", viewer::kViewerEnrollmentFile});
}

Status ensureWindowsNativeDesktop(const provision::WindowsProvisionPlan& plan) {
  // Without a renderer SID the plan has no desktop to set up, so this succeeds and touches
  // nothing.
  if (plan.privateSettings.windowsRendererSid.empty()) return Status();
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  if (!token.IsLocalSystem()) return Error(std::string(kOnlySystem));
  PEXO_ASSIGN_OR_RETURN(std::string image, win::GetModuleFileName());
  if (Status trusted = access::checkTrustedPath(image, true); !trusted.ok()) {
    return Wrap(trusted, std::string(kProtectedExecutable));
  }
  PEXO_RETURN_IF_ERROR(requirePrimaryService(plan, image));
  return ensureWindowsDesktopTask(plan, image);
}

// Does no checks on the calling process; ensureWindowsNativeDesktop makes those first. Returns
// early with success when the task already starts this image with this digest.
Status ensureWindowsDesktopTask(const provision::WindowsProvisionPlan& plan, std::string_view executable,
                                std::chrono::milliseconds deadline) {
  const std::string& sid = plan.privateSettings.windowsRendererSid;
  if (sid.empty()) return Status();
  PEXO_ASSIGN_OR_RETURN(viewer::ViewerEnrollment policy,
                        viewer::viewerEnrollmentFromSettings("", plan.enrollment, plan.privateSettings));
  PEXO_ASSIGN_OR_RETURN(std::string bytes, json::EncodeFile(policy));
  PEXO_RETURN_IF_ERROR(ensurePolicyFile(windowsViewerPolicyPath(plan), bytes));

  PEXO_ASSIGN_OR_RETURN(WindowsViewerTaskName id,
                        windowsViewerTaskIdentity(plan.enrollment.projectId, plan.enrollment.profileId));
  // One deadline covers the hashing and both script runs, so a slow inspection leaves less time to
  // apply. The policy file work above is not counted.
  const Context ctx = Context::WithTimeout(Context::Background(), deadline);
  PEXO_ASSIGN_OR_RETURN(auto running, state::fileHashContext(ctx, executable));

  windowsViewerTask request;
  request.Name = id.name;
  request.URI = id.path;
  request.SID = sid;
  request.Executable = std::string(executable);
  request.SHA256 = running.second;
  request.Operation = "inspect";
  PEXO_ASSIGN_OR_RETURN(windowsViewerTaskSnapshot seen, invokeWindowsViewerTask(ctx, request));
  // Decoding has already refused a task that differs from the policy, so what remains to check is
  // its access list and the image it starts.
  if (seen.exists) {
    PEXO_RETURN_IF_ERROR(checkExistingTask(ctx, plan, seen, sid));
    // After an upgrade the task still names the image in the old release folder, so this fails and
    // the task is applied again for the running one.
    if (winpath::EqualFold(seen.executable, executable) && seen.sha256 == running.second) return Status();
  }

  request.Operation = "apply";
  // Hands the script the state seen by the inspection. For an absent task, validation has made
  // sure that both are empty.
  request.ExpectedXML = seen.xml;
  request.ExpectedSecurity = seen.security;
  Result<windowsViewerTaskSnapshot> applied = invokeWindowsViewerTask(ctx, request);
  if (!applied.ok()) {
    // The run may have been cut off after the task was registered, so the error says the outcome
    // is unconfirmed instead of claiming that nothing changed.
    return Wrap(applied.status(), std::string(kOutcomeUnconfirmed) + ": " + applied.status().text());
  }
  // The path must come back exactly as sent, unlike the case-blind comparison above.
  if (!applied->exists || applied->executable != executable || applied->sha256 != running.second) {
    return Error(std::string(kOutcomeUnconfirmed));
  }
  return windowsViewerTaskACL(applied->security, sid);
}

namespace {

class WindowsDesktop final : public provision::NativeDesktop {
 public:
  Status ensure(const provision::WindowsProvisionPlan& plan) const override { return ensureWindowsNativeDesktop(plan); }
};

}  // namespace

// The object has no state, so one instance can be shared freely.
std::shared_ptr<const provision::NativeDesktop> WindowsNativeDesktop() { return std::make_shared<WindowsDesktop>(); }

}  // namespace pexo::manager::desktop
