// The first code of every process: a console run goes straight to the
// dispatcher; a run started by the service control manager runs the
// dispatcher as the role of one of the three services, inside the service
// control loop (windowsManagerService::Execute).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"

namespace pexo::cli {

// Service states as the SCM numbers them.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// Control codes the loop handles; every other code is ignored.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlPreshutdown = 15;

// Accepted-controls bits.
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;
inline constexpr uint32_t kAcceptPreshutdown = 0x100;

inline constexpr uint32_t kPendingWaitHintMs = 10000;

inline constexpr std::string_view kServiceReadyTimeoutText =
    "Manager service control did not become ready within 90 seconds";
inline constexpr std::string_view kServiceExitedText = "Manager service exited without a stop request";
inline constexpr std::string_view kServiceRoleRefusal =
    "Windows service entrypoint accepts only the enrolled Manager, backend or recovery command";

// One status report of the loop. The exit code is not part of it: the SCM
// connection reports it once, with the stopped state, after Execute.
struct ServiceReport {
  uint32_t state = 0;
  uint32_t controlsAccepted = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHintMs = 0;
  friend bool operator==(const ServiceReport&, const ServiceReport&) = default;
};

using StatusSink = std::function<void(const ServiceReport&)>;

struct ChangeRequest {
  uint32_t control = 0;
  uint32_t eventType = 0;
};

// The stream of change requests from the SCM. Push and Close may be called
// from any thread; after Close further requests are dropped. The loop's own
// events (ticks, readiness, the role's end) travel through the same queue,
// so they are handled one at a time in arrival order.
class ChangeRequests {
 public:
  ChangeRequests();
  void Push(ChangeRequest request);
  void Close();

 private:
  friend struct windowsManagerService;
  struct Inbox;
  std::shared_ptr<Inbox> inbox_;
};

// The loop's time: a tick every second and the readiness time limit, each
// delivered through the function given to Start, from any thread.
class ServiceTimers {
 public:
  enum class Event { kTick, kReadinessLimit };
  virtual ~ServiceTimers() = default;
  virtual void Start(std::function<void(Event)> deliver) = 0;
  // Nothing is delivered once Stop has returned.
  virtual void Stop() = 0;
};

// Real time: ticks every `tick`, one readiness event after `limit`.
std::unique_ptr<ServiceTimers> SteadyServiceTimers(Clock::duration tick = std::chrono::seconds(1),
                                                   Clock::duration limit = std::chrono::seconds(90));

// What the loop hands its role besides the cancellation context.
struct ServiceRoleValues {
  // Releases the loop's readiness wait; only the first call has an effect.
  std::function<void()> ready;
  // The start arguments after the service name; absent when the SCM passed
  // not even the service name.
  std::optional<std::vector<std::string>> arguments;
};

using ServiceRole = std::function<Status(const Context&, const ServiceRoleValues&)>;

struct ExecuteOutcome {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

// The handler given to the SCM connection; one per service process.
struct windowsManagerService {
  ServiceRole run;
  // The role may end on its own without that being a failure.
  bool allowWorkerExit = false;
  // Pre-shutdown counts as a stop request and is accepted once running.
  bool preShutdownOwner = false;
  // Failures found by the loop itself, joined with the role's at the end.
  Status err;
  // The timers of one Execute; real time when empty.
  std::function<std::unique_ptr<ServiceTimers>()> timers;

  uint32_t AcceptedControls() const;
  // Runs the role under the control loop until the role has ended.
  ExecuteOutcome Execute(const std::vector<std::string>& args, ChangeRequests& requests, const StatusSink& sink);
};

// Calls the readiness function the service loop gave this run; nothing in a
// console run. The dispatcher's roles reach it through their ready callback.
void nativeServiceReady(const Invocation& invocation);

// The service roles: first argument, service name and flags.
struct ServiceRoleEntry {
  std::string_view word;
  std::string_view serviceName;
  bool allowWorkerExit;
  bool preShutdownOwner;
};
const ServiceRoleEntry* FindServiceRole(std::string_view word);

inline constexpr std::string_view kManagerServiceName = "PexoRozorizManager";
inline constexpr std::string_view kBackendServiceName = "PexoRozorizBackend";
inline constexpr std::string_view kRecoveryServiceName = "PexoRozorizManagerRecovery";

// The platform calls of the entry point, replaceable in tests.
struct ServicePlatform {
  std::function<Result<bool>()> isService;
  // Connects to the SCM as `name`, runs `handler.Execute` and reports the
  // stopped state with its exit code; returns when that is done.
  std::function<Status(std::string_view name, windowsManagerService& handler)> runDispatcher;
  std::function<void(std::string_view name, const Status& failure)> recordFailure;
  // The loop's timers; real time with the 90 s limit when empty.
  std::function<std::unique_ptr<ServiceTimers>()> timers;
  // The command line a role runs; runWithContext when empty.
  std::function<Status(const Context&, const Invocation&, const Neighbours&)> dispatch;
};
ServicePlatform DefaultServicePlatform();

// Until the daemon, the backend host and the recovery loop exist, a role
// whose operation answers "not available" before it became ready runs this:
// it signals readiness and waits for its cancellation.
Status StandInServiceRole(const Context& ctx, const ServiceRoleValues& values);

Status nativeServiceEntrypoint(const Invocation& invocation, const Neighbours& neighbours,
                               const ServicePlatform& platform);
Status nativeServiceEntrypoint(const Invocation& invocation, const Neighbours& neighbours);

}  // namespace pexo::cli
