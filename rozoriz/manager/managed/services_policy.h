// The two Windows services of a managed installation: the Manager service
// (`serve`) and the backend host service (`backend-host`), both running the
// Manager executable of the installation plan. Their fixed definitions, the
// check every existing service must pass, creation of a missing one, and the
// watch over a starting Manager until its daemon answers as itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/service.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/provision/provision_plan.h"

namespace pexo::manager::managed {

inline constexpr std::string_view kManagerServiceName = "PexoRozorizManager";
inline constexpr std::string_view kBackendServiceName = "PexoRozorizBackend";
inline constexpr std::string_view kRecoveryServiceName = "PexoRozorizManagerRecovery";
inline constexpr std::string_view kBackendServiceAccount = "NT SERVICE\\PexoRozorizBackend";
inline constexpr std::string_view kLocalSystemAccount = "LocalSystem";
inline constexpr std::string_view kServiceDescription =
    "Pexo Rozoriz engineering installation; no project is activated by installation";

inline constexpr std::string_view kServiceCommandDiffers = "existing service command differs from the fixed Manager enrollment";
inline constexpr std::string_view kServiceArgumentsDiffer =
    "existing service arguments differ from the fixed Manager enrollment";
inline constexpr std::string_view kServiceIdentityDiffers =
    "existing service identity/startup/dependencies differ; explicit recovery required";
inline constexpr std::string_view kServiceFailureActions =
    "initial service enrollment may not contain automatic process replacement/recovery commands";

inline constexpr std::string_view kReadinessStopped =
    "Manager service stopped before inactive readiness; inspect the private config/service-failure.json record and "
    "Windows Event Viewer";
inline constexpr std::string_view kReadinessAdmitted = "initial Manager unexpectedly admitted a project";
inline constexpr std::string_view kReadinessTimedOut = "initial inactive Manager readiness timed out";
inline constexpr std::string_view kReadinessNotInactive = "initial Manager did not reach inactive readiness";
inline constexpr std::string_view kReadinessUnconfirmed =
    "Manager startup outcome is unconfirmed; do not rerun or replace an existing owner";
inline constexpr std::string_view kStateStopped = "stopped";

// A service as the installation creates it.
struct ManagedServiceDefinition {
  std::string name;
  std::string displayName;
  uint32_t startType = 0;
  std::string account;
  // The executable followed by its arguments.
  std::vector<std::string> command;
};
ManagedServiceDefinition windowsManagedServiceDefinition(bool backend, const provision::WindowsProvisionPlan& plan);

// What the policy reads of a service: its configuration and SID type.
struct ManagedServiceConfig {
  win::QUERY_SERVICE_CONFIG config;
  uint32_t sidType = win::SERVICE_SID_TYPE_NONE;
};
// Both, read from the SCM.
Result<ManagedServiceConfig> readManagedServiceConfig(const win::Service& service);

// The first deviation of `found` from the definition; letter case is ignored
// in the command, the dependency and the account. With `signedLayout` the
// Manager service depends on the recovery service, and on nothing else.
Status windowsManagedServicePolicy(bool backend, bool signedLayout, const ManagedServiceConfig& found,
                                   const provision::WindowsProvisionPlan& plan);

// Opens the service (creating it from the definition when it is missing and
// `create` is set), then requires the policy (unsigned layout) and failure
// actions of type "none" only. The caller closes the returned handle.
Result<win::Service> ensureWindowsProvisionService(const win::ServiceManager& scm, bool backend, bool create,
                                                   const provision::WindowsProvisionPlan& plan);

// Polls the Manager service every 100 ms until its daemon answers as itself
// over the control pipe, or `ctx` ends. Returns the boot state word, or
// "stopped". With `requireInactive` only an inactive daemon with a settled
// inactive journal ends the watch.
Result<std::string> inspectWindowsProvisionManager(const Context& ctx, const win::Service& manager,
                                                   bool requireInactive, const config::Config& enrollment);

}  // namespace pexo::manager::managed
