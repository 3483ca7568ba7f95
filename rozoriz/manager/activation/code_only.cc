// Code-only activation: between two compiled builds of one project that
// share schema, storage and credentials, the stored state is reused as it
// is, so no backup is taken and nothing is prepared or restored.
#include "core/base/uuid.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/services/state.h"

namespace pexo::manager::activation {

// Decides from the two manifests alone, with no I/O, and stops at the first difference. The order
// matters because the later checks index and dereference values whose presence the earlier ones
// establish.
bool compiledStateReusable(const format::Release* current, const format::Release& candidate) {
  if (current == nullptr) return false;
  const format::Manifest& a = current->manifest;
  const format::Manifest& b = candidate.manifest;
  // Equal versions are not enough: two format 4 releases are refused as well.
  if (a.formatVersion != 5 || b.formatVersion != 5) return false;
  if (a.projectId != b.projectId || a.profileId != b.profileId) return false;
  if (a.compiler.digest != b.compiler.digest) return false;
  // The size tests must stay ahead of artifacts[0]. An empty application version is refused on its
  // own, since two empty strings would otherwise count as a match.
  if (a.artifacts.size() != 1 || b.artifacts.size() != 1 || a.artifacts[0].applicationVersion.empty() ||
      a.artifacts[0].applicationVersion != b.artifacts[0].applicationVersion || a.protocolVersion != b.protocolVersion) {
    return false;
  }
  // Both contracts must be present before they are dereferenced. The readable schemas must be
  // equal as a whole, so {1, 2} against {1} fails even though they overlap.
  if (!a.rozoriz || !b.rozoriz || a.rozoriz->schemaVersion != 1 || b.rozoriz->schemaVersion != 1 ||
      a.rozoriz->storageProvider != b.rozoriz->storageProvider ||
      a.rozoriz->readableSchemas != b.rozoriz->readableSchemas) {
    return false;
  }
  return a.credentialRefs == b.credentialRefs && a.credentialTypes == b.credentialTypes;
}

bool Manager::canReuseCompiledState(const format::Release* current, const format::Release& candidate) const {
  // Only the plain controller itself: a credential, frame-policy or
  // replacement layer changes the state and needs the full path.
  const std::shared_ptr<services::StateController>& s = parts_.state;
  if (!s) return false;
  std::shared_ptr<services::TransactionalState> plain = s->transactionalState();
  // Compares object identity, not type: the controller qualifies only when the transactional state
  // it hands out is itself. The cast brings both pointers to the same base type, so their
  // addresses can be compared.
  if (!plain || static_cast<services::StateController*>(plain.get()) != s.get()) return false;
  return compiledStateReusable(current, candidate);
}

// The order is stop, validate, move the pointer, start, wait for readiness, enable, commit.
// Failures up to the saved stop return directly; from ValidateChange on they go through
// compensate.
JournalOutcome Manager::activateCompiledCode(const ActivationLock& lock, const Context& ctx, const Journal& read,
                                             const format::Release& cand, const ActivationCandidate& candidateOf) {
  const format::Release* cur = read.current ? &*read.current : nullptr;
  // Checked here again, so a caller that skipped the test gets an error while the journal and the
  // services are still untouched.
  if (!canReuseCompiledState(cur, cand)) return {read, Error("compiled state reuse was not certified")};

  Journal j;
  j.formatVersion = 1;
  Result<std::string> opId = NewUuidString();
  if (!opId.ok()) return {read, opId.status()};
  j.operationId = *opId;
  j.operation = "compiled-code";
  // Set before the first save, so that recovery working from any later copy of this journal
  // neither marks the state as changed nor looks for a snapshot.
  j.codeStateReuse = true;
  j.current = read.current;
  j.previous = read.previous;
  j.projectName = read.projectName;
  j.previousProjectName = read.previousProjectName;
  j.candidate = cand;
  j.compiledTransferId = candidateOf.transferId;
  j.compiledPresentationBase = candidateOf.presentationBase;

  // The intent is on record before any service is touched; if this save fails, nothing has been
  // stopped.
  if (Status st = save(j, phase::kStopping); !st.ok()) return {j, st};
  Result<services::StopEvidence> stop = services()->FenceAndStop(ctx, cur);
  if (!stopConfirmed(stop, cur)) {
    // Recording the failure is best effort: the caller gets the unconfirmed stop as its error
    // whether or not this save succeeds.
    j.failureCode = std::string(code::kStopUnconfirmed);
    (void)save(j, phase::kStopFailed);
    return {j, OperationError(std::string(code::kStopUnconfirmed),
                              "Arresto e rilascio comandi non confermati; release invariata",
                              stop.ok() ? Status() : stop.status())};
  }
  j.servicesStopped = true;
  if (Status st = save(j, phase::kStopped); !st.ok()) return {j, st};

  if (Status st = state()->ValidateChange(ctx, cur, cand); !st.ok()) {
    return compensate(lock, ctx, code::kStateIncompatible, st, j);
  }
  // startAttempted is still false here, so if moving the pointer fails, recovery stops the current
  // release and not the candidate.
  if (Status st = point(&cand, j.operationId); !st.ok()) return compensate(lock, ctx, code::kPointerFailed, st, j);
  j.servicesStopped = false;
  // Raised and saved before StartFenced, because a start that fails halfway may leave the
  // candidate running, and recovery picks its stop target from this flag.
  j.startAttempted = true;
  if (Status st = save(j, phase::kStarting); !st.ok()) return compensate(lock, ctx, code::kJournalFailed, st, j);
  if (Status st = services()->StartFenced(ctx, cand); !st.ok()) return compensate(lock, ctx, code::kStartFailed, st, j);
  if (Status st = services()->Ready(ctx, cand); !st.ok()) return compensate(lock, ctx, code::kReadinessFailed, st, j);
  j.enableAttempted = true;
  if (Status st = save(j, phase::kEnabling); !st.ok()) return compensate(lock, ctx, code::kJournalFailed, st, j);
  if (Status st = services()->Enable(ctx, cand); !st.ok()) return compensate(lock, ctx, code::kAdmissionFailed, st, j);

  // The commit is built in a copy. If its save fails, compensate receives j, which still holds the
  // candidate, the old current release and the attempt flags.
  Journal done = j;
  done.current = cand;
  // A forced re-activation of the release in force keeps the true previous
  // release, so rollback and retention still find it.
  done.previous = (cur && cur->name == cand.name) ? read.previous : read.current;
  done.candidate.reset();
  done.startAttempted = done.enableAttempted = false;
  done.codeStateReuse = false;
  // Needs both a transfer id and a base; an activation given neither commits with false.
  done.compiledCommitConfirmed = !done.compiledTransferId.empty() && done.compiledPresentationBase.has_value();
  done.previousProjectName = read.projectName;
  if (!candidateOf.projectName.empty()) done.projectName = candidateOf.projectName;
  if (Status st = save(done, phase::kActive); !st.ok()) return compensate(lock, ctx, code::kCommitFailed, st, j);
  return {done, Status()};
}

}  // namespace pexo::manager::activation
