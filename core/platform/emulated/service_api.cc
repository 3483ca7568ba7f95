// The service control manager calls on the emulated host: records under
// <root>/services, runs through one monitor process per running service.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/calls.h"
#include "core/platform/emulated/scm_monitor.h"
#include "core/platform/emulated/scm_store.h"
#include "core/platform/emulated/scm_wire.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/system.h"

namespace pexo::win {

using namespace emulated;  // NOLINT

// Fills in the handle objects for the calls below. A handle carries the access granted when it was
// opened, and later calls check that mask instead of evaluating the caller's token again.
struct ServiceAccess {
  static ServiceManager MakeManager(uint32_t access) {
    ServiceManager m;
    m.valid_ = true;
    m.access_ = access;
    return m;
  }
  static Service MakeService(const ServiceConfig& c, uint32_t access) {
    Service s;
    // The key is made anew for each created service, so it tells apart two services that have had
    // the same name one after the other. Record relies on this.
    s.key_ = c.key;
    s.name_ = c.name;
    s.access_ = access;
    return s;
  }
  static const std::string& Key(const Service& s) { return s.key_; }
};

namespace {

constexpr uint32_t kCircularDependency = 1059;
constexpr uint32_t kDependencyFail = 1068;
constexpr uint32_t kDependencyDeleted = 1075;
constexpr uint32_t kDuplicateServiceName = 1078;
constexpr uint32_t kDependentServicesRunning = 1051;
constexpr uint32_t kInvalidServiceControl = 1052;
constexpr uint32_t kDatabaseDoesNotExist = 1065;
constexpr uint32_t kServerUnavailable = 1722;
// Limit for one reply from a monitor, in milliseconds. ControlService reports its expiry as a
// service request timeout.
constexpr int kReplyTimeoutMs = 35000;
// Counted separately for each dependency, from the moment its start call has returned, so a long
// chain may take several times this long.
constexpr auto kDependencyWait = std::chrono::seconds(30);

Status Fail(uint32_t code, const std::string& op, std::string_view detail = {}) {
  Status e = Win32Error(code, op);
  return detail.empty() ? e : Annotate(std::string(detail), e);
}

// The record behind a handle, after checking the handle's access.
Result<ServiceConfig> Record(const Service& s, uint32_t right, const std::string& op) {
  if (!s.valid()) return Fail(win32::kInvalidHandle, op);
  // Every bit asked for must be in the handle. ChangeServiceConfig2 uses this to demand two rights
  // at once when restart actions are set.
  if ((s.access() & right) != right) return Fail(win32::kAccessDenied, op, s.name());
  // The record is loaded afresh on each call, so a handle sees changes made through other handles
  // or by other processes.
  PEXO_ASSIGN_OR_RETURN(std::optional<ServiceConfig> c, LoadServiceConfig(s.name()));
  // A different key means that the service was deleted and another one created under its name. The
  // old handle must not act on the new service, so it gets the same error as for a missing one.
  if (!c || c->key != ServiceAccess::Key(s)) return Fail(win32::kServiceDoesNotExist, op, s.name());
  return *c;
}

Status CheckNumbers(uint32_t type, uint32_t start, uint32_t error_control, const std::string& op) {
  // The interactive flag may accompany either type and is masked out for the comparison: 0x110
  // becomes 0x10, own process. Own and shared together, or a driver type, match neither value and
  // are refused.
  const uint32_t base = type & ~SERVICE_INTERACTIVE_PROCESS;
  if (base != SERVICE_WIN32_OWN_PROCESS && base != SERVICE_WIN32_SHARE_PROCESS) {
    return Fail(win32::kInvalidParameter, op, "service type " + std::to_string(type));
  }
  // Boot and system start are for drivers only.
  if (start != SERVICE_AUTO_START && start != SERVICE_DEMAND_START && start != SERVICE_DISABLED) {
    return Fail(win32::kInvalidParameter, op, "start type " + std::to_string(start));
  }
  // The values run upwards from 0 without a gap and the type is unsigned, so the upper bound is
  // the only test needed.
  if (error_control > SERVICE_ERROR_CRITICAL) {
    return Fail(win32::kInvalidParameter, op, "error control " + std::to_string(error_control));
  }
  return Status::Ok();
}

// Checks the form of the names only. A dependency on a service that does not exist is accepted
// here and shows up when the service is started.
Status CheckDependencies(const std::vector<std::string>& deps, const std::string& op) {
  for (const std::string& d : deps) {
    std::string_view name = d;
    // The prefix is dropped for the check alone; the stored dependency keeps it, and
    // StartWithDependencies recognises groups by it.
    if (!name.empty() && name[0] == '+') name.remove_prefix(1);  // a load-order group
    if (!CheckServiceName(name).ok()) return Fail(win32::kInvalidParameter, op, "dependency " + Quote(d));
  }
  return Status::Ok();
}

// Display names and names share one space (ignoring case).
Status CheckDisplayName(const std::vector<ServiceConfig>& all, const ServiceConfig& self, const std::string& op) {
  if (self.display_name.size() > 256) return Fail(win32::kInvalidName, op, "display name too long");
  for (const ServiceConfig& o : all) {
    // Skips the saved record of the service itself, which is in the list when a configuration is
    // being changed. Equal names therefore never reach the comparison below, and creation tests
    // for them separately.
    if (EqualFoldAscii(o.name, self.name)) continue;
    // Compares crosswise. If a service named Foo is displayed as Bar, another one can neither be
    // named "bar" nor be displayed as "foo".
    if (EqualFoldAscii(o.display_name, self.display_name) || EqualFoldAscii(o.name, self.display_name) ||
        EqualFoldAscii(o.display_name, self.name)) {
      return Fail(kDuplicateServiceName, op, Quote(self.display_name));
    }
  }
  return Status::Ok();
}

// Whether `self` with its dependencies would reach itself.
Status CheckCycle(const std::vector<ServiceConfig>& all, const ServiceConfig& self, const std::string& op) {
  // Depth-first search through the saved dependencies. With A already depending on B, giving B a
  // dependency on A leads from A back to B, and the change is refused. It is a std::function
  // because the lambda has to call itself.
  std::function<bool(const std::string&, std::set<std::string>&)> reaches = [&](const std::string& name,
                                                                               std::set<std::string>& seen) {
    const std::string up = AsciiUpper(name);
    // Tested before any record is looked at, so the old saved dependencies of `self` are never
    // followed; the new list in `self` is what counts.
    if (up == AsciiUpper(self.name)) return true;
    // A name seen before has been explored or is being explored. Stopping here ends the search
    // even if other services form a loop among themselves, and visits shared dependencies once.
    if (!seen.insert(up).second) return false;
    for (const ServiceConfig& o : all) {
      if (AsciiUpper(o.name) != up) continue;
      for (const std::string& d : o.dependencies) {
        if (reaches(d, seen)) return true;
      }
    }
    return false;
  };
  std::set<std::string> seen;
  for (const std::string& d : self.dependencies) {
    if (reaches(d, seen)) return Fail(kCircularDependency, op, self.name);
  }
  return Status::Ok();
}

// Sends one request over a connection of its own. `no_monitor` separates "nobody there", which a
// start answers by launching a monitor, from a real failure such as a timeout; it is set on every
// path, and the returned Status alone does not tell them apart.
Result<Message> Exchange(const std::string& service_name, const Message& request, bool* no_monitor) {
  *no_monitor = false;
  PEXO_ASSIGN_OR_RETURN(std::string socket_name, MonitorSocketName(service_name));
  PEXO_ASSIGN_OR_RETURN(std::optional<UniqueFd> conn, ConnectAbstract(socket_name));
  if (!conn) {
    *no_monitor = true;
    return Error("no monitor");
  }
  PEXO_RETURN_IF_ERROR(SendMessage(conn->get(), request));
  PEXO_ASSIGN_OR_RETURN(std::optional<Message> reply, ReceiveMessage(conn->get(), kReplyTimeoutMs));
  // The connection was accepted but closed without an answer, so the caller treats it as if no
  // monitor had been found.
  if (!reply) {
    *no_monitor = true;  // it was ending
    return Error("monitor closed");
  }
  return *reply;
}

Result<SERVICE_STATUS> StatusFromReply(const Message& m, const std::string& op) {
  // The reply has a tag, an error code and seven numbers, nine fields in all. The numbers are in
  // the member order of SERVICE_STATUS, so {"status", "0", "16", "4", ...} means success, type 16,
  // state 4 (running).
  if (m.size() != 9 || m[0] != "status") return Fail(win32::kInvalidParameter, op, "bad monitor reply");
  uint32_t v[8];
  for (size_t i = 0; i < 8; i++) {
    PEXO_ASSIGN_OR_RETURN(v[i], FieldNumber(m, i + 1));
  }
  // The service's or monitor's own error code becomes the error of the call, and the remaining
  // fields are then ignored.
  if (v[0] != 0) return Fail(v[0], op);
  return SERVICE_STATUS{v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

// Asks the service's monitor (starting one when needed) to start it.
Status StartThroughMonitor(const std::string& name, const std::vector<std::string>& args, const std::string& op) {
  // The arguments follow the tag as separate fields, so they need no quoting.
  Message request = {"start"};
  for (const std::string& a : args) request.push_back(a);
  // Usually the first pass finds no monitor and launches one, and the second reaches it. The
  // further passes cover a monitor that is just ending when the request arrives. A failed launch
  // ends the loop at once.
  for (int attempt = 0; attempt < 5; attempt++) {
    bool no_monitor = false;
    Result<Message> reply = Exchange(name, request, &no_monitor);
    if (no_monitor) {
      PEXO_RETURN_IF_ERROR(LaunchServiceMonitor(name));
      continue;
    }
    if (!reply.ok()) return Annotate(op + " " + name, reply.status());
    if (reply->size() != 2 || (*reply)[0] != "started") return Fail(win32::kInvalidParameter, op, "bad monitor reply");
    PEXO_ASSIGN_OR_RETURN(uint32_t code, FieldNumber(*reply, 1));
    // The exchange itself worked, but the start did not: the code in the reply is reported and the
    // request is not sent again.
    if (code != 0) return Fail(code, op, name);
    return Status::Ok();
  }
  return Fail(win32::kServiceRequestTimeout, op, "no monitor for " + name);
}

// Starts dependencies depth-first and the service itself last. `chain` holds the names on the path
// from the first service to this one, and `args` go to the requested service only. StartService
// holds the start lock around the whole recursion.
Status StartWithDependencies(const std::string& name, const std::vector<std::string>& args,
                             std::vector<std::string>& chain, bool as_dependency, const std::string& op) {
  // CheckCycle refuses loops when a configuration is saved; this check keeps the recursion finite
  // whatever the records on disk say.
  for (const std::string& c : chain) {
    if (EqualFoldAscii(c, name)) return Fail(kCircularDependency, op, name);
  }
  PEXO_ASSIGN_OR_RETURN(std::optional<ServiceConfig> c, LoadServiceConfig(name));
  // The same missing record means different things: a wrong name for the service asked for, a
  // dependency that is gone for one reached through another service.
  if (!c) return Fail(as_dependency ? kDependencyDeleted : win32::kServiceDoesNotExist, op, name);
  if (c->marked_for_delete) return Fail(win32::kServiceMarkedForDelete, op, name);
  if (c->start_type == SERVICE_DISABLED) return Fail(win32::kServiceDisabled, op, name);
  PEXO_ASSIGN_OR_RETURN(ServiceRun live, LoadLiveServiceRun(name));
  // Any state but stopped counts, including one that is still starting. For a dependency the
  // caller tolerates this error and goes on to wait for the running state.
  if (live.status.dwCurrentState != SERVICE_STOPPED) return Fail(win32::kServiceAlreadyRunning, op, name);
  // Stays on the chain only while its dependencies are handled. If A needs B and C and both need
  // D, then D is off the chain again before C is looked at, so the second visit is not mistaken
  // for a loop.
  chain.push_back(c->name);
  for (const std::string& dep : c->dependencies) {
    if (!dep.empty() && dep[0] == '+') continue;  // groups are not started by name
    Status st = StartWithDependencies(dep, {}, chain, true, op);
    if (!st.ok() && !IsWin32(st, win32::kServiceAlreadyRunning)) {
      // These two name the cause precisely and are passed up unchanged through all levels. Other
      // errors are wrapped in the text of a dependency failure, followed by the cause.
      if (IsWin32(st, kDependencyDeleted) || IsWin32(st, kCircularDependency)) return st;
      return Wrap(st, Fail(kDependencyFail, op, "dependency " + dep + " of " + name).text() + ": " + st.text());
    }
    // The dependency must be running before the dependent starts.
    const auto deadline = std::chrono::steady_clock::now() + kDependencyWait;
    while (true) {
      PEXO_ASSIGN_OR_RETURN(ServiceRun r, LoadLiveServiceRun(dep));
      if (r.status.dwCurrentState == SERVICE_RUNNING) break;
      // A dependency that has stopped again will not reach running by itself, so the wait ends
      // early instead of using up the 30 seconds.
      if (r.status.dwCurrentState == SERVICE_STOPPED || std::chrono::steady_clock::now() > deadline) {
        return Fail(kDependencyFail, op, "dependency " + dep + " of " + name + " did not reach running");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  chain.pop_back();
  return StartThroughMonitor(c->name, args, op);
}

// 0 is not among the Win32 service states, and it counts as not running just like SERVICE_STOPPED.
bool IsRunningState(uint32_t state) { return state != SERVICE_STOPPED && state != 0; }

}  // namespace

Result<ServiceManager> OpenSCManager(std::string_view machine_name, std::string_view database_name,
                                     uint32_t desired_access) {
  const std::string op = "OpenSCManager";
  if (!machine_name.empty()) {
    std::string_view m = machine_name;
    // The leading backslashes are optional, so "\\\\name" and "name" are treated alike. After that
    // only this computer's name, "." and "localhost" are accepted; there is no remote access.
    if (m.rfind("\\\\", 0) == 0) m.remove_prefix(2);
    PEXO_ASSIGN_OR_RETURN(std::string computer, GetComputerName());
    if (!EqualFoldAscii(m, computer) && m != "." && !EqualFoldAscii(m, "localhost")) {
      return Fail(kServerUnavailable, op, std::string(machine_name));
    }
  }
  if (!database_name.empty() && !EqualFoldAscii(database_name, "ServicesActive")) {
    return Fail(kDatabaseDoesNotExist, op, std::string(database_name));
  }
  // Only the status matters here: a host without a usable services directory fails when the
  // manager is opened and not at the first later call.
  PEXO_RETURN_IF_ERROR(ServicesDir().status());
  PEXO_ASSIGN_OR_RETURN(Token caller, GetEffectiveToken());
  // The right to connect is added to whatever was asked for, so a caller that may not connect gets
  // no handle, even with a desired access of 0.
  PEXO_ASSIGN_OR_RETURN(uint32_t granted, GrantManagerAccess(caller, desired_access | SC_MANAGER_CONNECT));
  return ServiceAccess::MakeManager(granted);
}

Result<Service> CreateService(const ServiceManager& scm, const CreateServiceArgs& args) {
  const std::string op = "CreateService";
  if (!scm.valid()) return Fail(win32::kInvalidHandle, op);
  if (!(scm.access() & SC_MANAGER_CREATE_SERVICE)) return Fail(win32::kAccessDenied, op);
  PEXO_RETURN_IF_ERROR(CheckServiceName(args.service_name));
  PEXO_RETURN_IF_ERROR(CheckNumbers(args.service_type, args.start_type, args.error_control, op));
  if (args.binary_path_name.empty()) return Fail(win32::kInvalidParameter, op, "empty binary path");
  PEXO_RETURN_IF_ERROR(CheckDependencies(args.dependencies, op));
  PEXO_ASSIGN_OR_RETURN(Token caller, GetEffectiveToken());
  // The access to the new service is settled before anything is saved, so a refused request leaves
  // no service behind.
  PEXO_ASSIGN_OR_RETURN(uint32_t granted, GrantServiceAccess(caller, args.desired_access));
  PEXO_ASSIGN_OR_RETURN(std::string account, NormalizeServiceAccount(args.service_name, args.service_start_name));

  // Held until the function returns. The test for an existing name, the comparison with all other
  // services and the save must be one step, or two callers could both find the name free.
  PEXO_ASSIGN_OR_RETURN(UniqueFd lock, LockServices("config.lock"));
  PEXO_ASSIGN_OR_RETURN(std::optional<ServiceConfig> existing, LoadServiceConfig(args.service_name));
  if (existing) {
    // A service waiting for its deletion still occupies its name, and a different error tells the
    // caller that the name may become free later.
    return Fail(existing->marked_for_delete ? win32::kServiceMarkedForDelete : win32::kServiceExists, op,
                args.service_name);
  }
  ServiceConfig c;
  PEXO_ASSIGN_OR_RETURN(c.key, NewUuidString());
  c.name = args.service_name;
  // Without a display name the service name is shown, and it then takes part in the duplicate
  // check like any other.
  c.display_name = args.display_name.empty() ? args.service_name : args.display_name;
  c.type = args.service_type;
  c.start_type = args.start_type;
  c.error_control = args.error_control;
  c.binary_path = args.binary_path_name;
  c.account = account;
  c.dependencies = args.dependencies;
  PEXO_ASSIGN_OR_RETURN(std::vector<ServiceConfig> all, LoadAllServiceConfigs());
  PEXO_RETURN_IF_ERROR(CheckDisplayName(all, c, op));
  PEXO_RETURN_IF_ERROR(CheckCycle(all, c, op));
  // Comes before the save, so that a record using a virtual account is not written unless the
  // account could be registered.
  if (account.rfind("NT SERVICE\\", 0) == 0) PEXO_RETURN_IF_ERROR(RegisterServiceAccount(c.name));
  PEXO_RETURN_IF_ERROR(SaveServiceConfig(c));
  return ServiceAccess::MakeService(c, granted);
}

Result<Service> OpenService(const ServiceManager& scm, std::string_view service_name, uint32_t desired_access) {
  const std::string op = "OpenService";
  if (!scm.valid()) return Fail(win32::kInvalidHandle, op);
  // Every defect of the name gives the same invalid-name error, whatever reason CheckServiceName
  // had.
  if (!CheckServiceName(service_name).ok()) return Fail(win32::kInvalidName, op, Quote(service_name));
  PEXO_ASSIGN_OR_RETURN(std::optional<ServiceConfig> c, LoadServiceConfig(service_name));
  // A service marked for deletion can still be opened, for instance to query or stop it; the calls
  // that change it check the mark themselves.
  if (!c) return Fail(win32::kServiceDoesNotExist, op, std::string(service_name));
  PEXO_ASSIGN_OR_RETURN(Token caller, GetEffectiveToken());
  PEXO_ASSIGN_OR_RETURN(uint32_t granted, GrantServiceAccess(caller, desired_access));
  return ServiceAccess::MakeService(*c, granted);
}

Status DeleteService(const Service& service) {
  const std::string op = "DeleteService";
  // The first check runs without the lock, so a caller lacking the right does not have to wait for
  // it. It is repeated under the lock because the record may have changed or vanished in between.
  PEXO_RETURN_IF_ERROR(Record(service, SERVICE_DELETE, op).status());
  PEXO_ASSIGN_OR_RETURN(UniqueFd lock, LockServices("config.lock"));
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_DELETE, op));
  if (c.marked_for_delete) return Fail(win32::kServiceMarkedForDelete, op, c.name);
  PEXO_ASSIGN_OR_RETURN(ServiceRun live, LoadLiveServiceRun(c.name));
  // The state alone is not enough: a stopped service may still have a process, or a restart may be
  // due. Only when none of these holds are the files removed right away.
  if (!IsRunningState(live.status.dwCurrentState) && live.pid == 0 && !live.restart_pending) {
    PEXO_RETURN_IF_ERROR(RemoveServiceFiles(c.name));
    // The service is already gone at this point, so a failure to remove its account is
    // deliberately not reported.
    if (c.account.rfind("NT SERVICE\\", 0) == 0) (void)UnregisterServiceAccount(c.name);
    return Status::Ok();
  }
  // Goes when its process has ended (the monitor removes it).
  c.marked_for_delete = true;
  // From now on the saved mark makes starts, configuration changes and a second deletion fail, and
  // keeps the name taken.
  return SaveServiceConfig(c);
}

Status ChangeServiceConfig(const Service& service, const ChangeServiceConfigArgs& args) {
  const std::string op = "ChangeServiceConfig";
  ReportedCall reported("ChangeServiceConfig", service.name());
  PEXO_RETURN_IF_ERROR(Record(service, SERVICE_CHANGE_CONFIG, op).status());
  PEXO_ASSIGN_OR_RETURN(UniqueFd lock, LockServices("config.lock"));
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_CHANGE_CONFIG, op));
  if (c.marked_for_delete) return Fail(win32::kServiceMarkedForDelete, op, c.name);
  // Each number is either the new one or the saved one, and the three are checked as the set that
  // would be stored. All edits go to the local copy `c`, so an error before the save leaves the
  // saved record as it was.
  const uint32_t type = args.service_type == SERVICE_NO_CHANGE ? c.type : args.service_type;
  const uint32_t start = args.start_type == SERVICE_NO_CHANGE ? c.start_type : args.start_type;
  const uint32_t error = args.error_control == SERVICE_NO_CHANGE ? c.error_control : args.error_control;
  PEXO_RETURN_IF_ERROR(CheckNumbers(type, start, error, op));
  c.type = type;
  c.start_type = start;
  c.error_control = error;
  // An empty string means "leave as is" for the path, display name and account, so none of these
  // can be cleared by this call.
  if (!args.binary_path_name.empty()) c.binary_path = args.binary_path_name;
  if (!args.display_name.empty()) c.display_name = args.display_name;
  if (!args.service_start_name.empty()) {
    PEXO_ASSIGN_OR_RETURN(c.account, NormalizeServiceAccount(c.name, args.service_start_name));
  }
  // An absent list leaves the dependencies alone; a present but empty one removes them all.
  if (args.dependencies) {
    PEXO_RETURN_IF_ERROR(CheckDependencies(*args.dependencies, op));
    c.dependencies = *args.dependencies;
  }
  PEXO_ASSIGN_OR_RETURN(std::vector<ServiceConfig> all, LoadAllServiceConfigs());
  // Runs even if neither name nor dependencies were changed. The list still holds this service's
  // old record, which both checks pass over.
  PEXO_RETURN_IF_ERROR(CheckDisplayName(all, c, op));
  PEXO_RETURN_IF_ERROR(CheckCycle(all, c, op));
  if (c.account.rfind("NT SERVICE\\", 0) == 0) PEXO_RETURN_IF_ERROR(RegisterServiceAccount(c.name));
  return SaveServiceConfig(c);
}

Result<QUERY_SERVICE_CONFIG> QueryServiceConfig(const Service& service) {
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_CONFIG, "QueryServiceConfig"));
  QUERY_SERVICE_CONFIG q;
  q.dwServiceType = c.type;
  q.dwStartType = c.start_type;
  q.dwErrorControl = c.error_control;
  q.lpBinaryPathName = c.binary_path;
  q.lpDependencies = c.dependencies;
  q.lpServiceStartName = c.account;
  q.lpDisplayName = c.display_name;
  return q;
}

