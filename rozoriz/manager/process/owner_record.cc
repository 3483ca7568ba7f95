/*
 * Checks, decodes and locates the backend's owner record. Bytes pass through strict JSON decoding
 * and then Validate, so a decoded record has already met the rules. The existence check reads
 * through the same decoder instead of only looking for the file.
 */
#include "rozoriz/manager/process/owner_record.h"

#include "core/base/uuid.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::process {

Status ProcessRecord::Validate() const {
  const bool valid = config::IsEnrollmentIdentifier(releaseName) && config::IsEnrollmentIdentifier(buildId) &&
                     (projectId.empty() || config::IsEnrollmentIdentifier(projectId)) && processId >= 0 && port >= 1 &&
                     port <= 65535 && secret.size() >= 32 && IsUuid(startupOperationId) &&
                     (preparedOperationId.empty() || IsUuid(preparedOperationId));
  // Process id 0 only for a pending start or the proven end of one.
  const bool pendingValid = startPending ? !exitVerified && !admissionEnabled && processId == 0
                                         : processId > 0 || exitVerified;
  if (!valid || !pendingValid) return Error(std::string(kOwnerRecordInvalid));
  // Host pid and request id are set together or not at all, and the host can't be the backend
  // itself: with processId 4242, host 4242 fails, and so does host 17 with an empty request id.
  const bool serviceValid = serviceHostPid == 0
                                ? serviceRequestId.empty()
                                : serviceHostPid > 0 && serviceHostPid != processId && IsUuid(serviceRequestId);
  if (!serviceValid) return Error(std::string(kOwnerRecordServiceInvalid));
  return Status::Ok();
}

Result<ProcessRecord> decodeProcessRecord(std::string_view bytes) {
  ProcessRecord record;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, record));
  PEXO_RETURN_IF_ERROR(record.Validate());
  return record;
}

std::string ProcessRecordPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kOwnerRecordFile);
}

Result<bool> ownerRecordExists(const config::Config& config) {
  // A failed read or decode is returned as an error, so a damaged record is never reported as
  // absent.
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> record,
                        config::readRecordFile(ProcessRecordPath(config), kOwnerRecordLimit, decodeProcessRecord));
  return record.has_value();
}

}  // namespace pexo::manager::process
