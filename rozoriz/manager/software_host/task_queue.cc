/*
 * Takes a software task from request to finished record: queueing writes a task record, points to
 * it as the current one and starts a separate worker process, which claims the record, runs the
 * operation and writes the outcome. The two processes share no memory; they meet in the task,
 * pointer and launch records on disk and in two locks. The queue lock covers reading and changing
 * the records, and the owner lock is held by a worker for its whole run. Records are written in a
 * fixed order, task before pointer before launch, so that an interruption leaves something a later
 * recovery can close. The control entry point at the end queues or looks up a task and turns its
 * record into an answer.
 */
#include "rozoriz/manager/software_host/task_queue.h"

#include <optional>
#include <string>
#include <utility>

#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/provision/provision_record.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software_host/updater.h"

namespace pexo::manager::software_host {
namespace {

using software::SoftwareRelease;
using software::SoftwareTaskLaunch;
using software::SoftwareUpdater;

// The task view of the control answer.
struct TaskView {
  std::string requestId;
  std::string command;
  std::string phase;
  json::RawJson result;
  std::optional<control::ControlError> error;

  using R = TaskView;
  // Result and error are left out when empty, so a reader of an unfinished task sees neither
  // member.
  static constexpr auto kJsonFields =
      json::Fields(json::Field("requestId", &R::requestId), json::Field("command", &R::command),
                   json::Field("phase", &R::phase), json::Field("result", &R::result, json::kOmitEmpty),
                   json::Field("error", &R::error, json::kOmitEmpty));
};

// The path comes from the record's own request id, so each change of phase rewrites the same file
// as a whole.
Status WriteTask(const config::Config& config, const SoftwareTaskRecord& record) {
  return provision::writeWindowsProvisionJSON(software::SoftwareTaskPath(config, record.request.requestId), record);
}

// The record closed with `failure`.
void Fail(SoftwareTaskRecord& record, const Status& failure) {
  record.phase = "complete";
  record.failure = control::controlFailure(failure);
}

// Decodes the release that queueing stored in the record, so the worker is checked against the
// choice made then and not against a newer software state.
Result<SoftwareRelease> Executor(const SoftwareTaskRecord& record) {
  SoftwareRelease r;
  PEXO_RETURN_IF_ERROR(json::strictJSON(record.executor.bytes, r));
  return r;
}

// The running executable is exactly `executor`, which verifies.
Status RunsExecutor(const SoftwareUpdater& updater, const SoftwareTaskSeams& seams, std::string_view version,
                    const SoftwareRelease& executor) {
  if (!seams.self) return Error("running Manager executable unknown");
  PEXO_ASSIGN_OR_RETURN(std::string self, seams.self());
  // Hashes the file as it is on disk at this moment, so a replaced executable is noticed.
  PEXO_ASSIGN_OR_RETURN(std::string sha, provision::windowsProvisionFileSha256(self));
  PEXO_RETURN_IF_ERROR(software::windowsSoftwareStartupImage(updater.CodeRoot, self, version, sha, executor));
  return software::verifyRelease(updater, executor);
}

}  // namespace

// Starts the worker once for a task and records its identity. The launch record is written after
// the process exists, so the new worker polls for it; when a step after the start fails, the
// worker finds no record and gives up at its claim limit.
Status launchWindowsSoftwareTask(std::string_view executable, const config::Config& config,
                                 const SoftwareTaskRecord& record) {
  const std::string id = record.request.requestId;
  const std::string launchPath = software::SoftwareTaskLaunchPath(config, id);
  // Any answer other than "not found" refuses, including a failed lookup, because an earlier
  // launch could then not be ruled out.
  if (Result<win::FileStat> st = win::Lstat(launchPath); st.ok() || !IsNotFound(st.status())) {
    return Error(std::string(kLaunchExists));
  }
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, access::windowsInstallerDescriptor(false, false));
  win::SecurityAttributes sa{&sd, false};
  // Creating the file new gives a second barrier against launching twice: a log left by an earlier
  // attempt makes this fail before a process starts. Read sharing lets others read the log while
  // the worker writes.
  PEXO_ASSIGN_OR_RETURN(win::File output, win::CreateFile(software::SoftwareTaskLogPath(config, id), win::kGenericWrite,
                                                          win::kFileShareRead, &sa, win::kCreateNew,
                                                          win::kFileAttributeNormal));
  // The worker gets an environment built for it, not a copy of this process's own.
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> environment,
                        software::softwareFeatureEnvironment(config::StateCacheDir(config)));
  win::ProcessStartup startup;
  startup.application_name = std::string(executable);
  PEXO_ASSIGN_OR_RETURN(startup.command_line,
                        win::BuildCommandLine({std::string(executable), "software-worker-windows", "--request-id", id}));
  startup.environment = std::move(environment);
  startup.current_directory = winpath::Dir(executable);
  startup.creation_flags = kWorkerCreationFlags;
  startup.std_input = win::StdHandle::Null();
  startup.std_output = win::StdHandle::Of(output);
  startup.std_error = win::StdHandle::Of(output);
  // The local copy of the log handle is closed whether or not the start succeeded; a started
  // worker writes through its own.
  Result<win::ProcessInformation> started = win::CreateProcess(startup);
  (void)output.Close();
  PEXO_RETURN_IF_ERROR(started.status());
  const uint32_t pid = started->process_id;
  // The start's handle is held until the id is opened again, so the id
  // cannot belong to another process by then.
  Result<win::ProcessHandle> opened = win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation, pid);
  // Only the identity is kept; the worker is never waited for or killed.
  started->process = win::ProcessHandle();
  if (!opened.ok()) return Error(std::string(kIdentityUnrecorded));
  // Zero would not tell this process from a later one with the same id, so it is treated like a
  // failed query.
  Result<uint64_t> created = software::windowsSoftwareProcessCreation(*opened);
  if (!created.ok() || *created == 0) return Error(std::string(kStartUnconfirmed));
  // Binds the process to this one task through the request id and the record's digest. The worker
  // compares the same values before it claims.
  SoftwareTaskLaunch launch{1, {config.projectId, config.profileId}, id, record.digest, pid, *created};
  if (!launch.Matches(record, config)) return Error(std::string(kLaunchDiffers));
  return provision::writeWindowsProvisionJSON(launchPath, launch);
}

