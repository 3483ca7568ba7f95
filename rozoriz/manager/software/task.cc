/*
 * Names, reads and checks the stored records of software tasks, and decides whether the worker
 * behind one still runs. A lookup goes from the pointer to the record with the same id and digest,
 * and both are validated against the configured project and profile before use. Worker identity is
 * a process id together with its creation time, because Windows reuses ids. When a worker is gone,
 * its record can be closed from a receipt in the software state, or as interrupted. Locks
 * serialise the processes that work with these records.
 */
#include "rozoriz/manager/software/task.h"

#include "core/json/value.h"
#include "core/managerwire/forms.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/token.h"
#include "core/platform/wait.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/control/commands.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {
namespace {

// A word that starts a software task.
bool SoftwareTaskWord(std::string_view word) {
  const control::Command* c = control::findCommand(word);
  return c != nullptr && c->softwareTask;
}

// A value that is no object, a missing member and a member of another type all give an empty
// string, so Validate hands one plain text to its format checks.
std::string StringMember(const json::Value& v, std::string_view name) {
  const json::Value* m = v.is_object() ? v.Find(name) : nullptr;
  return m != nullptr && m->is_string() ? m->text() : std::string();
}

}  // namespace

std::string SoftwareTasksDir(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), "software-tasks");
}
std::string SoftwareTaskPath(const config::Config& config, std::string_view id) {
  return winpath::Join(SoftwareTasksDir(config), std::string(id) + ".json");
}
// The suffix follows the whole record name: task X has X.json, X.json.launch and X.json.log side
// by side.
std::string SoftwareTaskLaunchPath(const config::Config& config, std::string_view id) {
  return SoftwareTaskPath(config, id) + ".launch";
}
std::string SoftwareTaskLogPath(const config::Config& config, std::string_view id) {
  return SoftwareTaskPath(config, id) + ".log";
}
std::string SoftwareTaskPointerPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), "software-task-current.json");
}

// Zero for either the process id or the creation time refuses the launch record, since half an
// identity cannot tell a worker from a later process with the same id.
bool SoftwareTaskLaunch::Matches(const SoftwareTaskRecord& record, const config::Config& config) const {
  return formatVersion == 1 && identity.projectId == config.projectId && identity.profileId == config.profileId &&
         requestId == record.request.requestId && digest == record.digest && processId != 0 && createdAt != 0;
}

Status windowsSoftwareTaskActor(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  if (!token.IsLocalSystem()) return Error(std::string(kTaskActorRequired));
  return installedSoftwarePaths(config).status();
}

Result<win::File> windowsSoftwareTaskLock(std::string_view name, const config::Config& config) {
  return lockfile::CreateLockFile(
      winpath::Join(config::StateDataDir(config), "software-task-" + std::string(name) + ".lock"));
}

// A sharing or lock violation means another process has the file, and just those two lead to
// another attempt. Other errors return at once, as waiting would not cure them. The loop has no
// limit of its own: it ends early when the context ends, through the error from Sleep.
Result<win::File> waitWindowsSoftwareTaskQueue(const Context& ctx, const config::Config& config) {
  for (;;) {
    Result<win::File> lock = windowsSoftwareTaskLock(kTaskQueueLock, config);
    if (lock.ok()) return lock;
    if (!IsWin32(lock.status(), win32::kSharingViolation) && !IsWin32(lock.status(), win32::kLockViolation)) {
      return lock.status();
    }
    PEXO_RETURN_IF_ERROR(ctx.Sleep(std::chrono::milliseconds(25)));
  }
}

Result<uint64_t> windowsSoftwareProcessCreation(const win::ProcessHandle& process) {
  PEXO_ASSIGN_OR_RETURN(win::ProcessTimes times, win::GetProcessTimes(process));
  return static_cast<uint64_t>(times.creation_time);
}

// Goes through the same conversion as windowsSoftwareTaskAlive, so the number can be compared
// exactly with a recorded `createdAt`.
Result<uint64_t> windowsSoftwareOwnCreation() {
  PEXO_ASSIGN_OR_RETURN(win::ProcessHandle self,
                        win::OpenProcess(win::kProcessQueryLimitedInformation, win::GetCurrentProcessId()));
  return windowsSoftwareProcessCreation(self);
}

// Answers false on three grounds: no process has the id, the id has a different creation time, or
// the process has already ended. Other failures to open it, such as denied access, stay errors,
// because they do not show that the worker is gone.
Result<bool> windowsSoftwareTaskAlive(const SoftwareTaskRecord& record) {
  if (record.processId == 0 || record.createdAt == 0) return Error(std::string(kWorkerIdentityMissing));
  Result<win::ProcessHandle> process =
      win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation, record.processId);
  if (!process.ok()) {
    // OpenProcess reports an invalid parameter when no process has this id.
    if (IsWin32(process.status(), win32::kInvalidParameter)) return false;
    return process.status();
  }
  PEXO_ASSIGN_OR_RETURN(uint64_t created, windowsSoftwareProcessCreation(*process));
  // The id now belongs to another process.
  if (created != record.createdAt) return false;
  // A zero timeout asks without waiting: a process handle is signalled once the process has
  // exited, so a timeout here means it still runs. The open handle also keeps the id from being
  // reused between the creation check and this one.
  Result<uint32_t> wait = win::WaitForSingleObject(*process, 0);
  if (wait.ok() && *wait == win::wait::kObject0) return false;
  if (wait.ok() && *wait == win::wait::kTimeout) return true;
  return Error(std::string(kWorkerExitUncertain));
}

