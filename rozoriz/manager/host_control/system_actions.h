// The system host actions the backend may ask for: close the operator
// application, shut the PC down, restart it. A power action first rolls back
// a pending IPv4 change, then the daemon stops the Rozoriz and runs
// Windows' own shutdown.exe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"

namespace pexo::manager::host_control {

inline constexpr std::string_view kActionClose = "close-application";
inline constexpr std::string_view kActionShutdown = "shutdown";
inline constexpr std::string_view kActionReboot = "reboot";
inline constexpr std::string_view kFixedPowerAction = "fixed Windows power action required";
inline constexpr std::string_view kPowerNeedsSystem = "Windows power action requires the SYSTEM Manager";
inline constexpr std::string_view kUnsupportedHostAction = "unsupported host action";

// Runs a program with its arguments; returns its output (none here).
using Runner = std::function<Result<std::string>(const Context&, std::string_view program,
                                                 const std::vector<std::string>& args)>;

// shutdown.exe "/s"|"/r" "/t" "0" from the system directory, as
// LocalSystem, windowless, with exactly SystemRoot, WINDIR and PATH.
Result<std::string> runWindowsHostPower(const Context& ctx, std::string_view program,
                                        const std::vector<std::string>& args);

// The arguments of a power action word.
std::vector<std::string> powerArguments(std::string_view action);

// The network executor: one operation word with its JSON payload.
using NetworkExecute = std::function<Result<std::string>(const Context&, std::string_view, std::string_view)>;
// The daemon's part: close request, or Rozoriz stop then the runner.
using HostSystemExecutor =
    std::function<Status(const Context&, std::string_view action, std::string_view requestId, const Runner& run)>;

// The system controller: for a power action, the network status and the
// roll-back of a pending change come first; a failure there refuses the
// action with the Rozoriz untouched.
struct SystemController {
  NetworkExecute network;
  HostSystemExecutor execute;
  Runner run = runWindowsHostPower;

  Status system(const Context& ctx, std::string_view action, std::string_view requestId) const;
};

}  // namespace pexo::manager::host_control