// Turns a prepared task into a running one, from inside the worker. It waits for the launch
// record, takes the queue lock, then checks the task, this process and this executable before
// writing. A failure in any check leaves the phase on disk as it was.
Result<SoftwareTaskRecord> claimWindowsSoftwareTask(const Context& parent, std::string_view id,
                                                    std::string_view version, const config::Config& config,
                                                    const SoftwareTaskSeams& seams) {
  // One limit covers both the polling and the wait for the queue lock, and the parent's deadline
  // still applies.
  const Context ctx = Context::WithTimeout(parent, kWorkerClaimLimit);
  std::string bytes;
  for (;;) {
    // The worker can be running before its launch record is written, so a missing file is retried
    // every 25 ms. Other read errors end the claim at once.
    Result<std::string> read = access::windowsInstallerFileSharing(
        software::SoftwareTaskLaunchPath(config, id), false, software::kSoftwareTaskLaunchLimit, win::kFileShareRead);
    if (read.ok()) {
      bytes = std::move(*read);
      break;
    }
    if (!IsNotFound(read.status())) return read.status();
    if (!ctx.Sleep(std::chrono::milliseconds(25)).ok()) return Error(std::string(kLaunchUnacknowledged));
  }
  SoftwareTaskLaunch launch;
  if (!json::strictJSON(bytes, launch).ok()) return Error(std::string(kInvalidLaunch));
  // Queueing holds this lock until it returns, including through the launch, so the worker has to
  // wait for it here. Held to the end of the claim, it makes the checks and the write below one
  // step for other queue users.
  PEXO_ASSIGN_OR_RETURN(win::File queue, software::waitWindowsSoftwareTaskQueue(ctx, config));

  Result<std::optional<SoftwareTaskRecord>> current = software::currentWindowsSoftwareTask(config);
  // The task must still be the current one, unclaimed, and the one the launch record was written
  // for. A worker that arrives after its task was closed stops here.
  if (!current.ok() || !current->has_value() || (*current)->request.requestId != id ||
      (*current)->phase != "prepared" || !launch.Matches(**current, config)) {
    return Error(std::string(kTaskChanged));
  }
  SoftwareTaskRecord record = std::move(**current);
  Result<uint64_t> own = software::windowsSoftwareOwnCreation();
  // The id alone could belong to a reused process number; with the creation time it names this
  // very process.
  if (win::GetCurrentProcessId() != launch.processId || !own.ok() || *own != launch.createdAt) {
    return Error(std::string(kWorkerLifetime));
  }
  PEXO_ASSIGN_OR_RETURN(SoftwareUpdater updater, NewWindowsSoftwareUpdater(config, seams.recoveryOwner));
  PEXO_ASSIGN_OR_RETURN(SoftwareRelease executor, Executor(record));
  PEXO_RETURN_IF_ERROR(RunsExecutor(updater, seams, version, executor));
  // The identity goes into the record together with the phase, because a later recovery uses it to
  // ask whether the worker still lives.
  record.phase = "running";
  record.processId = launch.processId;
  record.createdAt = launch.createdAt;
  PEXO_RETURN_IF_ERROR(WriteTask(config, record));
  return record;
}

