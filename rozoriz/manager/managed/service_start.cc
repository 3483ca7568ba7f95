/*
 * On each start with a production configuration, proves that the running Manager service is the
 * installed one, and finishes the installation if that is still open. PreparePlatformServe
 * rebuilds the request from the decoded files and the receipt, derives the plan and the expected
 * receipt from it again, and compares these with what is on disk, down to the file hashes.
 * verifyWindowsProvisionExecutable then ties the running image to the receipt or to the software
 * state. Only an unfinished receipt leads on to completeWindowsProvision, which amends that
 * receipt in memory and stores it as its last step before the initial owner, so an interrupted run
 * is repeated at the next start.
 */
#include "rozoriz/manager/managed/service_start.h"

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/sha256.h"
#include "core/base/utc_time.h"
#include "core/json/json.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/process_image.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/state_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/host_control/host_control_root.h"
#include "rozoriz/manager/install/initial_owner.h"
#include "rozoriz/manager/managed/services_policy.h"
#include "rozoriz/manager/process/launch_file.h"
#include "rozoriz/manager/provision/provision_private_settings.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/provision/provision_remote_web.h"
#include "rozoriz/manager/state/owner_lock.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"
#include "rozoriz/manager/managed/signed_install.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software_host/updater.h"

namespace pexo::manager::managed {
namespace {

constexpr uint64_t kPrivateSettingsLimit = 65536;
// Owned by SYSTEM and cut off from inherited entries: SYSTEM and Administrators have full control,
// authenticated users read and execute, and files and directories made below inherit all three.
constexpr char kInstalledSddl[] = "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;AU)";
// SYSTEM alone has access. There are no inheritance flags because this goes on a single file, the
// private settings.
constexpr char kPrivateSddl[] = "O:SYD:P(A;;FA;;;SY)";

// Only read sharing is granted, so under the Windows sharing rules nobody can open the file for
// writing or deletion while it is being read.
Result<std::string> ReadShared(std::string_view path, uint64_t limit) {
  return access::windowsInstallerFileSharing(path, false, limit, win::kFileShareRead);
}

// Equality is that of the compact JSON, so a member that the type does not encode takes no part in
// it. A record that fails to encode equals nothing, not even itself.
template <class T>
bool SameRecord(const T& a, const T& b) {
  Result<std::string> x = json::EncodeCompact(a), y = json::EncodeCompact(b);
  return x.ok() && y.ok() && *x == *y;
}

// The request the installation was made from, rebuilt from what it left.
provision::WindowsProvisionRequest RebuiltRequest(const config::Config& e, const config::PrivateSettings& p,
                                                  const std::optional<remoteweb::Setup>& remoteWeb) {
  // The plan and the expected receipt are derived from this request, so a field added to the
  // request needs a way back here too; otherwise the rebuilt request differs from the one first
  // given.
  provision::WindowsProvisionRequest r;
  r.formatVersion = 1;
  r.projectId = e.projectId;
  r.profileId = e.profileId;
  r.trustedKeys = e.trustedKeys;
  r.backendProtocols = e.backendProtocols;
  r.nativeProtocols = e.nativeProtocols;
  r.hostControl = e.hostControl;
  r.port = p.port;
  r.backupPassphrase = p.backupPassphrase;
  r.rendererSid = p.windowsRendererSid;
  auto secret = p.environment.find("PEXO_GO_AUTH_SECRET");
  if (secret != p.environment.end()) r.authSecret = secret->second;
  auto url = p.environment.find("PEXO_GO_DATABASE_URL");
  // An empty database URL counts as none: mysql then stays unset even if an administrator URL is
  // stored.
  if (url != p.environment.end() && !url->second.empty())
    r.mysql = provision::MySQLProvision{url->second, p.mysqlAdminUrl};
  r.remoteWeb = remoteWeb;
  return r;
}

// Both conditions must hold: the process runs as a service and its token is LocalSystem. A query
// that fails is refused with the same message as a wrong answer.
Status RequireSystemService() {
  Result<bool> service = win::IsCurrentProcessService();
  Result<win::Token> token = win::GetCurrentProcessToken();
  if (!service.ok() || !*service || !token.ok() || !token->IsLocalSystem()) {
    return Error(std::string(kNotSystemService));
  }
  return Status();
}

// The text is converted first, so a malformed descriptor returns before the path is touched.
Status SetAcl(std::string_view path, std::string_view sddl) {
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor(std::string(sddl)));
  return access::setWindowsInstallerACL(path, sd);
}

// One directory stage 2 ensures, and whether it is a queue or carries the
// state rule.
struct PlannedDirectory {
  std::string path;
  // The directory may already carry the state rule from an earlier run and is then not ensured
  // again.
  bool stateRule = false;
  // Chooses the queue variant of the ensuring call. The two data roots have stateRule without
  // this, so they start as installer directories and get their descriptor later.
  bool queue = false;
};

// The list has two uses: directories are made in its order, so a parent such as the state root
// stands before its cache and backups, and ScanEntries accepts a subdirectory only if it is
// listed. It must be complete before the first scan, because a resumed run finds children that
// come later in the list.
std::vector<PlannedDirectory> PlannedDirectories(const provision::WindowsProvisionPlan& plan) {
  const config::Config& e = plan.enrollment;
  const std::string& r = plan.layout.rozorizInstall;
  std::vector<PlannedDirectory> dirs = {
      {r},
      {e.releaseRoot},
      {plan.layout.rozorizData},
      {e.rozorizDataRoot, true},
      {winpath::Join(e.rozorizDataRoot, "data"), true},
      {e.stateRoot},
      {config::StateDataDir(e)},
      {winpath::Join(e.stateRoot, "cache")},
      {winpath::Join(e.stateRoot, "backups")},
      {e.inbox},
  };
  for (const std::string& p : provision::windowsHostProvisionPaths(e)) {
    const bool queue = provision::windowsHostQueuePath(p, e);
    dirs.push_back({p, queue, queue});
  }
  if (!plan.privateSettings.windowsRendererSid.empty()) dirs.push_back({winpath::Join(r, "config")});
  return dirs;
}

// An existing plain directory that already carries the state rule.
bool HasStateRule(std::string_view path, const win::Sid& backend) {
  // Each failure here answers false, which sends the caller to the ensuring call instead of ending
  // the installation.
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok() || !st->IsDir()) return false;
  // Windows opens a directory handle only with backup semantics. The reparse flag opens a link
  // itself rather than its target, so the policy is checked on the named object.
  Result<win::File> dir = win::CreateFile(path, win::kReadControl | win::kFileReadAttributes,
                                          win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                                          win::kOpenExisting,
                                          win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint);
  if (!dir.ok()) return false;
  const bool ok = access::checkWindowsStatePolicy(*dir, backend, true).ok();
  (void)dir->Close();
  return ok;
}

