// Operator-confirmed recovery of a backend that ended abnormally: the
// read-only plan and the acknowledged restart of the retained release. Both
// need capabilities that a process supervisor may offer beside `Services`;
// without them the plan is blocked and every request is refused after its
// scope checks.
//
//   managerwire::AbnormalRecoveryPlan plan = AbnormalRecoveryPlan(m, ctx);
//   JournalOutcome out = recoverAbnormal(m, ctx, requestId, true, payload);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/abnormal.h"
#include "rozoriz/manager/services/abnormal.h"
#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::activation {

namespace code {
inline constexpr std::string_view kAbnormalScopeInvalid = "rozoriz_abnormal_recovery_scope_invalid";
inline constexpr std::string_view kAbnormalReleaseUnverified = "rozoriz_abnormal_release_unverified";
inline constexpr std::string_view kRecoveryCheckpointPending = "rozoriz_recovery_checkpoint_pending";
inline constexpr std::string_view kAbnormalUnavailable = "rozoriz_abnormal_recovery_unavailable";
inline constexpr std::string_view kAbnormalOwnerUnconfirmed = "rozoriz_abnormal_owner_unconfirmed";
inline constexpr std::string_view kAbnormalBackupFailed = "rozoriz_abnormal_backup_failed";
inline constexpr std::string_view kAbnormalNotRequired = "rozoriz_abnormal_recovery_not_required";
inline constexpr std::string_view kAbnormalObservationFailed = "rozoriz_abnormal_recovery_observation_failed";
inline constexpr std::string_view kAbnormalRecoveryFailed = "rozoriz_abnormal_recovery_failed";
}  // namespace code

inline constexpr std::string_view kAbnormalPlanFeature = "operator-abnormal-runtime-recovery-plan-v1";

// The journal's current release, verified afresh, when the journal allows an
// abnormal recovery of it; a coded refusal otherwise.
Result<format::Release> abnormalRecoveryRelease(const Manager& m, const Context& ctx, const Journal& journal);

// The plan; never fails (every problem is a blocked answer).
managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Manager& m, const Context& ctx);

// The acknowledged recovery. The journal returned with a refusal is the one
// read (empty before it was read).
JournalOutcome recoverAbnormal(const Manager& m, const Context& ctx, std::string_view requestId, bool keepReceipt,
                               const managerwire::AbnormalRecovery& request);

}  // namespace pexo::manager::activation
