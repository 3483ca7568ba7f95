/*
 * Switches the device to another release as one journaled transaction: guards, stop, snapshot,
 * data preparation, launch pointer, start, readiness and enabling, with a phase saved ahead of the
 * steps so that an interrupted run can be read back. Activate takes the activation lock and passes
 * it to activate, which returns the journal together with the status. After a confirmed stop, a
 * failed step goes to compensate, and the journal's flags tell it how far the change got. Two
 * cases leave before the transaction: the release already active is only checked for readiness,
 * and a reusable compiled state goes to activateCompiledCode.
 */
#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::activation {
namespace {

Status recoveryRequired() {
  return OperationError(std::string(code::kRecoveryRequired),
                        "Operazione interrotta: recuperare il Rozoriz prima di cambiare release");
}

bool sameProject(const format::Release& a, const format::Release& b) {
  return a.manifest.projectId == b.manifest.projectId && a.manifest.profileId == b.manifest.profileId;
}

bool replacesProject(const services::StateController* state) { return state != nullptr && state->ReplacesProject(); }

// A candidate without a directory in the release root was never staged (or
// is gone): said so with a code, not with the path verification could not
// read, which stays the cause. Every other refusal is returned unchanged.
Status candidateRefusal(const config::Config& config, std::string_view name, Status refusal) {
  // Checked first so that only a well-formed package name is joined into a path.
  if (!format::PackageIdentifier(name)) return refusal;
  Result<win::FileStat> dir = win::Lstat(winpath::Join(config.releaseRoot, name));
  // Only a definite "not found" earns the clearer code. If the directory exists or cannot be
  // examined, the original refusal stands.
  if (dir.ok() || !IsNotFound(dir.status())) return refusal;
  return OperationError(std::string(code::kReleaseNotInstalled),
                        "Release \"" + std::string(name) + "\" non installata; nessuna modifica applicata",
                        std::move(refusal));
}

}  // namespace

JournalOutcome Manager::Activate(const Context& ctx, std::string_view releaseName,
                                 const ActivationCandidate& candidate) {
  Result<ActivationLock> lock = locked();
  if (!lock.ok()) return {Journal{}, lock.status()};
  return activate(*lock, ctx, releaseName, "install", false, candidate);
}

