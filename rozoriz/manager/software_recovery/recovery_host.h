// The recovery alignment's only way to the SCM: inspects the live services,
// stops the Manager, the backend and the recovery service with proof of
// exit, rewrites the recovery service's command line and starts it and the
// Manager again. It never terminates a process: whatever it cannot prove
// stopped or harmless ends the call with a refusal.
//
//   windowsRecoveryTransactionHost host{updater};
//   PEXO_RETURN_IF_ERROR(host.Select(ctx, checkpoint, checkpoint.candidate));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/service.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/software/recovery_transaction.h"
#include "rozoriz/manager/software_host/host.h"

namespace pexo::manager::software_recovery {

inline constexpr std::string_view kPrimaryManagerChanged = "primary Manager changed during recovery alignment";
inline constexpr std::string_view kNativeHostRequired = "enrolled native Windows software host required";
inline constexpr std::string_view kRecoveryImageUnrecorded =
    "Windows recovery SCM image differs from both recorded signed releases";
inline constexpr std::string_view kActualSelectionDiffers =
    "actual recovery selection differs from the reviewed transaction";
inline constexpr std::string_view kInvalidAlignmentGuard = "invalid Windows recovery boot guard during alignment";
inline constexpr std::string_view kRecoveryOwnerRunning = "recovery service owner is not stopped before code selection";
inline constexpr std::string_view kSelectionDirection =
    "Windows recovery selection differs from the recorded phase/direction";
inline constexpr std::string_view kStartDirection = "Windows recovery start has no recorded direction";
inline constexpr std::string_view kRecoveryFailedBeforeReadiness = "selected recovery service failed before readiness";
inline constexpr std::string_view kRestoredNeedsRecovery = "restored primary Manager requires project recovery";

// The recovery service opened through the service manager of `services`;
// the handle is closed on every way out.
struct OpenRecovery {
  win::Service service;
  OpenRecovery() = default;
  OpenRecovery(const OpenRecovery&) = delete;
  OpenRecovery& operator=(const OpenRecovery&) = delete;
  ~OpenRecovery();
};
Status openRecoveryService(const software_host::WindowsSoftwareServices& services, uint32_t access,
                           OpenRecovery& open);

// The executable of `release` under the updater's code root.
std::string releaseExecutable(const software::SoftwareUpdater& updater, const software::SoftwareRelease& release);

class windowsRecoveryTransactionHost final : public software::recoveryTransactionHost {
 public:
  explicit windowsRecoveryTransactionHost(software::SoftwareUpdater updater) : updater(std::move(updater)) {}

  // The running Manager's health, with the recovery service proved to run
  // `release` and the boot guard admitting.
  Result<software::SoftwareHealth> Inspect(const Context& ctx, const software::WindowsRecoveryRefresh& checkpoint,
                                           const software::SoftwareRelease& release) const override;
  // The Manager and backend through the software host, then the recovery
  // service; the evidence of the Manager's stop.
  std::pair<software::SoftwareStopEvidence, Status> Stop(const Context& ctx,
                                                         const software::WindowsRecoveryRefresh& checkpoint) const override;
  // Points the recovery service's command line at `release`, in the
  // direction the phase records, with every owner proved stopped.
  Status Select(const Context& ctx, const software::WindowsRecoveryRefresh& checkpoint,
                const software::SoftwareRelease& release) const override;
  // Starts the recovery service on `release`, then the Manager, and waits
  // for the health the checkpoint records.
  Result<software::SoftwareHealth> Start(const Context& ctx, const software::WindowsRecoveryRefresh& checkpoint,
                                         const software::SoftwareRelease& release) const override;

  // The software state, with the primary Manager on the checkpoint's
  // candidate and no operation pending.
  Result<software::SoftwareState> current(const software::WindowsRecoveryRefresh& checkpoint) const;
  // The recorded release the recovery service is configured to run.
  Result<software::SoftwareRelease> recovery(const win::Service& service,
                                             const software::WindowsRecoveryRefresh& checkpoint) const;
  // No old code runs: both Manager services and the recovery service
  // stopped, and no other owner of the code root but passive clients.
  Status stopped(const Context& ctx, const software_host::WindowsSoftwareServices& services,
                 const win::Service& recoveryService) const;

  software::SoftwareUpdater updater;
};

}  // namespace pexo::manager::software_recovery
