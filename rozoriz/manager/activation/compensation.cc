/*
 * Undoes a release change that failed partway and brings back the release that was in force. The
 * compensate method works on a copy of the journal, lets recover do the steps, and turns the
 * result into the error for the caller. In recover, whatever may be running is stopped first, then
 * the state is restored if it may have changed, then the pointer is moved back and the old release
 * started. The journal flags choose the branches, so they must have been set before the steps they
 * describe.
 */
#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::activation {
namespace {

Status fail(std::string_view c, std::string message, Status cause = Status()) {
  return OperationError(std::string(c), std::move(message), std::move(cause));
}

}  // namespace

JournalOutcome Manager::compensate(const ActivationLock& lock, const Context& ctx, std::string_view failureCode,
                                   Status cause, const Journal& journal) {
  Journal copy = journal;
  copy.failureCode = std::string(failureCode);
  // Recovery gets a time limit of its own, detached from the caller's context, whose deadline may
  // be the very reason for the failure.
  Context undo = Context::WithTimeout(Context::Detached(ctx), kCompensationTimeout);
  Status rec = recover(lock, undo, copy);
  if (!rec.ok()) {
    // recover replaces the journal's failure code with its own when it fails, so the original code
    // and cause survive only in this joined status.
    return {copy, Join(fail(failureCode, "Aggiornamento Rozoriz non riuscito", cause), rec)};
  }
  if (copy.current) {
    return {copy, fail(failureCode, "Aggiornamento rifiutato; release precedente recuperata", cause)};
  }
  return {copy, fail(failureCode, "Aggiornamento rifiutato; backend fermo, dati conservati", cause)};
}

// The lock parameter is not used in the body; it obliges the caller to have an activation lock at
// hand.
Status Manager::recover(const ActivationLock&, const Context& ctx, Journal& j) {
  PEXO_RETURN_IF_ERROR(save(j, phase::kRecovering));

  bool previousStarted = false;
  // Every error exit after the first save: stop a restarted previous
  // release again and record the failure.
  auto failed = [&](Status err) -> Status {
    // Raised just before the restart, so a start that fails halfway is stopped again too. The stop
    // gets a fresh time limit because ctx may have run out by then.
    if (previousStarted) {
      Context stopCtx = Context::WithTimeout(Context::Detached(ctx), kFinalStopTimeout);
      const format::Release* cur = j.current ? &*j.current : nullptr;
      Result<services::StopEvidence> stop = services()->FenceAndStop(stopCtx, cur);
      j.servicesStopped = stopConfirmed(stop, cur);
    }
    j.failureCode = std::string(code::kRecoveryFailed);
    (void)save(j, phase::kRecoveryFailed);
    return err;
  };

  const format::Release* target = nullptr;
  // Stops the release that may be running: the candidate once a start was attempted, otherwise the
  // current one. With neither recorded, the stop is still requested, with a null target.
  if (j.startAttempted) {
    if (j.candidate) target = &*j.candidate;
  } else if (j.current) {
    target = &*j.current;
  }
  j.servicesStopped = false;
  Result<services::StopEvidence> stop = services()->FenceAndStop(ctx, target);
  if (!stopConfirmed(stop, target)) {
    return failed(fail(code::kRecoveryStopUnconfirmed, "Recupero fermato: arresto del backend non confermato",
                       stop.ok() ? Status() : stop.status()));
  }
  j.servicesStopped = true;

  // The journal's claim is not taken on its word: if the pair or the state controller no longer
  // qualifies, recovery ends here with the backend stopped.
  if (j.codeStateReuse) {
    if (!j.candidate || !canReuseCompiledState(j.current ? &*j.current : nullptr, *j.candidate)) {
      return failed(Error("compiled code-only recovery compatibility is no longer valid"));
    }
  }
  // On the full path a started candidate may have written to the state. This is saved before
  // restoring, so an interrupted recovery still knows about it. With code reuse the flag stays as
  // it was, so a failed Ready leads to no restore.
  if (j.startAttempted && !j.enableAttempted && !j.codeStateReuse) {
    j.stateMayHaveChanged = true;
    if (Status st = save(j, phase::kRecovering); !st.ok()) return failed(st);
  }
  if (j.stateMayHaveChanged) {
    // Once commands may have been admitted, the snapshot can be older than data worth keeping, so
    // restoring is left to an explicit decision.
    if (j.enableAttempted) {
      return failed(fail(code::kStateRecoveryRequired,
                         "Backend fermo: una migrazione con comandi gia ammessi richiede recupero dati esplicito; "
                         "nessun dato viene sovrascritto"));
    }
    // The old release is checked before the data is overwritten; otherwise the state could be
    // rolled back for a release that can no longer run.
    if (j.current) {
      Result<format::Release> fresh = validateRelease(ctx, j.current->name);
      if (!fresh.ok()) return failed(fresh.status());
      if (fresh->manifestSha256 != j.current->manifestSha256) {
        return failed(Error("previous release signature identity mismatch before state recovery"));
      }
      if (Status st = conversion().requirePreservedHistoryReader(ctx, config(), *fresh); !st.ok()) return failed(st);
    }
    std::optional<manager::services::Snapshot> backup = j.snapshot;
    // When a release is being replaced by itself after an abnormal end, the backup comes from that
    // recovery's receipt and j.snapshot is ignored, even if set.
    if (j.abnormalRecovery && j.abnormalRecovery->phase != "active" && j.current && j.candidate &&
        j.current->name == j.candidate->name) {
      backup = j.abnormalRecovery->backup;
    }
    if (!backup) return failed(Error("state recovery snapshot missing"));
    if (Status st = state()->Restore(ctx, *backup); !st.ok()) {
      return failed(fail(code::kStateRestoreFailed, "Ripristino dei dati non riuscito; backend fermo", st));
    }
    j.stateMayHaveChanged = false;
  }

  if (j.current) {
    // Validated here as well, since the check above runs only when state is restored.
    Result<format::Release> fresh = validateRelease(ctx, j.current->name);
    if (!fresh.ok()) return failed(fresh.status());
    if (fresh->manifestSha256 != j.current->manifestSha256) {
      return failed(Error("previous release signature identity mismatch"));
    }
    j.current = *fresh;
  }
  // Moved before the start, because the pointer names the release the backend must start. With no
  // current release it receives null.
  if (Status st = point(j.current ? &*j.current : nullptr, j.operationId); !st.ok()) return failed(st);

  if (j.current) {
    previousStarted = true;
    j.servicesStopped = false;
    if (Status st = services()->StartFenced(ctx, *j.current); !st.ok()) return failed(st);
    if (Status st = services()->Ready(ctx, *j.current); !st.ok()) return failed(st);
    if (Status st = services()->Enable(ctx, *j.current); !st.ok()) return failed(st);
    j.servicesStopped = false;
  }

  j.candidate.reset();
  j.startAttempted = j.enableAttempted = false;
  j.codeStateReuse = false;
  if (j.abnormalRecovery && j.abnormalRecovery->phase != "active") j.abnormalRecovery->phase = "active";
  // If this save fails, the release just started is stopped again, so it does not run on under a
  // journal that still says recovering.
  if (Status st = save(j, j.current ? phase::kActive : phase::kInactive); !st.ok()) return failed(st);
  return Status();
}

}  // namespace pexo::manager::activation
