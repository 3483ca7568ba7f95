/*
 * Gives the network transaction engine its storage: a lock file opened with no sharing, and a JSON
 * checkpoint beside it in the private directory. newWindowsHostNetwork hands the lock, load and
 * save functions to the engine as callbacks, each with its own copy of the config, so the caller's
 * config need not outlive the engine. Loading and saving do not take the lock; a caller that needs
 * the checkpoint to hold still takes the lock first and runs the returned Release when done.
 */
#include "rozoriz/manager/host_control/network_binding.h"

#include <memory>
#include <utility>

#include "core/platform/access_rights.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/provision/provision_record.h"

namespace pexo::manager::host_control {
namespace {

constexpr std::string_view kLockRequired = "private non-linked Windows network lock required";

std::string privateDirectory(const config::Config& config) {
  return winpath::Join(config::hostControlRoot(config), "private");
}

// Judges the open handle, not the path, so the file checked is the very one being held.
Status checkLockHandle(const win::File& f) {
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd,
                        win::GetSecurityInfo(f, win::secinfo::kOwner | win::secinfo::kDacl));
  PEXO_RETURN_IF_ERROR(access::windowsInstallerPrivateDescriptor(sd));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
  // The open does not follow a reparse point, so a link arrives here as itself and is refused. A
  // second hard link would make the same file reachable under another name.
  if (info.IsDirectory() || info.IsReparsePoint() || info.links != 1) return Error(std::string(kLockRequired));
  return Status();
}

}  // namespace

std::string windowsHostNetworkPath(const config::Config& config) {
  return winpath::Join(privateDirectory(config), "network.json");
}

std::string windowsHostNetworkLockPath(const config::Config& config) {
  return winpath::Join(privateDirectory(config), "network.lock");
}

Result<hostcontrol::WindowsNetwork::Release> lockWindowsHostNetwork(const Context& ctx,
                                                                    const config::Config& config) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  // Comes before the open because kOpenAlways may create the file.
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(privateDirectory(config), true));
  PEXO_ASSIGN_OR_RETURN(win::SecurityDescriptor sd, access::windowsInstallerDescriptor(false, false));
  // The descriptor applies only when the file is created; an existing file keeps its own, which is
  // why checkLockHandle reads it back. The handle is not inheritable, since a child's copy would
  // keep the lock held after Release.
  win::SecurityAttributes sa{&sd, false};
  Result<win::File> opened =
      win::CreateFile(windowsHostNetworkLockPath(config), win::kGenericRead | win::kGenericWrite | win::kReadControl,
                      0, &sa, win::kOpenAlways, win::kFileFlagOpenReparsePoint);
  if (!opened.ok()) {
    if (IsWin32(opened.status(), win32::kSharingViolation)) {
      return engine::NetworkError(std::string(hostcontrol::kNetworkBusyCode),
                                  std::string(hostcontrol::kNetworkBusyMessage), opened.status());
    }
    return opened.status();
  }
  auto file = std::make_shared<win::File>(std::move(opened).value());
  Status checked = checkLockHandle(*file);
  if (!checked.ok()) {
    (void)file->Close();
    return Join(checked, Error(std::string(kLockRequired)));
  }
  return hostcontrol::WindowsNetwork::Release([file] { (void)file->Close(); });
}

Result<hostcontrol::WindowsNetworkState> loadWindowsHostNetwork(const config::Config& config) {
  // kFileShareDelete lets the file be renamed or deleted during the read, which matters because
  // the recovery loop loads without the lock.
  Result<std::string> bytes =
      access::windowsInstallerFileSharing(windowsHostNetworkPath(config), false, hostcontrol::kMaxWindowsNetworkState,
                                          win::kFileShareRead | win::kFileShareDelete);
  if (!bytes.ok()) {
    if (IsNotFound(bytes.status())) return hostcontrol::WindowsNetworkState{};
    // An unreadable checkpoint must not pass for "no transaction".
    return bytes.status();
  }
  return hostcontrol::DecodeWindowsNetworkState(*bytes);
}

Status saveWindowsHostNetwork(const config::Config& config, const hostcontrol::WindowsNetworkState& state) {
  // An invalid state on disk would stop every later recovery pass.
  PEXO_RETURN_IF_ERROR(state.Validate());
  return provision::writeWindowsProvisionJSON(windowsHostNetworkPath(config), state);
}

std::shared_ptr<hostcontrol::WindowsNetwork> newWindowsHostNetwork(
    const config::Config& config, std::shared_ptr<const hostcontrol::WindowsNetworkDriver> driver,
    HostRecoveryGuard guard) {
  auto network = std::make_shared<hostcontrol::WindowsNetwork>();
  hostcontrol::WindowsNetwork& n = *network;
  n.Driver = std::move(driver);
  n.Lock = [config](const Context& ctx) { return lockWindowsHostNetwork(ctx, config); };
  n.Load = [config] { return loadWindowsHostNetwork(config); };
  n.Save = [config](const hostcontrol::WindowsNetworkState& s) { return saveWindowsHostNetwork(config, s); };
  n.GuardReady = std::move(guard);
  return network;
}

Result<std::shared_ptr<hostcontrol::WindowsNetwork>> newWindowsHostNetwork(const config::Config& config,
                                                                           HostRecoveryGuard guard) {
  PEXO_ASSIGN_OR_RETURN(hostcontrol::WindowsPowerShellDriver driver, hostcontrol::NewWindowsNetworkDriver());
  return newWindowsHostNetwork(config, std::make_shared<hostcontrol::WindowsPowerShellDriver>(std::move(driver)),
                               std::move(guard));
}

}  // namespace pexo::manager::host_control
