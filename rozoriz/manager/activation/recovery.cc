/*
 * Settles presentation work first and the journal second, both under one activation lock.
 */
#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::activation {

JournalOutcome Manager::Recover(const Context& ctx) {
  Result<ActivationLock> lock = locked();
  if (!lock.ok()) return {Journal{}, lock.status()};
  // Read before reconcile runs, so that line of evidence is still there when the journal turns out
  // to be settled: finished presentation work then counts as success instead of "nothing to
  // recover".
  Result<std::optional<std::string>> presentation = this->presentation().phase(config());
  if (!presentation.ok()) return {Journal{}, presentation.status()};
  const bool interrupted = services::InterruptedPresentation(*presentation);
  if (Status st = this->presentation().reconcile(ctx, config()); !st.ok()) return {Journal{}, st};
  Journal j;
  if (Status st = readJournal(j); !st.ok()) return {j, st};
  if (j.Settled()) {
    if (interrupted) return {j, Status()};
    return {j, Error("no interrupted Rozoriz operation to recover")};
  }
  Status st = recover(*lock, ctx, j);
  return {j, st};
}

}  // namespace pexo::manager::activation
