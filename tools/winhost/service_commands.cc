// Service commands of the host tool: create, start, stop, query and delete
// services, boot the host, simulate a reboot or a power loss (lossy with the
// disk's volatile write cache on).
#include <cstdio>
#include <string>
#include <vector>

#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/scm_store.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/service.h"
#include "core/platform/system.h"
#include "tools/winhost/commands.h"

namespace pexo::winhost {
namespace {

using namespace pexo::win;

// Turns the words after each command into calls on the emulated service manager and host, and the
// outcome into an exit status. The Run functions share one order: check the argument count, select
// the host with UseHost, then act; the calls after UseHost take no root, so it has to come first.
// Usage answers a malformed command and Fail a call that did not succeed. Reboot and power loss
// both go through Restart, which shuts the host down and then boots it unless told not to. The
// macros at the end tie each command name to its function.
const char* StateName(uint32_t state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "start-pending";
    case SERVICE_STOP_PENDING: return "stop-pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continue-pending";
    case SERVICE_PAUSE_PENDING: return "pause-pending";
    case SERVICE_PAUSED: return "paused";
    default: return "unknown";
  }
}

const char* StartName(uint32_t start) {
  switch (start) {
    case SERVICE_AUTO_START: return "auto";
    case SERVICE_DEMAND_START: return "demand";
    case SERVICE_DISABLED: return "disabled";
    default: return "other";
  }
}

// One line per service: name, state, pid, start type, exit codes.
Status PrintService(const ServiceManager& scm, const std::string& name) {
  // Asks for the two query rights alone, so that listing does not depend on the right to start,
  // stop or change the service.
  PEXO_ASSIGN_OR_RETURN(Service s, OpenService(scm, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  PEXO_ASSIGN_OR_RETURN(SERVICE_STATUS_PROCESS st, QueryServiceStatusEx(s));
  PEXO_ASSIGN_OR_RETURN(QUERY_SERVICE_CONFIG c, QueryServiceConfig(s));
  // Delayed start is not part of QUERY_SERVICE_CONFIG and takes a query of its own; the type of
  // the struct selects which setting is read.
  SERVICE_DELAYED_AUTO_START_INFO delayed;
  PEXO_RETURN_IF_ERROR(QueryServiceConfig2(s, &delayed));
  std::string start = StartName(c.dwStartType);
  // The flag matters for automatic start only, so a demand service that carries it still prints
  // demand, and an automatic one auto-delayed.
  if (c.dwStartType == SERVICE_AUTO_START && delayed.fDelayedAutostart) start += "-delayed";
  std::printf("%s state=%s pid=%u start=%s controls=%u win32-exit=%u service-exit=%u\n", s.name().c_str(),
              StateName(st.dwCurrentState), st.dwProcessId, start.c_str(), st.dwControlsAccepted, st.dwWin32ExitCode,
              st.dwServiceSpecificExitCode);
  return Status::Ok();
}

// Reads all options into args before CreateService runs, so a bad option leaves no service behind.
// The vector holds the name, the command line and then the options. A repeated --start, --account
// or --display overwrites the earlier value, while --depends adds to it.
int ServiceCreate(const ServiceManager& scm, const std::vector<std::string>& a) {
  if (a.size() < 2) return Usage("service");
  CreateServiceArgs args;
  args.service_name = a[0];
  args.binary_path_name = a[1];
  for (size_t i = 2; i < a.size(); i++) {
    const std::string& opt = a[i];
    // --delayed has no value, so it must be passed over before the next word is taken as one: in
    // "--delayed --start auto", --start would otherwise be swallowed.
    if (opt == "--delayed") continue;
    if (i + 1 >= a.size()) return Usage("service");
    const std::string& v = a[++i];
    if (opt == "--start") {
      if (v == "auto") {
        args.start_type = SERVICE_AUTO_START;
      } else if (v == "demand") {
        args.start_type = SERVICE_DEMAND_START;
      } else if (v == "disabled") {
        args.start_type = SERVICE_DISABLED;
      } else {
        return Usage("service");
      }
    } else if (opt == "--account") {
      args.service_start_name = v;
    } else if (opt == "--display") {
      args.display_name = v;
    } else if (opt == "--depends") {
      size_t pos = 0;
      // Splits at commas and drops empty names: "A,,B," gives A and B. After the last comma pos is
      // 5, the length of the text, where substr still returns an empty string instead of throwing.
      while (pos <= v.size()) {
        size_t comma = v.find(',', pos);
        std::string dep = v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!dep.empty()) args.dependencies.push_back(dep);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else {
      return Usage("service");
    }
  }
  auto s = CreateService(scm, args);
  if (!s.ok()) return Fail("service", s.status());
  // The delayed flag is a setting of an existing service, so it can only be applied through the
  // handle that CreateService returned.
  for (const std::string& opt : a) {
    if (opt != "--delayed") continue;
    Status st = ChangeServiceConfig2(*s, SERVICE_DELAYED_AUTO_START_INFO{true});
    if (!st.ok()) return Fail("service", st);
  }
  return 0;
}

int RunService(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("service");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("service", root.status());
  auto scm = OpenSCManager("", "", SC_MANAGER_ALL_ACCESS);
  if (!scm.ok()) return Fail("service", scm.status());
  const std::string& verb = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (verb == "create") return ServiceCreate(*scm, rest);
  if (verb == "query" && rest.empty()) {
    // Every service, by name.
    auto all = emulated::LoadAllServiceConfigs();
    if (!all.ok()) return Fail("service", all.status());
    // Stops at the first service that cannot be read; the lines printed before it stay.
    for (const emulated::ServiceConfig& c : *all) {
      Status st = PrintService(*scm, c.name);
      if (!st.ok()) return Fail("service", st);
    }
    return 0;
  }
  if (rest.empty()) return Usage("service");
  // Dealt with before the service is opened with SERVICE_ALL_ACCESS, since PrintService opens it
  // itself with fewer rights.
  if (verb == "query") {
    Status st = PrintService(*scm, rest[0]);
    return st.ok() ? 0 : Fail("service", st);
  }
  auto s = OpenService(*scm, rest[0], SERVICE_ALL_ACCESS);
  if (!s.ok()) return Fail("service", s.status());
  if (verb == "start") {
    // Words after the name go to the service as its start arguments; with none, the range is
    // empty.
    Status st = StartService(*s, std::vector<std::string>(rest.begin() + 1, rest.end()));
    return st.ok() ? 0 : Fail("service", st);
  }
  if (verb == "stop") {
    auto st = ControlService(*s, SERVICE_CONTROL_STOP);
    return st.ok() ? 0 : Fail("service", st.status());
  }
  if (verb == "delete") {
    Status st = DeleteService(*s);
    return st.ok() ? 0 : Fail("service", st);
  }
  return Usage("service");
}

int RunBoot(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("boot");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("boot", root.status());
  std::vector<std::string> started;
  Status st = emulated::BootHost(&started);
  // Printed before the status is looked at, so that after a failed boot the services recorded as
  // started are still named.
  for (const std::string& s : started) std::printf("started %s\n", s.c_str());
  return st.ok() ? 0 : Fail("boot", st);
}

// The command parameter is the name used in usage and error text, as both reboot and power-loss
// come here. All options are checked before UseHost, so a mistyped one leaves the host running.
int Restart(const std::string& command, const std::vector<std::string>& args, bool power_loss) {
  if (args.empty()) return Usage(command);
  emulated::ShutdownOptions o;
  o.power_loss = power_loss;
  bool boot = true;
  for (size_t i = 1; i < args.size(); i++) {
    if (args[i] == "--no-boot") {
      boot = false;
    } else if (args[i] == "--lossy" && power_loss) {
      o.lossy = true;
    } else {
      return Usage(command);
    }
  }
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail(command, root.status());
  Status st = emulated::ShutdownHost(o);
  if (!st.ok()) return Fail(command, st);
  if (!boot) return 0;
  std::vector<std::string> started;
  st = emulated::BootHost(&started);
  for (const std::string& s : started) std::printf("started %s\n", s.c_str());
  return st.ok() ? 0 : Fail(command, st);
}

int RunBootId(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("boot-id");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("boot-id", root.status());
  Result<std::string> id = QueryBootIdentifier();
  if (!id.ok()) return Fail("boot-id", id.status());
  std::printf("%s\n", id->c_str());
  return 0;
}

int RunReboot(const std::vector<std::string>& args) { return Restart("reboot", args, false); }

int RunWriteCache(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return Usage("write-cache");
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("write-cache", root.status());
  Status st = emulated::SetWriteCache(args[1] == "on");
  return st.ok() ? 0 : Fail("write-cache", st);
}
int RunPowerLoss(const std::vector<std::string>& args) { return Restart("power-loss", args, true); }

int RunStopAtDurableStep(const std::vector<std::string>& args) {
  // At most nine digits means at most 999999999, which fits in uint32_t, so stoul below cannot
  // throw and the cast loses nothing. A sign is refused too, because stoul would accept "-1" and
  // wrap it round.
  auto number = [](const std::string& s) {
    return !s.empty() && s.size() <= 9 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (args.size() < 2 || !number(args[1])) return Usage("stop-at-durable-step");
  const uint32_t n = static_cast<uint32_t>(std::stoul(args[1]));
  std::vector<uint32_t> except;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] != "--except" || i + 1 >= args.size() || !number(args[i + 1])) return Usage("stop-at-durable-step");
    except.push_back(static_cast<uint32_t>(std::stoul(args[++i])));
  }
  auto root = UseHost(args[0]);
  if (!root.ok()) return Fail("stop-at-durable-step", root.status());
  // Clearing with 0 is allowed whatever the cache state is; arming needs the cache on. Asked after
  // UseHost because the answer belongs to the selected host.
  if (n != 0 && !emulated::WriteCacheOn()) return Fail("stop-at-durable-step", "the host's write cache is off");
  Status st = emulated::StopAtDurableStep(n, except);
  return st.ok() ? 0 : Fail("stop-at-durable-step", st);
}

// This text is only for display; ServiceCreate and RunService hold the options and verbs in their
// own code, so both places must change together.
PEXO_WINHOST_COMMAND(kService,
                     {"service",
                      "service <root> create <name> <command-line> [--start auto|demand|disabled] [--delayed] "
                      "[--account NAME] [--display TEXT] [--depends A,B] | start <name> [args...] | stop <name> | "
                      "query [<name>] | delete <name>",
                      "manage the host's services", &RunService});
PEXO_WINHOST_COMMAND(kBoot, {"boot", "boot <root>", "start the automatic services", &RunBoot});
PEXO_WINHOST_COMMAND(kBootId, {"boot-id", "boot-id <root>", "print the identity of the host's current boot",
                                &RunBootId});
PEXO_WINHOST_COMMAND(kReboot, {"reboot", "reboot <root> [--no-boot]",
                               "shut the services down in order, kill the host's processes and boot again",
                               &RunReboot});
PEXO_WINHOST_COMMAND(kPowerLoss, {"power-loss", "power-loss <root> [--lossy] [--no-boot]",
                                  "kill every process of the host at once, keep the disk (--lossy: only what "
                                  "was made durable), and boot again",
                                  &RunPowerLoss});
PEXO_WINHOST_COMMAND(kStopAtDurableStep,
                     {"stop-at-durable-step", "stop-at-durable-step <root> <n> [--except PID]...",
                      "any process of the host that makes the n-th durable step from now on stops itself "
                      "(SIGSTOP) right after it; the steps of the processes named by --except do not count; "
                      "0 clears; needs the write cache on",
                      &RunStopAtDurableStep});
PEXO_WINHOST_COMMAND(kWriteCache, {"write-cache", "write-cache <root> on|off",
                                   "give the host's disk a volatile write cache that a lossy power loss drops "
                                   "(off settles it)",
                                   &RunWriteCache});

}  // namespace
}  // namespace pexo::winhost