// Runs one task from claim to completion. Errors of the operation are collected in the outcome and
// do not return early, so the record is completed for failed operations as well.
Status runWindowsSoftwareWorkerFor(const Context& ctx, const config::Config& config, std::string_view id,
                                   std::string_view version, const SoftwareTaskSeams& seams) {
  if (!software::safeSoftwareTaskID(id)) return Error(std::string(kWorkerUuid));
  PEXO_RETURN_IF_ERROR(software::windowsSoftwareTaskActor(config));
  // Taken before the claim and held until return, so a recovery that tries this lock finds it busy
  // even while the record still says "prepared".
  PEXO_ASSIGN_OR_RETURN(win::File owner, software::windowsSoftwareTaskLock(software::kTaskOwnerLock, config));
  PEXO_ASSIGN_OR_RETURN(SoftwareTaskRecord record, claimWindowsSoftwareTask(ctx, id, version, config, seams));

  software::SoftwareOutcome outcome;
  // A failure here comes after the claim, so it becomes the task's outcome instead of leaving the
  // record running.
  Result<SoftwareUpdater> updater = NewWindowsSoftwareUpdater(config, seams.recoveryOwner);
  if (!updater.ok()) {
    outcome.error = updater.status();
  } else {
    software::SoftwareOperations ops(*updater, seams.neighbours ? seams.neighbours(*updater)
                                                                : software::SoftwareNeighbours{});
    if (record.request.command == "software-update" && record.request.software) {
      outcome = ops.Update(ctx, record.request.requestId, *record.request.software);
    } else if (record.request.command == "software-refresh-recovery") {
      // A refresh needs both the hook and its input; without either, the task completes with an
      // "unavailable" failure.
      if (seams.refreshRecovery && record.request.recovery) {
        outcome = seams.refreshRecovery(ctx, *updater, record.request.requestId, *record.request.recovery);
      } else {
        outcome.error = services::OperationUnavailable("refreshWindowsRecovery");
      }
    } else {
      outcome = ops.Recover(ctx);
    }
  }

  // Completion waits for the queue lock within the run's limit: a finished
  // operation is not left looking interrupted for a moment's contention.
  Result<win::File> queue = software::waitWindowsSoftwareTaskQueue(ctx, config);
  // The record on disk stays "running" here and in the encoding failure below. Once this process
  // is gone, a recovery can close it.
  if (!queue.ok()) return Join(outcome.error, queue.status());
  record.phase = "complete";
  Result<std::string> result = json::EncodeCompact(outcome.result);
  if (!result.ok()) return Join(outcome.error, result.status());
  record.result.bytes = *result;
  record.failure = control::controlFailure(outcome.error);
  // The operation's error is returned as well as recorded, so a non-OK status does not mean that
  // completion failed.
  return Join(outcome.error, WriteTask(config, record));
}

