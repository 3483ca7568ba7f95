// The Manager's binding of the host network transaction: its checkpoint and
// lock in the host-control root's private directory, shared with the
// recovery service.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/hostcontrol/network_transaction.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::host_control {

// <root>\private\network.json and <root>\private\network.lock.
std::string windowsHostNetworkPath(const config::Config& config);
std::string windowsHostNetworkLockPath(const config::Config& config);

// Opens the lock file with no sharing, never waiting. Only a sharing
// violation (another holder) is the coded network_transaction_busy; any
// other failure is returned as it is.
Result<hostcontrol::WindowsNetwork::Release> lockWindowsHostNetwork(const Context& ctx, const config::Config& config);

// The checkpoint; a missing file is an empty one (format 1, no transaction).
Result<hostcontrol::WindowsNetworkState> loadWindowsHostNetwork(const config::Config& config);
// Checks and writes the checkpoint with the protected record writer.
Status saveWindowsHostNetwork(const config::Config& config, const hostcontrol::WindowsNetworkState& state);

using HostRecoveryGuard = std::function<Status(const Context&)>;
// The engine bound to the enrollment, with the driver and the guard given.
std::shared_ptr<hostcontrol::WindowsNetwork> newWindowsHostNetwork(
    const config::Config& config, std::shared_ptr<const hostcontrol::WindowsNetworkDriver> driver,
    HostRecoveryGuard guard);
// The same with the PowerShell driver.
Result<std::shared_ptr<hostcontrol::WindowsNetwork>> newWindowsHostNetwork(const config::Config& config,
                                                                           HostRecoveryGuard guard);

}  // namespace pexo::manager::host_control
