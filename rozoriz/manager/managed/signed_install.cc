/*
 * Runs the signed install command on one immediately invoked lambda: the request file becomes a
 * plan, and the plan's stored bootstrap record decides the path. Without a record the signed
 * archive is staged and, unless an existing engineering installation is adopted, the initial
 * Manager is installed. Under the installer lock the initial receipt and the record are read
 * afresh, then the command either checks a complete installation's health, restores an interrupted
 * one, or applies the switch. The record must be on disk before the apply starts, since a later
 * run resumes or restores from it.
 */
#include "rozoriz/manager/managed/signed_install.h"

#include <chrono>
#include <vector>

#include "core/archive/io.h"
#include "core/base/uuid.h"
#include "core/platform/close_on_exit.h"
#include "core/platform/files.h"
#include "core/platform/service.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/installer_access_lock.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/managed/install.h"
#include "rozoriz/manager/managed/signed_apply.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/release/inbox.h"
#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/updates/stage.h"

namespace pexo::manager::managed {
namespace {

using namespace std::chrono_literals;

// Bounds just the restore that follows a failed apply; an explicit restore runs under the caller's
// context.
constexpr auto kAutomaticRestoreLimit = 180s;
// 128 KiB, the cap for reading the installed policy file in the health check.
constexpr size_t kPolicyReadLimit = 131'072;

Status Refuse(std::string_view text) { return Error(std::string(text)); }

// Removes the staging scratch directory on every way out.
struct ScratchRemover {
  // Stays empty until the directory exists, so an earlier return removes nothing.
  std::string path;
  ~ScratchRemover() {
    // A failed removal is dropped because the staging result is already decided.
    if (!path.empty()) (void)config::removeAll(path);
  }
};

// What the software status carries of the recovery service.
struct RecoveryStatusView {
  std::string pending;
  std::string error;
  // Starts false, so a recovery status that does not state it cannot pass the health check.
  bool compatible = false;

  using R = RecoveryStatusView;
  // Other fields of the recovery status are skipped; without that, the strict parse would reject a
  // status that carries more than these three.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("pending", &R::pending, json::kOmitEmpty),
                   json::Field("error", &R::error, json::kOmitEmpty), json::Field("compatible", &R::compatible))
          .IgnoreUnknown();
};

// Must run before the first record is written: afterwards the same files and service may come from
// this plan's own interrupted apply.
Status CheckPreviouslyAbsent(const WindowsSignedProvisionPlan& plan, const win::ServiceManager& scm) {
  PEXO_RETURN_IF_ERROR(windowsSignedNeverActivated(plan.initial.enrollment));
  for (const software::SoftwareBootstrapFile& f : plan.expected.files) {
    Result<win::FileStat> st = win::Lstat(f.path);
    // Absence has to be proven. A path that exists and a path that cannot be examined, for example
    // because access is denied, are refused alike.
    if (st.ok() || !IsNotFound(st.status())) return Refuse(kPreexistingSoftware);
  }
  Result<win::Service> recovery = win::OpenService(scm, kRecoveryServiceName, win::SERVICE_QUERY_STATUS);
  if (recovery.ok()) {
    (void)recovery->Close();
    return Refuse(kPreexistingRecovery);
  }
  // Just this error code proves the service absent; another failure to open it is passed on
  // instead of being read as absence.
  if (!IsWin32(recovery.status(), win32::kServiceDoesNotExist)) return recovery.status();
  return Status();
}

}  // namespace

Result<std::optional<software::SoftwareBootstrapReceipt>> readWindowsSignedBootstrap(
    const WindowsSignedProvisionPlan& plan) {
  // The share mode admits other readers but keeps writers out while the record is open.
  Result<std::string> bytes = access::windowsInstallerFileSharing(plan.recordPath(), false,
                                                                  software::kBootstrapReceiptLimit, win::kFileShareRead);
  if (!bytes.ok()) {
    // An unreadable record must not look like a fresh host, so errors other than not-found are
    // returned.
    if (IsNotFound(bytes.status())) return std::optional<software::SoftwareBootstrapReceipt>();
    return bytes.status();
  }
  software::SoftwareBootstrapReceipt record;
  // The plan check ties the record to its request: changing even one secret in the request makes
  // an otherwise valid record fail here.
  if (!json::strictJSON(*bytes, record).ok() || !plan.validateReceipt(record).ok()) {
    return Refuse(kBootstrapRecordDiffers);
  }
  return std::optional<software::SoftwareBootstrapReceipt>(std::move(record));
}

