// The service-process side: the control dispatcher a service binary runs,
// talking to the monitor that started it.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/text.h"
#include "core/platform/emulated/process_table.h"
#include "core/platform/emulated/scm_store.h"
#include "core/platform/emulated/scm_wire.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/service.h"

namespace pexo::win {

using namespace emulated;  // NOLINT

namespace {

// Limits both the wait for the monitor's greeting and the wait for the answer to a status report
// to 30 seconds.
constexpr int kAckTimeoutMs = 30000;

// One dispatcher per process, alive while StartServiceCtrlDispatcher runs.
struct Dispatcher {
  std::string name;
  UniqueFd fd;
  // Guards the two queues and the three flags; cv is signalled when a queue grows or a flag is
  // set. It is not held while a message is sent or a handler runs.
  std::mutex mu;
  std::condition_variable cv;
  HandlerFunctionEx handler;
  uint64_t handle = 0;
  std::deque<std::pair<uint32_t, uint32_t>> controls;
  std::deque<uint32_t> acks;  // answers to status reports, in order
  std::mutex send_mu;         // one status report in flight at a time
  bool closed = false;
  bool main_done = false;
  bool stopped = false;
};

// Guards the two globals below. RegisterServiceCtrlHandlerEx takes it while holding a dispatcher's
// mu, so taking mu while holding g_mu could deadlock.
std::mutex g_mu;
std::shared_ptr<Dispatcher> g_dispatcher;
// Starts at 1 because SetServiceStatus refuses handle 0. It is not reset between dispatchers, so a
// handle from an earlier run does not match a later one.
uint64_t g_next_handle = 1;

std::shared_ptr<Dispatcher> Current() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_dispatcher;
}

// The run table's entry of this process; until the monitor has written it,
// the process table names the monitor that created this process.
Result<std::optional<std::string>> OwnServiceName() {
  PEXO_ASSIGN_OR_RETURN(ProcessIdentity self, ReadProcessIdentity(static_cast<uint32_t>(getpid())));
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> name, ServiceOfProcess(self.pid, self.start_time));
  if (name) return name;
  PEXO_ASSIGN_OR_RETURN(std::optional<ProcessRecord> record, ReadRecord(self.pid, self.start_time));
  // An empty optional is the ordinary "not a service" answer, kept apart from a failed lookup. The
  // start time goes with the pid because the system reuses pids.
  if (!record || !ProcessAlive(record->parent_pid, record->parent_start)) return std::optional<std::string>();
  return ServiceOfMonitor(record->parent_pid, record->parent_start);
}

// Reads the channel: answers to reports and controls for the dispatcher.
void ReadChannel(std::shared_ptr<Dispatcher> d) {
  while (true) {
    Result<std::optional<Message>> m = ReceiveMessage(d->fd.get(), -1);
    std::lock_guard<std::mutex> l(d->mu);
    // A receive error and an end of stream are treated alike: closed wakes the dispatcher loop and
    // a report waiting for its answer.
    if (!m.ok() || !m->has_value()) {
      d->closed = true;
      d->cv.notify_all();
      return;
    }
    const Message& msg = **m;
    if (msg[0] == "ack") {
      Result<uint32_t> code = FieldNumber(msg, 1);
      // An unreadable code is still queued, as a failure, so the waiting SetServiceStatus returns
      // at once instead of running into its timeout.
      d->acks.push_back(code.ok() ? *code : win32::kInvalidParameter);
    } else if (msg[0] == "control") {
      Result<uint32_t> control = FieldNumber(msg, 1);
      Result<uint32_t> event = FieldNumber(msg, 2);
      if (control.ok()) d->controls.emplace_back(*control, event.ok() ? *event : 0);
    }
    d->cv.notify_all();
  }
}

}  // namespace

Result<bool> IsCurrentProcessService() {
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> name, OwnServiceName());
  return name.has_value();
}

