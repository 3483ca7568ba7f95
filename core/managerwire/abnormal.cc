/*
 * Checks the messages used to recover an abnormally ended Rozoriz. The selection and the request
 * share one test of the four observation identities, and the request also needs both
 * confirmations. A plan is checked by state: an available one must carry a valid selection, any
 * other must carry none and give a reason from a fixed list.
 */
#include "core/managerwire/abnormal.h"

#include "core/managerwire/forms.h"

namespace pexo::managerwire {
namespace {

bool ObservationValid(const std::string& journal, const std::string& record, const std::string& build,
                      const std::string& boot) {
  return Uuid(journal) && Digest(record) && Identifier(build) && Uuid(boot);
}

// Ties each reason to its state: a blocked reason under not-required fails, and so does any
// unknown state.
bool ClosedReason(const std::string& state, const std::string& reason) {
  if (state == "not-required") return reason == "rozoriz_abnormal_recovery_not_required";
  if (state != "blocked") return false;
  for (const char* r : {"rozoriz_abnormal_owner_unconfirmed", "rozoriz_abnormal_release_unverified",
                        "rozoriz_recovery_checkpoint_pending", "rozoriz_abnormal_recovery_unavailable",
                        "rozoriz_abnormal_recovery_scope_invalid", "rozoriz_abnormal_recovery_observation_failed"}) {
    if (reason == r) return true;
  }
  return false;
}

}  // namespace

Status AbnormalRecoverySelection::Validate() const {
  if (!ObservationValid(journalOperationId, processRecordSha256, buildId, hostBootId)) {
    return Error("exact abnormal recovery observation identities required");
  }
  return Status();
}

Status AbnormalRecovery::Validate() const {
  if (!ObservationValid(journalOperationId, processRecordSha256, buildId, hostBootId) || !confirmPlantSafe ||
      !acknowledgeUnconfirmedClosure) {
    return Error("explicit scoped abnormal Rozoriz recovery and plant-safety acknowledgement required");
  }
  return Status();
}

Status AbnormalRecoveryPlan::Validate() const {
  // Both flags must be present and false. An absent flag is refused too, so a plan that leaves
  // them out does not pass as read-only.
  if (formatVersion != 1 || feature != "operator-abnormal-runtime-recovery-plan-v1" || !servicesStarted ||
      *servicesStarted || !plcContacted || *plcContacted) {
    return Error("explicit read-only abnormal recovery plan required");
  }
  if (state == "available") {
    // An available plan has no reason to give, so a filled reason code is an error here.
    if (!reasonCode.empty() || !Identifier(releaseName) || !Digest(manifestSha256) || !selection ||
        !selection->Validate().ok()) {
      return Error("available abnormal recovery plan requires exact selection without acknowledgement");
    }
    return Status();
  }
  if (selection || !releaseName.empty() || !manifestSha256.empty()) {
    return Error("unavailable abnormal recovery plan must not carry a recoverable selection");
  }
  // Unknown states also end up here, because ClosedReason returns false for them.
  if (!ClosedReason(state, reasonCode)) return Error("closed abnormal recovery plan state/reason required");
  return Status();
}

}  // namespace pexo::managerwire