Status stageWindowsSignedInitial(const Context& ctx, const WindowsSignedProvisionRequest& request,
                                 const WindowsSignedProvisionPlan& plan) {
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  ScratchRemover scratch;
  // The fresh UUID gives each run its own directory, so overlapping runs do not share or delete
  // each other's scratch files.
  const std::string dir = winpath::Join(plan.initial.layout.managerInstall, ".signed-check-" + id);
  const std::string cache = winpath::Join(dir, "cache");
  PEXO_RETURN_IF_ERROR(access::windowsInstallerDirectory(dir));
  // Set between the two creations: if making the cache directory fails, the outer directory is
  // still removed.
  scratch.path = dir;
  PEXO_RETURN_IF_ERROR(access::windowsInstallerDirectory(cache));

  updates::Paths paths;
  paths.Root = dir;
  paths.Data = dir;
  paths.Cache = cache;
  // Releases alone points outside the scratch directory, so the staged release survives when the
  // scratch files are removed.
  paths.Releases = plan.codeRoot();
  const updates::Manager verifier = windowsSignedVerifier(request.publicKey, plan.floorVersion, paths);
  // The envelope is verified before the archive is opened, which makes the size compared below a
  // signed value.
  PEXO_ASSIGN_OR_RETURN(updates::Release release, verifier.Verify(request.software.envelope.data));

  PEXO_ASSIGN_OR_RETURN(win::File archive, release::openInboxPackage(plan.target.managerReleaseDirectory(),
                                                                     request.software.package));
  win::CloseOnExit<win::File> archiveCloser{archive};
  Result<uint64_t> size = win::GetFileSizeEx(archive);
  // The sign test precedes the cast because -1 would become 18446744073709551615. A single byte
  // appended to the archive is enough to be refused here.
  if (!size.ok() || release.info.size < 0 || *size != static_cast<uint64_t>(release.info.size)) {
    return Refuse(kExactArchiveRequired);
  }
  // Staging reads through the same handle whose size was just checked, not by opening the path
  // again.
  config::FileReader file(archive);
  archive::ContextReader in(ctx, file);
  PEXO_ASSIGN_OR_RETURN(updates::Staged staged, updates::StageReader(verifier, ctx, in, release));
  if (staged.executable != plan.candidateExecutable()) return Refuse(kOtherImmutableRelease);
  return access::checkTrustedPath(staged.executable, true);
}

// Compares local and reported state and changes nothing. The policy file comes first, so an edited
// one is refused without contacting the Manager.
Result<std::string> windowsSignedInstalledHealth(const Context& ctx, const WindowsSignedProvisionPlan& plan) {
  Result<std::string> policy =
      access::windowsInstallerFileSharing(plan.policyPath(), false, kPolicyReadLimit, win::kFileShareRead);
  // The comparison is byte for byte: one added trailing space counts as a different baseline.
  if (!policy.ok() || *policy != plan.expected.files[0].after.data) return Refuse(kInstalledBaselineDiffers);

  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  control::ControlRequest request;
  request.requestId = std::move(id);
  request.command = "software-status";
  const config::Config& e = plan.initial.enrollment;
  Result<control::ControlResponse> reply = control::remoteControl(ctx, 0, e, request);
  software::SoftwareStatus status;
  // The order matters: the reply is dereferenced after its own check, and the health entry after
  // it is known to exist. That entry must match the current release in both hash and version, so
  // health proven for another release does not count.
  if (!reply.ok() || reply->error || reply->identity.projectId != e.projectId ||
      reply->identity.profileId != e.profileId || reply->managerProtocol != 1 || reply->managerProcessId <= 0 ||
      !json::strictJSON(reply->software.bytes, status).ok() || !status.health || !status.healthError.empty() ||
      !status.pending.empty() || status.health->sha256 != status.current.sha256 ||
      status.health->version != status.current.version) {
    return Refuse(kInstalledHealthUnverified);
  }
  Result<std::string> fingerprint = updates::Fingerprint(plan.policy.publicKey);
  if (!fingerprint.ok() || status.keyFingerprint != *fingerprint) return Refuse(kInstalledKeyDiffers);
  RecoveryStatusView recovery;
  // Empty bytes mean no recovery status was reported, which is refused like a pending or failed
  // one.
  if (status.recovery.bytes.empty() || !json::strictJSON(status.recovery.bytes, recovery).ok() ||
      !recovery.pending.empty() || !recovery.error.empty() || !recovery.compatible) {
    return Refuse(kInstalledRecoveryUnverified);
  }
  return status.current.version;
}