namespace {

// Read-modify-write of one record for ChangeServiceConfig2.
Status EditConfig2(const Service& service, uint32_t right, const std::function<Status(ServiceConfig&)>& edit) {
  const std::string op = "ChangeServiceConfig2";
  PEXO_RETURN_IF_ERROR(Record(service, right, op).status());
  PEXO_ASSIGN_OR_RETURN(UniqueFd lock, LockServices("config.lock"));
  // Loaded again under the lock so that the edit starts from the latest record and does not undo
  // what another caller saved meanwhile.
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, right, op));
  if (c.marked_for_delete) return Fail(win32::kServiceMarkedForDelete, op, c.name);
  PEXO_RETURN_IF_ERROR(edit(c));
  return SaveServiceConfig(c);
}

}  // namespace

Status ChangeServiceConfig2(const Service& service, const SERVICE_DESCRIPTION& info) {
  return EditConfig2(service, SERVICE_CHANGE_CONFIG, [&](ServiceConfig& c) {
    // Taken over even if empty, which clears the description, unlike the texts of the failure
    // actions below.
    c.description = info.lpDescription;
    return Status::Ok();
  });
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_FAILURE_ACTIONS& info) {
  bool restarts = false;
  if (info.lpsaActions) {
    for (const SC_ACTION& a : *info.lpsaActions) {
      // All actions are checked before the lock is taken, so one bad entry rejects the whole list.
      if (a.Type > SC_ACTION_RUN_COMMAND) return Fail(win32::kInvalidParameter, "ChangeServiceConfig2", "action type");
      restarts = restarts || a.Type == SC_ACTION_RESTART;
    }
  }
  // A restart action needs the right to start the service.
  const uint32_t right = SERVICE_CHANGE_CONFIG | (restarts ? SERVICE_START : 0);
  return EditConfig2(service, right, [&](ServiceConfig& c) {
    // Without a list neither the actions nor the reset period change, and dwResetPeriod is
    // ignored. An empty list deletes the actions and sets the period to 0, whatever value was
    // passed.
    if (info.lpsaActions) {
      c.actions = *info.lpsaActions;
      c.reset_period = info.lpsaActions->empty() ? 0 : info.dwResetPeriod;
    }
    // An empty text keeps the saved one, so message and command can be replaced but not cleared.
    if (!info.lpRebootMsg.empty()) c.reboot_message = info.lpRebootMsg;
    if (!info.lpCommand.empty()) c.failure_command = info.lpCommand;
    return Status::Ok();
  });
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_FAILURE_ACTIONS_FLAG& info) {
  return EditConfig2(service, SERVICE_CHANGE_CONFIG, [&](ServiceConfig& c) {
    c.failure_actions_on_non_crash = info.fFailureActionsOnNonCrashFailures;
    return Status::Ok();
  });
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_SID_INFO& info) {
  // The three permitted values are compared one by one; a simple upper bound would let numbers
  // between them through.
  if (info.dwServiceSidType != SERVICE_SID_TYPE_NONE && info.dwServiceSidType != SERVICE_SID_TYPE_UNRESTRICTED &&
      info.dwServiceSidType != SERVICE_SID_TYPE_RESTRICTED) {
    return Fail(win32::kInvalidParameter, "ChangeServiceConfig2", "service SID type");
  }
  return EditConfig2(service, SERVICE_CHANGE_CONFIG, [&](ServiceConfig& c) {
    c.sid_type = info.dwServiceSidType;
    return Status::Ok();
  });
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_DELAYED_AUTO_START_INFO& info) {
  return EditConfig2(service, SERVICE_CHANGE_CONFIG, [&](ServiceConfig& c) {
    c.delayed_auto_start = info.fDelayedAutostart;
    return Status::Ok();
  });
}

