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

namespace pexo::manager {

Status provisionInitialOwner(const Config& config) {
  const Manager m = Manager::Reader(config, DefaultPathRules());
  PEXO_ASSIGN_OR_RETURN(ActivationLock activation, m.locked());
  Result<win::File> stateLock = lockfile::CreateLockFile(StateOperationLockPath(config));
  if (!stateLock.ok()) return Wrap(stateLock.status(), std::string(kInitialOwnerStateBusy));
  struct Unlock {
    win::File& f;
    ~Unlock() { (void)f.Close(); }
  } unlock{*stateLock};

  PEXO_ASSIGN_OR_RETURN(std::optional<InitialOwnerReceipt> existing, readInitialOwner(config));
  if (existing) return Status();
  Journal journal;
  PEXO_RETURN_IF_ERROR(m.readJournal(journal));
  const bool neverStarted = journal.phase == phase::kInactive && journal.operationId.empty() &&
                            journal.operation.empty() && !journal.current && !journal.previous &&
                            !journal.candidate && !journal.snapshot && !journal.stateMayHaveChanged &&
                            !journal.startAttempted && !journal.enableAttempted;
  if (!neverStarted) return Error(std::string(kInitialOwnerNotFresh));
  // A status query without following links: only a proven absence passes.
  if (!IsNotFound(win::Lstat(LaunchPointerPath(config)).status())) return Error(std::string(kInitialOwnerPointer));

  const InitialOwnerReceipt receipt = newInitialOwnerReceipt(config);
  PEXO_RETURN_IF_ERROR(initialOwnerUnused(receipt, config));
  state::SQLiteState offline(config, state::SQLiteStateOptions{});
  PEXO_RETURN_IF_ERROR(prepareFreshRozorizStore(config, offline));
  return writeInitialOwner(config, receipt);
}

}  // namespace pexo::manager
