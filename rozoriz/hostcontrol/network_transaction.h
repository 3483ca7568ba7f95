// The host network transaction: an IPv4 change of one physical Ethernet
// adapter that is written at once and rolled back to the exact previous
// settings unless confirmed within 90 seconds. Every step is saved in the
// network checkpoint before it is taken; the checkpoint and the adapter are
// guarded by an in-process mutex and a lock shared with the recovery
// service; no change starts unless the independent guard says the recovery
// service is ready to roll back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/engine/network.h"
#include "core/json/json.h"
#include "rozoriz/hostcontrol/powershell_driver.h"

namespace pexo::hostcontrol {

inline constexpr std::chrono::seconds kWindowsTransactionLifetime{90};
inline constexpr std::chrono::seconds kWindowsApplyLimit{30};
inline constexpr std::chrono::seconds kWindowsPersistLimit{30};
inline constexpr std::chrono::seconds kWindowsRollbackLimit{40};
inline constexpr size_t kMaxWindowsNetworkState = 262144;

// Phases; open in every phase but confirmed and rolledBack.
inline constexpr std::string_view kPhasePreparing = "preparing";
inline constexpr std::string_view kPhaseApplying = "applying";
inline constexpr std::string_view kPhasePending = "pending";
inline constexpr std::string_view kPhaseConfirming = "confirming";
inline constexpr std::string_view kPhaseConfirmed = "confirmed";
inline constexpr std::string_view kPhaseRollingBack = "rolling-back";
inline constexpr std::string_view kPhaseRolledBack = "rolledBack";
inline constexpr std::string_view kPhaseUncertain = "uncertain";

inline constexpr std::string_view kNetworkBusyCode = "network_transaction_busy";
inline constexpr std::string_view kNetworkBusyMessage = "Un altro controllo rete e in corso";

struct WindowsTransaction {
  std::string id;
  std::string startedAt;  // RFC 3339, UTC
  std::string expiresAt;  // startedAt + 90 s
  std::string phase;
  engine::NetworkConfiguration configuration;
  engine::WindowsSnapshot before;
  std::optional<engine::WindowsSnapshot> after;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("id", &WindowsTransaction::id), json::Field("startedAt", &WindowsTransaction::startedAt),
      json::Field("expiresAt", &WindowsTransaction::expiresAt), json::Field("phase", &WindowsTransaction::phase),
      json::Field("configuration", &WindowsTransaction::configuration),
      json::Field("before", &WindowsTransaction::before),
      json::Field("after", &WindowsTransaction::after, json::kOmitEmpty));
  bool open() const { return phase != kPhaseConfirmed && phase != kPhaseRolledBack; }
};

// The network checkpoint (network.json).
struct WindowsNetworkState {
  int64_t formatVersion = 1;
  std::optional<WindowsTransaction> transaction;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &WindowsNetworkState::formatVersion),
                   json::Field("transaction", &WindowsNetworkState::transaction, json::kOmitEmpty));
  Status Validate() const;
  // A transaction that is present and open.
  bool open() const { return transaction && transaction->open(); }
};

// Strict decoding of checkpoint bytes (at most 256 KiB), then Validate.
Result<WindowsNetworkState> DecodeWindowsNetworkState(std::string_view bytes);

// The transaction as the backend sees it.
struct PublicTransaction {
  std::string id;
  std::string interfaceName;
  std::string candidateConnection;
  std::string startedAt;
  std::string expiresAt;
  std::string state;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("id", &PublicTransaction::id), json::Field("interfaceName", &PublicTransaction::interfaceName),
      json::Field("candidateConnection", &PublicTransaction::candidateConnection),
      json::Field("startedAt", &PublicTransaction::startedAt),
      json::Field("expiresAt", &PublicTransaction::expiresAt), json::Field("state", &PublicTransaction::state));
};
PublicTransaction publicTransaction(const WindowsTransaction& t);

// Whether `t` (RFC 3339) is not after `now`; a time that does not parse
// counts as passed.
bool windowsTimeReached(std::string_view t, std::chrono::system_clock::time_point now);

// The transactional engine. Every field but Now must be set.
class WindowsNetwork {
 public:
  using Release = std::function<void()>;
  std::shared_ptr<const WindowsNetworkDriver> Driver;
  // Takes the network lock; the returned function releases it. Only the
  // coded network_transaction_busy error means another holder.
  std::function<Result<Release>(const Context&)> Lock;
  std::function<Status(const Context&)> GuardReady;
  std::function<Result<WindowsNetworkState>()> Load;
  std::function<Status(const WindowsNetworkState&)> Save;
  std::function<std::chrono::system_clock::time_point()> Now;

  // Runs one operation word with its JSON payload; the result is compact
  // JSON text.
  Result<std::string> Execute(const Context& ctx, std::string_view operation, std::string_view payload);
  // Rolls back an open transaction that has expired, or any open one when
  // forced.
  Status Recover(const Context& ctx, bool force);

 private:
  Result<Release> locked(const Context& ctx, WindowsNetworkState& state);
  std::chrono::system_clock::time_point now() const;
  Status save(const WindowsNetworkState& state);
  Status rollback(const Context& ctx, WindowsNetworkState& state);
  Result<std::string> list(const Context& ctx);
  Result<std::string> status(const WindowsNetworkState& state);
  Result<std::string> apply(const Context& ctx, WindowsNetworkState& state, std::string_view payload);
  Result<std::string> confirmOrRollback(const Context& ctx, WindowsNetworkState& state, bool confirm,
                                        std::string_view payload);

  std::mutex mu_;
};

}  // namespace pexo::hostcontrol
