// Explicit recovery of an abnormally ended Rozoriz: the plan, the
// observation identities it offers and the acknowledged request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::managerwire {

// Defines the three messages of an abnormal recovery and how their fields map to JSON names. A
// plan may offer a selection, which names what was observed through four identities; the recovery
// request carries the same four identities together with two confirmations. Each type has a
// Validate method that reports the first rule broken, and decoding alone does not apply those
// rules, so it has to be called separately.
struct AbnormalRecoverySelection {
  std::string journalOperationId;
  std::string processRecordSha256;
  std::string buildId;
  std::string hostBootId;

  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("journalOperationId", &AbnormalRecoverySelection::journalOperationId),
      json::Field("processRecordSha256", &AbnormalRecoverySelection::processRecordSha256),
      json::Field("buildId", &AbnormalRecoverySelection::buildId),
      json::Field("hostBootId", &AbnormalRecoverySelection::hostBootId));
};

// Payload of "recover-abnormal".
struct AbnormalRecovery {
  // These four fields follow the same rules as those of the selection, so values taken from a
  // valid plan pass unchanged.
  std::string journalOperationId;
  std::string processRecordSha256;
  std::string buildId;
  std::string hostBootId;
  // Both confirmations start as false, so a request that does not set them is refused by Validate.
  bool confirmPlantSafe = false;
  bool acknowledgeUnconfirmedClosure = false;

  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("journalOperationId", &AbnormalRecovery::journalOperationId),
      json::Field("processRecordSha256", &AbnormalRecovery::processRecordSha256),
      json::Field("buildId", &AbnormalRecovery::buildId),
      json::Field("hostBootId", &AbnormalRecovery::hostBootId),
      json::Field("confirmPlantSafe", &AbnormalRecovery::confirmPlantSafe),
      json::Field("acknowledgeUnconfirmedClosure", &AbnormalRecovery::acknowledgeUnconfirmedClosure));
};

// Answer of "recover-abnormal-plan".
struct AbnormalRecoveryPlan {
  // Zero is not an accepted version, so a plan left at its defaults fails Validate.
  int64_t formatVersion = 0;
  std::string feature;  // "operator-abnormal-runtime-recovery-plan-v1"
  std::string state;    // available, not-required, blocked
  // Empty when the state is available, otherwise one of the fixed reasons for that state.
  std::string reasonCode;
  std::string releaseName;
  std::string manifestSha256;
  // Present exactly when the state is available, as are the release name and manifest digest
  // above.
  std::optional<AbnormalRecoverySelection> selection;
  std::optional<bool> servicesStarted;  // written as null when absent
  // Optional so that an absent answer can be told from false; Validate accepts only an explicit
  // false.
  std::optional<bool> plcContacted;

  Status Validate() const;

  // The fields that depend on the state are left out when empty, while the two flags are always
  // written.
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &AbnormalRecoveryPlan::formatVersion),
      json::Field("feature", &AbnormalRecoveryPlan::feature),
      json::Field("state", &AbnormalRecoveryPlan::state),
      json::Field("reasonCode", &AbnormalRecoveryPlan::reasonCode, json::kOmitEmpty),
      json::Field("releaseName", &AbnormalRecoveryPlan::releaseName, json::kOmitEmpty),
      json::Field("manifestSha256", &AbnormalRecoveryPlan::manifestSha256, json::kOmitEmpty),
      json::Field("selection", &AbnormalRecoveryPlan::selection, json::kOmitEmpty),
      json::Field("servicesStarted", &AbnormalRecoveryPlan::servicesStarted),
      json::Field("plcContacted", &AbnormalRecoveryPlan::plcContacted));
};

}  // namespace pexo::managerwire
