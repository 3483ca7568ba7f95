/*
 * Wraps the named installer mutex in a movable object that gives it up on destruction. The mutex
 * is created or opened first, then its owner and access list are checked, and only then is it
 * taken.
 */
#include "rozoriz/manager/access/installer_access_lock.h"

#include "core/platform/mutex.h"
#include "rozoriz/manager/access/installer_access.h"

namespace pexo::manager::access {

using namespace pexo::win;

InstallerLock& InstallerLock::operator=(InstallerLock&& other) noexcept {
  if (this != &other) {
    // The mutex held so far must be given up before its handle is overwritten.
    Release();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

void InstallerLock::Release() {
  // Lets the destructor run harmlessly after an explicit Release.
  if (!mutex_.valid()) return;
  (void)ReleaseMutex(mutex_);
  (void)mutex_.Close();
}

Result<InstallerLock> windowsInstallerLock() {
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, windowsInstallerDescriptor(false, false));
  SecurityAttributes sa{&sd, false};
  PEXO_ASSIGN_OR_RETURN(CreatedMutex created,
                        CreateMutex(kInstallerMutexName, false, &sa, kSynchronize | kMutexModifyState | kReadControl));
  Mutex m = std::move(created.handle);
  // A mutex of that name made by anyone else is not ours to trust.
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor current, GetSecurityInfo(m, secinfo::kOwner | secinfo::kDacl));
  PEXO_RETURN_IF_ERROR(windowsInstallerPrivateDescriptor(current));
  // Creation did not ask for initial ownership, so this wait is what takes the mutex, even for its
  // creator.
  PEXO_ASSIGN_OR_RETURN(uint32_t waited, WaitForSingleObject(m, 0));
  if (waited == wait::kObject0 || waited == wait::kAbandoned) return InstallerLock(std::move(m));
  return Error(std::string(kInstallerBusy));
}

}  // namespace pexo::manager::access