Status ChangeServiceConfig2(const Service& service, const SERVICE_PRESHUTDOWN_INFO& info) {
  return EditConfig2(service, SERVICE_CHANGE_CONFIG, [&](ServiceConfig& c) {
    c.preshutdown_timeout = info.dwPreshutdownTimeout;
    return Status::Ok();
  });
}

// As in the other overloads, `info` must point to a valid structure and is written only after the
// handle check has succeeded; on an error the caller's data stays as it was.
Status QueryServiceConfig2(const Service& service, SERVICE_DESCRIPTION* info) {
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_CONFIG, "QueryServiceConfig2"));
  info->lpDescription = c.description;
  return Status::Ok();
}

Status QueryServiceConfig2(const Service& service, SERVICE_FAILURE_ACTIONS* info) {
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_CONFIG, "QueryServiceConfig2"));
  info->dwResetPeriod = c.reset_period;
  info->lpRebootMsg = c.reboot_message;
  info->lpCommand = c.failure_command;
  info->lpsaActions = c.actions;
  return Status::Ok();
}

Status QueryServiceConfig2(const Service& service, SERVICE_FAILURE_ACTIONS_FLAG* info) {
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_CONFIG, "QueryServiceConfig2"));
  info->fFailureActionsOnNonCrashFailures = c.failure_actions_on_non_crash;
  return Status::Ok();
}

