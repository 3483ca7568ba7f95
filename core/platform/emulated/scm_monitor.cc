// The service monitor: one process per running service (see scm_monitor.h).
#include "core/platform/emulated/scm_monitor.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>

#include "core/base/text.h"
#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/process_table.h"
#include "core/platform/emulated/scm_wire.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/process.h"
#include "core/platform/security_api.h"
#include "core/platform/sid.h"
#include "core/platform/system.h"

namespace pexo::win::emulated {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kInvalidServiceAccount = 1057;
// Longest time a started process may take to say hello. After that the waiting caller is told the
// start timed out and the process is killed.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// How long a monitor with no process, clients or planned restart stays up after its last accepted
// connection or message. A stop followed closely by a start can then reuse the same monitor.
constexpr auto kIdleExit = std::chrono::seconds(3);

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Builds the answer to a control request: the outcome code first, then the seven status fields in
// SERVICE_STATUS order. OnServiceMessage reads its seven numbers in this same order, so the two
// must change together.
Message StatusReply(uint32_t code, const SERVICE_STATUS& s) {
  return {"status",
          std::to_string(code),
          std::to_string(s.dwServiceType),
          std::to_string(s.dwCurrentState),
          std::to_string(s.dwControlsAccepted),
          std::to_string(s.dwWin32ExitCode),
          std::to_string(s.dwServiceSpecificExitCode),
          std::to_string(s.dwCheckPoint),
          std::to_string(s.dwWaitHint)};
}

// Callers treat 0 as success, so a failure that carries no Win32 code is turned into a fixed
// nonzero code instead of being lost.
uint32_t CodeOf(const Status& st) {
  std::optional<uint32_t> c = Win32Code(st);
  return c ? *c : 1067;
}

// The right a control needs on the service; 0 for a control callers may not send.
uint32_t RightForControl(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE: return SERVICE_INTERROGATE;
    // Codes 128 to 255 belong to the service itself. The rest, shutdown and preshutdown among
    // them, give 0 here, and OnControl reaches those two through the internal path instead.
    default: return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

// The accepted-controls bit a control needs; 0 when always deliverable.
uint32_t AcceptBitForControl(uint32_t control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PRESHUTDOWN: return SERVICE_ACCEPT_PRESHUTDOWN;
    // User-defined codes and interrogate have no accept bit, so OnControl does not look at
    // dwControlsAccepted for them.
    default: return 0;
  }
}

// Runs one service from a single-threaded poll loop, so the fields need no locking. Connections
// begin as kNew; a hello from the launched process makes one the service channel, and any other
// first message makes it a caller. Launch starts the process, the handlers update run_ and save
// it, and OnExit clears the process state, answers those still waiting and chooses between
// deletion, a delayed restart and a deferred start.
class Monitor {
 public:
  explicit Monitor(std::string name) : name_(std::move(name)) {}
  int Run(UniqueFd listener);

 private:
  enum class Kind { kNew, kService, kCaller };
  struct Client {
    UniqueFd fd;
    Kind kind = Kind::kNew;
  };

  void Save();
  void Reply(int fd, const Message& m) { (void)SendMessage(fd, m); }
  void CloseClient(int fd);
  void OnMessage(int fd, const Message& m);
  void OnServiceMessage(int fd, const Message& m);
  void OnStart(int fd, const Message& m);
  void OnControl(int fd, uint32_t control, bool internal);
  Status CheckCaller(int fd, uint32_t right);
  // Starts the process; the error code, 0 on success.
  uint32_t Launch(std::vector<std::string> args);
  void OnExit();
  void FinishDeletion();

