// The signed bootstrap's forward and backward steps on the SCM and the
// disk: the service checks that accept both the initial and the signed
// layout, the authenticated stop of the running Manager, the recorded
// files, the switch of both services, the recovery service, the health of
// the switched installation, and the restore of the inactive initial
// layout. Every step accepts what an interrupted earlier run left.
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/service.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/managed/services_policy.h"
#include "rozoriz/manager/managed/signed_plan.h"
#include "rozoriz/manager/software/fences.h"

namespace pexo::manager::managed {

inline constexpr std::string_view kRecoveryDisplayName = "Pexo Rozoriz Manager Recovery";

inline constexpr std::string_view kSignedLayoutDiffers = "Windows service differs from both recorded initial/signed layouts";
inline constexpr std::string_view kSignedFailureAction = "unrecognized automatic Windows service recovery action";
inline constexpr std::string_view kSignedBackendRunning = "initial backend must remain stopped throughout signed enrollment";
inline constexpr std::string_view kSignedCommandUninspectable = "recorded Manager service command cannot be inspected";
inline constexpr std::string_view kSignedStoppedWithProcess =
    "stopped initial Manager still has an uncertain process owner";
inline constexpr std::string_view kSignedStopNotAuthenticated = "initial Manager did not authenticate inactive stop";
inline constexpr std::string_view kSignedManagerBusy = "initial Manager service owner is busy or uncertain";
inline constexpr std::string_view kSignedUnrecordedEdit = "signed bootstrap destination contains an unrecorded edit";
inline constexpr std::string_view kSignedSwitchNeedsStopped = "Windows service switch requires the recorded owner stopped";
inline constexpr std::string_view kSignedRecoveryUncertain = "signed recovery service has an uncertain startup state";
inline constexpr std::string_view kSignedRecoveryStopped =
    "signed recovery service stopped before readiness; inspect private service-failure.json and Windows Event Viewer";
inline constexpr std::string_view kSignedReadinessUnconfirmed =
    "signed inactive Windows Manager/recovery readiness not confirmed";
inline constexpr std::string_view kSignedNeverActivated =
    "signed initial bootstrap requires a never-activated project; existing data is not migrated or reset";
inline constexpr std::string_view kSignedOwnershipExists =
    "unexpected project/process/worker ownership exists; no initial bootstrap";
inline constexpr std::string_view kRecoveryOwnerExit = "recovery owner exit is uncertain";
inline constexpr std::string_view kUnrecognizedBootGuard = "unrecognized boot guard; no deletion";

// The service's configuration when it fits the initial or the signed layout
// and has no automatic failure action.
Result<ManagedServiceConfig> windowsSignedServiceConfig(const win::Service& service, bool backend,
                                                        const WindowsSignedProvisionPlan& plan);

// The enrollment's project was never activated and nothing owns it.
Status windowsSignedNeverActivated(const config::Config& enrollment);

// Stops the Manager service after it authenticated as the initial or the
// candidate Manager in the inactive state; then proves, under the Manager
// owner lock, that nothing was activated meanwhile.
Status windowsSignedStop(const Context& ctx, const win::ServiceManager& scm, const WindowsSignedProvisionPlan& plan);

// Writes (or, with `remove`, deletes) the two recorded files once every
// destination is absent or holds exactly the recorded bytes.
Status windowsSignedFiles(bool remove, const WindowsSignedProvisionPlan& plan);

// Points both stopped services at the candidate executable (the Manager
// depending on the recovery service), or with `restore` back at the
// initial executable without dependency.
Status windowsSignedSelect(const win::ServiceManager& scm, bool restore, const WindowsSignedProvisionPlan& plan);

// Opens (with `create`, creates when missing) the recovery service and
// requires its fixed policy for the candidate. The caller closes it.
Result<win::Service> windowsSignedRecoveryService(const win::ServiceManager& scm, bool create,
                                                  const WindowsSignedProvisionPlan& plan);

// The recovery service's process is the candidate running as SYSTEM.
Status windowsSignedRecoveryHealthy(const win::Service& recovery, const WindowsSignedProvisionPlan& plan);

// Polls every 100 ms until the candidate Manager answers inactive with the
// boot guard settled and the recovery process healthy, or `ctx` ends.
Status windowsSignedHealth(const Context& ctx, const WindowsSignedProvisionPlan& plan);

// The forward step; `record` moves to "applying", then "complete".
Status applyWindowsSignedBootstrap(const Context& ctx, const WindowsSignedProvisionPlan& plan,
                                   const win::ServiceManager& scm, software::SoftwareBootstrapReceipt& record);

// The backward step; `record` moves to "recovering", then "recovered".
Status recoverWindowsSignedBootstrap(const Context& ctx, const win::ServiceManager& scm,
                                     software::SoftwareBootstrapReceipt& record,
                                     const WindowsSignedProvisionPlan& plan);

}  // namespace pexo::manager::managed
