/*
 * Keeps one admission record per state data directory. recordAdmission first checks the identity
 * of the start, then reads through readAdmissionRecord and publishes a new file only when none is
 * there. Readers and the writer share decodeAdmissionRecord, so a damaged or foreign record
 * reaches each of them as an error and does not pass for "no admission yet".
 */
#include "rozoriz/manager/process/admission.h"

#include <chrono>

#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::process {
namespace {

// Writes `bytes` durably at `path` unless that name exists; false when it did
// (another writer's record stays as it is).
Result<bool> publishOnce(const std::string& path, std::string_view bytes) {
  std::string temp;
  PEXO_ASSIGN_OR_RETURN(win::File file, win::atomic::CreateTemporary(winpath::Dir(path), ".admission-", &temp));
  // Covers the error returns below; Release comes only after the move has taken the temporary name
  // away.
  win::atomic::TemporaryGuard guard(temp);
  Status st = win::Fchmod(file, 0600);
  if (!st.ok()) {
    (void)file.Close();
    return st;
  }
  PEXO_RETURN_IF_ERROR(win::atomic::WriteFlushClose(file, bytes));
  // The flags hold no replace option, so a taken name makes the move fail. That failure decides
  // between concurrent writers, without a separate existence check that could go stale.
  Status moved = win::MoveFileEx(temp, path, win::kMoveFileWriteThrough);
  if (IsWin32(moved, win32::kAlreadyExists) || IsWin32(moved, win32::kFileExists)) return false;
  PEXO_RETURN_IF_ERROR(moved);
  guard.Release();
  return true;
}

}  // namespace

Result<AdmissionRecord> decodeAdmissionRecord(std::string_view bytes, const config::Config& config) {
  AdmissionRecord r;
  // The record must belong to this enrollment: one written for project "plant-2" is refused when
  // the configuration says "plant-1".
  if (!json::strictJSON(bytes, r).ok() || r.formatVersion != 1 || r.projectId != config.projectId ||
      r.profileId != config.profileId || !config::IsEnrollmentIdentifier(r.buildId) || !IsUuid(r.operationId)) {
    return Error(std::string(kAdmissionHistoryInvalid));
  }
  if (!managerwire::ParseRfc3339(r.attemptedAt)) return Error(std::string(kAdmissionTimeInvalid));
  return r;
}

Result<std::optional<AdmissionRecord>> readAdmissionRecord(const config::Config& config) {
  const std::string dir = config::StateDataDir(config);
  const std::string path = winpath::Join(dir, kAdmissionFile);
  if (config.production()) PEXO_RETURN_IF_ERROR(access::checkTrustedPath(dir, true));
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(path, kAdmissionLimit));
  if (!bytes) return std::optional<AdmissionRecord>();
  // Checked only once the file is known to exist, so that a missing record stays a plain "none".
  if (config.production()) PEXO_RETURN_IF_ERROR(access::checkTrustedPath(path, true));
  PEXO_ASSIGN_OR_RETURN(AdmissionRecord r, decodeAdmissionRecord(*bytes, config));
  return std::optional<AdmissionRecord>(std::move(r));
}

Status recordAdmission(const ProcessRecord& record, const config::Config& config) {
  if (!config::IsEnrollmentIdentifier(record.buildId) || !IsUuid(record.startupOperationId)) {
    return Error(std::string(kAdmissionIdentityRequired));
  }
  PEXO_ASSIGN_OR_RETURN(std::optional<AdmissionRecord> existing, readAdmissionRecord(config));
  // A record of another build counts too: after "b-1", a start of "b-2" succeeds and writes
  // nothing.
  if (existing) return Status();
  AdmissionRecord r{1, config.projectId, config.profileId, record.buildId, record.startupOperationId,
                    FormatUtcTime(std::chrono::system_clock::now())};
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(r));
  // Never over a record: a concurrent first admission keeps its own.
  PEXO_ASSIGN_OR_RETURN(bool published, publishOnce(winpath::Join(config::StateDataDir(config), kAdmissionFile), text));
  // Another writer got there first; success then depends on its record being readable and valid.
  if (!published) return readAdmissionRecord(config).status();
  return Status();
}

namespace {

class RecordedAdmissions final : public state::AdmissionHistory {
 public:
  Result<bool> admitted(const config::Config& config) const override {
    PEXO_ASSIGN_OR_RETURN(std::optional<AdmissionRecord> record, readAdmissionRecord(config));
    // Read errors have already returned above, so false means only that there is no record.
    return record.has_value();
  }
};

}  // namespace

std::shared_ptr<const state::AdmissionHistory> AdmissionHistoryReader() {
  return std::make_shared<RecordedAdmissions>();
}

}  // namespace pexo::manager::process
