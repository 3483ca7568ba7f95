// Start, readiness, admission, fenced stop and the endpoint of the backend.
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "core/base/text.h"
#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/process.h"
#include "core/platform/socket.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/process/observer.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/process/production_start.h"
#include "rozoriz/manager/services/neighbours.h"
#include "rozoriz/manager/services/state.h"
#include "rozoriz/manager/state/history_admission.h"
#include "rozoriz/manager/state/migration_journal.h"
#include "rozoriz/manager/state/restore.h"

namespace pexo::manager::process {
namespace {

// The only variables that processEnvironment copies from this process. Anything else the backend
// needs has to come through the configured map or be appended by the start code. The lifecycle
// test repeats these names, so both lists change together.
constexpr std::array<std::string_view, 8> kHostVariables = {"SystemRoot",   "SystemDrive", "COMSPEC", "USERPROFILE",
                                                            "LOCALAPPDATA", "APPDATA",     "TEMP",    "TMP"};
// Win32 reports this code when another handle has the file open in a conflicting share mode;
// startLocked reads it as "another state operation holds the lock".
constexpr uint32_t kErrorSharingViolation = 32;
// Bounds how long WaitForChild takes to notice `abandon`, and how long a fenced stop sleeps before
// it looks at its context again.
constexpr auto kWaiterTick = std::chrono::milliseconds(100);

// 48 random bytes as unpadded URL-safe base64 (64 characters).
Result<std::string> NewControlSecret() {
  // The length must stay a multiple of three: the loop below reads three bytes per round and
  // writes no padding. 48 bytes give 16 rounds of four characters, 64 in total.
  std::array<unsigned char, 48> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return Error("control secret generation failed");
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes become one 24-bit number that is cut into four 6-bit indexes, highest first.
    // Bytes FF 00 01 give the indexes 63, 48, 0 and 1, which is "_wAB".
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

// A manifest without a rozoriz section counts as having no renderer, so the optional is tested
// before its list is read.
bool HasRenderer(const format::Release& release, std::string_view renderer) {
  if (!release.manifest.rozoriz) return false;
  const auto& list = release.manifest.rozoriz->renderers;
  return std::find(list.begin(), list.end(), renderer) != list.end();
}

// Sets all four flags at once, so a caller may come here only after its own branch has settled
// that the backend is gone. The name is empty when a stop was asked for without an expected
// release.
services::StopEvidence Proven(std::string releaseName) {
  return services::StopEvidence{std::move(releaseName), true, true, true, true};
}

// Looks at the tracker without waiting. The waiter thread writes `done` under the same mutex, so
// the lock is needed even for this single read.
bool TrackerDone(ProcessServices::ProcessExit& exit) {
  std::lock_guard<std::mutex> lock(exit.mu);
  return exit.done;
}

// Waits for the child's end in short steps, so that a supervisor going away
// can leave it running; stores the verdict, then signals `done`.
void WaitForChild(win::ProcessHandle child, std::shared_ptr<ProcessServices::ProcessExit> exit) {
  // Stays OK only for exit code 0. A failed wait, an unreadable exit code or a nonzero code
  // replaces it, and a full fenced stop later refuses to call such an end clean.
  Status verdict;
  while (true) {
    Result<uint32_t> r = win::WaitForSingleObject(child, static_cast<uint32_t>(kWaiterTick.count()));
    if (!r.ok()) {
      verdict = r.status();
      break;
    }
    if (*r == win::wait::kObject0) {
      Result<uint32_t> code = win::GetExitCodeProcess(child);
      if (!code.ok()) {
        verdict = code.status();
      } else if (*code != 0) {
        verdict = Error("backend process exited with code " + std::to_string(*code));
      }
      break;
    }
    // Reached only when the tick ran out, so a child that has already ended is still reported
    // after `abandon` is set. Leaving here keeps `done` false: no verdict exists for a child that
    // was still running.
    if (exit->abandon.load()) return;
  }
  (void)child.Close();
  // The verdict is stored before `done` and under one lock, so whoever sees `done` may read `err`
  // as final.
  std::lock_guard<std::mutex> lock(exit->mu);
  exit->err = std::move(verdict);
  exit->done = true;
  exit->cv.notify_all();
}

}  // namespace

// Builds "NAME=value" entries, host variables first and the configured map after them. A host
// variable that is unset or empty is left out, while an empty value in the map is passed on:
// FRAME_ALLOWED_ORIGINS set to "" becomes "FRAME_ALLOWED_ORIGINS=".
std::vector<std::string> processEnvironment(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> out;
  for (std::string_view name : kHostVariables) {
    std::optional<std::string> value = win::GetEnvironmentVariable(name);
    if (value && !value->empty()) out.push_back(std::string(name) + "=" + *value);
  }
  for (const auto& [name, value] : environment) out.push_back(name + "=" + value);
  return out;
}

// `presentation` may be null; presentationEnvironment then refuses, and with it the development
// start of a format version 5 release.
DefaultStartGates::DefaultStartGates(std::shared_ptr<const services::ReleaseVerifier> releases,
                                     std::shared_ptr<const services::RecoveryService> recovery,
                                     std::shared_ptr<const services::PresentationStore> presentation)
    : releases_(std::move(releases)), recovery_(std::move(recovery)), presentation_(std::move(presentation)) {}

Status DefaultStartGates::releaseRecovery(const Context& ctx, const config::Config& config,
                                          const format::Release& release) const {
  return recovery_->checkReleaseRecovery(ctx, config, release);
}

// Both checks look at state on disk, so startLocked calls this only once it holds the state
// operation lock. An incomplete restore is reported before a pending migration.
Status DefaultStartGates::stateReady(const Context&, const config::Config& config) const {
  PEXO_RETURN_IF_ERROR(state::stateRestoreComplete(config));
  return state::migrationNotPending(config);
}

Result<format::Release> DefaultStartGates::validateRelease(const Context& ctx, std::string_view name,
                                                           const config::Config& config) const {
  return releases_->validateRelease(ctx, name, config);
}

Status DefaultStartGates::historyReader(const Context& ctx, const config::Config& config,
                                        const std::map<std::string, std::string>& environment,
                                        const format::Release& release) const {
  return state::requireReadyHistoryReader(ctx, environment, config, release);
}

Status DefaultStartGates::productionStart(const Context& ctx, ProcessServices& services, ProcessRecord record,
                                          const std::map<std::string, std::string>& environment,
                                          const format::Release& release, bool initialOwnerStart) const {
  return startPlatformBackend(ctx, services, std::move(record), environment, release, initialOwnerStart);
}

Status DefaultStartGates::verifyPlatformExit(const Context& ctx, const config::Config& config,
                                             const ProcessRecord& record) const {
  return verifyPlatformBackendExit(ctx, config, record);
}

// The qualified name is required: a plain backendServiceIdle() would find this member first and
// call itself without end.
Result<bool> DefaultStartGates::backendServiceIdle() const { return manager::process::backendServiceIdle(); }

Result<std::vector<std::string>> DefaultStartGates::presentationEnvironment(const Context& ctx,
                                                                            const config::Config& config,
                                                                            const format::Release& release) const {
  if (!presentation_) return services::OperationUnavailable("compiled presentation backend start");
  return presentation_->startEnvironment(ctx, config, release);
}

// Disk comes first: when the save fails, `live_` keeps its old value and memory does not run ahead
// of the file. An empty `live_` stays empty, so a record left by an earlier Manager is not
// mistaken for a child of this one.
Status ProcessServices::commit(const ProcessRecord& record) {
  PEXO_RETURN_IF_ERROR(save(record));
  if (live_) live_ = record;
  return Status();
}

// Forgets the backend of this Manager. Call it only after the tracker is done and the record is
// saved. `exit_` goes last because joinWaiter still reaches the tracker through it.
void ProcessServices::clearLive() {
  command_ = false;
  live_.reset();
  // The tracker is done: its waiter has returned or is returning.
  joinWaiter();
  exit_.reset();
}

// Raising `abandon` first keeps the join short: WaitForChild returns within about one tick instead
// of staying for the lifetime of the backend. The process itself is not touched.
void ProcessServices::joinWaiter() {
  if (!waiter_.joinable()) return;
  if (exit_) exit_->abandon = true;
  waiter_.join();
}

// Answers true whenever a backend of this release root cannot be excluded, because callers take
// false as proof of absence. Backends with the same file name under another root do not count.
Result<bool> ProcessServices::backendInProcessTable() {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::ProcessEntry> entries, win::CreateProcessSnapshot());
  // The trailing backslash makes the prefix test stop at a directory boundary: with root C:\rel,
  // an image under C:\rel\b1 matches and one under C:\rel2\b1 does not. Both sides are lowered
  // since Windows paths ignore case.
  const std::string root = AsciiLower(winpath::Clean(config_.releaseRoot)) + "\\";
  for (const win::ProcessEntry& e : entries) {
    const std::string exe = AsciiLower(e.exe_file);
    if (exe != "pexo-rozoriz.exe" && exe != "pexo-rozoriz") continue;
    Result<win::ProcessHandle> h = win::OpenProcess(win::kProcessQueryLimitedInformation, e.pid);
    if (!h.ok()) {
      if (Win32Code(h.status()) == 87u) continue;  // ended meanwhile
      return true;                                 // cannot be ruled out
    }
    Result<std::string> image = win::QueryFullProcessImageName(*h);
    (void)h->Close();
    // An image path that cannot be read counts as a match, for the same reason as a process that
    // cannot be opened.
    if (!image.ok() || AsciiLower(*image).rfind(root, 0) == 0) return true;
  }
  return false;
}

// Both branches give an error, so this never proves a stop. The process table is read again only
// to add to the message that a backend runs, or to attach the reason why the table could not be
// read.
Status ProcessServices::pendingStartUnconfirmed() {
  Result<bool> running = backendInProcessTable();
  if (!running.ok()) return ExitUnconfirmed(std::string(kStartPendingUnconfirmed), running.status());
  return ExitUnconfirmed(std::string(kStartPendingUnconfirmed) + (*running ? "; a backend process runs" : ""),
                         Status());
}

// ---- start -----------------------------------------------------------------

Status ProcessServices::StartFenced(const Context& ctx, const format::Release& release) {
  // Held for the whole start, so a stop, a readiness check or an endpoint query on this object
  // waits until the start has returned.
  std::lock_guard<std::mutex> lock(mu_);
  return startLocked(ctx, release);
}

// Needs `mu_` held. The refusals come first, then port, secret and start id are made, then the
// start intent is stored, and only then does a production or development start run. A new check
// belongs before recordStartIntent, so that a refused start leaves no intent behind.
Status ProcessServices::startLocked(const Context& ctx, const format::Release& release) {
  // A permit serves this start only; it goes whether used or not.
  std::optional<AbnormalStartPermit> permit = std::move(abnormalStart_);
  // Moving out of an optional leaves it engaged with a moved-from value; the reset is what really
  // makes the permit single-use.
  abnormalStart_.reset();
  PEXO_RETURN_IF_ERROR(gates_->releaseRecovery(ctx, config_, release));
  // Taken before stateReady and held until the start has returned, so another holder of this lock
  // cannot change the state between the check and the launch.
  Result<win::File> stateLock = lockfile::CreateLockFile(services::StateOperationLockPath(config_));
  if (!stateLock.ok()) {
    if (Win32Code(stateLock.status()) == kErrorSharingViolation) return Error(std::string(kStateOperationBusy));
    return stateLock.status();
  }
  PEXO_RETURN_IF_ERROR(gates_->stateReady(ctx, config_));
  PEXO_ASSIGN_OR_RETURN(config::BackendEnvironment environment,
                        config::loadBackendEnvironment(options_.environment, config_));
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> previous, load());
  // Also catches a record that still carries the pending mark, since its exit is not verified
  // either. Such a record has to go through a fenced stop first.
  if (previous && !previous->exitVerified) return Error(std::string(kPreviousExitUnverified));
  // A permit fits only the situation it was given for: no process record, the same release name
  // and the same manifest hash. It is checked again through `revalidate` because things may have
  // changed since it was granted.
  if (permit) {
    if (previous || permit->releaseName != release.name || permit->manifestSha256 != release.manifestSha256 ||
        !permit->revalidate) {
      return Error(std::string(kAbnormalPermitDiffers));
    }
    PEXO_RETURN_IF_ERROR(permit->revalidate(ctx));
  }
  // The first production start: the initial-owner receipt stands for the
  // stop evidence and is claimed by this start.
  bool initialOwnerStart = false;
  // With no earlier record there is no stop to point to, so production needs other evidence that
  // no owner is left. A permit already takes that role, which is why it skips this step.
  if (!previous && config_.production() && !permit) {
    InitialExitEvidence first =
        initialProductionExitEvidence(ctx, "", nullptr, options_.uid, options_.gid, "", config_,
                                      gates_->migrationReleases());
    PEXO_RETURN_IF_ERROR(first.status);
    initialOwnerStart = first.initialOwnerStart;
  }
  // The release is looked up again by name and its manifest hash compared with the one the caller
  // chose. A release replaced under the same name in between is refused here instead of started.
  PEXO_ASSIGN_OR_RETURN(format::Release reread, gates_->validateRelease(ctx, release.name, config_));
  if (reread.manifestSha256 != release.manifestSha256) return Error(std::string(kReleaseChanged));
  PEXO_RETURN_IF_ERROR(gates_->historyReader(ctx, config_, environment, reread));
  if (config_.production() && HasRenderer(release, "native") && options_.windowsRendererSid.empty()) {
    return Error(std::string(kProductionNativeTransport));
  }

