/*
 * Undoes network transactions that were left open or have expired, and publishes a heartbeat by
 * which other processes can tell that this is still being done. start makes one forced pass and
 * publishes its result before it returns; a thread then repeats both every period until Stop,
 * which ends with a last forced pass. The checking functions read that heartbeat back and compare
 * it with the config, the digest, the clock and the running service. Passes and software changes
 * exclude each other through the network lock.
 */
#include "rozoriz/manager/host_control/recovery_loop.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "core/base/text.h"
#include "core/base/utc_time.h"
#include "core/base/uuid.h"
#include "core/managerwire/forms.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/files.h"
#include "core/platform/service.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/installer_access.h"
#include "rozoriz/manager/host_control/network_binding.h"
#include "rozoriz/manager/provision/provision_record.h"

namespace pexo::manager::host_control {
namespace {

using managerwire::Timestamp;
using SystemTime = std::chrono::system_clock::time_point;

// Nanoseconds of `t` since the epoch; every clock reading fits.
Timestamp At(SystemTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before the epoch needs a borrow: -1 ns gives 0 and -1,
  // which becomes second -1 with 999,999,999 ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return Timestamp{secs, static_cast<int32_t>(rest)};
}

bool Busy(const Status& st) {
  const engine::NetworkErrorNode* coded = engine::FindNetworkError(st);
  return coded && coded->code() == hostcontrol::kNetworkBusyCode;
}

// The one failure of the first pass that start tolerates, since later ticks can try again.
bool RollbackUnconfirmed(const Status& st) {
  const engine::NetworkErrorNode* coded = engine::FindNetworkError(st);
  return coded && coded->code() == "network_rollback_unconfirmed";
}

}  // namespace

std::string windowsHostRecoveryPath(const config::Config& config) {
  return winpath::Join({config::hostControlRoot(config), "private", "network-recovery.json"});
}


// Every fault gives the same error. A heartbeat that reports a problem is invalid however fresh it
// is, and so is the last one written while stopping.
Status hostRecoveryReceipt::validate(const config::Config& config, SystemTime now) const {
  const Status invalid = Error(std::string(kHeartbeatInvalid));
  if (formatVersion != 1 || projectId != config.projectId || profileId != config.profileId || !IsUuid(sessionId) ||
      processId == 0 || !managerwire::Digest(sha256) || !problem.empty()) {
    return invalid;
  }
  std::optional<Timestamp> seen = managerwire::ParseRfc3339(lastSeen);
  if (!seen || seen->IsZeroTime()) return invalid;
  // Compared in nanoseconds from the clock's reading; NanosSince saturates.
  const int64_t age = At(now).NanosSince(*seen);
  const int64_t max_age = std::chrono::duration_cast<std::chrono::nanoseconds>(kHeartbeatMaxAge).count();
  const int64_t max_lead = std::chrono::duration_cast<std::chrono::nanoseconds>(kHeartbeatMaxLead).count();
  // The age is negative when lastSeen lies ahead of now; a lead of up to kHeartbeatMaxLead is
  // accepted, and both limits are inclusive.
  if (age > max_age || age < -max_lead) return invalid;
  return Status();
}

Result<hostRecoveryReceipt> readWindowsHostRecovery(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes,
                        access::windowsInstallerFileSharing(windowsHostRecoveryPath(config), false, kMaxHeartbeat,
                                                            win::kFileShareRead | win::kFileShareDelete));
  // Returned without validate, so a caller can also see a heartbeat that is old or reports a
  // problem.
  return json::strictJSON<hostRecoveryReceipt>(bytes);
}

Result<hostRecoveryReceipt> checkWindowsHostRecoveryHeartbeat(const config::Config& config, std::string_view sha256,
                                                              SystemTime now) {
  Result<std::string> bytes = access::windowsInstallerFileSharing(windowsHostRecoveryPath(config), false, kMaxHeartbeat,
                                                                  win::kFileShareRead | win::kFileShareDelete);
  if (!bytes.ok()) return bytes.status();
  Result<hostRecoveryReceipt> decoded = json::strictJSON<hostRecoveryReceipt>(*bytes);
  // A failed read keeps its own error above; once the bytes are there, bad JSON, a failed validate
  // and a foreign digest all count as stale.
  if (!decoded.ok() || !decoded->validate(config, now).ok() || decoded->sha256 != sha256) {
    return Error(std::string(kHeartbeatStale));
  }
  return decoded;
}

Status verifyWindowsHostRecoveryReceipt(const Context& ctx, const config::Config& config, std::string_view sha256) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  PEXO_ASSIGN_OR_RETURN(win::ServiceManager scm, win::OpenSCManager("", "", win::SC_MANAGER_CONNECT));
  PEXO_ASSIGN_OR_RETURN(win::Service service,
                        win::OpenService(scm, kRecoveryServiceName, win::SERVICE_QUERY_STATUS));
  PEXO_ASSIGN_OR_RETURN(hostRecoveryReceipt heartbeat,
                        checkWindowsHostRecoveryHeartbeat(config, sha256, std::chrono::system_clock::now()));
  PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS status, win::QueryServiceStatusEx(service));
  // A fresh heartbeat alone does not show who wrote it; its process id must be that of the running
  // service.
  if (status.dwCurrentState != win::SERVICE_RUNNING || status.dwProcessId != heartbeat.processId) {
    return Error(std::string(kHeartbeatForeignOwner));
  }
  return Status();
}

