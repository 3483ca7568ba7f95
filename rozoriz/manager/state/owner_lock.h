// The Windows state owner lock: the guard "rozoriz-state.lock" at the
// Rozoriz data root, a pin on its "data" directory (a handle that denies
// delete sharing, so the directory cannot be moved or removed) and the owner
// file "rozoriz-owner.lock" inside it, which the Rozoriz backend holds while
// it runs. Also the identity that owns state objects and the checks of the
// backend host service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::state {

inline constexpr std::string_view kGuardFile = "rozoriz-state.lock";
inline constexpr std::string_view kOwnerFile = "rozoriz-owner.lock";
inline constexpr std::string_view kBackendServiceName = "PexoRozorizBackend";

inline constexpr std::string_view kSwapGuardRequired = "stable Windows state guard required before restore swap";
inline constexpr std::string_view kIdentityRequired =
    "local Windows data path and virtual service identity required; Unix UID/GID overrides are unavailable";
inline constexpr std::string_view kBackendHostRunning = "offline archive operations require a stopped SCM backend host";
inline constexpr std::string_view kGuardNotEmpty = "empty stable Rozoriz state guard required";
inline constexpr std::string_view kOwnershipEscapes = "state ownership target escapes enrolled data root";
inline constexpr std::string_view kOwnershipLink = "link in Windows state ownership tree";
inline constexpr std::string_view kOwnershipEscaped = "Windows state entry escaped enrolled root";

class AdmissionHistory;

// The state controller's options, from the private settings.
struct SQLiteStateOptions {
  std::string Passphrase;
  std::map<std::string, std::string> PrivateEnvironment;
  uint32_t UID = 0;
  uint32_t GID = 0;
  std::string MySQLAdminURL;
  // The admission record's reader for the initial migration's change check.
  std::shared_ptr<const AdmissionHistory> Admissions;
};

// The held owner lock. Close releases the owner file, the pin, the guard and
// the root in this order, once; later calls return the first result.
class WindowsStateOwnerLock final : public services::Held {
 public:
  ~WindowsStateOwnerLock() override;
  Status Close();
  // Closes the owner file and then the pin; the guard and root stay.
  Status closeDataPin();
  bool holdsData() const { return pin_.valid(); }
  bool holdsGuard() const { return guard_.valid() && root_.valid(); }
  bool closed() const { return closed_; }
  const config::Config& config() const { return config_; }

 private:
  friend Result<std::unique_ptr<WindowsStateOwnerLock>> openWindowsStateOwnerLock(const SQLiteStateOptions&, bool,
                                                                                  const config::Config&);
  win::File file_;
  win::File pin_;
  win::File guard_;
  win::File root_;
  config::Config config_;
  bool closed_ = false;
  Status err_;
};

// Takes the owner lock. With `dataOptional` a missing "data" directory gives
// a lock of guard and root only.
Result<std::unique_ptr<WindowsStateOwnerLock>> openWindowsStateOwnerLock(const SQLiteStateOptions& options,
                                                                         bool dataOptional,
                                                                         const config::Config& config);

// Lets the data directory be moved while the guard still keeps a Rozoriz
// from starting. `lock` must be held.
Status prepareStateSwap(WindowsStateOwnerLock* lock);

// The exclusive lock-file open of `name` inside `directory`.
Result<win::File> openWindowsStateLock(const win::File& directory, std::string_view name, const win::Sid& identity,
                                       bool production);

// The SID that owns state objects: the backend's virtual account in
// production, else the current process user.
Result<win::Sid> stateIdentity(const SQLiteStateOptions& options, const config::Config& config);
Result<win::Sid> windowsStateIdentity(const SQLiteStateOptions& options, const config::Config& config);
Result<win::Sid> currentUserSID();

// An absolute, clean drive-letter path that is neither a drive root nor UNC.
bool localWindowsStatePath(std::string_view path);

Status validateStateAccount(const SQLiteStateOptions& options, const config::Config& config);
Status requireWindowsStateStopped(const config::Config& config);
Status setStateOwnership(std::string_view target, const SQLiteStateOptions& options, const config::Config& config);

// "\??\" + path: the NT form of a Win32 drive path.
std::string ntPath(std::string_view path);
// Opens a directory (or "." relative to `root`) without following a reparse
// point, sharing everything.
Result<win::File> openDirectoryAt(const win::File* root, std::string_view name, uint32_t access);

}  // namespace pexo::manager::state
