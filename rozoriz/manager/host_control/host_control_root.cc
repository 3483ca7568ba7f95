/*
 * Creates or checks the directory tree through which the backend hands requests to the SYSTEM
 * Manager. prepareWindowsHostControl tests identity and configuration before touching the disk,
 * then goes through the directories parents first: installer directories with or without backend
 * traversal, then the queues. Each directory is checked after it has been made or found, so an
 * existing one with other rights ends the run with an error.
 */
#include "rozoriz/manager/host_control/host_control_root.h"

#include <string>
#include <vector>

#include "core/platform/access_rights.h"
#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"
#include "core/platform/token.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/state_access.h"
#include "rozoriz/manager/process/launch_file.h"

namespace pexo::manager::host_control {
namespace {

// Backup semantics are required to open a directory at all. The reparse flag opens a junction
// itself and not its target, so the rights that get checked belong to the named entry.
Result<win::File> openDirectory(std::string_view path) {
  return win::CreateFile(path, win::kReadControl | win::kFileReadAttributes,
                         win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                         win::kOpenExisting, win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint);
}

// The private directory: installer-owned and listing only SYSTEM and
// Administrators.
Status checkPrivateDirectory(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(win::File dir, openDirectory(path));
  Result<win::SecurityDescriptor> sd = win::GetSecurityInfo(dir, win::secinfo::kOwner | win::secinfo::kDacl);
  // Closed before the first return below. A close error is reported only when the descriptor
  // itself passed.
  Status closed = dir.Close();
  PEXO_RETURN_IF_ERROR(sd.status());
  PEXO_RETURN_IF_ERROR(access::windowsInstallerPrivateDescriptor(*sd));
  return closed;
}

}  // namespace

std::optional<config::BackendEnvironment> hostControlEnvironment(const config::Config& config) {
  if (!config.hostControl) return std::nullopt;
  config::BackendEnvironment environment;
  // Binding an empty environment writes exactly the three entries.
  if (!config::bindHostControlEnvironment(environment, config).ok()) return std::nullopt;
  return environment;
}

std::string windowsHostQueueSddl(const win::Sid& backend) {
  // P cuts off entries inherited from the parent, and OICI hands these two entries on to the files
  // and directories created inside.
  return "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + backend.ToString() + ")";
}

Status ensureWindowsHostQueueDirectory(std::string_view path, const win::Sid& backend) {
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, win::SddlToSecurityDescriptor(windowsHostQueueSddl(backend)));
  win::SecurityAttributes sa{&sd, false};
  Status made = win::CreateDirectory(path, &sa);
  // The descriptor in sa applies only to a directory made by this call. An existing one keeps its
  // own, so the policy check below decides whether it is accepted.
  if (!made.ok() && !IsWin32(made, win32::kAlreadyExists)) return made;
  PEXO_ASSIGN_OR_RETURN(win::File dir, openDirectory(path));
  Status checked = access::checkWindowsStatePolicy(dir, backend, true);
  return Join(checked, dir.Close());
}

Status prepareWindowsHostControl(const std::optional<win::Sid>& backend, const config::Config& config) {
  Result<win::Token> token = win::GetCurrentProcessToken();
  // The test for backend also protects the dereferences of it in the loops below.
  if (!token.ok() || !token->IsLocalSystem() || !config.production() ||
      config.platform != config::kExecutablePlatform || !backend) {
    return Error(std::string(kHostControlIdentityRequired));
  }
  PEXO_RETURN_IF_ERROR(config::validateHostControlBoundaries(config));
  // In the order of hostControlDirectories: the root, system and network,
  // which the backend may traverse; private; then the three queues.
  const std::vector<std::string> dirs = config::hostControlDirectories(config);
  // Index of the private directory: 0 to 2 get backend traversal, 3 gets none, and 4 onwards are
  // queues. This must follow the order of hostControlDirectories, or the backend would be granted
  // access to the wrong directory.
  constexpr size_t kPrivate = 3;
  for (size_t i = 0; i <= kPrivate; ++i) {
    PEXO_RETURN_IF_ERROR(access::windowsInstallerDirectory(dirs[i]));
    PEXO_RETURN_IF_ERROR(i == kPrivate ? checkPrivateDirectory(dirs[i])
                                       : process::backendLaunchTraversal(dirs[i], *backend));
  }
  for (size_t i = kPrivate + 1; i < dirs.size(); ++i) {
    PEXO_RETURN_IF_ERROR(ensureWindowsHostQueueDirectory(dirs[i], *backend));
  }
  return Status();
}

}  // namespace pexo::manager::host_control
