/*
 * Creates, judges and watches the two Windows services of an installation. One definition, derived
 * from the plan, serves both creation and judgement, so the two cannot drift apart.
 * ensureWindowsProvisionService opens or creates a service, reads its settings back from the SCM
 * and puts new and existing ones through the same policy. inspectWindowsProvisionManager works on
 * an open handle: it takes the process ID from the SCM and asks that very process for its state
 * over the control channel, until an answer settles the matter or the context ends.
 */
#include "rozoriz/manager/managed/services_policy.h"

#include <chrono>

#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/platform/process.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/control/control.h"

namespace pexo::manager::managed {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadinessTick = 100ms;
// Bounds a single exchange, so that a silent process delays the next look at the SCM instead of
// using up the whole watch.
constexpr auto kStatusLimit = 2s;

bool EqualFold(std::string_view a, std::string_view b) { return EqualFoldAscii(a, b); }

// Closes `service` and passes `failure` on.
Status CloseWith(win::Service& service, Status failure) {
  (void)service.Close();
  // The result of closing is dropped so that the caller sees the failure that came first.
  return failure;
}

Result<win::Service> CreateManagedService(const win::ServiceManager& scm, const ManagedServiceDefinition& d) {
  win::CreateServiceArgs args;
  args.service_name = d.name;
  args.display_name = d.displayName;
  args.desired_access = win::SERVICE_ALL_ACCESS;
  args.service_type = win::SERVICE_WIN32_OWN_PROCESS;
  args.start_type = d.startType;
  args.error_control = win::SERVICE_ERROR_NORMAL;
  // The arguments are joined with quoting, so that the policy, which splits the stored line again,
  // gets the same elements back even when a path contains spaces.
  PEXO_ASSIGN_OR_RETURN(args.binary_path_name, win::BuildCommandLine(d.command));
  // No password goes with the account: LocalSystem and virtual accounts under NT SERVICE have
  // none.
  args.service_start_name = d.account;
  PEXO_ASSIGN_OR_RETURN(win::Service service, win::CreateService(scm, args));
  return service;
}

// The settings CreateService does not take. They are set on every run that
// finds the service short of them only right after creating it: an existing
// service is judged, never changed.
Status ConfigureCreated(const win::Service& service) {
  // A new service starts out with SID type "none", which the policy refuses, so this must be set
  // before the service is judged.
  PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig2(service, win::SERVICE_SID_INFO{win::SERVICE_SID_TYPE_UNRESTRICTED}));
  return win::ChangeServiceConfig2(service, win::SERVICE_DESCRIPTION{std::string(kServiceDescription)});
}

// One status exchange with exactly the service's process; none when the
// reply does not count.
std::optional<control::ControlResponse> AskStatus(const Context& ctx, uint32_t pid, const config::Config& enrollment) {
  // Every failure in this exchange becomes "no answer", which makes the caller poll again and not
  // give up.
  Result<Uuid> id = Uuid::NewRandom();
  if (!id.ok()) return std::nullopt;
  control::ControlRequest request;
  request.requestId = id->ToString();
  request.command = "status";
  Context limited = Context::WithTimeout(ctx, kStatusLimit);
  Result<control::ControlResponse> reply = control::RemoteControlFromProcess(limited, pid, enrollment, request);
  if (!reply.ok() || reply->error) return std::nullopt;
  // An answer counts only if it carries the enrolled project and profile and names the process the
  // SCM reported. A daemon of another enrollment is thus treated as silent.
  if (reply->identity.projectId != enrollment.projectId || reply->identity.profileId != enrollment.profileId ||
      reply->managerProcessId != static_cast<int64_t>(pid)) {
    return std::nullopt;
  }
  return std::move(*reply);
}

}  // namespace

Result<ManagedServiceConfig> readManagedServiceConfig(const win::Service& service) {
  ManagedServiceConfig found;
  PEXO_ASSIGN_OR_RETURN(found.config, win::QueryServiceConfig(service));
  // The SID type is not part of the basic configuration and needs a query of its own.
  win::SERVICE_SID_INFO sid;
  PEXO_RETURN_IF_ERROR(win::QueryServiceConfig2(service, &sid));
  found.sidType = sid.dwServiceSidType;
  return found;
}

ManagedServiceDefinition windowsManagedServiceDefinition(bool backend, const provision::WindowsProvisionPlan& plan) {
  ManagedServiceDefinition d;
  if (backend) {
    d.name = std::string(kBackendServiceName);
    d.displayName = "Pexo Rozoriz Backend";
    d.startType = win::SERVICE_DEMAND_START;
    d.account = std::string(kBackendServiceAccount);
    d.command = {plan.managerExecutable, "backend-host"};
  } else {
    d.name = std::string(kManagerServiceName);
    d.displayName = "Pexo Rozoriz Manager";
    d.startType = win::SERVICE_AUTO_START;
    d.account = std::string(kLocalSystemAccount);
    // The order matters, because the policy compares the stored arguments position by position.
    d.command = {plan.managerExecutable, "serve", "--config", plan.enrollmentPath, "--private-settings",
                 plan.privateSettingsPath};
  }
  return d;
}