Status QueryServiceConfig2(const Service& service, SERVICE_SID_INFO* info) {
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_CONFIG, "QueryServiceConfig2"));
  info->dwServiceSidType = c.sid_type;
  return Status::Ok();
}

Status QueryServiceConfig2(const Service& service, SERVICE_DELAYED_AUTO_START_INFO* info) {
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_CONFIG, "QueryServiceConfig2"));
  info->fDelayedAutostart = c.delayed_auto_start;
  return Status::Ok();
}

Status QueryServiceConfig2(const Service& service, SERVICE_PRESHUTDOWN_INFO* info) {
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_CONFIG, "QueryServiceConfig2"));
  info->dwPreshutdownTimeout = c.preshutdown_timeout;
  return Status::Ok();
}

Result<SERVICE_STATUS_PROCESS> QueryServiceStatusEx(const Service& service) {
  // The configuration is loaded first because it checks the handle and supplies the service type
  // for a run that does not give one.
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_QUERY_STATUS, "QueryServiceStatusEx"));
  PEXO_ASSIGN_OR_RETURN(ServiceRun r, LoadLiveServiceRun(c.name));
  SERVICE_STATUS_PROCESS p;
  // A run that has not reported a type has 0 here, and the configured type stands in for it.
  p.dwServiceType = r.status.dwServiceType ? r.status.dwServiceType : c.type;
  p.dwCurrentState = r.status.dwCurrentState;
  p.dwControlsAccepted = r.status.dwControlsAccepted;
  p.dwWin32ExitCode = r.status.dwWin32ExitCode;
  p.dwServiceSpecificExitCode = r.status.dwServiceSpecificExitCode;
  p.dwCheckPoint = r.status.dwCheckPoint;
  p.dwWaitHint = r.status.dwWaitHint;
  // The run may still hold a process id while the service is already stopped; callers see 0 then,
  // as a stopped service has no process to report.
  p.dwProcessId = p.dwCurrentState == SERVICE_STOPPED ? 0 : r.pid;
  return p;
}

