// The step machine of one recovery alignment: it moves the recovery service
// from the checkpoint's before release to its candidate, persisting the
// checkpoint before every step and proving the Manager's health before and
// after; a failure after a proven stop restores the before release.
//
//   recoveryTransaction t{project, profile, host, verify, store};
//   auto [health, st] = t.Begin(ctx, checkpoint);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"

namespace pexo::manager::software {

inline constexpr std::string_view kTransactionIncomplete =
    "Windows recovery transaction requires native host, signature verifier and durable storage";
inline constexpr std::string_view kReplayHealthChanged =
    "completed recovery alignment health changed; no operation replayed";
inline constexpr std::string_view kInterruptedAlignment = "interrupted Windows recovery alignment requires explicit recovery";
inline constexpr std::string_view kNotVerifiedBefore =
    "Manager/project or old recovery owner is not verified before alignment";
inline constexpr std::string_view kNoStopProof =
    "Windows recovery alignment has no complete Manager/backend drain and exit proof";
inline constexpr std::string_view kStateChangedWhileAligning =
    "Manager/project state changed while aligning Windows recovery";
inline constexpr std::string_view kFinalHealthUnverified = "Windows recovery alignment final health is not verified";
inline constexpr std::string_view kExplicitlyRestored = "interrupted Windows recovery alignment explicitly restored";
inline constexpr std::string_view kRestoreChangedState =
    "restored Windows recovery did not preserve Manager/project state";
inline constexpr std::string_view kRestoredHealthUnverified = "restored Windows recovery final health is not verified";

// What the alignment drives: the recovery service and the Manager's
// services of this host.
class recoveryTransactionHost {
 public:
  virtual ~recoveryTransactionHost() = default;
  // The running Manager's health, with the recovery service proved to run
  // exactly `release`.
  virtual Result<SoftwareHealth> Inspect(const Context& ctx, const WindowsRecoveryRefresh& checkpoint,
                                         const SoftwareRelease& release) const = 0;
  // Stops the Manager, the backend and the recovery service with proof.
  virtual std::pair<SoftwareStopEvidence, Status> Stop(const Context& ctx,
                                                       const WindowsRecoveryRefresh& checkpoint) const = 0;
  // Points the recovery service at `release`.
  virtual Status Select(const Context& ctx, const WindowsRecoveryRefresh& checkpoint,
                        const SoftwareRelease& release) const = 0;
  // Starts the recovery service on `release`, then the Manager.
  virtual Result<SoftwareHealth> Start(const Context& ctx, const WindowsRecoveryRefresh& checkpoint,
                                       const SoftwareRelease& release) const = 0;
};

// The health last obtained, and the outcome.
struct AlignmentOutcome {
  SoftwareHealth health;
  Status status;
};

class recoveryTransaction {
 public:
  using Verifier = std::function<Status(const Context&, const SoftwareRelease&)>;
  using Store = std::function<Status(const WindowsRecoveryRefresh&)>;

  recoveryTransaction(std::string projectId, std::string profileId, const recoveryTransactionHost* host,
                      Verifier verify, Store store)
      : projectId_(std::move(projectId)),
        profileId_(std::move(profileId)),
        host_(host),
        verify_(std::move(verify)),
        store_(std::move(store)) {}

  // Runs the alignment of a "prepared" checkpoint, or replays a "complete" one.
  AlignmentOutcome Begin(const Context& ctx, WindowsRecoveryRefresh& checkpoint) const;
  // Restores the before release of an interrupted alignment, or replays a
  // complete one.
  AlignmentOutcome Recover(const Context& ctx, WindowsRecoveryRefresh& checkpoint) const;

  Status validate(const WindowsRecoveryRefresh& checkpoint) const;
  // Sets the phase and time, then makes the checkpoint durable.
  Status persist(WindowsRecoveryRefresh& checkpoint, std::string_view phase) const;

 private:
  bool Matches(const SoftwareHealth& health, const WindowsRecoveryRefresh& checkpoint) const;
  AlignmentOutcome Replay(const Context& ctx, const WindowsRecoveryRefresh& checkpoint) const;
  // Stop with its complete proof, or the stop's failure.
  Status ProvenStop(const Context& ctx, const WindowsRecoveryRefresh& checkpoint) const;
  AlignmentOutcome Restore(const Context& ctx, WindowsRecoveryRefresh& checkpoint, const Status& cause) const;

  std::string projectId_;
  std::string profileId_;
  const recoveryTransactionHost* host_;
  Verifier verify_;
  Store store_;
};

}  // namespace pexo::manager::software
