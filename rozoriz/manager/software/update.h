// The Manager's own software update: the candidate staged from the inbox,
// the running Manager proven quiet, both services stopped, switched to the
// candidate and started again; any failure behind the stop puts the
// previous code back. Every step is journalled in "software-state.json"
// before it runs, so an interrupted operation is finished by Recover.
//
//   SoftwareOperations ops{updater, neighbours};
//   Result<SoftwareResult> r = ops.Update(ctx, requestId, payload);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {

inline constexpr auto kHandoverLimit = std::chrono::seconds(120);
inline constexpr auto kHandoverPoll = std::chrono::milliseconds(250);
inline constexpr auto kRollbackLimit = std::chrono::seconds(240);
inline constexpr uint64_t kCacheReserve = 268'435'456;
inline constexpr uint64_t kCodeRootReserve = 583'008'256;

inline constexpr std::string_view kOperationUuidRequired = "Manager software operation UUID required";
inline constexpr std::string_view kServiceRecoveryBeforeUpdate =
    "service-template recovery required before Manager update";
inline constexpr std::string_view kBootstrapUnfinished =
    "inactive Manager bootstrap is unfinished; software update refused";
inline constexpr std::string_view kUuidReused = "Manager operation UUID reused with different input";
inline constexpr std::string_view kUnfinishedUpdate = "unfinished Manager software update; explicit recovery required";
inline constexpr std::string_view kAlignmentUnfinished =
    "unfinished recovery bootstrap alignment; explicitly complete it before another Manager update";
inline constexpr std::string_view kManagerChanged = "Manager changed since update selection";
inline constexpr std::string_view kNotUpdateable = "actual Manager is not in an updateable verified state";
inline constexpr std::string_view kHandoverInspection = "Manager software handover inspection failed";
inline constexpr std::string_view kStateChangedBeforeHandover = "Manager/project state changed before software handover";
inline constexpr std::string_view kPreflightFailed = "software handover preflight failed";
inline constexpr std::string_view kAbortedBeforeStop =
    "Software update aborted before stopping; project state must be checked";
inline constexpr std::string_view kCandidateIncompatible =
    "Manager candidate incompatible with signed project requirements; original service unchanged";
inline constexpr std::string_view kStopNotConfirmed = "Manager/backend stop not confirmed; recovery required";
inline constexpr std::string_view kStopEvidenceIncomplete = "stop evidence incomplete";
inline constexpr std::string_view kNewHealthMismatch = "new Manager health or project state identity mismatch";
inline constexpr std::string_view kUpdateRestored = "Manager update failed and previous code was restored";
inline constexpr std::string_view kNoPendingOperation = "no pending Manager software operation";
inline constexpr std::string_view kExitUncertain = "cannot restore Manager code while exit is uncertain";
inline constexpr std::string_view kPreviousRestartUnverified = "previous Manager restart not verified";
inline constexpr std::string_view kServiceRecoveryBeforeRecovery =
    "service-template recovery required before Manager recovery";
inline constexpr std::string_view kBootstrapOwnRecovery = "inactive Manager bootstrap requires its own recovery";
inline constexpr std::string_view kInterruptedRecovered = "Interrupted Manager update recovered; previous code restored";
inline constexpr std::string_view kUploadDiffers = "Manager upload differs from signed archive";
inline constexpr std::string_view kExactSizeUpload = "regular exact-size Manager upload required";

// A result and an error together: a replayed failure and a failure that
// was rolled back both carry the result they reached.
struct SoftwareOutcome {
  SoftwareResult result;
  Status error;
};

// What the operations consult beyond this library. An unset member refuses
// the operation; it never counts as a check passed.
struct SoftwareNeighbours {
  // The host network guard: with host control it holds the network lock
  // while no network transaction is open. Returns its release.
  std::function<Result<std::function<void()>>(const Context&, const config::Config&)> networkGuard;
  // Whether the recovery alignment checkpoint exists in a phase other than
  // complete; an error when it cannot be read.
  std::function<Result<bool>(const config::Config&)> alignmentPending;
  // The signed project's required features against one release.
  std::function<Status(const Context&, const SoftwareRelease&)> compatibility;
};

class SoftwareOperations {
 public:
  SoftwareOperations(SoftwareUpdater updater, SoftwareNeighbours neighbours)
      : updater_(std::move(updater)), neighbours_(std::move(neighbours)) {}

  SoftwareOutcome Update(const Context& ctx, std::string_view requestId,
                         const managerwire::ManagerSoftwareUpdate& payload);
  SoftwareOutcome Recover(const Context& ctx);

  // The candidate staged from the inbox and verified as installed. The
  // caller holds the software lock.
  Result<SoftwareRelease> stage(const Context& ctx, const managerwire::ManagerSoftwareUpdate& payload,
                                const SoftwareRelease& current, const win::File& lock);

  // The rollback after a failure behind the stop, detached from the
  // caller's cancellation and bounded by the rollback limit.
  SoftwareOutcome failed(const Context& ctx, SoftwareState& state, const Status& cause);
  // Puts `before` back from whatever phase is pending; `reason` becomes the
  // receipt's failure.
  SoftwareOutcome recover(const Context& ctx, SoftwareState& state, std::string_view reason);

 private:
  Status persist(const SoftwareState& state) const;
  // Moves the pending operation to `phase` once the write succeeded; `state`
  // always holds what was last persisted.
  Status advance(SoftwareState& state, std::string_view phase) const;
  // Ends the pending operation on a copy, so that a failed write leaves
  // `state` as it was last persisted.
  Status finish(SoftwareState& state, SoftwareReceipt receipt) const;
  Status compatible(const Context& ctx, const SoftwareRelease& release) const;
  Result<std::function<void()>> guardNetwork(const Context& ctx) const;
  // The handover preflight: the health of a quiet Manager on `current`.
  Result<SoftwareHealth> handover(const Context& ctx, SoftwareState& state);

  SoftwareUpdater updater_;
  SoftwareNeighbours neighbours_;
};

}  // namespace pexo::manager::software
