// Consoles on the emulated host. A process's console and process group come
// from its process-table record (or its session and group for a process the
// host did not start). Events travel as signals: CTRL_C SIGINT, CTRL_BREAK
// SIGQUIT, CTRL_CLOSE SIGHUP, CTRL_LOGOFF SIGUSR2, CTRL_SHUTDOWN SIGTERM.
// Without a handler each ends the process, as Windows' default handler does;
// while handlers are registered the signals reach them instead.
#include "core/platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/process_stat.h"
#include "core/platform/emulated/process_table.h"

namespace pexo::win {

using namespace emulated;  // NOLINT

namespace {

struct EventSignal {
  uint32_t event;
  int signal;
};
constexpr EventSignal kEvents[] = {
    {kCtrlCEvent, SIGINT},         {kCtrlBreakEvent, SIGQUIT},   {kCtrlCloseEvent, SIGHUP},
    {kCtrlLogoffEvent, SIGUSR2},   {kCtrlShutdownEvent, SIGTERM},
};

struct Member {
  uint32_t pid;
  uint64_t start;
  ConsoleMembership m;
};

Result<Member> Self() {
  PEXO_ASSIGN_OR_RETURN(ProcStat st, ReadProcStat(static_cast<uint32_t>(getpid())));
  return Member{st.pid, st.start_time, ConsoleOf(st.pid, st.start_time)};
}

// The live processes attached to `console`: the host's processes, their
// creators and the caller.
Result<std::vector<Member>> MembersOf(uint32_t console, const Member& self) {
  std::map<uint32_t, uint64_t> candidates = {{self.pid, self.start}};
  PEXO_ASSIGN_OR_RETURN(std::vector<ProcessRecord> records, ListRecords());
  for (const ProcessRecord& r : records) {
    candidates[r.pid] = r.start_time;
    if (r.parent_pid != 0) candidates.emplace(r.parent_pid, r.parent_start);
  }
  std::vector<Member> out;
  for (const auto& [pid, start] : candidates) {
    if (!IsLive(pid, start)) continue;
    ConsoleMembership m = pid == self.pid ? self.m : ConsoleOf(pid, start);
    if (m.console == console) out.push_back(Member{pid, start, m});
  }
  return out;
}

Status NoConsole(const char* op) { return Annotate("the process has no console", Win32Error(win32::kInvalidHandle, op)); }

// The registered handlers and the delivery of events: the signal handler
// only writes the event to a pipe; a thread of its own reads it and calls
// the handlers, last added first.
struct Handlers {
  std::mutex mu;
  std::vector<ConsoleCtrlHandler> list;
  bool installed = false;
  struct sigaction previous[std::size(kEvents)] = {};
};

Handlers& handlers() {
  static Handlers* h = new Handlers;  // lives as long as the process
  return *h;
}

int g_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  for (const EventSignal& e : kEvents) {
    if (e.signal == sig) {
      char c = static_cast<char>(e.event);
      [[maybe_unused]] ssize_t n = write(g_pipe[1], &c, 1);
    }
  }
  errno = saved;
}

// Unhandled: the signal's previous handling, which by default ends the process.
void DefaultHandling(uint32_t event) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mu);
  for (size_t i = 0; i < std::size(kEvents); ++i) {
    if (kEvents[i].event != event || h.previous[i].sa_handler != SIG_DFL) continue;
    sigaction(kEvents[i].signal, &h.previous[i], nullptr);
    kill(getpid(), kEvents[i].signal);
  }
}

void Deliver() {
  char c = 0;
  while (true) {
    ssize_t n = read(g_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const uint32_t event = static_cast<unsigned char>(c);
    std::vector<ConsoleCtrlHandler> list;
    {
      std::lock_guard<std::mutex> lock(handlers().mu);
      list = handlers().list;
    }
    bool handled = false;
    for (auto it = list.rbegin(); it != list.rend() && !handled; ++it) handled = (*it)(event);
    if (!handled) DefaultHandling(event);
  }
}

// Called with the handlers locked.
Status StartDelivery() {
  if (g_pipe[0] >= 0) return Status::Ok();
  if (pipe2(g_pipe, O_CLOEXEC) != 0) return PosixError(errno, "SetConsoleCtrlHandler");
  std::thread(Deliver).detach();
  return Status::Ok();
}

}  // namespace

Result<std::vector<uint32_t>> GetConsoleProcessList() {
  PEXO_ASSIGN_OR_RETURN(Member self, Self());
  if (self.m.console == 0) return NoConsole("GetConsoleProcessList");
  PEXO_ASSIGN_OR_RETURN(std::vector<Member> members, MembersOf(self.m.console, self));
  std::vector<uint32_t> out;
  for (const Member& m : members) out.push_back(m.pid);
  return out;
}

Status FreeConsole() {
  PEXO_ASSIGN_OR_RETURN(Member self, Self());
  if (self.m.console == 0) return NoConsole("FreeConsole");
  return SetConsoleOf(self.pid, self.start, ConsoleMembership{0, self.m.group});
}

Status GenerateConsoleCtrlEvent(uint32_t event, uint32_t group) {
  const std::string op = "GenerateConsoleCtrlEvent";
  int sig = 0;
  for (const EventSignal& e : kEvents) {
    if (e.event == event) sig = e.signal;
  }
  if (sig == 0) return Win32Error(win32::kInvalidParameter, op + " event " + std::to_string(event));
  PEXO_ASSIGN_OR_RETURN(Member self, Self());
  if (self.m.console == 0) return NoConsole(op.c_str());
  PEXO_ASSIGN_OR_RETURN(std::vector<Member> members, MembersOf(self.m.console, self));
  std::vector<Member> targets;
  for (const Member& m : members) {
    if (group == 0 || m.m.group == group) targets.push_back(m);
  }
  if (targets.empty()) return Win32Error(win32::kInvalidParameter, op + ": no process in group " + std::to_string(group));
  Status failures;
  for (const Member& m : targets) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(m.pid), 0));
    if (fd < 0) continue;  // ended meanwhile
    if (IsLive(m.pid, m.start) && syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) != 0 && errno != ESRCH) {
      failures = Join(failures, PosixError(errno, op + " to " + std::to_string(m.pid)));
    }
    close(fd);
  }
  return failures;
}

Status SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add) {
  if (handler == nullptr) return Win32Error(win32::kInvalidParameter, "SetConsoleCtrlHandler without a handler");
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mu);
  if (add) {
    PEXO_RETURN_IF_ERROR(StartDelivery());
    h.list.push_back(handler);
    if (h.installed) return Status::Ok();
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEvents); ++i) sigaction(kEvents[i].signal, &sa, &h.previous[i]);
    h.installed = true;
    return Status::Ok();
  }
  auto it = std::find(h.list.rbegin(), h.list.rend(), handler);
  if (it == h.list.rend()) return Win32Error(win32::kInvalidParameter, "SetConsoleCtrlHandler: handler not registered");
  h.list.erase(std::next(it).base());
  if (h.list.empty() && h.installed) {
    for (size_t i = 0; i < std::size(kEvents); ++i) sigaction(kEvents[i].signal, &h.previous[i], nullptr);
    h.installed = false;
  }
  return Status::Ok();
}

}  // namespace pexo::win