  ProcessRecord record;
  record.releaseName = release.name;
  record.buildId = release.manifest.buildId;
  record.projectId = release.manifest.projectId;
  // A fixed port from the options is used as it is; 0 means that each start picks a free loopback
  // port, which the record then carries to later calls.
  if (options_.port != 0) {
    record.port = options_.port;
  } else {
    PEXO_ASSIGN_OR_RETURN(int port, win::FreeLoopbackPort());
    record.port = port;
  }
  PEXO_ASSIGN_OR_RETURN(record.secret, NewControlSecret());
  PEXO_ASSIGN_OR_RETURN(record.startupOperationId, NewUuidString());
  // Which boot this start belongs to is durable before anything starts.
  PEXO_ASSIGN_OR_RETURN(std::string boot, win::QueryBootIdentifier());
  PEXO_RETURN_IF_ERROR(recordStartIntent(config_, record.startupOperationId, boot));

  // The previous backend's exit is proven: its waiter ends before a new
  // child is made, so no finished thread outlives its backend.
  joinWaiter();
  Status started;
  if (config_.production()) {
    // A refusal noted for an earlier attempt must not vouch for this one. The development path
    // clears it as well, shortly before its pending mark.
    refusedStart_.reset();
    started = gates_->productionStart(ctx, *this, std::move(record), environment, release, initialOwnerStart);
  } else {
    started = developmentStart(ctx, release, std::move(record), environment, initialOwnerStart);
  }
  (void)stateLock->Close();
  return started;
}