// Every entry of `dir` is one the installation makes itself.
Status ScanEntries(const PlannedDirectory& dir, const std::vector<PlannedDirectory>& planned, const win::Sid& backend,
                   const provision::WindowsProvisionPlan& plan, const std::optional<std::string>& viewerPolicy) {
  const std::string viewerPath = winpath::Join({plan.layout.rozorizInstall, "config", "viewer.json"});
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(dir.path));
  // An entry passes as an initial TLS child, as the viewer policy or as a planned directory; the
  // first other one ends the scan. On a resumed run "config" below the install root passes if the
  // plan lists it, while a stray "notes.txt" there does not.
  for (const win::DirEntry& entry : entries) {
    const std::string path = winpath::Join(dir.path, entry.name);
    if (plan.remoteWeb) {
      PEXO_ASSIGN_OR_RETURN(bool tls, provision::windowsInitialTLSChild(dir.path, entry, backend, plan));
      if (tls) continue;
    }
    // The policy file may remain from an interrupted run, but only with exactly the bytes this
    // plan encodes. Different or unreadable content is an error, not a reason to rewrite it.
    if (viewerPolicy && path == viewerPath && entry.stat.IsRegular()) {
      PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
      Result<std::string> bytes = ReadShared(path, provision::kProvisionFileLimit);
      if (!bytes.ok() || *bytes != *viewerPolicy) return Error(std::string(kDesktopPolicyDiffers));
      continue;
    }
    if (entry.stat.IsDir()) {
      bool listed = false;
      for (const PlannedDirectory& p : planned) listed = listed || p.path == path;
      if (listed) continue;
    }
    return Error(std::string(kUnexpectedProjectData));
  }
  return Status();
}

}  // namespace