// Changes the record in memory; storing it is left to the caller. Both ways out set an outcome,
// which Validate demands of a "complete" record. A matching receipt with an empty failure gives a
// result and no failure; one with a failure text gives both.
void closeInterruptedTask(SoftwareTaskRecord& record, const std::optional<SoftwareState>& state) {
  record.phase = "complete";
  if (state && record.request.command == "software-update" && record.request.software) {
    const std::string digest = softwareInputDigest(*record.request.software);
    for (const SoftwareReceipt& r : state->receipts) {
      // Both must match: the same id with another input digest belongs to a different request, and
      // its outcome must not be copied here.
      if (r.requestId != record.request.requestId || r.digest != digest) continue;
      Result<std::string> result = json::EncodeCompact(r.result);
      // A result that cannot be encoded falls through to the interrupted failure, so the record
      // still ends with an outcome.
      if (!result.ok()) break;
      record.result.bytes = *result;
      record.failure = r.failure.empty() ? std::nullopt : control::controlFailure(Error(r.failure));
      return;
    }
  }
  record.failure = control::ControlError{std::string(kWorkerInterruptedCode), std::string(kWorkerInterruptedMessage)};
}

bool safeSoftwareTaskID(std::string_view text) { return IsCanonicalUuid(text); }

Status SoftwareTaskRecord::Validate(const config::Config& config) const {
  const Status scoped = Error("scoped immutable Manager software task required");
  // The digest is computed again from the stored request, so a request changed after recording no
  // longer matches even if the digest itself is well formed.
  if (formatVersion != 1 || identity.projectId != config.projectId || identity.profileId != config.profileId ||
      !safeSoftwareTaskID(request.requestId) || !control::validControl(request) || !SoftwareTaskWord(request.command) ||
      !managerwire::Digest(digest) || digest != control::controlRequestDigest(request)) {
    return scoped;
  }
  Result<json::Value> exec = json::Parse(executor.bytes);
  if (!exec.ok() || !IsReleaseName(StringMember(*exec, "name")) ||
      !IsSoftwareVersion(StringMember(*exec, "version")) || !managerwire::Digest(StringMember(*exec, "sha256"))) {
    return scoped;
  }
  const bool complete = phase == "complete";
  const bool outcome = !result.empty() || failure.has_value();
  // Process id and creation time are both zero or both set. "prepared" has neither, "running" has
  // both, and "complete" may have either form, as a task can be closed before a worker was
  // recorded. An outcome belongs to "complete" alone. For example, "running" with id 4120 and
  // creation time 0 is refused, and so is "complete" without result or failure.
  if ((phase != "prepared" && phase != "running" && !complete) || ((processId == 0) != (createdAt == 0)) ||
      (phase == "prepared" && processId != 0) || (phase == "running" && processId == 0) ||
      (!complete && outcome) || (complete && !outcome)) {
    return Error("invalid Manager software task phase/outcome");
  }
  return Status();
}

Status SoftwareTaskPointer::Validate(const config::Config& config) const {
  if (formatVersion != 1 || identity.projectId != config.projectId || identity.profileId != config.profileId ||
      !safeSoftwareTaskID(requestId) || !managerwire::Digest(digest)) {
    return Error("scoped Manager software task pointer required");
  }
  return Status();
}

Result<std::optional<SoftwareTaskRecord>> loadWindowsSoftwareTask(std::string_view id, const config::Config& config) {
  // The id becomes part of a file name, so its form is checked before a path is built from it.
  if (!safeSoftwareTaskID(id)) return Error("software task UUID required");
  const std::string dir = SoftwareTasksDir(config);
  if (Status trusted = access::checkTrustedPath(dir, true); !trusted.ok()) {
    if (IsNotFound(trusted)) return std::optional<SoftwareTaskRecord>();
    return trusted;
  }
  // Delete sharing: the worker replaces the record while the proxy polls it.
  return config::decodeIfPresent(
      access::windowsInstallerFileSharing(winpath::Join(dir, std::string(id) + ".json"), false, kSoftwareTaskLimit,
                                          win::kFileShareRead | win::kFileShareDelete),
      [&](std::string_view bytes) -> Result<SoftwareTaskRecord> {
        SoftwareTaskRecord r;
        // The id inside the record must equal the one asked for, which catches a record stored
        // under another task's file name.
        if (!json::strictJSON(bytes, r).ok() || r.request.requestId != id || !r.Validate(config).ok()) {
          return Error("invalid protected Manager software task");
        }
        return r;
      });
}

Result<std::optional<SoftwareTaskRecord>> currentWindowsSoftwareTask(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(
      std::optional<SoftwareTaskPointer> pointer,
      config::decodeIfPresent(
          access::windowsInstallerFileSharing(winpath::Join(config::StateDataDir(config), "software-task-current.json"),
                                              false, kSoftwareTaskPointerLimit,
                                              win::kFileShareRead | win::kFileShareDelete),
          [&](std::string_view bytes) -> Result<SoftwareTaskPointer> {
            SoftwareTaskPointer p;
            if (!json::strictJSON(bytes, p).ok() || !p.Validate(config).ok()) {
              return Error("invalid protected Manager software task pointer");
            }
            return p;
          }));
  if (!pointer) return std::optional<SoftwareTaskRecord>();
  Result<std::optional<SoftwareTaskRecord>> task = loadWindowsSoftwareTask(pointer->requestId, config);
  // A pointer promises a record, so a missing or unreadable one is an error here, whereas a
  // missing pointer means no task. The digest comparison also refuses a record whose request
  // differs from the one the pointer was written for.
  if (!task.ok() || !task->has_value() || (*task)->digest != pointer->digest) {
    return Error("active Manager software task is missing or changed");
  }
  return task;
}

}  // namespace pexo::manager::software