// Prepares everything that can fail before the pending mark is written, so that little can go
// wrong between the mark and the child. Once the child exists, failures no longer return at once:
// the child is tracked first and the errors are reported after that.
Status ProcessServices::developmentStart(const Context& ctx, const format::Release& release, ProcessRecord record,
                                         const config::BackendEnvironment& environment, bool initialOwnerStart) {
  // Format version 5 keeps its files one level deeper: release b1 runs from b1\payload\bin, other
  // formats from b1\bin. The working directory further down is the release directory in both
  // cases.
  const bool compiled = release.manifest.formatVersion == 5;
  const std::string releaseDir = winpath::Join(config_.releaseRoot, release.name);
  const std::string payloadRoot = compiled ? winpath::Join(releaseDir, "payload") : releaseDir;
  // rfind with position 0 is a prefix test, so a platform such as "windows-amd64" gets the .exe
  // name and one such as "linux-amd64" the bare name.
  const std::string exe = winpath::Join(
      {payloadRoot, "bin", config_.platform.rfind("windows", 0) == 0 ? "pexo-rozoriz.exe" : "pexo-rozoriz"});
  std::vector<std::string> args = {exe,         "run",   "--data-root", config_.rozorizDataRoot,
                                   "--port",    std::to_string(record.port), "--no-tray"};
  if (HasRenderer(release, "web")) {
    args.push_back("--web-root");
    args.push_back(winpath::Join(payloadRoot, "web"));
  }
  if (!options_.developmentInventory.empty()) {
    args.push_back("--inventory");
    args.push_back(options_.developmentInventory);
  }
  std::vector<std::string> env = processEnvironment(environment);
  // The control secret travels in the environment and not among the arguments built above. The
  // operation id is the one recordStartIntent has stored, which ties the running child to that
  // intent.
  env.push_back("PEXO_GO_MANAGER_SECRET=" + record.secret);
  env.push_back("PEXO_GO_START_FENCED=1");
  env.push_back("PEXO_GO_MANAGER_OPERATION=" + record.startupOperationId);
  if (compiled) {
    // The pointer names what this start shows before the child exists.
    PEXO_ASSIGN_OR_RETURN(std::vector<std::string> shown, gates_->presentationEnvironment(ctx, config_, release));
    env.insert(env.end(), shown.begin(), shown.end());
  }

  win::ProcessStartup startup;
  startup.application_name = exe;
  PEXO_ASSIGN_OR_RETURN(startup.command_line, win::BuildCommandLine(args));
  startup.environment = std::move(env);
  startup.current_directory = releaseDir;
  // Opened for appending and created when missing, so output of earlier starts is kept. The share
  // flags let others read the log, or open it for writing, while the child holds it.
  PEXO_ASSIGN_OR_RETURN(win::File log, win::CreateFile(winpath::Join(config::StateDataDir(config_), kBackendOutputLog),
                                                       win::kFileAppendData, win::kFileShareRead | win::kFileShareWrite,
                                                       nullptr, win::kOpenAlways, win::kFileAttributeNormal));
  startup.std_input = win::StdHandle::Null();
  startup.std_output = win::StdHandle::Of(log);
  startup.std_error = win::StdHandle::Of(log);
  refusedStart_.reset();

  // The pending mark is durable before any process can exist: whatever
  // happens next, no reader takes the older record for the truth.
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> previous, load());
  // Same release, port, secret and start id as the real record, but no process id. If this Manager
  // ends before the final save, the mark is what remains, and a stop then searches the process
  // table instead of trusting a pid.
  ProcessRecord mark = record;
  mark.processId = 0;
  mark.startPending = true;
  PEXO_RETURN_IF_ERROR(save(mark));

  Result<win::ProcessInformation> child = win::CreateProcess(startup);
  (void)log.Close();
  if (!child.ok()) {
    // With the record restored or deleted below, this note is what later lets fenceAndStopLocked
    // prove the stop of exactly this release. It lives in memory only, so a restarted Manager does
    // not have it.
    refusedStart_ = RefusedStart{release.name, release.manifestSha256};
    // No process came into existence: the mark goes again. When that
    // fails the mark stays, and a stop proves the absence later.
    (void)(previous ? save(*previous) : win::DeleteFile(ProcessRecordPath(config_)));
    // The first production owner's start was claimed under this operation id, so its refusal is
    // recorded too. Join keeps both errors when that step fails as well.
    if (initialOwnerStart) {
      return Join(child.status(), refuseInitialOwnerStart(record.startupOperationId, config_, release));
    }
    return child.status();
  }
  record.processId = child->process_id;
  // The child's creation time, read through the handle this Manager holds,
  // is in the proof before the record names the process.
  Result<ProvenProcess> made = provenProcess(child->process, child->process_id);
  Status proven = made.ok() ? recordStartProcesses(config_, record.startupOperationId, *made, std::nullopt)
                            : made.status();
  // The tracker has to exist before the thread that gets it. `command_` marks a direct child,
  // whose exit code is proof enough; for an adopted service child it stays false and the stop also
  // asks for `verified`.
  exit_ = std::make_shared<ProcessExit>();
  command_ = true;
  live_ = record;
  admissionAttempted_ = false;
  // The process handle moves into the waiter here, so provenProcess had to use it earlier. Nothing
  // after this line may touch child->process.
  waiter_ = std::thread(WaitForChild, std::move(child->process), exit_);
  // The record is saved even when the creation proof failed, because the child is running either
  // way. The error returned below therefore does not mean that nothing was started: `live_` and
  // the waiter stay in place for a later stop.
  Status saved = Join(save(record), std::move(proven));
  if (!saved.ok()) {
    return OperationError(std::string(kRecordFailedCode), "Backend avviato ma registrazione proprietario non riuscita",
                          std::move(saved));
  }
  return Status();
}