// Finds the enrollment from the system's known folders and not from an argument. The id is checked
// first, before any folder or file is looked up.
Status RunWindowsSoftwareWorker(const Context& ctx, std::string_view id, std::string_view version,
                                const SoftwareTaskSeams& seams) {
  if (!software::safeSoftwareTaskID(id)) return Error(std::string(kWorkerUuid));
  Result<std::pair<std::string, std::string>> folders = provision::windowsProvisionKnownFolders();
  if (!folders.ok()) {
    return Wrap(folders.status(), "resolve software worker system folders: " + folders.status().text());
  }
  const std::string path = winpath::Join(
      winpath::Join(winpath::Join(folders->second, "Pexo Technology"), "Pexo Rozoriz Manager"),
      "config\\enrollment.json");
  Result<config::Config> loaded = config::LoadConfig(path);
  if (!loaded.ok()) return Wrap(loaded.status(), "load software worker enrollment: " + loaded.status().text());
  return runWindowsSoftwareWorkerFor(ctx, *loaded, id, version, seams);
}

// Returns a record, an error or both. A refusal has no record. A failed launch gives a record
// closed with the failure and an OK status. A pointer that could not be written gives the closed
// record together with the error.
QueuedTask queueWindowsSoftwareTask(const Context& ctx, const SoftwareUpdater& updater,
                                    const control::ControlRequest& request, const SoftwareTaskSeams& seams) {
  const config::Config& config = updater.Config;
  auto refuse = [](Status s) { return QueuedTask{std::nullopt, std::move(s)}; };
  // An unfinished alignment admits only its own reviewed refresh, which
  // also replaces the boot guard its interruption left.
  std::optional<software::WindowsRecoveryRefresh> unfinished;
  // Without a checkpoint hook no alignment is considered; a checkpoint that cannot be read refuses
  // the request.
  if (seams.checkpoint) {
    Result<std::optional<software::WindowsRecoveryRefresh>> checkpoint = seams.checkpoint(updater);
    if (!checkpoint.ok()) return refuse(checkpoint.status());
    if (*checkpoint && (*checkpoint)->phase != "complete") unfinished = std::move(**checkpoint);
  }
  // The command and the whole input must equal those of the unfinished alignment; a refresh with
  // different input is refused like any other request.
  const bool resumed = unfinished && request.command == "software-refresh-recovery" && request.recovery &&
                       *request.recovery == unfinished->input;
  if (unfinished && !resumed) return refuse(Error(std::string(kUnfinishedAlignment)));
  if (!resumed) {
    // A failed query counts as a pending boot. A resumed refresh skips the check, since it is the
    // request that may replace the guard.
    if (Result<bool> boot = software::windowsSoftwareBootPending(config); !boot.ok() || *boot) {
      return refuse(Error(std::string(kBootNotCompleted)));
    }
  }
  // Held until return, so looking up, closing, writing and launching happen without another
  // queueing in between.
  Result<win::File> queue = software::windowsSoftwareTaskLock(software::kTaskQueueLock, config);
  if (!queue.ok()) return refuse(queue.status());

  const std::string digest = control::controlRequestDigest(request);
  Result<std::optional<SoftwareTaskRecord>> known = software::loadWindowsSoftwareTask(request.requestId, config);
  if (!known.ok()) return refuse(known.status());
  // Comes before the check for an unfinished task, so a repeated request gets its stored record
  // while the worker is still busy. The record is returned in whatever phase it has, failed ones
  // included.
  if (known->has_value()) {
    if ((*known)->digest == digest) return {std::move(**known), Status()};
    return refuse(Error(std::string(kTaskUuidReused)));
  }

  Result<std::optional<SoftwareTaskRecord>> current = software::currentWindowsSoftwareTask(config);
  if (!current.ok()) return refuse(current.status());
  if (current->has_value() && (*current)->phase != "complete") {
    SoftwareTaskRecord& old = **current;
    // Besides a recovery, the resumed refresh may close an unfinished task, provided that task is
    // the worker its checkpoint names.
    const bool alignmentWorker = resumed && old.request.command == "software-refresh-recovery" &&
                                 old.request.requestId == unfinished->workerRequestId;
    if (request.command != "software-recover" && !alignmentWorker) {
      return refuse(Error(std::string(kWorkerRecorded)));
    }
    // A worker holds this lock for its whole run, so failing to get it means one may still be
    // active.
    Result<win::File> owner = software::windowsSoftwareTaskLock(software::kTaskOwnerLock, config);
    if (!owner.ok()) return refuse(Error(std::string(kWorkerOwns)));
    // A prepared record has no process identity yet, so liveness can be asked for a running one
    // alone. A query that fails counts as alive.
    if (old.phase == "running") {
      Result<bool> alive = software::windowsSoftwareTaskAlive(old);
      if (!alive.ok() || *alive) return refuse(Error(std::string(kWorkerExitUnconfirmed)));
    }
    // The state may hold a receipt showing that the interrupted operation finished, in which case
    // its outcome is kept. An unreadable state does not stop the closing; it just offers no
    // receipt.
    Result<software::SoftwareState> state = software::readSoftwareState(config);
    software::closeInterruptedTask(old, state.ok() ? std::optional<software::SoftwareState>(*state) : std::nullopt);
    if (Status s = WriteTask(config, old); !s.ok()) return refuse(s);
    // Released before the new task is launched, because its worker takes the same lock before it
    // claims.
    if (Status s = owner->Close(); !s.ok()) return refuse(s);
  }

  Result<software::SoftwareState> state = software::load(updater);
  if (!state.ok()) return refuse(state.status());
  SoftwareRelease executor = state->current;
  // The executor is the release expected to be running at this point of a pending operation. For a
  // change from 0.47.30 to 0.47.31, the phases "selecting" and "starting" give 0.47.31 and any
  // other phase gives 0.47.30.
  if (state->pending) {
    const std::string& phase = state->pending->phase;
    executor = phase == "selecting" || phase == "starting" ? state->pending->candidate : state->pending->before;
  }
  // This process starts its own executable as the worker, so it must be that executor itself.
  if (Status s = RunsExecutor(updater, seams, executor.version, executor); !s.ok()) return refuse(s);

  SoftwareTaskRecord record;
  record.formatVersion = 1;
  record.identity = {config.projectId, config.profileId};
  record.request = request;
  record.digest = digest;
  Result<std::string> exec = json::EncodeCompact(executor);
  if (!exec.ok()) return refuse(exec.status());
  record.executor.bytes = *exec;
  record.phase = "prepared";
  // With nothing pending there is no work for a worker: a healthy current release completes the
  // recovery right here, with a result carrying the observed health. An unhealthy one has no
  // operation to recover and is refused.
  if (request.command == "software-recover" && !state->pending) {
    Result<software::SoftwareHealth> health = updater.Host->Inspect(ctx);
    if (!health.ok() || !software::validHealth(config, *health, state->current)) {
      return refuse(Error(std::string(kNothingToRecover)));
    }
    Result<std::string> result = json::EncodeCompact(software::SoftwareResult{false, false, *health});
    if (!result.ok()) return refuse(result.status());
    record.phase = "complete";
    record.result.bytes = *result;
  }
  // Checked before the new record or its directory is written, so an invalid request leaves no
  // task behind.
  if (Status s = record.Validate(config); !s.ok()) return refuse(s);
  if (Status s = access::windowsInstallerDirectory(software::SoftwareTasksDir(config)); !s.ok()) return refuse(s);
  // The tasks' directory is durable before the pointer names a task in it.
  if (Status s = win::atomic::FlushDirectory(winpath::Dir(software::SoftwareTasksDir(config))); !s.ok()) {
    return refuse(s);
  }
  // Written before the pointer, so the pointer does not name a task without a record.
  if (Status s = WriteTask(config, record); !s.ok()) return refuse(s);

  software::SoftwareTaskPointer pointer{1, {config.projectId, config.profileId}, request.requestId, digest};
  // A task the pointer does not name can never be claimed, so its record is closed at once; a
  // replay of the id then shows the failure.
  if (Status s = provision::writeWindowsProvisionJSON(software::SoftwareTaskPointerPath(config), pointer); !s.ok()) {
    Fail(record, s);
    return {record, Join(s, WriteTask(config, record))};
  }
  if (record.phase == "complete") return {record, Status()};

  // A context that has already ended counts as a failed launch, since the record exists by now and
  // has to be closed.
  Status launch = ctx.Err();
  if (launch.ok()) {
    Result<std::string> self = seams.self ? seams.self() : Result<std::string>(Error("running Manager executable unknown"));
    launch = self.ok() ? launchWindowsSoftwareTask(*self, config, record) : self.status();
  }
  // Closing the record keeps a task without a worker from blocking later updates. If that write
  // fails too, both errors are returned and no record is.
  if (!launch.ok()) {
    Fail(record, launch);
    if (Status s = WriteTask(config, record); !s.ok()) return refuse(Join(launch, s));
  }
  return {record, Status()};
}

