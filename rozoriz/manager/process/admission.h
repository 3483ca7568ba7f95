// The admission record "go-admission.json" in the state root's data
// directory: the first backend admission of this installation, written once
// and never rewritten.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/state/migration_journal.h"

namespace pexo::manager::process {

inline constexpr std::string_view kAdmissionFile = "go-admission.json";
inline constexpr uint64_t kAdmissionLimit = 16384;
inline constexpr std::string_view kAdmissionIdentityRequired =
    "scoped backend startup identity required before admission";
inline constexpr std::string_view kAdmissionHistoryInvalid =
    "backend admission history is invalid; return to the earlier installation stays blocked";
inline constexpr std::string_view kAdmissionTimeInvalid = "backend admission history timestamp is invalid";

struct AdmissionRecord {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  std::string operationId;
  std::string attemptedAt;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &AdmissionRecord::formatVersion),
      json::Field("projectId", &AdmissionRecord::projectId), json::Field("profileId", &AdmissionRecord::profileId),
      json::Field("buildId", &AdmissionRecord::buildId), json::Field("operationId", &AdmissionRecord::operationId),
      json::Field("attemptedAt", &AdmissionRecord::attemptedAt));
};

// Strict decoding and the identity checks against the enrollment.
Result<AdmissionRecord> decodeAdmissionRecord(std::string_view bytes, const config::Config& config);
// The record; none when the file does not exist.
Result<std::optional<AdmissionRecord>> readAdmissionRecord(const config::Config& config);
// readAdmissionRecord as the state controller's change check asks it.
std::shared_ptr<const state::AdmissionHistory> AdmissionHistoryReader();
// Writes the record of this start unless one exists.
Status recordAdmission(const ProcessRecord& record, const config::Config& config);

}  // namespace pexo::manager::process