Status StartService(const Service& service, const std::vector<std::string>& args) {
  const std::string op = "StartService";
  // Checks the handle before queueing for the lock. The recursion loads the record again by name,
  // so a mark or a disabled start type set during the wait still takes effect.
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, SERVICE_START, op));
  // One start (with its dependencies) at a time on the machine.
  PEXO_ASSIGN_OR_RETURN(UniqueFd lock, LockServices("start.lock"));
  std::vector<std::string> chain;
  return StartWithDependencies(c.name, args, chain, false, op);
}

Result<SERVICE_STATUS> ControlService(const Service& service, uint32_t control) {
  const std::string op = "ControlService";
  // Each control needs its own right, so the switch has to settle `right` before the handle can be
  // checked. A control that is not allowed fails even if the handle is invalid.
  uint32_t right = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    default:
      // The range Win32 leaves to services for controls of their own; 127 and 256 are already
      // refused.
      if (control >= 128 && control <= 255) {
        right = SERVICE_USER_DEFINED_CONTROL;
      } else {
        // Shutdown and pre-shutdown come only from the system.
        return Fail(kInvalidServiceControl, op, "control " + std::to_string(control));
      }
  }
  PEXO_ASSIGN_OR_RETURN(ServiceConfig c, Record(service, right, op));
  // Only a stop looks at other services. If B depends on A and B is still running or starting,
  // stopping A is refused with the name of B; nothing is stopped on the caller's behalf.
  if (control == SERVICE_CONTROL_STOP) {
    PEXO_ASSIGN_OR_RETURN(std::vector<ServiceConfig> all, LoadAllServiceConfigs());
    for (const ServiceConfig& o : all) {
      bool depends = false;
      // Looks at direct dependencies only. Names are compared without regard to case, as in the
      // start code.
      for (const std::string& d : o.dependencies) depends = depends || EqualFoldAscii(d, c.name);
      if (!depends) continue;
      PEXO_ASSIGN_OR_RETURN(ServiceRun r, LoadLiveServiceRun(o.name));
      if (IsRunningState(r.status.dwCurrentState)) {
        return Fail(kDependentServicesRunning, op, o.name + " depends on " + c.name);
      }
    }
  }
  bool no_monitor = false;
  Result<Message> reply = Exchange(c.name, {"control", std::to_string(control)}, &no_monitor);
  // A running service has a monitor, so its absence means that the service is not active. Unlike a
  // start, this path does not launch one.
  if (no_monitor) return Fail(win32::kServiceNotActive, op, c.name);
  if (!reply.ok()) {
    // The wait for the reply ran out after kReplyTimeoutMs. It is renamed to the error callers
    // expect from a service that does not respond; other failures pass through unchanged.
    if (IsWin32(reply.status(), win32::kWaitTimeout)) return Fail(win32::kServiceRequestTimeout, op, c.name);
    return reply.status();
  }
  return StatusFromReply(*reply, op);
}

}  // namespace pexo::win