// Serves the control words for tasks and fills the answer from the record. The caller's right to
// act is checked before the command is looked at.
Status windowsSoftwareTaskControl(const Context& ctx, const config::Config& config,
                                  const control::ControlRequest& request, control::ControlResponse& answer,
                                  const SoftwareTaskSeams& seams) {
  PEXO_RETURN_IF_ERROR(software::windowsSoftwareTaskActor(config));
  QueuedTask task;
  const bool queueing = request.command == "software-update" || request.command == "software-recover" ||
                        request.command == "software-refresh-recovery";
  if (request.command == "software-task-status") {
    // The status word names its task by taskId; its own requestId plays no part in the lookup.
    Result<std::optional<SoftwareTaskRecord>> r = software::loadWindowsSoftwareTask(request.taskId, config);
    if (!r.ok()) return r.status();
    if (!r->has_value()) return Error(std::string(kTaskNotRecorded));
    task.record = std::move(**r);
  } else if (queueing) {
    Result<SoftwareUpdater> updater = NewWindowsSoftwareUpdater(config, seams.recoveryOwner);
    if (!updater.ok()) return updater.status();
    task = queueWindowsSoftwareTask(ctx, *updater, request, seams);
  } else {
    return Error(std::string(kUnsupportedTaskCommand));
  }
  // The view is filled in even when queueing returned an error beside the record, so the caller
  // still learns which task failed.
  if (task.record) {
    const SoftwareTaskRecord& r = *task.record;
    TaskView view{r.request.requestId, r.request.command, r.phase, r.result, r.failure};
    Result<std::string> bytes = json::EncodeCompact(view);
    if (!bytes.ok()) return Join(task.error, bytes.status());
    answer.softwareTask.bytes = *bytes;
    // Withheld until completion, so an unfinished task is not answered with an empty result.
    if (r.phase == "complete") answer.softwareResult = r.result;
    // A queueing command reports a failed task as its own error, also on replay. The status word
    // succeeds for the same task and shows the failure inside the view. An error from queueing
    // itself takes precedence.
    if (task.error.ok() && r.failure && queueing) {
      return OperationError(r.failure->code, r.failure->message);
    }
  }
  return task.error;
}

}  // namespace pexo::manager::software_host