// Writes a copy without process, service host and service request, so the caller's record stays
// usable for the real save. Only the file changes; `live_` is left alone.
Status ProcessServices::markStartPending(const ProcessRecord& record) {
  ProcessRecord mark = record;
  mark.processId = 0;
  mark.serviceHostPid = 0;
  mark.serviceRequestId.clear();
  mark.startPending = true;
  return save(mark);
}

// Takes over a backend that was launched by other code, together with its tracker and waiter. The
// old waiter is joined before `exit_` is replaced because joinWaiter signals through the old
// tracker, and because assigning to a joinable std::thread would end the program. A failed save
// still leaves the child adopted.
Status ProcessServices::adoptServiceChild(ProcessRecord record, std::shared_ptr<ProcessExit> exit,
                                          std::thread waiter) {
  joinWaiter();
  exit_ = std::move(exit);
  command_ = false;
  live_ = record;
  admissionAttempted_ = false;
  waiter_ = std::move(waiter);
  Status saved = save(record);
  if (!saved.ok()) {
    return OperationError(std::string(kRecordFailedCode), "Backend avviato ma registrazione proprietario non riuscita",
                          std::move(saved));
  }
  return Status();
}

// ---- readiness and admission ---------------------------------------------

Status ProcessServices::Ready(const Context& ctx, const format::Release& release) {
  std::lock_guard<std::mutex> lock(mu_);
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> loaded, load());
  if (!loaded || loaded->releaseName != release.name || loaded->exitVerified || loaded->startPending) {
    return Error(std::string(kNotOwned));
  }
  const ProcessRecord record = *loaded;
  // The polling below runs with `mu_` held, so this limit also bounds how long other calls on this
  // object can be kept waiting.
  const Context limited = Context::WithTimeout(ctx, kReadinessTimeout);
  // Used only when the live child is the process the record names. After a Manager restart there
  // is none, and the loop depends on status answers and the time limit alone.
  std::shared_ptr<ProcessExit> tracker =
      live_ && exit_ && live_->processId == record.processId ? exit_ : std::shared_ptr<ProcessExit>();
  // Holds the newest status failure for the timeout message. An answer that is merely not ready
  // yet clears it, so an old connection error is not reported as the cause.
  Status last;
  while (true) {
    Result<BackendStatus> status = channel_.checkStatus(limited, record, release);
    if (status.ok()) {
      last = Status();
      // Ready means that backend and record agree. After a fresh start the record has admission
      // off, so the backend must report admission off and paused; off but not paused keeps
      // polling. When both say on, `paused` does not matter.
      if (!status->preparedForUpdate && status->admissionEnabled == record.admissionEnabled &&
          (status->admissionEnabled || status->paused)) {
        return Status();
      }
    } else {
      last = status.status();
    }
    if (tracker) {
      std::unique_lock<std::mutex> wait(tracker->mu);
      // Wakes as soon as the waiter reports the child's end, so a crash during startup is returned
      // at once instead of after the full timeout.
      tracker->cv.wait_for(wait, kReadinessTick, [&] { return tracker->done; });
      if (tracker->done) return Error(std::string(kExitedBeforeReadiness));
    } else {
      (void)limited.Sleep(kReadinessTick);
    }
    if (limited.Done()) {
      return OperationError(std::string(kReadinessFailedCode),
                            "Identita o avvio del backend non verificati entro il timeout", last);
    }
  }
}

