/*
 * Moves the recovery service from the before release to the candidate and puts before back when
 * that fails. Begin saves each phase through store_ ahead of the host action it announces, so the
 * stored checkpoint shows how far an interrupted run may have got. After a proven stop, a later
 * failure leads into Restore, which Recover also enters directly for an unfinished checkpoint. The
 * caller's checkpoint is updated in place throughout, and a completed one is only replayed.
 */
#include "rozoriz/manager/software/recovery_transaction.h"

#include <chrono>

#include "core/base/utc_time.h"

namespace pexo::manager::software {
namespace {

using namespace std::chrono_literals;

// The restoration after a proven stop runs to its end within this, even
// when the caller has gone.
constexpr auto kCompensationLimit = 240s;

Status Fail(std::string_view message) { return Error(std::string(message)); }

}  // namespace

// The public entry points call this first, so the host and both callbacks are known to be set
// before they are used.
Status recoveryTransaction::validate(const WindowsRecoveryRefresh& checkpoint) const {
  if (host_ == nullptr || !verify_ || !store_) return Fail(kTransactionIncomplete);
  return checkpoint.validate(projectId_, profileId_);
}

// Phase and time change in the caller's record before the checks and the save, so after an error
// that record can be ahead of the stored one.
Status recoveryTransaction::persist(WindowsRecoveryRefresh& checkpoint, std::string_view phase) const {
  checkpoint.phase = std::string(phase);
  checkpoint.updatedAt = FormatUtcTime(std::chrono::system_clock::now());
  PEXO_RETURN_IF_ERROR(validate(checkpoint));
  return store_(checkpoint);
}

// Compares the whole health, so a different state or buildId counts as a change even when version
// and digest agree.
bool recoveryTransaction::Matches(const SoftwareHealth& health, const WindowsRecoveryRefresh& checkpoint) const {
  return health.projectId == projectId_ && health.profileId == profileId_ && health == checkpoint.health;
}

// Repeats a finished outcome without stopping, selecting, starting or saving anything. A
// rolled-back alignment returns its recorded failure again, together with the current health.
AlignmentOutcome recoveryTransaction::Replay(const Context& ctx, const WindowsRecoveryRefresh& checkpoint) const {
  const SoftwareRelease& effective = checkpoint.effective();
  if (Status st = verify_(ctx, effective); !st.ok()) return {{}, st};
  Result<SoftwareHealth> health = host_->Inspect(ctx, checkpoint, effective);
  if (!health.ok()) return {{}, health.status()};
  if (!Matches(*health, checkpoint)) return {*health, Fail(kReplayHealthChanged)};
  if (checkpoint.rolledBack && checkpoint.failure) {
    return {*health, OperationError(checkpoint.failure->code, checkpoint.failure->message)};
  }
  return {*health, Status()};
}

// A stop that reports no error still fails unless all three proofs hold; with only
// ManagedBackendExited false the result is kNoStopProof.
Status recoveryTransaction::ProvenStop(const Context& ctx, const WindowsRecoveryRefresh& checkpoint) const {
  auto [evidence, st] = host_->Stop(ctx, checkpoint);
  if (!st.ok()) return st;
  return evidence.confirmed() ? Status() : Fail(kNoStopProof);
}

AlignmentOutcome recoveryTransaction::Begin(const Context& ctx, WindowsRecoveryRefresh& c) const {
  if (Status st = validate(c); !st.ok()) return {{}, st};
  if (Status st = ctx.Err(); !st.ok()) return {{}, st};
  if (c.phase == "complete") return Replay(ctx, c);
  if (c.phase != "prepared") return {{}, Fail(kInterruptedAlignment)};

  // Both releases are verified before anything stops, so a bad before release is found while the
  // service is still untouched.
  for (const SoftwareRelease* release : {&c.before, &c.candidate}) {
    if (Status st = verify_(ctx, *release); !st.ok()) return {{}, st};
  }
  Result<SoftwareHealth> before = host_->Inspect(ctx, c, c.before);
  if (!before.ok() || !Matches(*before, c)) return {{}, Fail(kNotVerifiedBefore)};
  SoftwareHealth health = *before;
  if (Status st = persist(c, "prepared"); !st.ok()) return {health, st};
  // With equal releases there is nothing to switch, and this is the one case in which prepared may
  // go straight to complete.
  if (c.before == c.candidate) return {health, persist(c, "complete")};
  if (Status st = ctx.Err(); !st.ok()) return {health, st};
  // Saved before the stop, so that a crash during it leaves a record saying the service may be
  // down.
  if (Status st = persist(c, "stopping"); !st.ok()) return {health, st};
  if (Status stop = ProvenStop(ctx, c); !stop.ok()) {
    // Without a proven stop nothing may be switched back either.
    c.failure = control::controlFailure(stop);
    return {health, Join(stop, persist(c, "recovery_required"))};
  }

  Status failed = [&]() -> Status {
    PEXO_RETURN_IF_ERROR(persist(c, "stopped"));
    // Must precede Select: allows() admits the candidate only from this phase on.
    PEXO_RETURN_IF_ERROR(persist(c, "selecting"));
    PEXO_RETURN_IF_ERROR(verify_(ctx, c.candidate));
    PEXO_RETURN_IF_ERROR(host_->Select(ctx, c, c.candidate));
    PEXO_RETURN_IF_ERROR(persist(c, "starting"));
    PEXO_ASSIGN_OR_RETURN(SoftwareHealth started, host_->Start(ctx, c, c.candidate));
    health = started;
    if (!Matches(started, c)) return Fail(kStateChangedWhileAligning);
    PEXO_ASSIGN_OR_RETURN(SoftwareHealth final, host_->Inspect(ctx, c, c.candidate));
    health = final;
    if (!Matches(final, c)) return Fail(kFinalHealthUnverified);
    PEXO_RETURN_IF_ERROR(verify_(ctx, c.candidate));
    // If this save fails the restoration still runs; recovering may follow both the stored
    // starting and an unrolled complete.
    return persist(c, "complete");
  }();
  if (failed.ok()) return {health, Status()};

  const Context compensation = Context::WithTimeout(Context::Detached(ctx), kCompensationLimit);
  AlignmentOutcome restored = Restore(compensation, c, failed);
  if (!restored.status.ok()) {
    const std::string text = "Windows recovery alignment failed (" + failed.text() +
                             "); explicit recovery required: " + restored.status.text();
    return {restored.health, Wrap(restored.status, text)};
  }
  // A successful restoration is still reported as an error, because the requested alignment did
  // not happen.
  return {restored.health,
          Wrap(failed, "Windows recovery alignment failed; previous recovery restored and verified: " + failed.text())};
}

// Unlike the restoration inside Begin, this one runs under the caller's own context and can be
// cancelled with it.
AlignmentOutcome recoveryTransaction::Recover(const Context& ctx, WindowsRecoveryRefresh& c) const {
  if (Status st = validate(c); !st.ok()) return {{}, st};
  if (Status st = ctx.Err(); !st.ok()) return {{}, st};
  if (c.phase == "complete") return Begin(ctx, c);
  return Restore(ctx, c, Fail(kExplicitlyRestored));
}

AlignmentOutcome recoveryTransaction::Restore(const Context& ctx, WindowsRecoveryRefresh& c,
                                              const Status& cause) const {
  // The flag must be cleared and the failure set before the save, since validate() refuses
  // rolledBack outside complete.
  c.rolledBack = false;
  c.failure = control::controlFailure(cause);
  if (Status st = persist(c, "recovering"); !st.ok()) return {{}, st};
  SoftwareHealth health;
  Status failed = [&]() -> Status {
    // Stops again even after Begin's proven stop, because the candidate may have been started
    // since.
    PEXO_RETURN_IF_ERROR(ProvenStop(ctx, c));
    PEXO_RETURN_IF_ERROR(verify_(ctx, c.before));
    PEXO_RETURN_IF_ERROR(host_->Select(ctx, c, c.before));
    PEXO_ASSIGN_OR_RETURN(SoftwareHealth started, host_->Start(ctx, c, c.before));
    health = started;
    // The expected health is still the recorded one with the candidate's version: putting the
    // recovery service back must leave the Manager as it was.
    if (!Matches(started, c)) return Fail(kRestoreChangedState);
    PEXO_ASSIGN_OR_RETURN(SoftwareHealth final, host_->Inspect(ctx, c, c.before));
    health = final;
    if (!Matches(final, c)) return Fail(kRestoredHealthUnverified);
    return verify_(ctx, c.before);
  }();
  if (failed.ok()) {
    // The failure stays as the cause of the roll-back, giving the pair that a completed record
    // requires.
    c.rolledBack = true;
    return {health, persist(c, "complete")};
  }
  // The record keeps both the original cause and the restoration error, while the returned status
  // carries only the latter and any save error; Begin adds the cause to its own message.
  c.failure = control::controlFailure(Join(cause, failed));
  return {health, Join(failed, persist(c, "recovery_required"))};
}

}  // namespace pexo::manager::software