  std::string name_;
  // The state as written to the run file. Changes become visible to other processes only after
  // Save.
  ServiceRun run_;
  // Owns the accepted descriptors, keyed by number. The other fields hold plain numbers that
  // CloseClient must clear before the entry goes, or a later connection reusing the number would
  // be taken for the old one.
  std::map<int, Client> clients_;
  // The running process.
  pid_t pid_ = 0;
  // Start time of pid_. Together they name one process, even if the system later gives the pid to
  // another.
  uint64_t pid_start_ = 0;
  UniqueFd pidfd_;
  ProcessHandle process_;
  bool exited_early_ = false;  // no pidfd: ended before it could be watched
  // Connection of the launched process after its hello, or -1. It is also one of the clients_
  // entries.
  int service_fd_ = -1;
  // Set once the service reports SERVICE_STOPPED. From then until the process ends, controls are
  // refused, a start is deferred, and the exit does not count as a crash.
  bool reported_stopped_ = false;
  std::vector<std::string> start_args_;
  // A caller waiting for the process to connect.
  int start_waiter_ = -1;
  SteadyClock::time_point start_deadline_;
  // Callers waiting for the handler's answer, in delivery order.
  std::deque<int> control_waiters_;
  // When a failure restart is due; empty if none is planned. While set, it keeps the monitor from
  // exiting as idle.
  std::optional<SteadyClock::time_point> restart_at_;
  // A start that waits for the previous process to end.
  std::optional<std::pair<int, std::vector<std::string>>> deferred_start_;
  // Set when a shutdown or preshutdown control was sent to the service, so the exit that follows
  // does not trigger failure actions. The next Launch clears it.
  bool shutting_down_ = false;
  bool deleted_ = false;
  SteadyClock::time_point last_activity_ = SteadyClock::now();
};

void Monitor::Save() {
  // Writing after the service's files were removed would bring its run file back. The flag covers
  // deletion by this monitor and the config lookup covers deletion by another process. If the
  // lookup itself fails, the state is still written.
  if (deleted_) return;
  Result<std::optional<ServiceConfig>> config = LoadServiceConfig(name_);
  if (config.ok() && !config->has_value()) return;  // deleted meanwhile
  (void)SaveServiceRun(name_, run_);
}

// Removes every stored use of the descriptor number before erasing the entry that owns it.
void Monitor::CloseClient(int fd) {
  if (fd == service_fd_) service_fd_ = -1;
  if (fd == start_waiter_) start_waiter_ = -1;
  std::erase(control_waiters_, fd);
  // The start itself stays planned when its caller hangs up; -1 only means that nobody is told the
  // result.
  if (deferred_start_ && deferred_start_->first == fd) deferred_start_->first = -1;
  clients_.erase(fd);
}

// Rights are judged by the token of the process at the other end of the socket, looked up by its
// pid, so nothing in the message text can claim them.
Status Monitor::CheckCaller(int fd, uint32_t right) {
  PEXO_ASSIGN_OR_RETURN(uint32_t pid, PeerPid(fd));
  PEXO_ASSIGN_OR_RETURN(Token token, ResolveProcessToken(pid));
  return GrantServiceAccess(token, right).status();
}

void Monitor::OnMessage(int fd, const Message& m) {
  last_activity_ = SteadyClock::now();
  Client& c = clients_[fd];
  // Once a connection is the service channel, its messages are read only as service reports, so a
  // later "start" or "control" on it is not treated as a request.
  if (c.kind == Kind::kService) return OnServiceMessage(fd, m);
  if (c.kind == Kind::kNew && m[0] == "hello") {
    Result<uint32_t> peer = PeerPid(fd);
    // Accepts the hello from the launched pid alone, and once per run. It is refused when no
    // process runs, another pid is connecting, a channel already exists, or the service has
    // already reported stopped.
    if (pid_ == 0 || !peer.ok() || *peer != static_cast<uint32_t>(pid_) || service_fd_ >= 0 || reported_stopped_) {
      Reply(fd, {"refused", std::to_string(win32::kFailedServiceControllerConnect)});
      return CloseClient(fd);
    }
    c.kind = Kind::kService;
    service_fd_ = fd;
    Message args = {"args"};
    Result<std::optional<ServiceConfig>> config = LoadServiceConfig(name_);
    // Sends the name as spelled in the stored configuration, since name_ may differ from it in
    // case. name_ is the fallback if the configuration cannot be read.
    args.push_back(config.ok() && config->has_value() ? (*config)->name : name_);
    for (const std::string& a : start_args_) args.push_back(a);
    Reply(fd, args);
    // The start counts as successful when the process connects, not when it reports running.
    // Clearing the waiter also ends the connect deadline.
    if (start_waiter_ >= 0) {
      Reply(start_waiter_, {"started", "0"});
      start_waiter_ = -1;
    }
    return;
  }
  c.kind = Kind::kCaller;
  if (m[0] == "start") return OnStart(fd, m);
  if (m[0] == "control" || m[0] == "system-control") {
    Result<uint32_t> control = FieldNumber(m, 1);
    if (!control.ok()) return Reply(fd, StatusReply(win32::kInvalidParameter, run_.status));
    // A system-control asks for all access on the service and in return skips the list of controls
    // ordinary callers may send.
    return OnControl(fd, *control, m[0] == "system-control");
  }
  Reply(fd, {"error", std::to_string(win32::kInvalidParameter)});
}

void Monitor::OnServiceMessage(int fd, const Message& m) {
  if (m[0] == "status") {
    // Reads every field before touching run_, so a malformed report is refused as a whole and
    // leaves the last good status in place.
    uint32_t v[7];
    for (size_t i = 0; i < 7; i++) {
      Result<uint32_t> n = FieldNumber(m, i + 1);
      if (!n.ok()) return Reply(fd, {"ack", std::to_string(win32::kInvalidParameter)});
      v[i] = *n;
    }
    // The valid states run from SERVICE_STOPPED (1) to SERVICE_PAUSED (7), so 0 or 8 is refused.
    if (v[1] < SERVICE_STOPPED || v[1] > SERVICE_PAUSED) {
      return Reply(fd, {"ack", std::to_string(win32::kInvalidParameter)});
    }
    run_.status = SERVICE_STATUS{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    if (v[1] == SERVICE_STOPPED) {
      // Must be set before the process ends, because OnExit uses it to tell an orderly stop from a
      // crash.
      reported_stopped_ = true;
      run_.status.dwControlsAccepted = 0;
    }
    // Saved before the ack, so the write has been tried by the time the service carries on.
    Save();
    return Reply(fd, {"ack", "0"});
  }
  if (m[0] == "result") {
    Result<uint32_t> code = FieldNumber(m, 1);
    // A result carries a code but does not name its control, so it goes to the caller at the front
    // of the queue. With nobody waiting it is dropped.
    if (control_waiters_.empty()) return;
    int waiter = control_waiters_.front();
    control_waiters_.pop_front();
    return Reply(waiter, StatusReply(code.ok() ? *code : win32::kInvalidParameter, run_.status));
  }
}

void Monitor::OnStart(int fd, const Message& m) {
  Status allowed = CheckCaller(fd, SERVICE_START);
  if (!allowed.ok()) return Reply(fd, {"started", std::to_string(CodeOf(allowed))});
  std::vector<std::string> args(m.begin() + 1, m.end());
  // pid_ stays set until OnExit, so a service that has reported stopped can still have a process.
  // That case falls through to the deferred start below.
  if (pid_ != 0 && !reported_stopped_) return Reply(fd, {"started", std::to_string(win32::kServiceAlreadyRunning)});
  if (pid_ != 0) {
    // The last process reported stopped but has not ended yet.
    if (deferred_start_) return Reply(fd, {"started", std::to_string(win32::kServiceAlreadyRunning)});
    // OnExit picks this up after the old process is gone, so two processes of one service do not
    // overlap. There is room for one such start; a second caller is told the service is already
    // running.
    deferred_start_.emplace(fd, std::move(args));
    return;
  }
  // A manual start replaces a planned failure restart, which would otherwise come due while the
  // new process runs.
  restart_at_.reset();
  run_.restart_pending = false;
  uint32_t code = Launch(std::move(args));
  if (code != 0) return Reply(fd, {"started", std::to_string(code)});
  // No answer is sent yet. The caller hears back at the hello, at the exit of the process, or when
  // the deadline passes.
  start_waiter_ = fd;
  start_deadline_ = SteadyClock::now() + kConnectTimeout;
}

void Monitor::OnControl(int fd, uint32_t control, bool internal) {
  // An internal control needs full access whatever its code. The others need the one right that
  // matches the control, and 0 marks a code callers may not send.
  const uint32_t right = internal ? SERVICE_ALL_ACCESS : RightForControl(control);
  if (right == 0) return Reply(fd, StatusReply(win32::kInvalidParameter, run_.status));
  Status allowed = CheckCaller(fd, right);
  if (!allowed.ok()) return Reply(fd, StatusReply(CodeOf(allowed), run_.status));
  if (pid_ == 0 || service_fd_ < 0 || reported_stopped_) {
    return Reply(fd, StatusReply(win32::kServiceNotActive, run_.status));
  }
  // Interrogate skips the state checks and so can be sent even while the service is starting or
  // stopping.
  if (control != SERVICE_CONTROL_INTERROGATE) {
    const uint32_t state = run_.status.dwCurrentState;
    const uint32_t bit = AcceptBitForControl(control);
    // For example, a stop to a running service whose dwControlsAccepted lacks SERVICE_ACCEPT_STOP
    // is refused here, and so is a user-defined code while the state is SERVICE_START_PENDING.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
        (bit != 0 && (run_.status.dwControlsAccepted & bit) == 0)) {
      return Reply(fd, StatusReply(win32::kServiceCannotAcceptCtrl, run_.status));
    }
  }
  if (!SendMessage(service_fd_, {"control", std::to_string(control), "0"}).ok()) {
    return Reply(fd, StatusReply(win32::kServiceNotActive, run_.status));
  }
  if (control == SERVICE_CONTROL_SHUTDOWN || control == SERVICE_CONTROL_PRESHUTDOWN) shutting_down_ = true;
  // Queued only after the send succeeded. A caller queued for a control that was not delivered
  // would take the answer meant for the next one.
  control_waiters_.push_back(fd);
}

// The configuration is read afresh for each start, so edits made since the last run apply. A
// missing, deleted or disabled service returns its code without touching the run state; later
// failures go through fail, which records them. On success the process is running but has not
// connected yet.
uint32_t Monitor::Launch(std::vector<std::string> args) {
  Result<std::optional<ServiceConfig>> loaded = LoadServiceConfig(name_);
  if (!loaded.ok()) return CodeOf(loaded.status());
  if (!loaded->has_value()) return win32::kServiceDoesNotExist;
  const ServiceConfig config = **loaded;
  if (config.marked_for_delete) return win32::kServiceMarkedForDelete;
  if (config.start_type == SERVICE_DISABLED) return win32::kServiceDisabled;
  // Records a start that broke down after the configuration was accepted: stopped, with the code
  // as the Win32 exit code. It returns the same code so callers can pass it on.
  auto fail = [&](uint32_t code) {
    run_.status = SERVICE_STATUS{config.type, SERVICE_STOPPED, 0, code, 0, 0, 0};
    Save();
    return code;
  };
  Result<Token> token = ServiceProcessToken(config);
  if (!token.ok()) return fail(CodeOf(token.status()));
  Result<std::string> dir = ServicesDir();
  if (!dir.ok()) return fail(CodeOf(dir.status()));
  // The result is ignored because the directory usually exists already. If it really is missing,
  // the open below fails and the service starts without a log.
  mkdir((*dir + "/logs").c_str(), 0755);
  const std::string log = *dir + "/logs/" + ServiceId(config.name) + ".log";
  // The service's output goes to its log under the host root.
  PipeEnd out(open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  ProcessStartup startup;
  startup.command_line = config.binary_path;
  startup.current_directory = "C:\\Windows\\System32";
  startup.std_input = StdHandle::Null();
  if (out.valid()) {
    startup.std_output = StdHandle::Of(out);
    startup.std_error = StdHandle::Of(out);
  }
  // Points at the local token, which must stay alive until CreateProcess returns.
  startup.token = &*token;
  Result<ProcessInformation> created = CreateProcess(startup);
  if (!created.ok()) return fail(CodeOf(created.status()));
  const pid_t pid = static_cast<pid_t>(created->process_id);
  process_ = std::move(created->process);
  // The process may already have ended; its record still names it.
  uint64_t start = 0;
  if (Result<ProcessIdentity> id = ReadProcessIdentity(static_cast<uint32_t>(pid)); id.ok()) {
    start = id->start_time;
  } else if (Result<std::vector<ProcessRecord>> records = ListRecords(); records.ok()) {
    for (const ProcessRecord& r : *records) {
      if (r.pid == static_cast<uint32_t>(pid) && r.parent_pid == static_cast<uint32_t>(getpid())) start = r.start_time;
    }
  }
  (void)RecordServiceProcess(static_cast<uint32_t>(pid), start, config.name);
  // Set before control returns to the poll loop. A hello sent in the meantime waits in the socket,
  // so OnMessage can already compare it with the new pid.
  pid_ = pid;
  pid_start_ = start;
  pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd_.ok() || start == 0) exited_early_ = true;
  reported_stopped_ = false;
  shutting_down_ = false;
  start_args_ = std::move(args);
  // The service is shown as starting, with no controls accepted, until its own first status report
  // replaces this.
  run_.status = SERVICE_STATUS{config.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  run_.pid = static_cast<uint32_t>(pid);
  run_.pid_start = pid_start_;
  Save();
  return 0;
}

// Order matters here: the process state is cleared first, then waiters are answered with the final
// status, then deletion is checked, and the deferred start comes last because Launch fills the
// same fields again.
void Monitor::OnExit() {
  // The reaper records the exit code for everyone; wait until it has.
  if (process_.valid()) (void)WaitForSingleObject(process_, 10000);
  process_ = ProcessHandle();
  exited_early_ = false;
  (void)ForgetServiceProcess(static_cast<uint32_t>(pid_), pid_start_);
  pidfd_ = UniqueFd();
  pid_ = 0;
  pid_start_ = 0;
  // Read before the flag is reset. An exit without a stopped report is a crash, whatever exit code
  // the process had.
  const bool crashed = !reported_stopped_;
  reported_stopped_ = false;
  // Drops the old channel, so that the next process's hello is not refused for an existing one.
  if (service_fd_ >= 0) CloseClient(service_fd_);
  if (crashed) {
    run_.status.dwCurrentState = SERVICE_STOPPED;
    run_.status.dwWin32ExitCode = win32::kProcessAborted;
    run_.status.dwServiceSpecificExitCode = 0;
  }
  run_.status.dwControlsAccepted = 0;
  run_.status.dwCheckPoint = 0;
  run_.status.dwWaitHint = 0;
  run_.pid = 0;
  run_.pid_start = 0;
  // The service ended before answering these controls. They get code 0 and the final stopped
  // status, so a stop whose handler never replied still succeeds.
  for (int w : control_waiters_) Reply(w, StatusReply(0, run_.status));
  control_waiters_.clear();
  // Still set only if the process ended without saying hello, so the caller learns that the start
  // failed.
  if (start_waiter_ >= 0) {
    Reply(start_waiter_, {"started", std::to_string(win32::kServiceRequestTimeout)});
    start_waiter_ = -1;
  }
  Result<std::optional<ServiceConfig>> config = LoadServiceConfig(name_);
  if (config.ok() && config->has_value() && (*config)->marked_for_delete) return FinishDeletion();
  // A stop reported with a nonzero Win32 exit code counts as a failure too, if the configuration
  // asks for that.
  const bool failed = crashed || (config.ok() && config->has_value() && (*config)->failure_actions_on_non_crash &&
                                  run_.status.dwWin32ExitCode != 0);
  if (failed && !shutting_down_ && config.ok() && config->has_value()) {
    const ServiceConfig& c = **config;
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    // With a reset period of 86400 seconds and the last failure 90000 seconds ago, the count
    // returns to 0 and this failure becomes the first again. An infinite period keeps the count.
    if (c.reset_period != INFINITE_RESET_PERIOD && run_.last_failure != 0 &&
        now - run_.last_failure >= static_cast<int64_t>(c.reset_period)) {
      run_.failures = 0;
    }
    run_.failures++;
    run_.last_failure = now;
    if (!c.actions.empty()) {
      // The first failure takes the first action, and failures beyond the list repeat the last
      // one. With three actions, failure 2 gives index 1 and failure 5 gives min(5, 3) - 1 = 2.
      const SC_ACTION& a = c.actions[std::min<size_t>(run_.failures, c.actions.size()) - 1];
      run_.last_action = a.Type;
      // A deferred start will launch the service right away, so no restart is planned on top of
      // it.
      if (a.Type == SC_ACTION_RESTART && !deferred_start_) {
        restart_at_ = SteadyClock::now() + std::chrono::milliseconds(a.Delay);
        run_.restart_pending = true;
      }
    }
  }
  Save();
  if (deferred_start_) {
    auto [fd, args] = std::move(*deferred_start_);
    // Emptied before Launch so the start is not run a second time at the next exit.
    deferred_start_.reset();
    uint32_t code = Launch(std::move(args));
    if (fd >= 0) {
      if (code != 0) {
        Reply(fd, {"started", std::to_string(code)});
      } else {
        start_waiter_ = fd;
        start_deadline_ = SteadyClock::now() + kConnectTimeout;
      }
    }
  }
}

void Monitor::FinishDeletion() {
  // The mark is checked again under the lock, since the configuration may have changed after
  // OnExit or Launch read it. The files go only if it is still set.
  Result<UniqueFd> lock = LockServices("config.lock");
  Result<std::optional<ServiceConfig>> config = LoadServiceConfig(name_);
  if (config.ok() && config->has_value() && (*config)->marked_for_delete) {
    (void)RemoveServiceFiles(name_);
    (void)UnregisterServiceAccount((*config)->name);
  }
  // Stops later saves and lets Run end without the idle wait once the remaining clients have
  // closed.
  deleted_ = true;
  restart_at_.reset();
  deferred_start_.reset();
}

// Takes over the run record, then loops: due timers first, then the exit check, then poll. Timers
// are compared with a time taken at the top of each round, so their precision depends on the poll
// timeout.
int Monitor::Run(UniqueFd listener) {
  Result<ServiceRun> loaded = LoadServiceRun(name_);
  // The failure count and time of the last failure carry over from an earlier monitor, so the
  // failure actions go on where they were.
  if (loaded.ok()) run_ = *loaded;
  Result<ProcessIdentity> self = ReadProcessIdentity(static_cast<uint32_t>(getpid()));
  run_.monitor_pid = static_cast<uint32_t>(getpid());
  run_.monitor_start = self.ok() ? self->start_time : 0;
  (void)RecordMonitor(run_.monitor_pid, run_.monitor_start, name_);
  run_.pid = 0;
  run_.pid_start = 0;
  run_.restart_pending = false;
  // This monitor has launched nothing yet, so any other state is left over from an earlier one.
  if (run_.status.dwCurrentState != SERVICE_STOPPED) {
    run_.status.dwCurrentState = SERVICE_STOPPED;
    run_.status.dwControlsAccepted = 0;
  }
  Save();
  while (true) {
    const auto now = SteadyClock::now();
    if (restart_at_ && now >= *restart_at_) {
      restart_at_.reset();
      run_.restart_pending = false;
      // A service deleted while its restart waited goes now.
      if (pid_ == 0 && Launch({}) == win32::kServiceMarkedForDelete) FinishDeletion();
    }
    if (start_waiter_ >= 0 && pid_ != 0 && now >= start_deadline_) {
      Reply(start_waiter_, {"started", std::to_string(win32::kServiceRequestTimeout)});
      start_waiter_ = -1;
      // The end of the killed process is then handled by OnExit like any other. It never reported
      // stopped, so it counts as a crash and can trigger failure actions.
      kill(pid_, SIGKILL);
    }
    if (pid_ == 0 && !restart_at_ && start_waiter_ < 0 && clients_.empty() &&
        (deleted_ || now - last_activity_ >= kIdleExit)) {
      (void)ForgetMonitor(run_.monitor_pid, run_.monitor_start);
      break;
    }
    std::vector<pollfd> fds;
    fds.push_back({listener.get(), POLLIN, 0});
    if (pidfd_.ok()) fds.push_back({pidfd_.get(), POLLIN, 0});
    for (const auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
    // Half a second at most, because the start deadline, the idle exit and a process without a
    // pidfd are noticed only when poll returns. A restart due in 120 ms shortens the wait to 120.
    int timeout = 500;
    if (restart_at_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*restart_at_ - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout));
    }
    int r = poll(fds.data(), fds.size(), timeout);
    // An interrupted poll is treated like a timeout; other errors end the monitor.
    if (r < 0 && errno != EINTR) return 1;
    if (r <= 0) {
      // Without a pidfd, notice the exit by polling.
      if (pid_ != 0 && !pidfd_.ok()) {
        Result<uint32_t> w = WaitForSingleObject(process_, 0);
        if (!w.ok() || *w == wait::kObject0 || exited_early_) OnExit();
      }
      continue;
    }
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == listener.get()) {
        int c = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients_[c].fd = UniqueFd(c);
          last_activity_ = SteadyClock::now();
        }
      } else if (pidfd_.ok() && p.fd == pidfd_.get()) {
        // Controls and reports already queued are read first.
        if (service_fd_ >= 0) {
          while (true) {
            Result<std::optional<Message>> m = ReceiveMessage(service_fd_, 0);
            if (!m.ok() || !m->has_value()) break;
            OnMessage(service_fd_, **m);
          }
        }
        OnExit();
        break;  // the set of descriptors changed
      } else if (clients_.count(p.fd)) {
        Result<std::optional<Message>> m = ReceiveMessage(p.fd, 0);
        if (!m.ok() || !m->has_value()) {
          CloseClient(p.fd);
        } else {
          OnMessage(p.fd, **m);
        }
      }
    }
  }
  return 0;
}

}  // namespace

