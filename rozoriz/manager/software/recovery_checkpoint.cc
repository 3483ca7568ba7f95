/*
 * Decides whether a recovery refresh checkpoint is well formed, which release it lets run and
 * whether one checkpoint may replace another, and loads the record from disk. One phase table
 * serves both the phase check and the transition check. File bytes pass strict decoding and then
 * validate() before a caller gets a record, and a transition validates both records before it
 * compares them. Nothing here keeps state or writes the file.
 */
#include "rozoriz/manager/software/recovery_checkpoint.h"

#include <array>
#include <utility>

#include "core/managerwire/forms.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/software/policy.h"

namespace pexo::manager::software {
namespace {

struct PhaseRule {
  std::string_view phase;
  std::array<std::string_view, 3> next;  // besides the phase itself
};

// Spare slots hold empty strings. Every other phase lists recovering, so restoration can begin
// wherever an alignment broke off; windowsRecoveryTransition narrows some of these steps further.
constexpr std::array<PhaseRule, 8> kPhases = {{
    {"prepared", {"stopping", "recovering", "complete"}},
    {"stopping", {"stopped", "recovering", "recovery_required"}},
    {"stopped", {"selecting", "recovering", ""}},
    {"selecting", {"starting", "recovering", "recovery_required"}},
    {"starting", {"complete", "recovering", "recovery_required"}},
    {"recovering", {"complete", "recovery_required", ""}},
    {"recovery_required", {"recovering", "", ""}},
    {"complete", {"recovering", "", ""}},
}};

bool PhaseMayFollow(std::string_view from, std::string_view to) {
  if (from == to) return true;
  for (const PhaseRule& r : kPhases) {
    if (r.phase != from) continue;
    for (std::string_view n : r.next) {
      // Without the empty test a padding slot would match an empty phase, and stopped to "" would
      // pass.
      if (!n.empty() && n == to) return true;
    }
  }
  return false;
}

// Checks form only: the envelope must be present and within its size limit, but its signature is
// not examined here.
bool SignedRelease(const SoftwareRelease& r) {
  return IsReleaseName(r.name) && IsSoftwareVersion(r.version) && managerwire::Digest(r.sha256) &&
         !r.envelope.data.empty() && r.envelope.data.size() <= managerwire::kMaxSoftwareEnvelopeBytes;
}

Status Fail(std::string_view message) { return Error(std::string(message)); }

}  // namespace

bool IsRecoveryRefreshPhase(std::string_view phase) {
  for (const PhaseRule& r : kPhases) {
    if (r.phase == phase) return true;
  }
  return false;
}

Status WindowsRecoveryRefresh::validate(std::string_view project, std::string_view profile) const {
  // The health must carry the candidate's version and digest, not those of before: it describes
  // the Manager, which already runs the candidate.
  if (formatVersion != 1 || projectId != project || profileId != profile || !IsCanonicalUuid(requestId) ||
      !input.Validate().ok() || input.expectedRecoverySha256.empty() ||
      before.sha256 != input.expectedRecoverySha256 || candidate.sha256 != input.expectedBinarySha256 ||
      health.version != candidate.version || health.sha256 != candidate.sha256 || health.projectId != project ||
      health.profileId != profile) {
    return Fail(kRecoveryIdentityInvalid);
  }
  if (!workerRequestId.empty() && !IsCanonicalUuid(workerRequestId)) return Fail(kRecoveryWorkerUuid);
  // Only settled states pass: inactive must name no build, while active and stopped must name one.
  if (health.state == "inactive") {
    if (!health.buildId.empty()) return Fail(kRecoveryInactiveBuild);
  } else if (health.state == "active" || health.state == "stopped") {
    if (!IsReleaseName(health.buildId)) return Fail(kRecoveryIdentityInvalid);
  } else {
    return Fail(kRecoveryFinishMaintenance);
  }
  if (!SignedRelease(before) || !SignedRelease(candidate)) return Fail(kRecoverySignedReleases);
  if (!IsRecoveryRefreshPhase(phase)) return Fail(kRecoveryPhaseInvalid);
  const bool complete = phase == "complete";
  // A failure is mandatory in recovery_required, optional in recovering and refused from prepared
  // through starting; rolledBack belongs to complete alone.
  if ((rolledBack && !complete) || (phase == "recovery_required" && !failure) ||
      (failure && !complete && phase != "recovering" && phase != "recovery_required")) {
    return Fail(kRecoveryOutcomeInvalid);
  }
  // A completed record is either a success without a failure or a roll-back with one; complete
  // with a failure but rolledBack false is refused.
  if (complete && rolledBack != failure.has_value()) return Fail(kRecoveryOutcomeExact);
  if (!managerwire::ParseRfc3339(updatedAt)) return Fail(kRecoveryTimestamp);
  return Status();
}

// The reference points into this record and must not outlive it.
const SoftwareRelease& WindowsRecoveryRefresh::effective() const {
  return phase == "complete" && !rolledBack ? candidate : before;
}

// An unfinished alignment always admits before, since restoration may need it. The candidate joins
// from selecting on, so in stopped it is still refused unless it equals before.
bool WindowsRecoveryRefresh::allows(const SoftwareRelease& release) const {
  if (phase == "complete") return release == effective();
  if (release == before) return true;
  return release == candidate && (phase == "selecting" || phase == "starting" || phase == "recovering" ||
                                  phase == "recovery_required");
}

Status windowsRecoveryTransition(const std::optional<WindowsRecoveryRefresh>& current,
                                 const WindowsRecoveryRefresh& next) {
  PEXO_RETURN_IF_ERROR(next.validate(next.projectId, next.profileId));
  if (!current) {
    if (next.phase != "prepared") return Fail(kRecoveryFirstPrepared);
    return Status();
  }
  const WindowsRecoveryRefresh& old = *current;
  // Checking the old record against the new one's identity also proves that both belong to the
  // same enrollment.
  PEXO_RETURN_IF_ERROR(old.validate(next.projectId, next.profileId));
  // A new request id may only follow a completed record and must start from what that one left in
  // effect. After A to B was rolled back, the next before must be A; after a success it must be B.
  if (old.requestId != next.requestId) {
    if (old.phase != "complete" || next.phase != "prepared" || next.before != old.effective()) {
      return Fail(kRecoveryUnfinished);
    }
    return Status();
  }
  // Under one request id the input, both releases and the health are frozen; phase, outcome,
  // worker and time may still move.
  if (old.input != next.input || old.before != next.before || old.candidate != next.candidate ||
      old.health != next.health) {
    return Fail(kRecoveryUuidReused);
  }
  if (old.workerRequestId != next.workerRequestId && old.phase == "complete") return Fail(kRecoveryCompletedWorker);
  bool allowed = PhaseMayFollow(old.phase, next.phase);
  // The table alone is too generous here: prepared may jump to complete only when there is no
  // release to change, and recovering may complete only as a roll-back.
  if (old.phase == "prepared" && next.phase == "complete") allowed = allowed && old.before == old.candidate;
  if (old.phase == "recovering" && next.phase == "complete") allowed = allowed && next.rolledBack;
  // A rolled-back record is final, whereas a successful one may still reopen as recovering.
  if (old.phase == "complete" && old.rolledBack) allowed = allowed && next.phase == "complete";
  // Saving complete again must not alter the recorded outcome.
  if (old.phase == "complete" && next.phase == "complete") {
    allowed = allowed && old.rolledBack == next.rolledBack && old.failure == next.failure;
  }
  if (!allowed) return Fail(kRecoveryTransition);
  return Status();
}

std::string WindowsRecoveryRefreshPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), std::string(kRecoveryRefreshFile));
}

