// The backend owner record "backend-process.json" in the state root's data
// directory: everything the Manager knows about the backend it started,
// surviving a Manager restart. Never deleted; a verified exit stays recorded
// until the next start replaces the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::process {

inline constexpr std::string_view kOwnerRecordFile = "backend-process.json";
inline constexpr uint64_t kOwnerRecordLimit = 65536;
inline constexpr std::string_view kOwnerRecordInvalid = "backend ownership record invalid";
inline constexpr std::string_view kOwnerRecordServiceInvalid = "backend SCM ownership record invalid";

struct ProcessRecord {
  std::string releaseName;
  std::string buildId;
  std::string projectId;  // omitted when empty
  int64_t processId = 0;
  int64_t port = 0;
  std::string secret;
  std::string startupOperationId;
  std::string preparedOperationId;  // omitted when empty
  bool admissionEnabled = false;
  bool exitVerified = false;
  int64_t serviceHostPid = 0;    // omitted when 0
  std::string serviceRequestId;  // omitted when empty
  // Written before a backend is created and cleared once its process id is
  // recorded: while set, a backend of this start may run without a recorded
  // process id (processId 0). Omitted when false.
  bool startPending = false;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("releaseName", &ProcessRecord::releaseName), json::Field("buildId", &ProcessRecord::buildId),
      json::Field("projectId", &ProcessRecord::projectId, json::kOmitEmpty),
      json::Field("processId", &ProcessRecord::processId), json::Field("port", &ProcessRecord::port),
      json::Field("secret", &ProcessRecord::secret),
      json::Field("startupOperationId", &ProcessRecord::startupOperationId),
      json::Field("preparedOperationId", &ProcessRecord::preparedOperationId, json::kOmitEmpty),
      json::Field("admissionEnabled", &ProcessRecord::admissionEnabled),
      json::Field("exitVerified", &ProcessRecord::exitVerified),
      json::Field("serviceHostPid", &ProcessRecord::serviceHostPid, json::kOmitEmpty),
      json::Field("serviceRequestId", &ProcessRecord::serviceRequestId, json::kOmitEmpty),
      json::Field("startPending", &ProcessRecord::startPending, json::kOmitEmpty));

  // Identity, port, secret and operation ids (kOwnerRecordInvalid), then the
  // service host members (kOwnerRecordServiceInvalid).
  Status Validate() const;
};

// Strict decoding followed by Validate.
Result<ProcessRecord> decodeProcessRecord(std::string_view bytes);

// <stateRoot>\data\backend-process.json
std::string ProcessRecordPath(const config::Config& config);
// Whether the record exists; a present record must decode.
Result<bool> ownerRecordExists(const config::Config& config);

}  // namespace pexo::manager::process
