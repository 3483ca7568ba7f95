/*
 * Judges the stored service refresh journal against the current enrollment and refuses the refresh
 * itself. A read goes from the file's bytes through a strict decode and a series of checks to a
 * state, to nothing when there is no file, or to an error. RefreshService touches no journal and
 * returns an error on both of its paths.
 */
#include "rozoriz/manager/software/service_refresh.h"

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/software/fences.h"

namespace pexo::manager::software {

Result<ServiceRefreshState> decodeServiceRefresh(std::string_view bytes, const config::Config& config) {
  ServiceRefreshState j;
  if (!json::strictJSON(bytes, j).ok()) return Error(std::string(kInvalidServiceJournal));
  // Both documents must hold 1 to 65536 bytes: 65536 passes, 0 and 65537 do not.
  const bool sized = !j.before.data.empty() && j.before.data.size() <= 65536 && !j.after.data.empty() &&
                     j.after.data.size() <= 65536;
  // The chain stops at the first failure, so the documents are hashed only when their sizes are in
  // range. The digests bind before, after and the candidate to the input, and the health must
  // describe that same candidate, inactive and without a build id.
  if (j.formatVersion != 1 || j.projectId != config.projectId || j.profileId != config.profileId ||
      !IsUuid(j.requestId) || !j.input.Validate().ok() || !sized ||
      bootstrapSHA(j.before.data) != j.input.expectedUnitSha256 ||
      bootstrapSHA(j.after.data) != j.input.expectedTemplateSha256 ||
      j.candidate.sha256 != j.input.expectedBinarySha256 || j.health.projectId != config.projectId ||
      j.health.profileId != config.profileId || j.health.sha256 != j.candidate.sha256 ||
      j.health.version != j.candidate.version || j.health.state != "inactive" || !j.health.buildId.empty()) {
    return Error(std::string(kInvalidServiceJournal));
  }
  // Present without the input's flag, or flagged but absent, is a mismatch; with the next check,
  // only a journal lacking both gets through.
  if (j.enrollment.has_value() != j.input.enableHostControl) return Error(std::string(kServiceEnrollmentMismatch));
  // A reviewed host-control change starts from a Linux enrollment, which
  // this build never admits.
  if (j.enrollment) return Error(std::string(kInvalidServiceEnrollment));
  if (!managerwire::ParseRfc3339(j.updatedAt)) return Error(std::string(kServiceTimestamp));
  if (j.phase != "prepared" && j.phase != "stopping" && j.phase != "publishing" && j.phase != "starting" &&
      j.phase != "complete" && j.phase != "recovered" && j.phase != "recovery_required") {
    return Error(std::string(kUnknownServicePhase));
  }
  return j;
}

Result<std::optional<ServiceRefreshState>> readServiceRefresh(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes,
                        config::bytesIfPresent(readPrivateServiceBytes(
                            winpath::Join(config::StateDataDir(config), "service-refresh.json"), config)));
  if (!bytes) return std::optional<ServiceRefreshState>();
  // A journal that exists but fails a check is an error, so it cannot pass for an absent one.
  PEXO_ASSIGN_OR_RETURN(ServiceRefreshState j, decodeServiceRefresh(*bytes, config));
  return std::optional<ServiceRefreshState>(std::move(j));
}

Status RefreshService(std::string_view requestId, bool recover, const managerwire::ManagerServiceRefresh& input) {
  (void)recover;
  if (!IsUuid(requestId) || !input.Validate().ok()) return Error(std::string(kServiceRequestRequired));
  return Error(std::string(kFixedServiceController));
}

}  // namespace pexo::manager::software