hostNetworkRecovery::Publish windowsHostRecoveryPublisher(const config::Config& config, uint32_t process_id,
                                                          std::string sha256, std::function<SystemTime()> now) {
  // Shared by all copies of the returned function, so one publisher keeps one session id for its
  // whole life. If no id could be made, the error appears at the first publish.
  auto record = std::make_shared<hostRecoveryReceipt>();
  record->projectId = config.projectId;
  record->profileId = config.profileId;
  if (Result<std::string> session = NewUuidString(); session.ok()) record->sessionId = *session;
  record->processId = process_id;
  record->sha256 = std::move(sha256);
  const std::string path = windowsHostRecoveryPath(config);
  return [record, path, now = std::move(now)](const Status& problem) -> Status {
    if (record->sessionId.empty()) return Error("recovery heartbeat session required");
    record->lastSeen = FormatUtcTime(now ? now() : std::chrono::system_clock::now());
    // Cut to a limit because the heartbeat is read back under kMaxHeartbeat.
    record->problem = problem.ok() ? std::string() : std::string(CutUtf8(problem.text(), kMaxHeartbeatProblem));
    return provision::writeWindowsProvisionJSON(path, *record);
  };
}

Status hostNetworkRecovery::recover(const Context& ctx, bool force) const {
  // Loads without the lock, so a tick with nothing to do never competes for it.
  PEXO_ASSIGN_OR_RETURN(hostcontrol::WindowsNetworkState state, network->Load());
  PEXO_RETURN_IF_ERROR(state.Validate());
  if (!state.open()) return Status();
  const SystemTime now = network->Now ? network->Now() : std::chrono::system_clock::now();
  if (!force && !hostcontrol::windowsTimeReached(state.transaction->expiresAt, now)) return Status();
  // Waits for as long as another holder has the lock; only the context's deadline or cancellation
  // ends that, so callers pass one with a timeout.
  for (;;) {
    Status st = network->Recover(ctx, force);
    if (!Busy(st)) return st;
    if (Status waited = ctx.Sleep(kBusyRetry); !waited.ok()) return Join(st, waited);
  }
}

Result<hostNetworkRecovery::Stop> hostNetworkRecovery::start(const Context& ctx) {
  if (!network || !network->Load || !publish || period <= std::chrono::milliseconds::zero()) {
    return Error(std::string(kRecoveryDependencies));
  }
  // A failed roll-back is kept as the heartbeat's problem and forced again
  // on every tick; anything else stops the start.
  Status first = recover(Context::WithTimeout(ctx, kForcedPassLimit), true);
  if (!first.ok() && !RollbackUnconfirmed(first)) return first;
  // A heartbeat is on disk before start returns; if it cannot be written, no thread is started.
  PEXO_RETURN_IF_ERROR(publish(first));

  struct Loop {
    explicit Loop(Context c) : ctx(std::move(c)) {}
    Context ctx;
    std::thread thread;
    Status final;
    std::once_flag stopped;
  };
  auto loop = std::make_shared<Loop>(Context::WithCancel(ctx));
  // The thread works on a copy, so the object that start was called on may go away.
  hostNetworkRecovery self = *this;
  bool force = !first.ok();
  loop->thread = std::thread([self, loop, force]() mutable {
    std::string last;
    const auto write = [&](const Status& st) {
      const std::string text = st.ok() ? std::string() : st.text();
      // Logs a problem when it appears or changes, not on each tick: A, A, success, A gives two
      // lines.
      if (!text.empty() && text != last) {
        const std::string line = "Pexo Windows host recovery: " + text + "\n";
        if (self.log) {
          self.log(line);
        } else {
          std::fputs(line.c_str(), stderr);
        }
      }
      last = text;
    };
    while (loop->ctx.Sleep(self.period).ok()) {
      Status pass = self.recover(Context::WithTimeout(loop->ctx, kTickPassLimit), force);
      // Force stays on until a pass succeeds and is never set again; from then on only expired
      // transactions are rolled back.
      if (force) force = !pass.ok();
      Status published = self.publish(pass);
      write(Join(pass, published));
    }
    // The loop's context has already ended here, so the last pass needs a detached one or it would
    // be cancelled at once.
    Status pass = self.recover(Context::WithTimeout(Context::Detached(loop->ctx), kForcedPassLimit), true);
    // Marks the heartbeat unhealthy right away, without waiting for it to age.
    Status published = self.publish(Error(std::string(kRecoveryStopping)));
    loop->final = Join(pass, published);
  });
  return Stop([loop]() -> Status {
    // A thread can be joined only once; repeated calls get the same result. final is read after
    // the join, so it needs no mutex. Stop must run even when ctx has already ended, because the
    // thread has to be joined before Loop is destroyed.
    std::call_once(loop->stopped, [&] {
      loop->ctx.Cancel();
      loop->thread.join();
    });
    return loop->final;
  });
}

Result<std::function<void()>> lockPlatformHostForSoftware(const Context& ctx, const config::Config& config) {
  // Without host control the caller still gets a function to call, one that does nothing.
  if (!config.hostControl) return std::function<void()>([] {});
  // The lock comes before the load, so no transaction can open between the check and the software
  // change. On success the caller holds it until it runs the returned function.
  Result<hostcontrol::WindowsNetwork::Release> lock = lockWindowsHostNetwork(ctx, config);
  if (!lock.ok()) return Join(Error(std::string(kSoftwareNetworkBusy)), lock.status());
  hostcontrol::WindowsNetwork::Release release = std::move(lock).value();
  Result<hostcontrol::WindowsNetworkState> state = loadWindowsHostNetwork(config);
  // A state that cannot be read is treated like an open transaction, and the lock is given back
  // before the refusal.
  if (!state.ok() || state->open()) {
    release();
    return Join(Error(std::string(kSoftwareNetworkOpen)), state.ok() ? Status() : state.status());
  }
  return std::function<void()>(std::move(release));
}

}  // namespace pexo::manager::host_control
