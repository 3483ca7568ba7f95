// Boot and shutdown of the emulated host's services.
#include "core/platform/emulated/boot.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/base/text.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/power.h"
#include "core/platform/emulated/scm_store.h"
#include "core/platform/emulated/scm_wire.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/service.h"

namespace pexo::win::emulated {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Sends a control only the system may send; the reply is not needed.
void SendSystemControl(const std::string& name, uint32_t control) {
  // A monitor that can't be reached is passed over without an error; NotifyAndWait then relies on
  // the service's state and its deadline.
  Result<std::string> socket_name = MonitorSocketName(name);
  if (!socket_name.ok()) return;
  Result<std::optional<UniqueFd>> conn = ConnectAbstract(*socket_name);
  if (!conn.ok() || !conn->has_value()) return;
  if (!SendMessage((*conn)->get(), {"system-control", std::to_string(control)}).ok()) return;
  (void)ReceiveMessage((*conn)->get(), 30000);
}

// Pending states count as running, since only SERVICE_STOPPED ends a run. A record that can't be
// loaded counts as not running, which also ends the wait in NotifyAndWait.
bool Running(const std::string& name) {
  Result<ServiceRun> r = LoadLiveServiceRun(name);
  return r.ok() && r->status.dwCurrentState != SERVICE_STOPPED;
}

// Sends `control` to every running service accepting `accept_bit` (in
// parallel) and waits until each has stopped or its time is up.
void NotifyAndWait(const std::vector<ServiceConfig>& all, uint32_t control, uint32_t accept_bit,
                   std::chrono::milliseconds fixed_wait, bool use_preshutdown_timeout) {
  std::vector<std::pair<std::string, SteadyClock::time_point>> waiting;
  std::vector<std::thread> senders;
  // One start time serves all services, and the time spent sending counts against their deadlines.
  const auto now = SteadyClock::now();
  for (const ServiceConfig& c : all) {
    Result<ServiceRun> r = LoadLiveServiceRun(c.name);
    if (!r.ok() || r->status.dwCurrentState != SERVICE_RUNNING) continue;
    if ((r->status.dwControlsAccepted & accept_bit) == 0) continue;
    auto wait = use_preshutdown_timeout ? std::chrono::milliseconds(c.preshutdown_timeout) : fixed_wait;
    waiting.emplace_back(c.name, now + wait);
    senders.emplace_back(SendSystemControl, c.name, control);
  }
  // The threads use only copies of the name and control, and all are joined here before polling
  // starts.
  for (std::thread& t : senders) t.join();
  // The deadlines are points in time, so waiting for one service after another does not add the
  // waits up: three services given 5000 ms each share the same end point, not 15 seconds.
  for (const auto& [name, deadline] : waiting) {
    while (Running(name) && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Result<uint64_t> SessionOf(uint32_t pid) {
  PEXO_ASSIGN_OR_RETURN(std::string stat, ReadWholeFile("/proc/" + std::to_string(pid) + "/stat"));
  // The program name in parentheses may itself hold spaces or ")", so the search takes the last
  // one. From "42 (a b) S 1 40 40 0" the fields are S, 1, 40 and 40, and the session is 40.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return Error("malformed stat");
  // After ")": state ppid pgrp session ...
  std::vector<std::string> fields;
  size_t pos = close + 2;
  while (pos < stat.size() && fields.size() < 4) {
    size_t sp = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
    if (sp == std::string::npos) break;
    pos = sp + 1;
  }
  if (fields.size() < 4) return Error("malformed stat");
  return std::stoull(fields[3]);
}

// Kills the monitors and every process of their sessions (the services and
// what they started), never this process.
void KillServiceProcesses(const std::vector<ServiceConfig>& all) {
  std::set<uint64_t> sessions;
  std::vector<pid_t> victims;
  for (const ServiceConfig& c : all) {
    Result<ServiceRun> r = LoadServiceRun(c.name);
    if (!r.ok()) continue;
    // The start time is checked with the pid, because a pid in an old record may since belong to
    // another process.
    if (ProcessAlive(r->monitor_pid, r->monitor_start)) {
      sessions.insert(r->monitor_pid);  // each monitor leads its own session
      victims.push_back(static_cast<pid_t>(r->monitor_pid));
    }
    if (ProcessAlive(r->pid, r->pid_start)) victims.push_back(static_cast<pid_t>(r->pid));
  }
  const pid_t self = getpid();
  // The records name only the monitor and the service process. Scanning /proc by session also
  // finds children they started, as long as those have not moved to a session of their own.
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      // Entries that are not plain numbers, such as "self", are not processes and are skipped.
      if (*end != '\0' || pid <= 0 || pid == self) continue;
      Result<uint64_t> sid = SessionOf(static_cast<uint32_t>(pid));
      if (sid.ok() && sessions.count(*sid)) victims.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  // Stop all first so nothing reacts to the others' death, then kill.
  for (pid_t p : victims) kill(p, SIGSTOP);
  // SIGKILL also ends a stopped process, so no SIGCONT is needed in between.
  for (pid_t p : victims) kill(p, SIGKILL);
  for (pid_t p : victims) {
    // Waits up to 500 times 10 ms, about 5 seconds, for each victim. The identity check ends the
    // wait early when the process no longer counts as alive although its pid still answers.
    for (int i = 0; i < 500 && kill(p, 0) == 0; i++) {
      Result<ProcessIdentity> id = ReadProcessIdentity(static_cast<uint32_t>(p));
      if (!id.ok() || !ProcessAlive(id->pid, id->start_time)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

Status ClearRunTable(const std::vector<ServiceConfig>& all) {
  std::vector<Status> errors;
  for (const ServiceConfig& c : all) {
    Result<std::string> path = RunPath(c.name);
    // A service that never ran has no run file, so ENOENT is not an error.
    if (path.ok() && unlink(path->c_str()) != 0 && errno != ENOENT) errors.push_back(PosixError(errno, *path));
  }
  Result<std::string> dir = ServicesDir();
  if (dir.ok()) {
    for (const char* sub : {"/procs", "/monitors"}) {
      const std::string table = *dir + sub;
      if (DIR* d = opendir(table.c_str())) {
        while (dirent* e = readdir(d)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") unlink((table + "/" + n).c_str());
        }
        closedir(d);
      }
    }
  }
  return Join(std::move(errors));
}

}  // namespace

Status BootHost(std::vector<std::string>* started) {
  std::vector<Status> errors;
  {
    // Services marked for deletion go at boot.
    PEXO_ASSIGN_OR_RETURN(UniqueFd lock, LockServices("config.lock"));
    PEXO_ASSIGN_OR_RETURN(std::vector<ServiceConfig> before, LoadAllServiceConfigs());
    for (const ServiceConfig& c : before) {
      // A marked service that still runs keeps its files here; the start loop below leaves it out
      // as well.
      if (!c.marked_for_delete || Running(c.name)) continue;
      errors.push_back(RemoveServiceFiles(c.name));
      (void)UnregisterServiceAccount(c.name);
    }
  }
  // Loaded again so that the services just removed are gone from the list.
  PEXO_ASSIGN_OR_RETURN(std::vector<ServiceConfig> all, LoadAllServiceConfigs());
  PEXO_ASSIGN_OR_RETURN(ServiceManager scm, OpenSCManager("", "", SC_MANAGER_CONNECT));
  // Two passes over the same list: services without delayed start first, then the delayed ones.
  for (bool delayed : {false, true}) {
    for (const ServiceConfig& c : all) {
      if (c.start_type != SERVICE_AUTO_START || c.delayed_auto_start != delayed || c.marked_for_delete) continue;
      if (Running(c.name)) continue;  // started as a dependency
      Result<Service> s = OpenService(scm, c.name, SERVICE_START);
      Status st = s.ok() ? StartService(*s) : s.status();
      // A service that came up between the check above and this call is no failure, and its name
      // still goes into `started`.
      if (!st.ok() && !IsWin32(st, win32::kServiceAlreadyRunning)) {
        errors.push_back(Annotate("boot start " + c.name, st));
        continue;
      }
      if (started) started->push_back(c.name);
    }
  }
  return Join(std::move(errors));
}

Status ShutdownHost(const ShutdownOptions& options) {
  PEXO_ASSIGN_OR_RETURN(std::vector<ServiceConfig> all, LoadAllServiceConfigs());
  // On a power loss no service is told, so the run goes straight to the kill.
  if (!options.power_loss) {
    NotifyAndWait(all, SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN, options.shutdown_wait, true);
    NotifyAndWait(all, SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN, options.shutdown_wait, false);
  }
  // Monitors first, so that no failure action restarts anything; then every
  // other process the host started.
  if (options.lossy && (!options.power_loss || !WriteCacheOn())) {
    // This returns before anything is killed or any file of the run table is removed.
    return Error("a lossy power loss needs a host with its volatile write cache on");
  }
  KillServiceProcesses(all);
  Status killed = KillAllHostProcesses().status();
  // The processes are dead by the time the disk is settled or loses its volatile writes, so the
  // services stopped above can't add new ones.
  Status disk = options.lossy ? DropVolatileWrites() : SettleWriteCache();
  // Nothing of the old boot runs any more: the next boot has its own identity.
  Status boot = killed.ok() ? NewBootIdentity() : Status::Ok();
  return Join({Annotate("kill host processes", killed), ClearRunTable(all), Annotate("disk", disk),
               Annotate("boot identity", boot)});
}

Status RebootHost(const ShutdownOptions& options, std::vector<std::string>* started) {
  // Any error from the shutdown, even one in clearing the run table, ends here without a boot.
  PEXO_RETURN_IF_ERROR(ShutdownHost(options));
  return BootHost(started);
}

}  // namespace pexo::win::emulated
