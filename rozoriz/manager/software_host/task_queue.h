// The daemon's software tasks on Windows: queueing records a protected task
// and launches its one-start SYSTEM worker, detached from the service; the
// worker claims the task, runs the update or the recovery and completes the
// record. The caller polls the record until it is complete.
//
//   PEXO_ASSIGN_OR_RETURN(SoftwareTaskRecord r, queueWindowsSoftwareTask(ctx, updater, request, seams));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software/update.h"
#include "rozoriz/manager/software_host/host.h"

namespace pexo::manager::software_host {

using software::SoftwareTaskRecord;

inline constexpr auto kWorkerClaimLimit = std::chrono::seconds(5);
inline constexpr uint32_t kWorkerCreationFlags = 0x208;  // detached, new process group

inline constexpr std::string_view kLaunchExists = "software worker launch receipt already exists or cannot be checked";
inline constexpr std::string_view kIdentityUnrecorded =
    "software worker started but process identity could not be recorded";
inline constexpr std::string_view kStartUnconfirmed = "software worker start identity is unconfirmed";
inline constexpr std::string_view kLaunchDiffers = "software task launch identity differs from its protected request";
inline constexpr std::string_view kWorkerUuid = "exact software worker UUID required";
inline constexpr std::string_view kLaunchUnacknowledged =
    "software worker launch was not acknowledged; no update attempted";
inline constexpr std::string_view kInvalidLaunch = "invalid protected software worker launch";
inline constexpr std::string_view kTaskChanged = "software task was changed, claimed or superseded; no update attempted";
inline constexpr std::string_view kWorkerLifetime = "software worker PID/lifetime differs from the one-start launch";
inline constexpr std::string_view kUnfinishedAlignment =
    "unfinished recovery alignment requires its explicit reviewed recovery operation";
inline constexpr std::string_view kBootNotCompleted =
    "Windows boot recovery has not completed; inspect its protected status";
inline constexpr std::string_view kTaskUuidReused = "software task UUID was already used with different input";
inline constexpr std::string_view kWorkerRecorded = "a software worker is already recorded; inspect it or explicitly recover";
inline constexpr std::string_view kWorkerOwns = "the existing software worker still owns its transaction";
inline constexpr std::string_view kWorkerExitUnconfirmed = "software worker exit is not confirmed; no replacement worker";
inline constexpr std::string_view kNothingToRecover = "no pending update but the current Manager health cannot be confirmed";
inline constexpr std::string_view kTaskNotRecorded = "Manager software task is not recorded";
inline constexpr std::string_view kUnsupportedTaskCommand = "unsupported Windows software task command";

// What the tasks need of the composition root.
struct SoftwareTaskSeams {
  // The path of the running Manager executable.
  std::function<Result<std::string>()> self;
  // The update's neighbours for an updater.
  std::function<software::SoftwareNeighbours(const software::SoftwareUpdater&)> neighbours;
  // The recovery alignment checkpoint, none without one; unset where this
  // build keeps none.
  std::function<Result<std::optional<software::WindowsRecoveryRefresh>>(const SoftwareUpdater&)> checkpoint;
  // The recovery service's owner proof of the updater's host.
  RecoveryOwnerCheck recoveryOwner;
  // The recovery alignment of a "software-refresh-recovery" task; unset
  // where this build keeps none.
  std::function<software::SoftwareOutcome(const Context&, const SoftwareUpdater&, std::string_view requestId,
                                           const managerwire::ManagerRecoveryRefresh&)>
      refreshRecovery;
};

// Starts the worker for a recorded task and writes its launch record.
Status launchWindowsSoftwareTask(std::string_view executable, const config::Config& config,
                                 const SoftwareTaskRecord& record);

// The worker's claim: its launch record, the current prepared task, its own
// process identity and image; the task becomes running.
Result<SoftwareTaskRecord> claimWindowsSoftwareTask(const Context& ctx, std::string_view id,
                                                    std::string_view version, const config::Config& config,
                                                    const SoftwareTaskSeams& seams);

// The worker with its enrollment loaded: owner lock, claim, the operation,
// completion.
Status runWindowsSoftwareWorkerFor(const Context& ctx, const config::Config& config, std::string_view id,
                                   std::string_view version, const SoftwareTaskSeams& seams);
// The worker as the command line runs it: the enrollment from its fixed path.
Status RunWindowsSoftwareWorker(const Context& ctx, std::string_view id, std::string_view version,
                                const SoftwareTaskSeams& seams);

// Records one task and launches its worker; replays a known request id.
// A record may come back together with an error (a failed pointer write).
struct QueuedTask {
  std::optional<SoftwareTaskRecord> record;
  Status error;
};
QueuedTask queueWindowsSoftwareTask(const Context& ctx, const software::SoftwareUpdater& updater,
                                    const control::ControlRequest& request, const SoftwareTaskSeams& seams);

// The task words of the daemon: "software-task-status" and the three
// queueing words. Fills the task view and its result into `answer`.
Status windowsSoftwareTaskControl(const Context& ctx, const config::Config& config,
                                  const control::ControlRequest& request, control::ControlResponse& answer,
                                  const SoftwareTaskSeams& seams);

}  // namespace pexo::manager::software_host