// The caller must already hold the lock. With force set, the release that is already active goes
// through the change again instead of just being checked for readiness.
JournalOutcome Manager::activate(const ActivationLock& lock, const Context& ctx, std::string_view releaseName,
                                 std::string_view operation, bool force, const ActivationCandidate& candidateOf) {
  const config::Config& config = parts_.config;
  const std::shared_ptr<services::Services>& services = parts_.services;
  const std::shared_ptr<services::StateController>& state = parts_.state;
  // Guards: nothing is written or stopped before the last one passes.
  Result<std::optional<std::string>> presentationPhase = presentation().phase(config);
  if (!presentationPhase.ok()) return {Journal{}, presentationPhase.status()};
  if (services::InterruptedPresentation(*presentationPhase)) {
    return {Journal{}, OperationError(std::string(code::kPresentationRecoveryRequired),
                                      "Recuperare l'aggiornamento della presentazione prima di cambiare release")};
  }
  Journal read;
  if (Status st = readJournal(read); !st.ok()) return {read, st};
  if (!read.Settled()) return {read, recoveryRequired()};

  Result<format::Release> candidate = validateRelease(ctx, releaseName);
  if (!candidate.ok()) return {read, candidateRefusal(config, releaseName, candidate.status())};
  if (Status st = checkReleaseRecovery(ctx, *candidate); !st.ok()) return {read, st};

  std::optional<format::Release> current;
  if (read.current) {
    Result<format::Release> fresh = validateRelease(ctx, read.current->name);
    if (!fresh.ok()) return {read, fresh.status()};
    // The name alone does not prove identity: a current release whose manifest digest differs from
    // the journal's is refused before anything is stopped.
    if (fresh->manifestSha256 != read.current->manifestSha256) {
      return {read, Error("active release journal signature identity mismatch")};
    }
    current = *fresh;
    read.current = current;
  }
  const format::Release* cur = current ? &*current : nullptr;
  if (cur && !sameProject(*cur, *candidate) && !replacesProject(state.get())) {
    return {read, OperationError(std::string(code::kProjectReplacementRequired),
                                 "La sostituzione del progetto richiede conferma, backup e preparazione dei dati "
                                 "da Studio.")};
  }
  if (Status st = state->ValidateChange(ctx, cur, *candidate); !st.ok()) return {read, st};
  // Activating kR1 while kR1 is active ends here: no journal is written and nothing is restarted.
  if (!force && cur && cur->name == candidate->name) {
    return {read, services->Ready(ctx, *candidate)};
  }
  if (canReuseCompiledState(cur, *candidate)) return activateCompiledCode(lock, ctx, read, *candidate, candidateOf);

  // The transaction: the journal is saved before each step.
  Journal j;
  j.formatVersion = 1;
  Result<std::string> opId = NewUuidString();
  if (!opId.ok()) return {read, opId.status()};
  j.operationId = *opId;
  j.operation = std::string(operation);
  j.current = current;
  // The earlier release and the project names are carried over, so a journal left by an unfinished
  // change still holds them.
  j.previous = read.previous;
  j.projectName = read.projectName;
  j.previousProjectName = read.previousProjectName;
  j.candidate = *candidate;
  j.compiledTransferId = candidateOf.transferId;
  j.compiledPresentationBase = candidateOf.presentationBase;
  const format::Release& cand = *candidate;

  // Nothing has been stopped yet, so a failed save simply returns; there is nothing to undo.
  if (Status st = save(j, phase::kStopping); !st.ok()) return {j, st};

  Result<services::StopEvidence> stop = services->FenceAndStop(ctx, cur);
  // An unconfirmed stop is not compensated, since the old backend may still be running. The save's
  // result is ignored because the call already returns an error.
  if (!stopConfirmed(stop, cur)) {
    j.failureCode = std::string(code::kStopUnconfirmed);
    (void)save(j, phase::kStopFailed);
    return {j, OperationError(std::string(code::kStopUnconfirmed),
                              "Rilascio comandi, manutenzione e arresto backend non confermati; release invariata",
                              stop.ok() ? Status() : stop.status())};
  }
  j.servicesStopped = true;
  if (Status st = save(j, phase::kStopped); !st.ok()) return {j, st};

  Result<manager::services::Snapshot> snap = state->Snapshot(ctx, cur);
  if (!snap.ok()) return compensate(lock, ctx, code::kBackupFailed, snap.status(), j);
  if (!ValidSnapshot(*snap)) return compensate(lock, ctx, code::kBackupFailed, Status(), j);
  j.snapshot = *snap;
  if (Status st = save(j, phase::kBackedUp); !st.ok()) return {j, st};

  // Set and saved before Prepare runs, so a crash in the middle of it reads as "data may have
  // changed". Afterwards it is lowered only if Prepare reports no change, or fails with a status
  // saying the state was left alone.
  j.stateMayHaveChanged = true;
  if (Status st = save(j, phase::kPreparingState); !st.ok()) return {j, st};
  Result<bool> prepared = state->Prepare(ctx, cur, cand, *j.snapshot);
  if (!prepared.ok()) {
    if (services::StateLeftUnchanged(prepared.status())) j.stateMayHaveChanged = false;
    return compensate(lock, ctx, code::kStatePreparationFailed, prepared.status(), j);
  }
  j.stateMayHaveChanged = *prepared;

  if (Status st = save(j, phase::kActivating); !st.ok()) return {j, st};
  if (Status st = point(&cand, j.operationId); !st.ok()) return compensate(lock, ctx, code::kPointerFailed, st, j);

  // Both flags change before the start, so the saved journal never claims less than what may have
  // happened. From here a failed save is compensated too, because the pointer already names the
  // candidate.
  j.servicesStopped = false;
  j.startAttempted = true;
  if (Status st = save(j, phase::kStarting); !st.ok()) return compensate(lock, ctx, code::kJournalFailed, st, j);
  if (Status st = services->StartFenced(ctx, cand); !st.ok()) return compensate(lock, ctx, code::kStartFailed, st, j);
  if (Status st = services->Ready(ctx, cand); !st.ok()) return compensate(lock, ctx, code::kReadinessFailed, st, j);
  if (Status st = save(j, phase::kCommitting); !st.ok()) return compensate(lock, ctx, code::kJournalFailed, st, j);
  // Saved before Enable, since a crash during that call leaves it unknown whether commands were
  // admitted.
  j.enableAttempted = true;
  if (Status st = save(j, phase::kEnabling); !st.ok()) return compensate(lock, ctx, code::kJournalFailed, st, j);
  if (Status st = services->Enable(ctx, cand); !st.ok()) return compensate(lock, ctx, code::kAdmissionFailed, st, j);

  // Commit.
  const bool stateBefore = j.stateMayHaveChanged;
  j.current = cand;
  // Going from kR1 to kR2 makes kR1 the previous release. A forced run of kR2 over itself keeps
  // the old previous, so kR2 never becomes its own predecessor.
  j.previous = (cur && cur->name == cand.name) ? read.previous : current;
  j.candidate.reset();
  // A name given with the candidate wins, the same project keeps its name, and another project
  // without a name gets an empty one, not the old project's.
  if (!candidateOf.projectName.empty()) {
    j.projectName = candidateOf.projectName;
  } else if (cur && sameProject(*cur, cand)) {
    j.projectName = read.projectName;
  } else {
    j.projectName.clear();
  }
  j.previousProjectName = read.projectName;
  j.stateMayHaveChanged = j.startAttempted = j.enableAttempted = false;
  j.compiledCommitConfirmed = !j.compiledTransferId.empty() && j.compiledPresentationBase.has_value();
  if (Status st = save(j, phase::kActive); !st.ok()) {
    // The active phase was not saved, so the journal in memory is put back to its state before the
    // commit, with both attempt flags set. Otherwise compensate would see the candidate as already
    // current.
    j.current = current;
    j.previous = read.previous;
    j.candidate = cand;
    j.projectName = read.projectName;
    j.previousProjectName = read.previousProjectName;
    j.stateMayHaveChanged = stateBefore;
    j.startAttempted = j.enableAttempted = true;
    j.compiledCommitConfirmed = false;
    return compensate(lock, ctx, code::kCommitFailed, st, j);
  }
  return {j, Status()};
}

}  // namespace pexo::manager::activation
