/*
 * Goes back to the journal's previous release by running the ordinary activate transaction on it,
 * under a lock held from before the journal is read until activate returns.
 */
#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::activation {

JournalOutcome Manager::Rollback(const Context& ctx) {
  Result<ActivationLock> lock = locked();
  if (!lock.ok()) return {Journal{}, lock.status()};
  Journal read;
  if (Status st = readJournal(read); !st.ok()) return {read, st};
  if (read.phase != phase::kActive || !read.previous) {
    return {read, OperationError(std::string(code::kRollbackUnavailable),
                                 "Nessuna release precedente disponibile o Rozoriz da recuperare")};
  }
  // The state controller is swapped on this copy only, so this Manager keeps its own.
  Manager copy = *this;
  ActivationCandidate candidate;
  candidate.projectName = read.previousProjectName;
  const format::Release& prev = *read.previous;
  // A different project or profile needs a replacement controller built from the snapshot. Without
  // a current release there is nothing to compare, and the existing controller stays.
  if (read.current && (read.current->manifest.projectId != prev.manifest.projectId ||
                       read.current->manifest.profileId != prev.manifest.profileId)) {
    if (!read.snapshot) return {read, Error("previous project backup unavailable; no project or data changed")};
    Result<std::shared_ptr<services::StateController>> replacement =
        parts_.replacement->controller(copy, *read.snapshot, prev);
    if (!replacement.ok()) return {read, replacement.status()};
    copy = withState(*replacement);
  }
  return copy.activate(*lock, ctx, prev.name, "rollback", false, candidate);
}

}  // namespace pexo::manager::activation
