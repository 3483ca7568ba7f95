// The production start: the SYSTEM Manager never creates the backend itself.
// It checks the installed backend service against its fixed policy, hands the
// start over in a one-start launch file, starts the service, and adopts the
// child only once the authenticated receipt names it and the child runs
// under the service's own account.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/service.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/process/process_services.h"

namespace pexo::manager::process {

inline constexpr std::string_view kBackendService = "PexoRozorizBackend";

inline constexpr std::string_view kScmNeedsSystem = "production SCM backend control requires the SYSTEM Manager service";
inline constexpr std::string_view kScmNeedsProduction = "production Windows backend enrollment required";
inline constexpr std::string_view kScmNotInstalled = "dedicated backend SCM service is not installed or accessible";
inline constexpr std::string_view kScmPolicyDiffers = "backend service image/account/manual-start policy differs from enrollment";
inline constexpr std::string_view kScmFailureActions =
    "backend SCM service may not auto-restart, reboot or run recovery commands";
inline constexpr std::string_view kScmExistingOwner =
    "backend service has an existing or uncertain owner; no replacement start";
inline constexpr std::string_view kScmStartUnconfirmedCode = "rozoriz_scm_start_unconfirmed";
inline constexpr std::string_view kScmStartFailedCode = "rozoriz_scm_start_failed";
inline constexpr std::string_view kScmReceiptInvalid = "backend service child receipt was changed or unauthenticated";
inline constexpr std::string_view kScmChildAccount = "backend child is not running under its virtual service account";
inline constexpr std::string_view kScmOwnerChanged = "backend SCM owner changed during child exit";
inline constexpr std::string_view kScmStoppedWithOwner = "stopped backend SCM host still has a process owner";
inline constexpr std::string_view kScmExitUnconfirmed = "backend child exited but SCM host exit is unconfirmed";
inline constexpr std::string_view kScmUnclean = "backend SCM host did not exit cleanly";
inline constexpr std::string_view kScmOwnershipUnavailable = "backend SCM ownership is unavailable after Manager restart";
inline constexpr std::string_view kChildExitUnconfirmed = "backend child exit remains unconfirmed";

// What the production start takes from its machine; tests replace members.
struct ProductionStartHost {
  // The Manager's own executable (Win32 form).
  std::function<Result<std::string>()> managerImage;
  // How long the start waits for the child receipt.
  Clock::duration receiptTimeout = std::chrono::seconds(30);
  // How long a stop waits for the service host to stop.
  Clock::duration hostStopTimeout = std::chrono::seconds(30);
};
const ProductionStartHost& DefaultProductionStartHost();

// The enrolled backend service after the policy checks; the caller closes it.
Result<win::Service> openEnrolledWindowsBackendService(const config::Config& config,
                                                       const ProductionStartHost& host = DefaultProductionStartHost());

// Polls the service until it is stopped without a process; the last status.
Result<win::SERVICE_STATUS_PROCESS> waitWindowsBackendServiceStopped(const Context& ctx, const win::Service& service,
                                                                    int64_t hostPid,
                                                                    Clock::duration timeout = std::chrono::seconds(30));
// The stop above, then both exit codes 0.
Status waitWindowsBackendServiceExit(const Context& ctx, const win::Service& service, int64_t hostPid,
                                     Clock::duration timeout = std::chrono::seconds(30));

// Production only: the recorded service host stopped cleanly.
Status verifyPlatformBackendExit(const Context& ctx, const config::Config& config, const ProcessRecord& record,
                                 const ProductionStartHost& host = DefaultProductionStartHost());

// Whether the backend service is stopped without a process (production).
Result<bool> backendServiceIdle();

// The start through the backend service, for StartGates::productionStart.
// With `initialOwnerStart` the initial ownership is claimed once the launch
// file is written, before the pending mark and the service start.
Status startPlatformBackend(const Context& ctx, ProcessServices& services, ProcessRecord record,
                            const std::map<std::string, std::string>& environment, const format::Release& release,
                            bool initialOwnerStart, const ProductionStartHost& host = DefaultProductionStartHost());

}  // namespace pexo::manager::process
