// The service monitor (the role of services.exe): one process per running
// service, started by StartService. It starts the service binary under the
// service account's token, serves the service's channel (start arguments
// and controls down, status reports up), records the run state and the
// exit, and applies the failure actions.
#pragma once

#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/platform/emulated/scm_store.h"
#include "core/platform/token.h"

namespace pexo::win::emulated {

// The monitor program: PEXO_SCM_MONITOR, else "pexo-scm-monitor" beside the
// running program, else under $PEXO_BUILD_DIR/bin. Error 2 when none exists.
Result<std::string> ServiceMonitorPath();

// The token a service's process runs with: its account ("LocalSystem",
// "NT AUTHORITY\LocalService", "NT AUTHORITY\NetworkService",
// "NT SERVICE\<its own name>" or a local user), plus the service SID as an
// enabled group when the SID type asks for it. Error 1057 for an account a
// service cannot use, 1332 for an unknown one.
Result<Token> ServiceProcessToken(const ServiceConfig& config);
// The account name as stored ("" and ".\LocalSystem" become "LocalSystem").
Result<std::string> NormalizeServiceAccount(std::string_view service_name, std::string_view account);

// The monitor's main: args = {"<service name>"}. Returns the exit status.
int RunServiceMonitor(const std::vector<std::string>& args);

// Starts a monitor for `service_name` (as LocalSystem) and waits until it
// listens; succeeds too when another monitor already listens.
Status LaunchServiceMonitor(const std::string& service_name);

}  // namespace pexo::win::emulated
