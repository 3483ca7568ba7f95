// The durable software tasks of the daemon: the record of one task in
// StateRoot\data\software-tasks, the pointer "software-task-current.json" to
// the latest one, and their validation. Both are written by the protected
// record writer and read by the protected reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {

inline constexpr size_t kSoftwareTaskLimit = 131'072;
inline constexpr size_t kSoftwareTaskPointerLimit = 4'096;
inline constexpr size_t kSoftwareTaskLaunchLimit = 4'096;
inline constexpr std::string_view kTaskQueueLock = "queue";
inline constexpr std::string_view kTaskOwnerLock = "owner";

inline constexpr std::string_view kTaskActorRequired = "software task execution requires the SYSTEM Manager/worker";
inline constexpr std::string_view kWorkerIdentityMissing = "recorded software worker identity is missing";
inline constexpr std::string_view kWorkerExitUncertain = "software worker exit observation is uncertain";
inline constexpr std::string_view kWorkerInterruptedCode = "manager_software_worker_interrupted";
inline constexpr std::string_view kWorkerInterruptedMessage =
    "Worker precedente interrotto; richiesto recupero esplicito, nessuna ripetizione automatica";

// Canonical task id: parses as a UUID and prints back identically in the
// lower-case 36-character form.
bool safeSoftwareTaskID(std::string_view text);

// One durable software task of the daemon, read back.
struct SoftwareTaskRecord {
  int64_t formatVersion = 0;
  control::Identity identity;
  control::ControlRequest request;
  std::string digest;
  json::RawJson executor;
  std::string phase;
  uint32_t processId = 0;
  uint64_t createdAt = 0;
  json::RawJson result;
  std::optional<control::ControlError> failure;

  using R = SoftwareTaskRecord;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Embed(&R::identity), json::Field("request", &R::request),
      json::Field("digest", &R::digest), json::Field("executor", &R::executor), json::Field("phase", &R::phase),
      json::Field("processId", &R::processId, json::kOmitEmpty),
      json::Field("createdAt", &R::createdAt, json::kOmitEmpty),
      json::Field("result", &R::result, json::kOmitEmpty), json::Field("failure", &R::failure, json::kOmitEmpty));

  // Scope, request, digest, executor and phase rules.
  Status Validate(const config::Config& config) const;
};

// The pointer to the most recently recorded task.
struct SoftwareTaskPointer {
  int64_t formatVersion = 0;
  control::Identity identity;
  std::string requestId;
  std::string digest;

  using R = SoftwareTaskPointer;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &R::formatVersion), json::Embed(&R::identity),
                   json::Field("requestId", &R::requestId), json::Field("digest", &R::digest));

  Status Validate(const config::Config& config) const;
};

// StateRoot\data\software-tasks\<id>.json; none when not recorded.
Result<std::optional<SoftwareTaskRecord>> loadWindowsSoftwareTask(std::string_view id, const config::Config& config);

// The task the pointer names; none without a pointer.
Result<std::optional<SoftwareTaskRecord>> currentWindowsSoftwareTask(const config::Config& config);

// StateRoot\data\software-tasks and the files of one task in it.
std::string SoftwareTasksDir(const config::Config& config);
std::string SoftwareTaskPath(const config::Config& config, std::string_view id);
std::string SoftwareTaskLaunchPath(const config::Config& config, std::string_view id);
std::string SoftwareTaskLogPath(const config::Config& config, std::string_view id);
std::string SoftwareTaskPointerPath(const config::Config& config);

// Which process the launching Manager started for a task, written once.
struct SoftwareTaskLaunch {
  int64_t formatVersion = 0;
  control::Identity identity;
  std::string requestId;
  std::string digest;
  uint32_t processId = 0;
  uint64_t createdAt = 0;

  using R = SoftwareTaskLaunch;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Embed(&R::identity),
      json::Field("requestId", &R::requestId), json::Field("digest", &R::digest),
      json::Field("processId", &R::processId), json::Field("createdAt", &R::createdAt));

  // Format 1, this enrollment, the record's id and digest, a whole identity.
  bool Matches(const SoftwareTaskRecord& record, const config::Config& config) const;
};

// The current process runs as LocalSystem on the installed software layout.
Status windowsSoftwareTaskActor(const config::Config& config);

// "software-task-<name>.lock" taken with one attempt; closing releases it.
Result<win::File> windowsSoftwareTaskLock(std::string_view name, const config::Config& config);
// The queue lock, tried again every 25 ms while another process holds it.
Result<win::File> waitWindowsSoftwareTaskQueue(const Context& ctx, const config::Config& config);

// A process's creation time as its raw FILETIME count.
Result<uint64_t> windowsSoftwareProcessCreation(const win::ProcessHandle& process);
// The same for the current process.
Result<uint64_t> windowsSoftwareOwnCreation();

// Whether the worker a record names still runs: the same process id and
// creation time, not yet signalled. An answer that cannot be made is an
// error, which callers count as alive.
Result<bool> windowsSoftwareTaskAlive(const SoftwareTaskRecord& record);

// Closes an unfinished task whose worker is gone. When the software state
// holds the receipt of this very update (its request id and input digest),
// the operation did finish and the task takes that receipt's outcome;
// otherwise it is marked interrupted.
void closeInterruptedTask(SoftwareTaskRecord& record, const std::optional<SoftwareState>& state);

}  // namespace pexo::manager::software