Status windowsManagedServicePolicy(bool backend, bool signedLayout, const ManagedServiceConfig& found,
                                   const provision::WindowsProvisionPlan& plan) {
  const ManagedServiceDefinition d = windowsManagedServiceDefinition(backend, plan);
  const std::vector<std::string> command = win::CommandLineToArgv(found.config.lpBinaryPathName);
  // The count is settled first, which makes the indexing below valid: six elements for the
  // Manager, two for the backend. An extra argument is therefore refused even when all the
  // expected ones are present.
  if (found.config.lpBinaryPathName.empty() || command.size() != d.command.size()) {
    return Error(std::string(kServiceCommandDiffers));
  }
  for (size_t i = 0; i < command.size(); ++i) {
    if (!EqualFold(command[i], d.command[i])) return Error(std::string(kServiceArgumentsDiffer));
  }
  const std::vector<std::string>& deps = found.config.lpDependencies;
  // Only the Manager in the signed layout has a dependency, and then exactly one. In the other
  // three combinations a single dependency is already a deviation.
  const bool dependsOnRecovery = !backend && signedLayout;
  const bool depsOk = dependsOnRecovery ? deps.size() == 1 && EqualFold(deps[0], kRecoveryServiceName) : deps.empty();
  if (!depsOk || found.config.dwServiceType != win::SERVICE_WIN32_OWN_PROCESS ||
      found.config.dwStartType != d.startType || !EqualFold(found.config.lpServiceStartName, d.account) ||
      found.sidType != win::SERVICE_SID_TYPE_UNRESTRICTED) {
    return Error(std::string(kServiceIdentityDiffers));
  }
  return Status();
}

Result<win::Service> ensureWindowsProvisionService(const win::ServiceManager& scm, bool backend, bool create,
                                                   const provision::WindowsProvisionPlan& plan) {
  const ManagedServiceDefinition d = windowsManagedServiceDefinition(backend, plan);
  Result<win::Service> opened = win::OpenService(scm, d.name, win::SERVICE_ALL_ACCESS);
  bool created = false;
  if (!opened.ok()) {
    // Only "does not exist" leads to creation. Any other failure, such as denied access, is passed
    // on, since the service may well be there.
    if (!create || !IsWin32(opened.status(), win32::kServiceDoesNotExist)) return opened.status();
    opened = CreateManagedService(scm, d);
    PEXO_RETURN_IF_ERROR(opened.status());
    created = true;
  }
  win::Service service = std::move(*opened);
  if (created) {
    Status configured = ConfigureCreated(service);
    if (!configured.ok()) return CloseWith(service, configured);
  }
  Result<ManagedServiceConfig> found = readManagedServiceConfig(service);
  if (!found.ok()) return CloseWith(service, found.status());
  // Judged as the unsigned layout, so a Manager service that already depends on the recovery
  // service is refused here.
  Status policy = windowsManagedServicePolicy(backend, false, *found, plan);
  if (!policy.ok()) return CloseWith(service, policy);
  win::SERVICE_FAILURE_ACTIONS actions;
  Status read = win::QueryServiceConfig2(service, &actions);
  if (!read.ok()) return CloseWith(service, read);
  if (!actions.OnlyNoneActions()) return CloseWith(service, Error(std::string(kServiceFailureActions)));
  return service;
}

Result<std::string> inspectWindowsProvisionManager(const Context& ctx, const win::Service& manager,
                                                   bool requireInactive, const config::Config& enrollment) {
  bool answered = false;  // the daemon answered as itself at least once
  for (;;) {
    // The status is read anew in each round, so if the service comes back under another process
    // ID, the next question goes to the new process.
    PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS status, win::QueryServiceStatusEx(manager));
    if (status.dwCurrentState == win::SERVICE_STOPPED) {
      if (requireInactive) return Error(std::string(kReadinessStopped));
      return std::string(kStateStopped);
    }
    // Pending states, and a running state without a process ID, fall through to the wait below.
    if (status.dwCurrentState == win::SERVICE_RUNNING && status.dwProcessId != 0) {
      if (std::optional<control::ControlResponse> reply = AskStatus(ctx, status.dwProcessId, enrollment)) {
        // Without the inactive requirement the first answer that counts ends the watch, whatever
        // state word it carries.
        if (!requireInactive) return reply->boot.state;
        answered = true;
        const activation::Journal& j = reply->journal;
        // Any trace of an activation is final and is checked before the state word. A daemon that
        // reports itself inactive but has a candidate in its journal is still refused.
        if (j.startAttempted || j.enableAttempted || j.current || j.previous || j.candidate) {
          return Error(std::string(kReadinessAdmitted));
        }
        const std::string& state = reply->boot.state;
        // The boot state and the journal must agree. If the boot state is already inactive while
        // the journal is not, neither branch returns and the polling goes on; that is why the next
        // test leaves out the inactive word.
        if (state == activation::phase::kInactive && j.formatVersion == 1 && j.phase == activation::phase::kInactive) {
          return std::string(activation::phase::kInactive);
        }
        if (!state.empty() && state != activation::phase::kStarting && state != activation::phase::kInactive) {
          return Error(std::string(kReadinessNotInactive));
        }
      }
    }
    // The wait fails once the context has ended. The message then tells a daemon that answered but
    // never settled from one that gave no answer that counts, where the outcome stays unknown.
    if (!ctx.Sleep(kReadinessTick).ok()) {
      return Error(std::string(answered ? kReadinessTimedOut : kReadinessUnconfirmed));
    }
  }
}

}  // namespace pexo::manager::managed