// The presence of software-state.json picks the proof. Without it the image must be the one first
// installed; with it the image must be the release that the software state expects to run.
Status verifyWindowsProvisionExecutable(const provision::WindowsProvisionReceipt& receipt, std::string_view version,
                                        const provision::WindowsProvisionPlan& plan) {
  PEXO_ASSIGN_OR_RETURN(std::string image, win::GetModuleFileName());
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(image, true));
  PEXO_ASSIGN_OR_RETURN(std::string sha, provision::windowsProvisionFileSha256(image));
  Result<win::FileStat> software =
      win::Lstat(winpath::Join(config::StateDataDir(plan.enrollment), "software-state.json"));
  // Only "not found" means that there is no software state. Any other error ends the check, since
  // taking it for absence would apply the wrong proof.
  if (!software.ok() && !IsNotFound(software.status())) return software.status();
  if (!software.ok()) {
    // Path, version and hash must all agree with the plan and the receipt; the path alone is
    // compared without regard to case.
    if (!winpath::EqualFold(image, plan.managerExecutable) || version != receipt.managerVersion ||
        sha != receipt.binarySha256) {
      return Error(std::string(kInitialExecutableDiffers));
    }
    return Status();
  }
  // Software state beside an unfinished receipt is refused, so completeWindowsProvision is only
  // reached while no such state exists.
  if (receipt.phase != provision::kProvisionComplete) return Error(std::string(kUnfinishedUpdate));
  PEXO_ASSIGN_OR_RETURN(software::SoftwareUpdater updater, software_host::NewWindowsSoftwareUpdater(plan.enrollment, nullptr));
  const software::SoftwareRelease& bootstrap = updater.Policy.bootstrap;
  if (bootstrap.version != receipt.managerVersion || bootstrap.sha256 != receipt.binarySha256) {
    // Adopted by the signed bootstrap: its retained record must name this
    // exact request, code and layout, selecting or running the candidate.
    PEXO_ASSIGN_OR_RETURN(auto folders, provision::windowsProvisionKnownFolders());
    const provision::WindowsProvisionRequest request =
        RebuiltRequest(plan.enrollment, plan.privateSettings, receipt.remoteWebSetup);
    PEXO_ASSIGN_OR_RETURN(WindowsSignedProvisionPlan adoption,
                          windowsSignedAdoptionForPolicy(folders.first, folders.second, request, receipt,
                                                         updater.Policy));
    PEXO_ASSIGN_OR_RETURN(std::optional<software::SoftwareBootstrapReceipt> record,
                          readWindowsSignedBootstrap(adoption));
    if (!record) return Error(std::string(kAdoptionWithoutReceipt));
    PEXO_RETURN_IF_ERROR(adoption.validateStartupReceipt(*record));
  }
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, software::load(updater));
  PEXO_RETURN_IF_ERROR(software::windowsSoftwareStartupImage(updater.CodeRoot, image, version, sha,
                                                            software::expectedRunningRelease(state)));

  // The service manager must name this very process as the Manager service. Start pending is
  // accepted as well as running, because this check is part of the start.
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  Result<win::Service> manager = win::OpenService(scm, kManagerServiceName, win::SERVICE_QUERY_STATUS);
  Result<win::SERVICE_STATUS_PROCESS> st =
      manager.ok() ? win::QueryServiceStatusEx(*manager) : Result<win::SERVICE_STATUS_PROCESS>(manager.status());
  // Both handles are closed before the answer is judged; st already holds the error if the service
  // could not be opened.
  if (manager.ok()) (void)manager->Close();
  (void)scm.Close();
  if (!st.ok() || st->dwProcessId != win::GetCurrentProcessId() ||
      (st->dwCurrentState != win::SERVICE_START_PENDING && st->dwCurrentState != win::SERVICE_RUNNING)) {
    return Error(std::string(kNotEnrolledProcess));
  }
  return Status();
}

