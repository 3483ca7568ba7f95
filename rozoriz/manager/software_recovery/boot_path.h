// The recovery service's boot path: it proves its own role, settles a
// Manager software operation that a crash or power cut interrupted (always
// back to the release before it), writes the boot guard, acknowledges
// readiness, starts the Manager service and confirms it, closes the task
// the interruption left open, and then serves until it is stopped.
//
// Without a pending operation nothing is selected: the services only have
// to be stopped and configured for the current release. Proving the
// backend's exit is then the Manager's own work (its start refuses, and
// abnormal recovery takes over), so a power cut during normal running
// never keeps the Manager from starting.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"

namespace pexo::manager::software_recovery {

inline constexpr auto kBootStepsLimit = std::chrono::seconds(90);
inline constexpr auto kBootStopLimit = std::chrono::seconds(30);
inline constexpr auto kBootPoll = std::chrono::milliseconds(100);

inline constexpr std::string_view kReadinessRequired = "SCM readiness acknowledgement required";
inline constexpr std::string_view kNotThroughScm = "Windows boot recovery must run through its enrolled SCM service";
inline constexpr std::string_view kRecoveryProcessDiffers =
    "Windows recovery process differs from the signed installation/alignment selection";
inline constexpr std::string_view kRecoveryOwnerDiffers = "Windows boot recovery process differs from its actual SCM owner";
inline constexpr std::string_view kStoppedUncertainOwner = "stopped Windows Manager still has an uncertain owner";
inline constexpr std::string_view kNotBootStartable = "Windows Manager is not in a boot-startable state";
inline constexpr std::string_view kBootHealthUnconfirmed = "Windows Manager boot identity/project health was not confirmed";
inline constexpr std::string_view kBootOperationChanged = "boot recovery operation changed";
inline constexpr std::string_view kBootProjectRecovery = "project recovery required after Manager boot rollback";
inline constexpr std::string_view kBootHealthUnverified = "boot rollback Manager health not verified";
inline constexpr std::string_view kRecoveredAtBoot = "Interrupted Manager update recovered at boot";
inline constexpr std::string_view kWorkerNoExitAtBoot = "recorded software worker has no verified exit at boot";
inline constexpr std::string_view kBootTransactionIncomplete = "software boot transaction is not complete";
inline constexpr std::string_view kBootTaskHealth = "software boot task cannot finish without exact current health";
inline constexpr std::string_view kBootRecoveredCode = "manager_software_boot_recovered";
inline constexpr std::string_view kBootRecoveredMessage = "Operazione interrotta; stato del Manager verificato al riavvio";

using InspectFunction = std::function<Result<software::SoftwareHealth>(const Context&)>;

// A boot guard of this enrollment without a failure.
software::WindowsSoftwareBootGuard windowsSoftwareBootGuard(const config::Config& config, std::string id,
                                                            std::string phase);

// Writes the boot guard through the protected record writer.
Status writeWindowsSoftwareBootGuard(const config::Config& config, const software::WindowsSoftwareBootGuard& guard);

// The own process is the recovery service: started by the SCM, running an
// allowed recovery release from `self`, and the service's owner.
Status requireWindowsSoftwareRecoveryRole(const software::SoftwareUpdater& updater, std::string_view version,
                                          std::string_view self);

// Under the software lock. With a pending operation: both services stopped
// and the backend's start gone, the phase boot_recovery, the project
// compatibility of `before`, and `before` selected; returns the operation
// as it was. Without one: both services stopped and configured for
// `current`, nothing changed.
Result<std::optional<software::SoftwareOperation>> prepareWindowsBootRecovery(
    const Context& ctx, const software::SoftwareUpdater& updater,
    const std::function<Status(const Context&, const software::SoftwareRelease&)>& compatibility);

// A Manager health that a boot without a pending operation accepts: valid
// for `current`, or that release answering recovery_required (the daemon's
// own recovery then takes over).
bool bootHealthAccepted(const config::Config& config, const software::SoftwareHealth& health,
                        const software::SoftwareRelease& current);

// Starts the Manager service on the release the state expects and confirms
// it (checkBoot with a pending operation).
Status startWindowsBootManager(const Context& ctx, const software::SoftwareUpdater& updater,
                               const InspectFunction& inspect);

// Finishes a boot_recovery operation once the restored Manager reports the
// recorded health on `before`.
Status checkBoot(const Context& ctx, const software::SoftwareUpdater& updater, const InspectFunction& inspect);

// Closes the software task the interruption left open.
Status finishWindowsBootTask(const Context& ctx, const software::SoftwareUpdater& updater,
                             const std::optional<software::SoftwareOperation>& interrupted,
                             const InspectFunction& inspect);

// What the recovery service needs beyond this library.
struct BootSeams {
  // The enrollment's SYSTEM updater with the Windows software host.
  std::function<Result<software::SoftwareUpdater>()> updater;
  // The running executable's path.
  std::function<Result<std::string>()> self;
  // The project's required features against a release.
  std::function<Status(const Context&, const software::SoftwareUpdater&, const software::SoftwareRelease&)>
      compatibility;
  // Starts the host network recovery loop; the returned function stops it.
  std::function<Result<std::function<Status()>>(const Context&, const software::SoftwareUpdater&, std::string_view)>
      networkRecovery;
};

// The boot steps once the role is proven and no alignment is unfinished:
// an existing guard must be valid, the interrupted operation is settled,
// the network loop runs, the guard is written, readiness acknowledged, the
// Manager started and confirmed through `inspect` and the task closed; on
// success it serves until `ctx` ends.
Status runWindowsBootSteps(const Context& ctx, const software::SoftwareUpdater& updater, std::string_view version,
                           const std::function<void()>& ready, const BootSeams& seams, const InspectFunction& inspect);

// Its work done, the recovery service idles until `ctx` ends (the SCM stops
// it).
void idleUntilStopped(const Context& ctx);

// The body of "software-recovery-windows"; `ctx` ends when the service is
// stopped; `ready` reports the service running.
Status RunWindowsSoftwareRecovery(const Context& ctx, std::string_view version, const std::function<void()>& ready,
                                  const BootSeams& seams);

}  // namespace pexo::manager::software_recovery
