// Abnormal recovery as the process supervisor may offer it: the receipt an
// abnormal recovery keeps, and the two capabilities that observe, prove and
// retire the previous backend's owner. A supervisor offers them through
// Services::abnormalRecoveryPlanner and Services::abnormalRecoveryServices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/abnormal.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::services {

// The receipt of an abnormal recovery, kept in the journal.
struct AbnormalRecoveryReceipt {
  std::string requestId;
  std::string priorOperationId;
  std::string previousRecoveryId;
  std::string releaseName;
  std::string buildId;
  int64_t processId = 0;
  std::string processRecordSha256;
  std::string hostBootId;
  bool operatorConfirmedPlantSafe = false;
  bool operatorAcknowledgedUnconfirmedClosure = false;
  bool priorClosureVerified = false;
  std::string phase;
  std::string createdAt;
  Snapshot backup;

  using R = AbnormalRecoveryReceipt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("requestId", &R::requestId), json::Field("priorOperationId", &R::priorOperationId),
      json::Field("previousRecoveryId", &R::previousRecoveryId, json::kOmitEmpty),
      json::Field("releaseName", &R::releaseName), json::Field("buildId", &R::buildId),
      json::Field("processId", &R::processId), json::Field("processRecordSha256", &R::processRecordSha256),
      json::Field("hostBootId", &R::hostBootId),
      json::Field("operatorConfirmedPlantSafe", &R::operatorConfirmedPlantSafe),
      json::Field("operatorAcknowledgedUnconfirmedClosure", &R::operatorAcknowledgedUnconfirmedClosure),
      json::Field("priorClosureVerified", &R::priorClosureVerified), json::Field("phase", &R::phase),
      json::Field("createdAt", &R::createdAt), json::Field("backup", &R::backup));
};

// What a planner tells of the previous backend.
struct AbnormalOwnerPlan {
  managerwire::AbnormalRecoverySelection selection;
  bool required = false;
};

// Optional capability of the process services: observes the previous owner.
class AbnormalRecoveryPlanner {
 public:
  virtual ~AbnormalRecoveryPlanner() = default;
  virtual Result<AbnormalOwnerPlan> planAbnormalOwner(const Context& ctx, const format::Release& retained,
                                                      std::string_view operationId,
                                                      const AbnormalRecoveryReceipt* prior) = 0;
};

// The previous backend as an inspection found it.
struct AbnormalOwner {
  int64_t ProcessID = 0;
  std::string source;
  bool retired = false;
};

// Optional capability of the process services: proves and retires the
// previous owner so that the retained release may start again.
class AbnormalRecoveryServices {
 public:
  virtual ~AbnormalRecoveryServices() = default;
  virtual Result<AbnormalOwner> inspectAbnormalOwner(const Context& ctx, const format::Release& retained,
                                                     const managerwire::AbnormalRecovery& request,
                                                     const AbnormalRecoveryReceipt* prior) = 0;
  virtual Status retireAbnormalOwner(const Context& ctx, const format::Release& retained,
                                     const managerwire::AbnormalRecovery& request, const AbnormalOwner& owner,
                                     std::string_view recoveryDir) = 0;
};

}  // namespace pexo::manager::services