Status ProcessServices::Enable(const Context& ctx, const format::Release& release) {
  std::lock_guard<std::mutex> lock(mu_);
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> loaded, load());
  if (!loaded || loaded->releaseName != release.name || loaded->exitVerified || loaded->startPending) {
    return Error(std::string(kWrongActivationOwner));
  }
  ProcessRecord record = *loaded;
  PEXO_RETURN_IF_ERROR(channel_.checkStatus(ctx, record, release).status());
  // Set before the request goes out: even if activate fails, the backend may already have admitted
  // work, and from then on the short stop must not be used for it.
  admissionAttempted_ = true;
  // The admission is written down before the backend can act on it. The process record gets its
  // own flag only after activate has succeeded.
  PEXO_RETURN_IF_ERROR(recordAdmission(record, config_));
  PEXO_RETURN_IF_ERROR(channel_.activate(ctx, record, release));
  record.admissionEnabled = true;
  return commit(record);
}

// ---- fenced stop -------------------------------------------------------------

Result<services::StopEvidence> ProcessServices::FenceAndStop(const Context& ctx, const format::Release* expected) {
  std::lock_guard<std::mutex> lock(mu_);
  return fenceAndStopLocked(ctx, expected);
}

// Needs `mu_` held. Without a record, only special evidence counts. With a pending mark, absence
// from the process table counts. Otherwise the backend is checked, drained, shut down and watched
// until it ends. A branch that finds no proof returns an error and leaves `exitVerified` unset,
// which blocks the next start.
Result<services::StopEvidence> ProcessServices::fenceAndStopLocked(const Context& ctx,
                                                                   const format::Release* expected) {
  const std::string name = expected ? expected->name : std::string();
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> loaded, load());
  if (!loaded) {
    // No record and no expected release: outside production the missing record is itself enough,
    // while in production the initial-owner evidence decides.
    if (!expected) {
      if (config_.production()) {
        InitialExitEvidence first =
            initialProductionExitEvidence(ctx, "", nullptr, options_.uid, options_.gid, "", config_,
                                      gates_->migrationReleases());
        if (!first.status.ok()) return first.status;
        return first.evidence;
      }
      return Proven(name);
    }
    if (refusedStart_ && refusedStart_->name == expected->name &&
        refusedStart_->manifestSha256 == expected->manifestSha256) {
      return Proven(name);
    }
    // An abnormal recovery retired this release's record, and the start it
    // permits never recorded one: stopped when no backend of the release
    // root runs (nor, in production, the backend service).
    if (retiredOwnerOf(*expected)) {
      Result<bool> running = backendInProcessTable();
      Result<bool> idle = config_.production() ? gates_->backendServiceIdle() : Result<bool>(true);
      if (running.ok() && !*running && idle.ok() && *idle) return Proven(name);
    }
    return Error(std::string(kRecordMissingNoProof));
  }
  ProcessRecord record = *loaded;
  if (record.startPending) {
    // Stopped only when no backend of this release root runs at all.
    Result<bool> running = backendInProcessTable();
    // A process table that cannot be read is treated like a running backend, since neither allows
    // the mark to be lifted.
    if (!running.ok() || *running) return pendingStartUnconfirmed();
    if (config_.production()) {
      // Nor may the backend service still hold a host of that start.
      Result<bool> idle = gates_->backendServiceIdle();
      if (!idle.ok()) return ExitUnconfirmed(std::string(kStartPendingUnconfirmed), idle.status());
      if (!*idle) return ExitUnconfirmed(std::string(kStartPendingUnconfirmed) + "; the backend service runs", Status());
    }
    record.startPending = false;
    record.exitVerified = true;
    PEXO_RETURN_IF_ERROR(commit(record));
    return Proven(name);
  }
  // Comes before the ownership check on purpose of order: once the recorded backend is proven
  // gone, the stop of a different expected release, or of none, succeeds too. Only an unproven
  // record has to match by name.
  if (record.exitVerified) return Proven(name);
  if (!expected || record.releaseName != expected->name) return Error(std::string(kNotExpectedOwner));

  // Short stop: this Manager's backend ended before any admission.
  if (live_ && exit_ && record.processId == live_->processId && !admissionAttempted_ && !record.admissionEnabled &&
      TrackerDone(*exit_)) {
    // The exit code plays no part here. Nothing was admitted, so a child killed with code 9 still
    // counts as stopped; only an adopted service child must have been verified.
    if (!command_ && !exit_->verified) return Error(std::string(kExternalExitUnverified));
    record.exitVerified = true;
    PEXO_RETURN_IF_ERROR(save(record));
    clearLive();
    return Proven(name);
  }

  // Opened before the shutdown request, while the process should still exist, so that its end can
  // be watched even without a tracker.
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<ProcessObserver> observer,
                        observeProcess(static_cast<uint32_t>(record.processId)));
  struct CloseObserver {
    ProcessObserver& o;
    ~CloseObserver() { (void)o.Close(); }
  } closer{*observer};
  Result<bool> exited = observer->Exited();
  // A backend that is already gone cannot be asked to drain, and its clean end can no longer be
  // shown. A failed query is handled the same way.
  if (!exited.ok() || *exited) return Error(std::string(kExitedBeforeDrain));
  PEXO_RETURN_IF_ERROR(channel_.checkStatus(ctx, record, *expected).status());
  // The id is stored before it is sent. A stop repeated after a failure or a Manager restart finds
  // it in the record and asks for the same operation again instead of opening a second one.
  if (record.preparedOperationId.empty()) {
    PEXO_ASSIGN_OR_RETURN(record.preparedOperationId, NewUuidString());
    PEXO_RETURN_IF_ERROR(commit(record));
  }
  PEXO_RETURN_IF_ERROR(channel_.drainAndShutdown(ctx, record, record.preparedOperationId));
  PEXO_RETURN_IF_ERROR(observer->Wait(ctx));

  if (!command_ && !exit_) {
    // A Manager restarted since the start: the observed clean exit is the
    // proof, with the service host's clean stop in production.
    PEXO_RETURN_IF_ERROR(gates_->verifyPlatformExit(ctx, config_, record));
    record.admissionEnabled = false;
    record.exitVerified = true;
    PEXO_RETURN_IF_ERROR(commit(record));
    return Proven(name);
  }
  // From here the proof comes from the tracker, so it must belong to the very process that was
  // drained.
  if (!exit_ || !live_ || live_->processId != record.processId) return Error(std::string(kHandleDiffers));
  std::shared_ptr<ProcessExit> tracker = exit_;
  {
    // The observer may see the end before the waiter has stored its verdict. The wait runs in
    // ticks so that a cancelled context is noticed in between.
    std::unique_lock<std::mutex> wait(tracker->mu);
    while (!tracker->done) {
      if (ctx.Done()) return ctx.Err();
      tracker->cv.wait_for(wait, kWaiterTick);
    }
  }
  if (!tracker->err.ok()) {
    return OperationError(std::string(kExitUncleanCode), "Backend terminato senza completare la chiusura",
                          tracker->err);
  }
  if (!command_ && !tracker->verified) return Error(std::string(kExternalExitUnverified));
  record.admissionEnabled = false;
  record.exitVerified = true;
  // Saved before clearLive: if the write fails, record, tracker and verdict are all kept. commit
  // is not needed, since `live_` is dropped on the next line.
  PEXO_RETURN_IF_ERROR(save(record));
  clearLive();
  return Proven(name);
}

// ---- endpoint ------------------------------------------------------------------

Result<services::ProcessEndpoint> ProcessServices::RozorizEndpoint(const Context& ctx, const format::Release& release) {
  std::lock_guard<std::mutex> lock(mu_);
  PEXO_ASSIGN_OR_RETURN(services::BackendState state, inspectLocked(ctx, release));
  if (state.stopped) return OperationError(std::string(kEndpointUnavailableCode), "Il Rozoriz e arrestato");
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> record, load());
  // The record is read again after the inspection, and process, build and release must all still
  // match. Otherwise the caller could receive the port of one backend with the identity of
  // another.
  if (!record || record->processId != state.processId || record->buildId != release.manifest.buildId ||
      record->releaseName != release.name) {
    return Error(std::string(kEndpointOwnershipChanged));
  }
  return services::ProcessEndpoint{"127.0.0.1", record->port, record->processId, record->startupOperationId,
                                   record->buildId};
}

}  // namespace pexo::manager::process
