// The recovery service's host network loop and its heartbeat: a forced
// roll-back pass at start and at stop, a pass every period that rolls back
// an expired transaction, and after each pass the heartbeat
// (network-recovery.json) that host control demands fresh and clean before
// any network change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/hostcontrol/network_transaction.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::host_control {

inline constexpr std::string_view kHeartbeatStale =
    "independent Windows network recovery heartbeat is absent, stale or unhealthy";
inline constexpr std::string_view kHeartbeatInvalid = "fresh healthy independent Windows host recovery owner required";
inline constexpr std::string_view kHeartbeatForeignOwner =
    "Windows host recovery heartbeat differs from the actual SCM owner";
inline constexpr std::string_view kRecoveryStopping = "Windows host recovery service is stopping";
inline constexpr std::string_view kRecoveryDependencies = "independent host recovery dependencies required";
inline constexpr std::string_view kRecoveryServiceName = "PexoRozorizManagerRecovery";
inline constexpr size_t kMaxHeartbeat = 16384;
inline constexpr size_t kMaxHeartbeatProblem = 1000;
inline constexpr std::chrono::seconds kHeartbeatMaxAge{4};
inline constexpr std::chrono::seconds kHeartbeatMaxLead{1};
inline constexpr std::chrono::seconds kForcedPassLimit{90};
inline constexpr std::chrono::seconds kTickPassLimit{45};
inline constexpr std::chrono::milliseconds kBusyRetry{50};

// The recovery heartbeat.
struct hostRecoveryReceipt {
  int64_t formatVersion = 1;
  std::string projectId;
  std::string profileId;
  std::string sessionId;
  uint32_t processId = 0;
  std::string sha256;
  std::string lastSeen;  // RFC 3339 with nanoseconds
  std::string problem;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &hostRecoveryReceipt::formatVersion),
      json::Field("projectId", &hostRecoveryReceipt::projectId),
      json::Field("profileId", &hostRecoveryReceipt::profileId),
      json::Field("sessionId", &hostRecoveryReceipt::sessionId),
      json::Field("processId", &hostRecoveryReceipt::processId), json::Field("sha256", &hostRecoveryReceipt::sha256),
      json::Field("lastSeen", &hostRecoveryReceipt::lastSeen),
      json::Field("problem", &hostRecoveryReceipt::problem, json::kOmitEmpty));
  // kHeartbeatInvalid unless fresh at `now`, clean and of this enrollment.
  Status validate(const config::Config& config, std::chrono::system_clock::time_point now) const;
};

// <root>\private\network-recovery.json.
std::string windowsHostRecoveryPath(const config::Config& config);
// Reads the heartbeat file: protected, 1..16 KiB, strict.
Result<hostRecoveryReceipt> readWindowsHostRecovery(const config::Config& config);
// The heartbeat when it is fresh at `now`, clean, of this enrollment and
// written by the executable with `sha256`; a read failure as it is, any
// other fault kHeartbeatStale.
Result<hostRecoveryReceipt> checkWindowsHostRecoveryHeartbeat(const config::Config& config, std::string_view sha256,
                                                              std::chrono::system_clock::time_point now);
// The guard before a network change: the heartbeat is fresh, clean, written
// by the executable with `sha256` (lower-case hex), and its process is the
// running recovery service's.
Status verifyWindowsHostRecoveryReceipt(const Context& ctx, const config::Config& config, std::string_view sha256);

// The loop of one recovery service process.
class hostNetworkRecovery {
 public:
  using Publish = std::function<Status(const Status& problem)>;
  using Stop = std::function<Status()>;

  std::shared_ptr<hostcontrol::WindowsNetwork> network;
  Publish publish;
  std::chrono::milliseconds period{1000};
  // Where a changed pass failure is written ("Pexo Windows host recovery: ...").
  std::function<void(const std::string&)> log;

  // Forced pass, clean (or failing) heartbeat, then the loop; the returned
  // function stops the loop and returns its final error. A roll-back that
  // cannot be verified does not stop the start: the transaction stays
  // uncertain, the heartbeat carries the failure (so no new change is
  // accepted), and every tick tries the roll-back again.
  Result<Stop> start(const Context& ctx);

  // One pass: rolls back an expired transaction, or any open one when
  // forced; a busy lock is tried again every 50 ms until `ctx` ends.
  Status recover(const Context& ctx, bool force) const;
};

// The heartbeat writer of one loop: a new session for this process and
// executable; each publication rewrites lastSeen and problem.
hostNetworkRecovery::Publish windowsHostRecoveryPublisher(const config::Config& config, uint32_t process_id,
                                                          std::string sha256,
                                                          std::function<std::chrono::system_clock::time_point()> now = {});

inline constexpr std::string_view kSoftwareNetworkBusy =
    "network transaction busy; finish it before updating Windows Manager/recovery";
inline constexpr std::string_view kSoftwareNetworkOpen =
    "confirm or roll back the Windows network transaction before updating Manager/recovery";

// The software update's guard: the network lock, taken without waiting and
// held while no transaction is open; the returned function releases it.
// Without host control it does nothing.
Result<std::function<void()>> lockPlatformHostForSoftware(const Context& ctx, const config::Config& config);

}  // namespace pexo::manager::host_control
