// The recovery alignment as the one-start SYSTEM worker of a
// "software-refresh-recovery" task runs it: the review checked against the
// machine, the locks, a new alignment begun or an interrupted one restored,
// and the recovery service's acknowledgement of its new start awaited.
//
//   software::SoftwareOutcome out = refreshWindowsRecovery(ctx, updater, id, payload, seams);
#pragma once

#include <functional>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/software/update.h"
#include "rozoriz/manager/software_recovery/admission.h"

namespace pexo::manager::software_recovery {

inline constexpr std::string_view kClaimedRecoveryWorker = "actual claimed SYSTEM recovery worker required";
inline constexpr std::string_view kReviewedHashes =
    "reviewed existing Windows recovery and current Manager hashes required";
inline constexpr std::string_view kBootstrapBeforeAlignment =
    "complete initial signed installation before recovery alignment";
inline constexpr std::string_view kReviewAgain =
    "Manager changed or software update is pending; review recovery selection again";
inline constexpr std::string_view kResumeDiffers = "interrupted Windows recovery alignment differs from this exact review";
inline constexpr std::string_view kRecoveryChangedAfterSelection =
    "Windows recovery changed after selection; no service operation attempted";
inline constexpr std::string_view kPrimaryNotVerified =
    "primary Manager/project state is not verified for recovery alignment";
inline constexpr std::string_view kAcknowledgementMissing =
    "recovery alignment code is verified but service boot acknowledgement is not confirmed";
inline constexpr std::string_view kTerminalCheckpointMissing =
    "recovery alignment terminal checkpoint is missing or changed; inspect before retry";

struct RefreshSeams {
  // The readers of the installed state's features.
  AdmissionSeams admission;
  // With host control, the network lock while no network transaction is
  // open; returns its release.
  std::function<Result<std::function<void()>>(const Context&, const config::Config&)> networkGuard;
};

// The alignment of the claimed task `requestId` under the review `review`:
// `updated` is always false, `rolledBack` the terminal checkpoint's.
software::SoftwareOutcome refreshWindowsRecovery(const Context& ctx, const software::SoftwareUpdater& updater,
                                                 std::string_view requestId,
                                                 const managerwire::ManagerRecoveryRefresh& review,
                                                 const RefreshSeams& seams);

}  // namespace pexo::manager::software_recovery