// Where the host keeps the path of the monitor program it runs.
constexpr const char* kMonitorRecord = "services/monitor-program";

// Tries the places in a fixed order and returns the first that holds a regular file.
Result<std::string> ServiceMonitorPath() {
  const char* env = getenv("PEXO_SCM_MONITOR");
  if (env && *env) {
    // An explicit setting is final: if it names no file, the call fails instead of quietly running
    // some other program.
    if (FileExists(env)) return std::string(env);
    return Annotate(std::string("service monitor ") + env, Win32Error(win32::kFileNotFound, "service monitor"));
  }
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not end the text with a zero byte, so the length it returns is used.
  if (n > 0) {
    std::string self(buf, static_cast<size_t>(n));
    std::string beside = DirOf(self) + "/pexo-scm-monitor";
    if (FileExists(beside)) return beside;
  }
  // The program the host's first monitor ran: a process started with an
  // exact environment still finds it.
  if (Result<std::string> root = HostRoot(); root.ok()) {
    Result<std::string> recorded = ReadWholeFile(*root + "/" + kMonitorRecord);
    if (recorded.ok() && !recorded->empty() && FileExists(*recorded)) return *recorded;
  }
  const char* build = getenv("PEXO_BUILD_DIR");
  if (build && *build) {
    std::string in_build = std::string(build) + "/bin/pexo-scm-monitor";
    if (FileExists(in_build)) return in_build;
  }
  return Annotate("no service monitor program (set PEXO_SCM_MONITOR)",
                  Win32Error(win32::kFileNotFound, "service monitor"));
}

