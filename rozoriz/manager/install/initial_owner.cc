/*
 * Lets a blank installation record its owner once. The work runs under two locks, activation first
 * and state operation second, and both stay held to the end. An existing receipt ends it early
 * with success. Otherwise the journal, the launch pointer and the new receipt must each pass a
 * check before the store is prepared and the receipt written.
 */
#include "rozoriz/manager/install/initial_owner.h"

#include <optional>
#include <string>

#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/install/credential.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/services/state.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::install {

Status provisionInitialOwner(const config::Config& config) {
  const activation::Manager m = activation::Manager::Reader(config, config::DefaultPathRules());
  PEXO_ASSIGN_OR_RETURN(activation::ActivationLock activation, m.locked());
  Result<win::File> stateLock = lockfile::CreateLockFile(services::StateOperationLockPath(config));
  if (!stateLock.ok()) return Wrap(stateLock.status(), std::string(process::kInitialOwnerStateBusy));
  // The guard is declared after the activation lock, so it is destroyed first and the two locks
  // are given up in reverse order.
  struct Unlock {
    win::File& f;
    ~Unlock() { (void)f.Close(); }
  } unlock{*stateLock};

  PEXO_ASSIGN_OR_RETURN(std::optional<process::InitialOwnerReceipt> existing, process::readInitialOwner(config));
  if (existing) return Status();
  activation::Journal journal;
  PEXO_RETURN_IF_ERROR(m.readJournal(journal));
  // The inactive phase alone does not prove freshness: a journal with that phase but a previous
  // release or a start attempt is still refused.
  const bool neverStarted = journal.phase == activation::phase::kInactive && journal.operationId.empty() &&
                            journal.operation.empty() && !journal.current && !journal.previous && !journal.candidate &&
                            !journal.snapshot && !journal.stateMayHaveChanged && !journal.startAttempted &&
                            !journal.enableAttempted;
  if (!neverStarted) return Error(std::string(process::kInitialOwnerNotFresh));
  // A status query without following links: only a proven absence passes.
  if (!IsNotFound(win::Lstat(activation::LaunchPointerPath(config)).status()))
    return Error(std::string(process::kInitialOwnerPointer));

  const process::InitialOwnerReceipt receipt = process::newInitialOwnerReceipt(config);
  PEXO_RETURN_IF_ERROR(process::initialOwnerUnused(receipt, config));
  state::SQLiteState offline(config, state::SQLiteStateOptions{});
  PEXO_RETURN_IF_ERROR(prepareFreshRozorizStore(config, offline));
  // The receipt comes last. If preparing the store fails, no receipt is written and a later call
  // runs the checks again instead of returning early.
  return process::writeInitialOwner(config, receipt);
}

}  // namespace pexo::manager::install