std::pair<WindowsSignedProvisionResult, Status> ProvisionSignedWindows(const Context& ctx, std::string_view requestPath,
                                                                       std::string_view version,
                                                                       bool acceptUnqualifiedPlatform, bool recover,
                                                                       bool adoptEngineering) {
  WindowsSignedProvisionResult result;
  // The early returns inside leave just the lambda, so the fields filled so far still reach the
  // caller beside the failure.
  Status failure = [&]() -> Status {
    if (!acceptUnqualifiedPlatform) return Refuse(kSignedNotQualified);
    PEXO_RETURN_IF_ERROR(access::requireWindowsInstallerAdmin());
    PEXO_ASSIGN_OR_RETURN(std::string bytes, access::windowsInstallerFileSharing(requestPath, true, kSignedRequestLimit,
                                                                                 win::kFileShareRead));
    PEXO_ASSIGN_OR_RETURN(WindowsSignedProvisionRequest request, DecodeWindowsSignedProvisionRequest(bytes));
    PEXO_ASSIGN_OR_RETURN(provision::KnownProvision known, provision::windowsKnownProvision(version, request.provision));
    PEXO_ASSIGN_OR_RETURN(auto folders, provision::windowsProvisionKnownFolders());
    PEXO_ASSIGN_OR_RETURN(WindowsSignedProvisionPlan plan,
                          windowsSignedProvisionFiles(folders.first, folders.second, version, known.executableSha256,
                                                      request));
    // The first plan is needed to locate the receipt; it is then replaced by one built from that
    // receipt. The executable on disk must still have the digest the new plan holds.
    if (adoptEngineering) {
      Result<std::optional<provision::WindowsProvisionReceipt>> receipt =
          provision::windowsReadProvisionReceipt(plan.target.receiptPath);
      if (!receipt.ok() || !receipt->has_value()) return Refuse(kAdoptionReceiptRequired);
      PEXO_ASSIGN_OR_RETURN(plan, windowsSignedEngineeringPlan(folders.first, folders.second, version,
                                                               known.executableSha256, request, **receipt));
      PEXO_RETURN_IF_ERROR(access::checkTrustedPath(plan.initialExecutable(), true));
      Result<std::string> digest = software::managerExecutableDigest(plan.initialExecutable());
      if (!digest.ok() || *digest != plan.before.sha256) return Refuse(kEngineeringExecutableChanged);
    }

    // This read happens without the lock and decides just whether the preparatory steps are
    // needed. A record is written after them, so finding one lets a resumed run skip both.
    PEXO_ASSIGN_OR_RETURN(std::optional<software::SoftwareBootstrapReceipt> record, readWindowsSignedBootstrap(plan));
    if (!record) {
      if (recover) return Refuse(kNothingToRecover);
      PEXO_RETURN_IF_ERROR(stageWindowsSignedInitial(ctx, request, plan));
      // Stage 1 gets the request in memory: its secrets never pass through
      // a temporary file.
      if (!adoptEngineering) {
        PEXO_RETURN_IF_ERROR(ProvisionManagedWindowsRequest(ctx, request.provision, version, true).status());
      }
    }

    // Another run may have acted during the steps above, so what follows relies on state read
    // again under this lock.
    PEXO_ASSIGN_OR_RETURN(access::InstallerLock lock, access::windowsInstallerLock());
    {
      Result<std::optional<provision::WindowsProvisionReceipt>> stored =
          provision::windowsReadProvisionReceipt(plan.initial.receiptPath);
      Result<provision::WindowsProvisionReceipt> expected = provision::newWindowsProvisionReceipt(
          plan.before.version, plan.before.sha256, request.provision, plan.initial);
      // A receipt that is unreadable, absent, unfinished or for another request gives the same
      // refusal, before the service manager is opened.
      if (!stored.ok() || !stored->has_value() || (*stored)->phase != provision::kProvisionComplete ||
          !expected.ok() || !provision::matches(**stored, *expected)) {
        return Refuse(kInitialReceiptRequired);
      }
      result.remoteWeb = (*stored)->remoteWeb;
    }
    PEXO_ASSIGN_OR_RETURN(record, readWindowsSignedBootstrap(plan));
    PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_ALL_ACCESS));
    win::CloseOnExit<win::ServiceManager> scmCloser{scm};

    // Filled before the branches so that a failed apply still reports them. The version set here
    // is replaced by the running one for a complete installation, and by the earlier one after a
    // restore.
    result.serviceEnabled = true;
    result.managerVersion = std::string(version);
    PEXO_ASSIGN_OR_RETURN(result.softwareKeyFingerprint, updates::Fingerprint(request.publicKey));
    result.desktopChanged = !request.provision.nativeProtocols.empty();
    result.hostControlEnabled = plan.initial.enrollment.hostControl;

    if (record && record->phase == kBootstrapComplete) {
      if (recover) return Refuse(kCompleteNotInterrupted);
      PEXO_ASSIGN_OR_RETURN(std::string current, windowsSignedInstalledHealth(ctx, plan));
      result.installed = true;
      result.alreadyInstalled = true;
      result.recoveryServiceEnabled = true;
      result.managerVersion = std::move(current);
      result.engineeringAdopted = adoptEngineering;
      return Status();
    }
    if (!record) {
      PEXO_RETURN_IF_ERROR(CheckPreviouslyAbsent(plan, scm));
      // Written before the apply touches anything: a run cut off from here on leaves a record to
      // resume or restore from.
      PEXO_RETURN_IF_ERROR(provision::writeWindowsProvisionJSON(plan.recordPath(), plan.expected));
      record = plan.expected;
    }
    // Tested before the phase refusal below, since the two phases refused there are the ones that
    // need this branch. Repeating it on an already restored record succeeds too.
    if (recover) {
      PEXO_RETURN_IF_ERROR(recoverWindowsSignedBootstrap(ctx, scm, *record, plan));
      result.recovered = true;
      result.managerVersion = plan.before.version;
      return Status();
    }
    // Other unfinished phases go on to the apply, as does a restored record, so the same command
    // can try again after a restore.
    if (record->phase == kBootstrapRecovering || record->phase == kBootstrapRecoveryRequired) {
      return Refuse(kNeedsRecover);
    }
    Status applied = applyWindowsSignedBootstrap(ctx, plan, scm, *record);
    if (applied.ok()) {
      result.installed = true;
      result.recoveryServiceEnabled = true;
      result.engineeringAdopted = adoptEngineering;
      return Status();
    }
    // The restore has its own deadline, which the command's end does not
    // shorten.
    const Context restoreCtx = Context::WithTimeout(Context::Background(), kAutomaticRestoreLimit);
    Status restored = recoverWindowsSignedBootstrap(restoreCtx, scm, *record, plan);
    // A successful restore still ends the command with an error: the restore's sentence first,
    // then the reason the apply failed.
    if (restored.ok()) return Join(Refuse(kRestoredAfterFailure), applied);
    // Recorded so that the next plain run is refused until an explicit restore, instead of
    // applying over a half-restored host.
    record->phase = std::string(kBootstrapRecoveryRequired);
    Status written = provision::writeWindowsProvisionJSON(plan.recordPath(), *record);
    // The apply's failure leads, as the root cause; a failure to store the new phase is added last
    // and hides neither of the others.
    std::vector<Status> failures = {applied, restored};
    if (!written.ok()) failures.push_back(written);
    return Join(failures);
  }();
  return {std::move(result), std::move(failure)};
}

}  // namespace pexo::manager::managed