Status StartServiceCtrlDispatcher(std::string_view service_name, ServiceMainFunction main) {
  const std::string op = "StartServiceCtrlDispatcher";
  if (!main) return Win32Error(win32::kInvalidParameter, op);
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> own, OwnServiceName());
  if (!own) return Win32Error(win32::kFailedServiceControllerConnect, op);
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (g_dispatcher) return Annotate("dispatcher already running", Win32Error(win32::kServiceAlreadyRunning, op));
  }
  PEXO_ASSIGN_OR_RETURN(std::string socket_name, MonitorSocketName(*own));
  PEXO_ASSIGN_OR_RETURN(std::optional<UniqueFd> conn, ConnectAbstract(socket_name));
  if (!conn) return Win32Error(win32::kFailedServiceControllerConnect, op);
  // The handshake runs before the reader thread exists, so the reply can be received directly
  // here. The reply is "args", the service name, then the start arguments.
  PEXO_RETURN_IF_ERROR(SendMessage(conn->get(), {"hello"}));
  PEXO_ASSIGN_OR_RETURN(std::optional<Message> hello, ReceiveMessage(conn->get(), kAckTimeoutMs));
  if (!hello || (*hello)[0] != "args" || hello->size() < 2) {
    return Win32Error(win32::kFailedServiceControllerConnect, op);
  }
  auto d = std::make_shared<Dispatcher>();
  d->name = (*hello)[1];
  d->fd = std::move(*conn);
  {
    // Published before the service main starts, because that main looks the dispatcher up to
    // register its handler.
    std::lock_guard<std::mutex> l(g_mu);
    g_dispatcher = d;
  }
  // Drops only the leading "args" word: {"args", "Probe", "one"} reaches the service main as
  // {"Probe", "one"}.
  std::vector<std::string> args(hello->begin() + 1, hello->end());
  std::thread reader(ReadChannel, d);
  // The thread holds its own reference to the dispatcher, which keeps the state alive if the
  // thread is detached below.
  std::thread service_main([d, main = std::move(main), args = std::move(args)]() mutable {
    main(std::move(args));
    std::lock_guard<std::mutex> l(d->mu);
    d->main_done = true;
    d->cv.notify_all();
  });
  // Controls run here, on the dispatcher's thread, as Windows runs them.
  Status result;
  std::unique_lock<std::mutex> l(d->mu);
  while (true) {
    d->cv.wait(l, [&] { return d->closed || !d->controls.empty() || (d->main_done && d->stopped); });
    // Queued controls come before both exit conditions, so those that arrived ahead of a close are
    // still handled.
    if (!d->controls.empty()) {
      auto [control, event] = d->controls.front();
      d->controls.pop_front();
      HandlerFunctionEx handler = d->handler;
      // The handler may call SetServiceStatus, which locks mu itself; keeping the lock here would
      // deadlock this thread.
      l.unlock();
      // Without a handler the control is not implemented (120).
      uint32_t answer = handler ? handler(control, event) : 120;
      (void)SendMessage(d->fd.get(), {"result", std::to_string(answer)});
      l.lock();
      continue;
    }
    if (d->main_done && d->stopped) break;
    if (d->closed) {
      // A close after an accepted stopped report is a normal end, even if the service main has not
      // returned yet.
      if (!d->stopped) result = Annotate("the service control manager closed the channel",
                                         Win32Error(win32::kBrokenPipe, op));
      break;
    }
  }
  const bool main_done = d->main_done;
  l.unlock();
  // Ends the reader: the monitor sees the channel close.
  shutdown(d->fd.get(), SHUT_RDWR);
  // The reader needs mu to record the close, so the lock must be released before this join.
  reader.join();
  if (main_done) {
    service_main.join();
  } else {
    // The channel closed while the service main was still running. Joining could block without
    // limit, and destroying a joinable thread terminates the process.
    service_main.detach();
  }
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_dispatcher == d) g_dispatcher.reset();
  }
  return result;
}

Result<SERVICE_STATUS_HANDLE> RegisterServiceCtrlHandlerEx(std::string_view service_name, HandlerFunctionEx handler) {
  const std::string op = "RegisterServiceCtrlHandlerEx";
  std::shared_ptr<Dispatcher> d = Current();
  if (!d) return Win32Error(win32::kFailedServiceControllerConnect, op);
  if (!EqualFoldAscii(service_name, d->name)) return Win32Error(win32::kServiceDoesNotExist, op);
  std::lock_guard<std::mutex> l(d->mu);
  d->handler = std::move(handler);
  std::lock_guard<std::mutex> g(g_mu);
  // Registering again replaces the handler and issues a new number, which makes the earlier handle
  // invalid.
  d->handle = g_next_handle++;
  return d->handle;
}

Status SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& s) {
  const std::string op = "SetServiceStatus";
  std::shared_ptr<Dispatcher> d = Current();
  if (!d || handle == 0 || handle != d->handle) return Win32Error(win32::kInvalidHandle, op);
  if (s.dwCurrentState < SERVICE_STOPPED || s.dwCurrentState > SERVICE_PAUSED) {
    return Win32Error(win32::kInvalidParameter, op);
  }
  // Held until the function returns, so a second report cannot be sent while this one waits.
  // Answers carry no identifier and are matched by order alone.
  std::lock_guard<std::mutex> one(d->send_mu);
  PEXO_RETURN_IF_ERROR(SendMessage(
      d->fd.get(), {"status", std::to_string(s.dwServiceType), std::to_string(s.dwCurrentState),
                    std::to_string(s.dwControlsAccepted), std::to_string(s.dwWin32ExitCode),
                    std::to_string(s.dwServiceSpecificExitCode), std::to_string(s.dwCheckPoint),
                    std::to_string(s.dwWaitHint)}));
  std::unique_lock<std::mutex> l(d->mu);
  // The reader thread queues the answer, not the dispatcher's thread, which is why a control
  // handler can report a status from within its own call.
  if (!d->cv.wait_for(l, std::chrono::milliseconds(kAckTimeoutMs), [&] { return d->closed || !d->acks.empty(); })) {
    return Win32Error(win32::kServiceRequestTimeout, op);
  }
  // Tests the queue rather than closed, so an answer that arrived just before the close still
  // counts.
  if (d->acks.empty()) return Win32Error(win32::kBrokenPipe, op);
  uint32_t code = d->acks.front();
  d->acks.pop_front();
  if (code != 0) return Win32Error(code, op);
  // Only a stopped report the monitor accepted lets the dispatcher loop finish; a refused one has
  // returned above.
  if (s.dwCurrentState == SERVICE_STOPPED) {
    d->stopped = true;
    d->cv.notify_all();
  }
  return Status::Ok();
}

}  // namespace pexo::win
