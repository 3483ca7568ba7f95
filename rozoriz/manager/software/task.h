// The durable software tasks of the daemon: the record of one task in
// StateRoot\data\software-tasks, the pointer "software-task-current.json" to
// the latest one, and their validation. Both are written by the protected
// record writer and read by the protected reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"

namespace pexo::manager::software {

inline constexpr size_t kSoftwareTaskLimit = 131'072;
inline constexpr size_t kSoftwareTaskPointerLimit = 4'096;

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

inline constexpr std::string_view kSoftwareTaskActorRequired = "software task execution requires the SYSTEM Manager/worker";

// Only a LocalSystem process of the installed layout runs software tasks.
Status windowsSoftwareTaskActor(const config::Config& config);

}  // namespace pexo::manager::software
