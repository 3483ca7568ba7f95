// The entry point's platform calls: the SCM connection that drives
// windowsManagerService::Execute.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/platform/service.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_failure.h"

namespace pexo::cli {
namespace {

constexpr uint32_t kNoError = 0;

win::SERVICE_STATUS ToWin32(const ServiceReport& r) {
  win::SERVICE_STATUS s;
  s.dwServiceType = win::SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = r.state;
  s.dwControlsAccepted = r.controlsAccepted;
  s.dwCheckPoint = r.checkPoint;
  s.dwWaitHint = r.waitHintMs;
  return s;
}

// Connects as `name`, runs the loop inside the service main and reports the
// stopped state with the loop's exit code. A refused status report is part
// of the result. When the connection closes while the service main runs,
// the closed stream stops the role and this waits for the main to end.
Status RunServiceDispatcher(std::string_view name, windowsManagerService& handler) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool returned = false;  // the dispatcher has returned: a late main does nothing
    bool running = false;
    Status reporting;
    ChangeRequests requests;
    void Keep(Status st) {
      std::lock_guard<std::mutex> lock(mu);
      if (reporting.ok()) reporting = std::move(st);
    }
  };
  auto shared = std::make_shared<Shared>();
  const std::string service(name);
  Status dispatched = win::StartServiceCtrlDispatcher(service, [shared, service, &handler](std::vector<std::string> args) {
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      if (shared->returned) return;
      shared->running = true;
    }
    // The handler keeps its own reference to the queue: the dispatcher may
    // still deliver a control after the service main has returned.
    auto handle = win::RegisterServiceCtrlHandlerEx(
        service, [requests = shared->requests](uint32_t control, uint32_t event) mutable {
          requests.Push({control, event});
          return kNoError;
        });
    if (handle.ok()) {
      ExecuteOutcome out = handler.Execute(args, shared->requests, [&](const ServiceReport& r) {
        Status st = win::SetServiceStatus(*handle, ToWin32(r));
        if (!st.ok()) shared->Keep(st);
      });
      win::SERVICE_STATUS stopped = ToWin32(ServiceReport{kServiceStopped, 0, 0, 0});
      stopped.dwWin32ExitCode = out.serviceSpecific ? win32::kServiceSpecificError : out.exitCode;
      stopped.dwServiceSpecificExitCode = out.serviceSpecific ? out.exitCode : 0;
      Status st = win::SetServiceStatus(*handle, stopped);
      if (!st.ok()) shared->Keep(st);
    } else {
      shared->Keep(handle.status());
    }
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->running = false;
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared->mu);
  shared->returned = true;
  if (shared->running) {
    shared->requests.Close();
    shared->cv.wait(lock, [&] { return !shared->running; });
  }
  return Join(dispatched, shared->reporting);
}

}  // namespace

ServicePlatform DefaultServicePlatform() {
  ServicePlatform p;
  p.isService = win::IsCurrentProcessService;
  p.runDispatcher = RunServiceDispatcher;
  p.recordFailure = [](std::string_view name, const Status& failure) { RecordWindowsServiceFailure(name, failure); };
  return p;
}

}  // namespace pexo::cli