// Turns the accepted spellings of an account into one stored form, which ServiceProcessToken then
// compares exactly. The account must exist: a local user without a token is refused.
Result<std::string> NormalizeServiceAccount(std::string_view service_name, std::string_view account) {
  auto refuse = [&]() {
    return Annotate("service account " + Quote(account), Win32Error(kInvalidServiceAccount, "service account"));
  };
  if (account.empty() || EqualFoldAscii(account, "LocalSystem") || EqualFoldAscii(account, ".\\LocalSystem") ||
      EqualFoldAscii(account, "NT AUTHORITY\\SYSTEM")) {
    return std::string("LocalSystem");
  }
  if (EqualFoldAscii(account, "NT AUTHORITY\\LocalService")) return std::string("NT AUTHORITY\\LocalService");
  if (EqualFoldAscii(account, "NT AUTHORITY\\NetworkService")) return std::string("NT AUTHORITY\\NetworkService");
  constexpr std::string_view kVirtual = "NT SERVICE\\";
  if (account.size() > kVirtual.size() && EqualFoldAscii(account.substr(0, kVirtual.size()), kVirtual)) {
    // A service may use only the virtual account of its own name. For service "Spooler", "nt
    // service\spooler" becomes "NT SERVICE\Spooler" and "NT SERVICE\Other" is refused.
    if (!EqualFoldAscii(account.substr(kVirtual.size()), service_name)) return refuse();
    return "NT SERVICE\\" + std::string(service_name);
  }
  std::string_view user = account;
  if (user.rfind(".\\", 0) == 0) user.remove_prefix(2);
  if (user.find('\\') != std::string_view::npos) {
    Result<std::string> computer = GetComputerName();
    size_t slash = user.find('\\');
    // A qualified name is accepted only for this computer. On a machine named PC1, "pc1\bob"
    // becomes ".\bob" and "PC2\bob" is refused.
    if (!computer.ok() || !EqualFoldAscii(user.substr(0, slash), *computer)) return refuse();
    user.remove_prefix(slash + 1);
  }
  if (!LocalUserToken(user, true).ok()) return refuse();
  return ".\\" + std::string(user);
}

