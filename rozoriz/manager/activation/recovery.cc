#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager {

JournalOutcome Manager::Recover(const Context& ctx) {
  Result<HeldPtr> lock = locked();
  if (!lock.ok()) return {Journal{}, lock.status()};
  Result<std::optional<std::string>> presentation = neighbours.presentationPhase(*this);
  if (!presentation.ok()) return {Journal{}, presentation.status()};
  const auto& p = *presentation;
  const bool interrupted = p && (*p == "preparing" || *p == "switching" || *p == "recovery_required");
  if (Status st = neighbours.reconcilePresentation(*this, ctx); !st.ok()) return {Journal{}, st};
  Journal j;
  if (Status st = readJournal(j); !st.ok()) return {j, st};
  if (j.Settled()) {
    if (interrupted) return {j, Status()};
    return {j, Error("no interrupted Rozoriz operation to recover")};
  }
  Status st = recover(ctx, j);
  return {j, st};
}

}  // namespace pexo::manager
