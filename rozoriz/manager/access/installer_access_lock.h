// The machine-wide installer mutex: two installer commands never run at once.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "core/platform/mutex.h"
#include "rozoriz/manager/access/installer_access.h"

namespace pexo::manager::access {

// The held installer mutex. Ownership belongs to the thread that took it:
// Release (or destruction) must run on that thread. Releasing twice does
// nothing; failures of the release are ignored.
class InstallerLock {
 public:
  InstallerLock() = default;
  explicit InstallerLock(win::Mutex mutex) : mutex_(std::move(mutex)) {}
  InstallerLock(InstallerLock&&) noexcept = default;
  InstallerLock& operator=(InstallerLock&& other) noexcept;
  ~InstallerLock() { Release(); }

  bool held() const { return mutex_.valid(); }
  void Release();

 private:
  win::Mutex mutex_;
};

// Creates or opens the mutex with the installer file descriptor, refuses one
// whose owner or list is not the installer's, and takes it without waiting
// (an abandoned mutex is taken too). Held: "another Rozoriz installation is
// in progress".
Result<InstallerLock> windowsInstallerLock();

}  // namespace pexo::manager::access
