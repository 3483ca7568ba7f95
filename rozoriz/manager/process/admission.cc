#include "rozoriz/manager/process/admission.h"

#include <chrono>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager {

Result<AdmissionRecord> decodeAdmissionRecord(std::string_view bytes, const Config& config) {
  AdmissionRecord r;
  if (!json::strictJSON(bytes, r).ok() || r.formatVersion != 1 || r.projectId != config.projectId ||
      r.profileId != config.profileId || !IsEnrollmentIdentifier(r.buildId) || !IsUuid(r.operationId)) {
    return Error(std::string(kAdmissionHistoryInvalid));
  }
  if (!managerwire::ParseRfc3339(r.attemptedAt)) return Error(std::string(kAdmissionTimeInvalid));
  return r;
}

Result<std::optional<AdmissionRecord>> readAdmissionRecord(const Config& config) {
  const std::string dir = StateDataDir(config);
  const std::string path = winpath::Join(dir, kAdmissionFile);
  if (config.production()) PEXO_RETURN_IF_ERROR(checkTrustedPath(dir, true));
  Result<std::string> bytes = readBoundedFile(path, kAdmissionLimit);
  if (!bytes.ok()) {
    if (IsNotFound(bytes.status())) return std::optional<AdmissionRecord>();
    return bytes.status();
  }
  if (config.production()) PEXO_RETURN_IF_ERROR(checkTrustedPath(path, true));
  PEXO_ASSIGN_OR_RETURN(AdmissionRecord r, decodeAdmissionRecord(*bytes, config));
  return std::optional<AdmissionRecord>(std::move(r));
}

Status recordAdmission(const ProcessRecord& record, const Config& config) {
  if (!IsEnrollmentIdentifier(record.buildId) || !IsUuid(record.startupOperationId)) {
    return Error(std::string(kAdmissionIdentityRequired));
  }
  PEXO_ASSIGN_OR_RETURN(std::optional<AdmissionRecord> existing, readAdmissionRecord(config));
  if (existing) return Status();
  AdmissionRecord r{1, config.projectId, config.profileId, record.buildId, record.startupOperationId,
                    FormatUtcTime(std::chrono::system_clock::now())};
  return atomicJSON(winpath::Join(StateDataDir(config), kAdmissionFile), r, 0600);
}

}  // namespace pexo::manager
