/*
 * Judges a reported handover state and decides whether a requested action may run on it. Validate
 * ties the report to the reviewed project, profile and request, checks the legacy and migration
 * halves separately, and then checks them against each other. CheckAction builds on that: it
 * validates, lets "status" through, compares the state digest and finally consults Permitted.
 * Permitted relies on this order, because some of its rules leave out conditions that Validate has
 * already enforced.
 */
#include "core/managerwire/handover_status.h"

#include <initializer_list>

#include "core/managerwire/forms.h"

namespace pexo::managerwire {
namespace {

// Matches exactly and with case, so an empty or misspelt phase is refused as unknown.
bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

Status ValidateLegacy(const HandoverLegacy& l, const ManagerHandover& request) {
  if (!OneOf(l.phase, {"inactive", "acquiring", "fencing", "stopping_api", "stopping_gateway", "drained", "stopped",
                       "verifying_release", "disabling_restart_api", "disabling_restart_gateway", "restoring_gateway",
                       "restoring_api", "restoring", "restored", "restore_required", "recovery_required"})) {
    return Error("unknown legacy handover phase");
  }
  // An inactive side has nothing to prove, so any leftover request id or flag is a contradiction.
  // The early return also skips the request id comparison below, which an empty id would fail.
  if (l.phase == "inactive") {
    if (!l.requestId.empty() || l.commandsReleased || l.sessionsClosed || l.stopped) {
      return Error("inactive legacy state contains authority");
    }
    return Status();
  }
  // The flag and the phase must agree both ways: "drained" with stopped set fails, and so does
  // "stopped" without it. A stopped owner must also have released its commands and closed its
  // sessions.
  if (l.requestId != request.legacyRequestId || l.stopped != (l.phase == "stopped") ||
      (l.stopped && !(l.commandsReleased && l.sessionsClosed))) {
    return Error("legacy handover proof inconsistent");
  }
  return Status();
}

Status ValidateMigration(const HandoverMigration& m) {
  if (!OneOf(m.phase, {"inactive", "capturing", "aborted", "prepared", "installing", "complete"})) {
    return Error("unknown initial migration phase");
  }
  if (m.phase == "inactive") {
    if (!m.id.empty() || !m.snapshotId.empty() || !m.snapshotSha256.empty() || m.copyConfirmed) {
      return Error("inactive migration contains imported state");
    }
  } else if (m.phase == "capturing" || m.phase == "aborted") {
    if (!Uuid(m.id) || !m.snapshotId.empty() || !m.snapshotSha256.empty() || m.copyConfirmed) {
      return Error("unfinished migration contains installed state");
    }
  } else if (!Uuid(m.id) || !Uuid(m.snapshotId) || !Digest(m.snapshotSha256) ||
             (m.phase == "complete" && !m.copyConfirmed)) {
    return Error("verified migration snapshot/copy required");
  }
  return Status();
}

// Expects a status that passed Validate. Once the migration is "complete" it is neither settled
// nor open to abort or install, so every action handled here is refused.
bool Permitted(const HandoverStatus& s, std::string_view action) {
  const std::string& legacy = s.legacy.phase;
  const std::string& migration = s.migration.phase;
  const bool settled = migration == "inactive" || migration == "aborted";
  // True from the first active legacy phase until the owner is restored, including the
  // "restore_required" and "recovery_required" phases.
  const bool held = legacy != "inactive" && legacy != "restored";
  if (action == "check-candidate") return legacy == "inactive" && migration == "inactive";
  if (action == "stop") return s.candidateChecked && legacy == "inactive" && migration == "inactive";
  if (action == "prepare-data") return s.candidateChecked && s.legacy.stopped && settled;
  // candidateChecked is not tested here or for "install-data", because Validate already requires
  // it for an unsettled migration.
  if (action == "abort-data") return s.legacy.stopped && (migration == "capturing" || migration == "prepared");
  // Accepting "installing" as well lets the action be requested again after installation has
  // begun.
  if (action == "install-data") {
    return s.legacy.stopped && s.migration.copyConfirmed && (migration == "prepared" || migration == "installing");
  }
  if (action == "complete-stop") return s.candidateChecked && held && settled;
  if (action == "resume") return held && settled;
  return false;
}

}  // namespace

Status HandoverStatus::Validate(std::string_view reviewedProject, std::string_view reviewedProfile,
                                const ManagerHandover& request) const {
  // The request is validated first, so its fields are well formed before the report is compared
  // with them. Validate is used rather than the intent or execution variant, so a request with or
  // without a password can be judged.
  if (!request.Validate().ok() || !Identifier(reviewedProject) || !Identifier(reviewedProfile) || formatVersion != 1 ||
      projectId != reviewedProject || profileId != reviewedProfile || legacyRequestId != request.legacyRequestId ||
      releaseName != request.releaseName || buildId != request.buildId || !Digest(stateSha256)) {
    return Error("initial handover status differs from reviewed project/candidate");
  }
  PEXO_RETURN_IF_ERROR(ValidateLegacy(legacy, request));
  PEXO_RETURN_IF_ERROR(ValidateMigration(migration));
  const bool settled = migration.phase == "inactive" || migration.phase == "aborted";
  // Covers what neither half can see alone. "drained" with commands released but sessions open
  // passes ValidateLegacy and fails here, as does a "prepared" migration whose legacy side is
  // still inactive.
  if (legacy.commandsReleased != legacy.sessionsClosed || !(settled || (candidateChecked && legacy.stopped))) {
    return Error("migration requires a checked candidate and recorded original owner shutdown");
  }
  return Status();
}

Status HandoverStatus::CheckAction(std::string_view reviewedProject, std::string_view reviewedProfile,
                                   const ManagerHandover& request) const {
  PEXO_RETURN_IF_ERROR(Validate(reviewedProject, reviewedProfile, request));
  // Must come before the digest comparison: a status request carries an empty digest, which could
  // never equal the report's.
  if (request.action == "status") return Status();
  // A changed digest means the decision was made on another state, so it is refused even if the
  // action would be permitted now.
  if (request.expectedStateSha256 != stateSha256) {
    return Error("initial handover state changed; inspect before another action");
  }
  if (!Permitted(*this, request.action)) return Error("initial handover action is not permitted in the reviewed state");
  return Status();
}

}  // namespace pexo::managerwire
