// The host-control root below which the backend asks the SYSTEM Manager for
// host actions: its directories and their access lists, and the backend
// environment entries that name the queues.
//
//   root                 installer descriptor, backend may traverse
//   root\system          installer descriptor, backend may traverse
//   root\network         installer descriptor, backend may traverse
//   root\private         installer descriptor, no backend access
//   root\system\requests, root\network\requests, root\network\responses
//                        queue descriptor: SYSTEM and the backend account
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::host_control {

inline constexpr std::string_view kHostControlIdentityRequired =
    "SYSTEM Windows Manager and enrolled backend identity required for host control";

// The three backend entries of an enrollment with host control; none without.
std::optional<config::BackendEnvironment> hostControlEnvironment(const config::Config& config);

// "O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;<backend>)".
std::string windowsHostQueueSddl(const win::Sid& backend);

// Creates one queue directory with the queue descriptor, or accepts an
// existing one as it is; either way it must then meet the state policy for
// the backend account.
Status ensureWindowsHostQueueDirectory(std::string_view path, const win::Sid& backend);

// Creates or checks the whole layout, in order; run as LocalSystem, in
// production on windows-amd64, with the backend account's SID. Whether the
// enrollment has host control is the caller's concern. What was made before
// a failure stays; nothing is ever removed or repaired.
Status prepareWindowsHostControl(const std::optional<win::Sid>& backend, const config::Config& config);

}  // namespace pexo::manager::host_control