// Each step may meet the results of an earlier, interrupted run, because the stored receipt stays
// unfinished until nearly the end. A new step must therefore be repeatable and stand before the
// receipt is written.
Status completeWindowsProvision(provision::WindowsProvisionReceipt& receipt,
                                const provision::WindowsProvisionPlan& plan, const provision::NativeDesktop& desktop) {
  {
    PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
    Result<win::Service> backend = ensureWindowsProvisionService(scm, true, false, plan);
    // The verdict is kept in a variable so that both handles are closed before either error
    // returns.
    Status stopped;
    if (backend.ok()) {
      Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(*backend);
      if (!st.ok() || st->dwCurrentState != win::SERVICE_STOPPED || st->dwProcessId != 0) {
        stopped = Error(std::string(kBackendMustStayStopped));
      }
      (void)backend->Close();
    }
    (void)scm.Close();
    PEXO_RETURN_IF_ERROR(backend.status());
    PEXO_RETURN_IF_ERROR(stopped);
  }
  // Comes after the backend service has been ensured, as the account belongs to that service.
  // Every lookup failure is reported as an unregistered account.
  Result<win::Sid> looked = config::backendServiceSID();
  if (!looked.ok()) return Error(std::string(config::kBackendAccountUnregistered));
  const win::Sid backend = *looked;

  std::optional<std::string> viewerPolicy;
  if (!plan.privateSettings.windowsRendererSid.empty()) {
    PEXO_ASSIGN_OR_RETURN(viewer::ViewerEnrollment policy,
                          viewer::viewerEnrollmentFromSettings("", plan.enrollment, plan.privateSettings));
    PEXO_ASSIGN_OR_RETURN(viewerPolicy, json::EncodeFile(policy));
  }

  const std::vector<PlannedDirectory> dirs = PlannedDirectories(plan);
  for (const PlannedDirectory& dir : dirs) {
    // A run cut off after the descriptors below were set finds the data roots already under the
    // state rule; they are then left as they are, though still scanned.
    if (!(dir.stateRule && HasStateRule(dir.path, backend))) {
      PEXO_RETURN_IF_ERROR(dir.queue ? host_control::ensureWindowsHostQueueDirectory(dir.path, backend)
                                     : access::windowsInstallerDirectory(dir.path));
    }
    PEXO_RETURN_IF_ERROR(ScanEntries(dir, dirs, backend, plan, viewerPolicy));
  }
  // Every name made above survives a power cut before the receipt can say
  // "complete".
  std::set<std::string> parents;
  // The set flushes a shared parent once: cache and backups both yield the state root.
  for (const PlannedDirectory& dir : dirs) parents.insert(winpath::Dir(dir.path));
  for (const std::string& parent : parents) PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(parent));

  const config::Config& e = plan.enrollment;
  const std::string stateSddl = host_control::windowsHostQueueSddl(backend);
  PEXO_RETURN_IF_ERROR(SetAcl(e.rozorizDataRoot, stateSddl));
  PEXO_RETURN_IF_ERROR(SetAcl(winpath::Join(e.rozorizDataRoot, "data"), stateSddl));
  PEXO_RETURN_IF_ERROR(SetAcl(plan.layout.rozorizInstall, kInstalledSddl));
  PEXO_RETURN_IF_ERROR(SetAcl(e.releaseRoot, kInstalledSddl));
  if (viewerPolicy) PEXO_RETURN_IF_ERROR(SetAcl(winpath::Join(plan.layout.rozorizInstall, "config"), kInstalledSddl));

  PEXO_RETURN_IF_ERROR(process::backendLaunchNamespaceTraversal(plan.layout.companyData(), backend));
  for (const std::string& dir :
       {plan.layout.managerData, e.stateRoot, config::StateDataDir(e), plan.layout.rozorizData}) {
    PEXO_RETURN_IF_ERROR(
        process::backendLaunchTraversalChecked(dir, backend, [&dir] { return access::checkTrustedPath(dir, true); }));
  }

  // The file is read back under its final descriptor, so settings that this service cannot read
  // stop the installation before it counts as complete.
  PEXO_RETURN_IF_ERROR(SetAcl(plan.privateSettingsPath, kPrivateSddl));
  PEXO_RETURN_IF_ERROR(provision::ReadPrivateSettings(plan.privateSettingsPath).status());

  PEXO_RETURN_IF_ERROR(state::validateStateAccount(state::SQLiteStateOptions{}, e));
  if (e.hostControl) PEXO_RETURN_IF_ERROR(host_control::prepareWindowsHostControl(backend, e));

  PEXO_ASSIGN_OR_RETURN(std::optional<remoteweb::Report> report, provision::ensureWindowsInitialRemoteWeb(backend, plan));
  if (report) {
    // A certificate already recorded must be the one reported now. The time of configuration is
    // set only if empty, so a repeated run keeps the first one.
    if (receipt.remoteWeb && receipt.remoteWeb->certificateSha256 != report->certificateSha256) {
      return Error(std::string(kIdentityChanged));
    }
    receipt.remoteWeb = std::move(report);
    if (receipt.remoteWebConfiguredAt.empty()) {
      receipt.remoteWebConfiguredAt = FormatUtcTime(std::chrono::system_clock::now());
    }
  }
  PEXO_RETURN_IF_ERROR(desktop.ensure(plan));

  // The initial owner follows the completed receipt because its file lies in the state data
  // directory, where the scan of a resumed run would meet it as an unplanned entry. If power fails
  // between the two, the next start sees a complete receipt and provisions the owner then.
  receipt.phase = std::string(provision::kProvisionComplete);
  PEXO_RETURN_IF_ERROR(provision::writeWindowsProvisionJSON(plan.receiptPath, receipt));
  if (receipt.initialOwnerVersion == 1) return install::provisionInitialOwner(e);
  return Status();
}