Result<Token> ServiceProcessToken(const ServiceConfig& config) {
  PEXO_ASSIGN_OR_RETURN(std::string account, NormalizeServiceAccount(config.name, config.account));
  Token token;
  bool virtual_account = false;
  if (account == "LocalSystem") {
    token = LocalSystemToken();
  } else if (account == "NT AUTHORITY\\LocalService") {
    token = LocalServiceToken();
  } else if (account == "NT AUTHORITY\\NetworkService") {
    token = NetworkServiceToken();
  } else if (account.rfind("NT SERVICE\\", 0) == 0) {
    // The account is registered before its token is built. FinishDeletion removes the registration
    // along with the service.
    PEXO_RETURN_IF_ERROR(RegisterServiceAccount(config.name));
    PEXO_ASSIGN_OR_RETURN(Sid sid, ServiceSid(config.name));
    token = ServiceAccountToken(sid);
    virtual_account = true;
  } else {
    // The normalized form of a local user starts with ".\", so dropping two characters leaves the
    // bare name.
    PEXO_ASSIGN_OR_RETURN(token, LocalUserToken(account.substr(2), true));
    token.session_id = 0;
  }
  // A virtual account's token is already built from the service SID, so the group is added for the
  // other accounts alone, and not twice.
  if (config.sid_type != SERVICE_SID_TYPE_NONE && !virtual_account) {
    PEXO_ASSIGN_OR_RETURN(Sid sid, ServiceSid(config.name));
    bool present = false;
    for (const TokenGroup& g : token.groups) present = present || g.sid == sid;
    if (!present) token.groups.push_back(TokenGroup{sid, group_attr::kStandard | group_attr::kOwner});
  }
  return token;
}