// Malformed JSON and broken rules give the same error, so the specific message from validate() is
// dropped.
Result<WindowsRecoveryRefresh> decodeWindowsRecoveryRefresh(std::string_view bytes, const config::Config& config) {
  WindowsRecoveryRefresh c;
  if (!json::strictJSON(bytes, c).ok() || !c.validate(config.projectId, config.profileId).ok()) {
    return Error(std::string(kRecoveryCheckpointInvalid));
  }
  return c;
}

Result<std::optional<WindowsRecoveryRefresh>> loadWindowsRecoveryRefresh(const config::Config& config) {
  PEXO_RETURN_IF_ERROR(installedSoftwarePaths(config).status());
  // The writer replaces the file while others poll it: share delete too.
  return config::decodeIfPresent(
      access::windowsInstallerFileSharing(WindowsRecoveryRefreshPath(config), false, kRecoveryRefreshLimit,
                                          win::kFileShareRead | win::kFileShareDelete),
      [&](std::string_view bytes) { return decodeWindowsRecoveryRefresh(bytes, config); });
}

// An unreadable checkpoint is passed on as an error rather than counted as no demand. A completed
// checkpoint still demands the feature, because only the file's presence matters.
Result<compat::FeatureList> platformRecoveryProjectFeatures(const config::Config& config) {
  if (!config.production() || config.platform != "windows-amd64") return compat::FeatureList();
  PEXO_ASSIGN_OR_RETURN(std::optional<WindowsRecoveryRefresh> checkpoint, loadWindowsRecoveryRefresh(config));
  if (!checkpoint) return compat::FeatureList();
  return compat::FeatureList{std::string(kRecoveryRefreshFeature)};
}

}  // namespace pexo::manager::software