Status PreparePlatformServe(std::string_view configPath, std::string_view privatePath, std::string_view version,
                            const config::Config& config, const provision::NativeDesktop& desktop) {
  if (!config.production()) return Status();
  PEXO_RETURN_IF_ERROR(RequireSystemService());
  // The raw bytes are kept because the hash check below needs them; decoding the same buffer
  // ensures that the settings in use are the ones hashed.
  PEXO_ASSIGN_OR_RETURN(std::string privateBytes, ReadShared(privatePath, kPrivateSettingsLimit));
  config::PrivateSettings settings;
  if (!json::strictJSON(privateBytes, settings).ok()) return Error(std::string(kStrictSettings));

  PEXO_ASSIGN_OR_RETURN(auto folders, provision::windowsProvisionKnownFolders());
  const provision::WindowsProductLayout layout = provision::windowsProductLayout(folders.first, folders.second);
  // The receipt is located through the known folders, not the command line. An unreadable receipt,
  // a missing one and one still in the preparing phase are refused alike.
  Result<std::optional<provision::WindowsProvisionReceipt>> read =
      provision::windowsReadProvisionReceipt(winpath::Join({layout.managerData, "config", "provision.json"}));
  if (!read.ok() || !read->has_value() || (*read)->phase == provision::kProvisionPreparing) {
    return Error(std::string(kReceiptRequired));
  }
  provision::WindowsProvisionReceipt receipt = std::move(**read);

  const provision::WindowsProvisionRequest request = RebuiltRequest(config, settings, receipt.remoteWebSetup);
  PEXO_ASSIGN_OR_RETURN(provision::WindowsProvisionPlan plan,
                        provision::WindowsProvisionFiles(folders.first, folders.second, receipt.managerVersion,
                                                         receipt.binarySha256, request));
  // The plan came from these same records, so this is a round trip: a value that the derivation
  // would not produce shows up as a difference. The paths must match to the letter, including
  // case.
  if (configPath != plan.enrollmentPath || privatePath != plan.privateSettingsPath ||
      !SameRecord(config, plan.enrollment) || !SameRecord(settings, plan.privateSettings)) {
    return Error(std::string(kServicePathsDiffer));
  }
  PEXO_ASSIGN_OR_RETURN(
      provision::WindowsProvisionReceipt expected,
      provision::newWindowsProvisionReceipt(receipt.managerVersion, receipt.binarySha256, request, plan));
  if (!provision::matches(receipt, expected)) return Error(std::string(kExactReceiptRequired));
  // The caller passed the enrollment already decoded, so its bytes are read here. One space
  // appended to the file still gives an equal record above but another hash, and the start is
  // refused.
  Result<std::string> enrollmentBytes = ReadShared(configPath, provision::kProvisionFileLimit);
  if (!enrollmentBytes.ok() || Sha256Hex(*enrollmentBytes) != expected.enrollmentSha256 ||
      Sha256Hex(privateBytes) != expected.privateSettingsSha256) {
    return Error(std::string(kBytesChanged));
  }
  // Stands before the completion, so an image that fails the check creates no directories and
  // changes no access rules.
  PEXO_RETURN_IF_ERROR(verifyWindowsProvisionExecutable(receipt, version, plan));

  if (receipt.phase != provision::kProvisionComplete) return completeWindowsProvision(receipt, plan, desktop);
  if (receipt.initialOwnerVersion == 1) PEXO_RETURN_IF_ERROR(install::provisionInitialOwner(plan.enrollment));
  // The desktop is checked on every start, not only during installation, so a logon task edited by
  // hand makes a later start fail.
  return desktop.ensure(plan);
}

}  // namespace pexo::manager::managed