// Forks so the launcher can exit as soon as the outcome is known while the monitor runs on in its
// own session. The child sends one byte: 'r' for listening, 'b' for another monitor already
// listening, 'x' for failure.
int RunServiceMonitor(const std::vector<std::string>& args) {
  if (args.size() != 1 || !CheckServiceName(args[0]).ok()) return 2;
  const std::string name = args[0];
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return 1;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) {
    // The launcher: report once the monitor listens.
    close(ready[1]);
    char c = 0;
    ssize_t n;
    do {
      n = read(ready[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 && (c == 'r' || c == 'b') ? 0 : 1;
  }
  close(ready[0]);
  setsid();
  // Services that start other services find this program through it.
  char self[PATH_MAX];
  ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len > 0) setenv("PEXO_SCM_MONITOR", std::string(self, static_cast<size_t>(self_len)).c_str(), 1);
  // A client that hangs up before its reply must cause a failed write, not end the monitor.
  signal(SIGPIPE, SIG_IGN);
  auto say = [&](char c) {
    while (write(ready[1], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[1]);
  };
  // The token is recorded under the child's own pid, so this has to come after the fork.
  if (!RecordProcessToken(static_cast<uint32_t>(getpid()), LocalSystemToken()).ok()) {
    say('x');
    _exit(1);
  }
  Result<std::string> socket_name = MonitorSocketName(name);
  if (!socket_name.ok()) {
    say('x');
    _exit(1);
  }
  Result<UniqueFd> listener = ListenAbstract(*socket_name);
  if (!listener.ok()) {
    // Listening on the socket name also settles which monitor owns the service. The loser reports
    // 'b', which the launcher counts as success.
    say(IsWin32(listener.status(), win32::kAlreadyExists) ? 'b' : 'x');
    _exit(0);
  }
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    close(null_fd);
  }
  say('r');
  Monitor monitor(name);
  // Leaves with _exit, so exit handlers and buffered output copied from the parent by fork do not
  // run a second time.
  _exit(monitor.Run(std::move(*listener)));
}

// The program forks and its first process ends once the monitor listens, so waiting for that
// process is enough to know that callers can connect.
Status LaunchServiceMonitor(const std::string& service_name) {
  PEXO_ASSIGN_OR_RETURN(std::string program, ServiceMonitorPath());
  if (Result<std::string> root = HostRoot(); root.ok()) {
    const std::string record = *root + "/" + kMonitorRecord;
    Result<std::string> recorded = ReadWholeFile(record);
    // Remembers the path for ServiceMonitorPath in processes that lack the environment variable.
    // It is rewritten only when it changed, and failing to write it does not stop the launch.
    if (!recorded.ok() || *recorded != program) (void)WriteFileAtomically(record, program);
  }
  PEXO_ASSIGN_OR_RETURN(pid_t pid, SpawnWithToken({program, service_name}, LocalSystemToken()));
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return PosixError(errno, "waitpid service monitor");
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return Annotate("service monitor for " + Quote(service_name) + " did not start",
                    Win32Error(win32::kServiceRequestTimeout, "StartService"));
  }
  return Status::Ok();
}

}  // namespace pexo::win::emulated
