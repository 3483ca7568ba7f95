/*
 * Changes the IPv4 setup of a Windows adapter as a transaction that can be undone, with a
 * checkpoint saved around the driver calls that alter the adapter. Execute and Recover take the
 * mutex, then the external lock, load and validate the state, and work on that local copy until
 * the lock is released. An apply moves through preparing and applying to pending, and a confirm
 * through confirming to confirmed. A failed apply, a passed deadline or a request leads to
 * rollback, which ends as rolled back or uncertain. Each phase is saved before the next driver
 * step, so an interrupted run leaves a record of how far it got.
 */
#include "rozoriz/hostcontrol/network_transaction.h"

#include <tuple>
#include <utility>

#include "core/base/utc_time.h"
#include "core/managerwire/rfc3339.h"

namespace pexo::hostcontrol {
namespace {

using engine::NetworkError;
using engine::NetworkConfiguration;
using engine::WindowsSnapshot;
using managerwire::Timestamp;
using SystemTime = std::chrono::system_clock::time_point;

constexpr std::string_view kCandidateConnection = "Pexo Rozoriz";
// Checkpoint times lie between 1970 and 2200; anything else is refused
// before it reaches clock arithmetic.
constexpr int64_t kLatestCheckpointSecond = 7258118400;  // 2200-01-01

// Integer division truncates toward zero, so times before 1970 need a borrow to keep the
// nanosecond part within 0 to 999999999. For example, -1.5 s splits into -1 and -500000000, which
// becomes -2 and 500000000.
Timestamp ToTimestamp(SystemTime t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return Timestamp{secs, static_cast<int32_t>(rest)};
}

bool Before(const Timestamp& a, const Timestamp& b) {
  return std::tie(a.unixSeconds, a.nanos) < std::tie(b.unixSeconds, b.nanos);
}

// The upper bound is exclusive: second 7258118399 is accepted and 7258118400 is not. Unparsable
// text gives the same empty result as a time out of range.
std::optional<Timestamp> CheckpointTime(std::string_view text) {
  std::optional<Timestamp> t = managerwire::ParseRfc3339(text);
  if (!t || t->unixSeconds < 0 || t->unixSeconds >= kLatestCheckpointSecond) return std::nullopt;
  return t;
}

bool ValidPhase(std::string_view p) {
  for (std::string_view known : {kPhasePreparing, kPhaseApplying, kPhasePending, kPhaseConfirming, kPhaseConfirmed,
                                 kPhaseRollingBack, kPhaseRolledBack, kPhaseUncertain}) {
    if (p == known) return true;
  }
  return false;
}

// Identity rests on GUID and MAC address together; the adapter name is not compared here.
bool SameAdapter(const WindowsSnapshot& a, const WindowsSnapshot& b) {
  return a.adapter.guid == b.adapter.guid && a.adapter.macAddress == b.adapter.macAddress;
}

Status Uncertain(std::string message) { return NetworkError("network_outcome_uncertain", std::move(message)); }

template <class T>
Result<std::string> Encode(const T& record) {
  return json::EncodeCompact(record);
}

struct TransactionResult {
  std::optional<PublicTransaction> transaction;
  static constexpr auto kJsonFields = json::Fields(json::Field("transaction", &TransactionResult::transaction));
};

struct Capabilities {
  bool autoconnect = false;
  static constexpr auto kJsonFields = json::Fields(json::Field("autoconnect", &Capabilities::autoconnect));
};

struct ListResult {
  std::vector<engine::Interface> interfaces;
  Capabilities capabilities;
  static constexpr auto kJsonFields = json::Fields(json::Field("interfaces", &ListResult::interfaces),
                                                   json::Field("capabilities", &ListResult::capabilities));
};

// The configuration stays raw JSON so that apply can hand its bytes to the network configuration
// decoder. Unknown fields beside these three are tolerated.
struct ApplyPayload {
  std::string interfaceName;
  std::string transactionId;
  std::optional<json::RawJson> configuration;
  static constexpr auto kJsonFields = json::Fields(json::Field("interfaceName", &ApplyPayload::interfaceName),
                                                   json::Field("transactionId", &ApplyPayload::transactionId),
                                                   json::Field("configuration", &ApplyPayload::configuration))
                                          .IgnoreUnknown();
};

struct TransactionPayload {
  std::string transactionId;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("transactionId", &TransactionPayload::transactionId)).IgnoreUnknown();
};

Result<std::string> PublicResult(const WindowsTransaction& t) {
  return Encode(TransactionResult{publicTransaction(t)});
}

}  // namespace

// Runs both after loading and before saving, so a record that breaks these rules is neither acted
// on nor written. A state without a transaction is valid once its format version is 1.
Status WindowsNetworkState::Validate() const {
  if (formatVersion != 1) return Error("unknown Windows network state schema");
  if (!transaction) return Status();
  const WindowsTransaction& t = *transaction;
  const Status invalid = Error("invalid Windows network checkpoint");
  std::optional<Timestamp> started = CheckpointTime(t.startedAt);
  std::optional<Timestamp> expires = CheckpointTime(t.expiresAt);
  // The two times must differ by exactly the transaction lifetime, to the nanosecond, so a
  // checkpoint with a stretched or shortened deadline is refused.
  if (!engine::validUUID(t.id) || !started || !expires ||
      expires->NanosSince(*started) !=
          std::chrono::duration_cast<std::chrono::nanoseconds>(kWindowsTransactionLifetime).count() ||
      !t.before.Validate().ok()) {
    return invalid;
  }
  PEXO_ASSIGN_OR_RETURN(NetworkConfiguration normalized, engine::normalizeWindowsConfiguration(t.configuration));
  if (!normalized.autoconnect) return Error("Windows Ethernet does not expose Linux profile autoconnect");
  if (!ValidPhase(t.phase)) return Error("invalid Windows network transaction phase");
  // The later snapshot is optional, but when present it must describe the same adapter as the one
  // taken before the change.
  if (t.after && (!t.after->Validate().ok() || !SameAdapter(t.before, *t.after))) {
    return Error("Windows adapter changed during network transaction");
  }
  // These phases are reached only after a candidate was observed. Preparing, applying and the
  // rollback phases may lack one, because the apply can fail before there is anything to record.
  if (!t.after && (t.phase == kPhasePending || t.phase == kPhaseConfirming || t.phase == kPhaseConfirmed)) {
    return Error("observed candidate required before Windows confirmation");
  }
  return Status();
}

// The size limit is checked before parsing, and empty input is an error rather than an empty
// state.
Result<WindowsNetworkState> DecodeWindowsNetworkState(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxWindowsNetworkState) return Error("bounded Windows network state required");
  WindowsNetworkState state;
  PEXO_RETURN_IF_ERROR(json::strictJSON(bytes, state));
  PEXO_RETURN_IF_ERROR(state.Validate());
  return state;
}

PublicTransaction publicTransaction(const WindowsTransaction& t) {
  return PublicTransaction{t.id, t.before.adapter.name, std::string(kCandidateConnection), t.startedAt, t.expiresAt,
                           t.phase};
}

// Fails toward expiry: a deadline that can't be read counts as reached, and so does one exactly
// equal to the current time.
bool windowsTimeReached(std::string_view t, SystemTime now) {
  std::optional<Timestamp> at = CheckpointTime(t);
  return !at || !Before(ToTimestamp(now), *at);
}

SystemTime WindowsNetwork::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

// Validation comes first, so a phase change that breaks the record's rules returns an error
// without calling the Save hook.
Status WindowsNetwork::save(const WindowsNetworkState& state) {
  PEXO_RETURN_IF_ERROR(state.Validate());
  return Save(state);
}

// On success the caller owns the returned release function and must call it once; on failure
// nothing is left held. The state argument is written only after the loaded record has passed
// validation.
Result<WindowsNetwork::Release> WindowsNetwork::locked(const Context& ctx, WindowsNetworkState& state) {
  if (!Driver || !Lock || !GuardReady || !Load || !Save) {
    return Error("Windows host, protected checkpoint and independent guard required");
  }
  PEXO_RETURN_IF_ERROR(ctx.Err());
  Result<Release> lock = Lock(ctx);
  if (!lock.ok()) {
    // Another holder is "busy"; any other failure of the lock is a fault of
    // its own and says so.
    const engine::NetworkErrorNode* coded = engine::FindNetworkError(lock.status());
    if (coded && coded->code() == kNetworkBusyCode) return lock.status();
    return Wrap(lock.status(), "Windows network transaction lock failed");
  }
  // A lock call that succeeds but hands back an empty function is refused, since calling it later
  // to unlock would throw.
  if (!*lock) return Error("actual Windows network transaction lock required");
  Release release = std::move(lock).value();
  Result<WindowsNetworkState> loaded = Load();
  Status checked = loaded.ok() ? loaded->Validate() : loaded.status();
  if (!checked.ok()) {
    // The caller receives no release function on this path, so the lock has to be given up here.
    release();
    return checked;
  }
  state = std::move(loaded).value();
  return release;
}

// Restores the snapshot taken before the change. A confirmed transaction can't be undone, while
// one already rolled back succeeds without touching the driver, which makes repeated requests
// harmless.
Status WindowsNetwork::rollback(const Context& ctx, WindowsNetworkState& state) {
  if (!state.transaction || state.transaction->phase == kPhaseConfirmed) {
    return NetworkError("network_transaction_not_found", "Nessuna transazione Windows da ripristinare");
  }
  WindowsTransaction& t = *state.transaction;
  if (t.phase == kPhaseRolledBack) return Status();
  // The intent is saved before the driver runs. If that save fails, the restore is not attempted
  // and the error is returned.
  t.phase = kPhaseRollingBack;
  PEXO_RETURN_IF_ERROR(save(state));
  Result<WindowsSnapshot> restored = Driver->Restore(ctx, t.before);
  // A successful driver call is not enough: the snapshot it returns must also match the earlier
  // one before the phase becomes rolled back.
  if (restored.ok() && engine::windowsSnapshotRestored(t.before, *restored)) {
    t.phase = kPhaseRolledBack;
    return save(state);
  }
  // The uncertain phase is saved even though the call fails, and any save or restore error is
  // joined to the reported one so that no cause is lost. A later rollback request may try again
  // from this phase.
  t.phase = kPhaseUncertain;
  Status saved = save(state);
  Status restore_failure = restored.ok() ? Status() : restored.status();
  return Join({NetworkError("network_rollback_unconfirmed", "Ripristino IPv4 della scheda Windows non verificato"),
               saved, restore_failure});
}

Result<std::string> WindowsNetwork::Execute(const Context& ctx, std::string_view operation, std::string_view payload) {
  std::lock_guard<std::mutex> guard(mu_);
  WindowsNetworkState state;
  PEXO_ASSIGN_OR_RETURN(Release release, locked(ctx, state));
  // Unlocks on each return below. Being declared last, it is destroyed first, so the external lock
  // is released while the mutex is still held.
  struct Releaser {
    Release& r;
    ~Releaser() { r(); }
  } releaser{release};

  // An expired open transaction is undone before any operation is looked at, so even "list" or
  // "status" can trigger a restore. If the rollback fails, its error replaces the operation's
  // result.
  if (state.open() && windowsTimeReached(state.transaction->expiresAt, now())) {
    PEXO_RETURN_IF_ERROR(rollback(ctx, state));
  }
  if (operation == "list") return list(ctx);
  if (operation == "status") return status(state);
  if (operation == "apply") return apply(ctx, state, payload);
  if (operation == "confirm") return confirmOrRollback(ctx, state, true, payload);
  if (operation == "rollback") return confirmOrRollback(ctx, state, false, payload);
  return NetworkError("invalid_network_operation", "Operazione rete Windows non valida");
}

// Undoes an open transaction without a client request. Without force it acts only once the
// deadline has passed; with force the deadline is ignored.
Status WindowsNetwork::Recover(const Context& ctx, bool force) {
  std::lock_guard<std::mutex> guard(mu_);
  WindowsNetworkState state;
  PEXO_ASSIGN_OR_RETURN(Release release, locked(ctx, state));
  struct Releaser {
    Release& r;
    ~Releaser() { r(); }
  } releaser{release};
  if (!state.open()) return Status();
  if (!force && !windowsTimeReached(state.transaction->expiresAt, now())) return Status();
  return rollback(ctx, state);
}

Result<std::string> WindowsNetwork::list(const Context& ctx) {
  PEXO_ASSIGN_OR_RETURN(std::vector<WindowsSnapshot> snapshots, Driver->List(ctx));
  if (snapshots.size() > kMaxWindowsInventory) return Error("bounded Windows interface inventory required");
  ListResult result;
  for (size_t i = 0; i < snapshots.size(); ++i) {
    const WindowsSnapshot& s = snapshots[i];
    bool ok = s.Validate().ok();
    // Compares each adapter with the ones before it. Sharing either a GUID or a name fails the
    // whole listing, because apply selects by name and identity checks use the GUID.
    for (size_t j = 0; ok && j < i; ++j) {
      ok = snapshots[j].adapter.guid != s.adapter.guid && snapshots[j].adapter.name != s.adapter.name;
    }
    if (!ok) return Error("invalid or ambiguous Windows adapter inventory");
    result.interfaces.push_back(s.publicInterface());
  }
  return Encode(result);
}

// With no open transaction the result holds an empty one. An open transaction in any phase but
// pending is reported as an uncertain outcome, not as data.
Result<std::string> WindowsNetwork::status(const WindowsNetworkState& state) {
  if (!state.open()) return Encode(TransactionResult{});
  if (state.transaction->phase == kPhasePending) return PublicResult(*state.transaction);
  return Uncertain("Esito Windows interrotto: richiedere il ripristino");
}

Result<std::string> WindowsNetwork::apply(const Context& ctx, WindowsNetworkState& state, std::string_view payload) {
  ApplyPayload p;
  // Starts as an error, so a malformed payload or an absent configuration falls into the same
  // refusal below as a bad one.
  Result<NetworkConfiguration> requested = Error("configuration required");
  if (json::strictJSON(payload, p).ok() && p.configuration) {
    requested = engine::DecodeNetworkConfiguration(p.configuration->bytes);
  }
  if (!requested.ok() || !engine::validUUID(p.transactionId) ||
      !engine::ValidNetworkInterfaceName(p.interfaceName, "windows")) {
    return NetworkError("invalid_network_configuration", "Scheda o transazione Windows non valida");
  }
  PEXO_ASSIGN_OR_RETURN(NetworkConfiguration configuration, engine::normalizeWindowsConfiguration(*requested));
  if (!configuration.autoconnect) {
    return NetworkError("network_setting_unsupported", "Windows Ethernet non usa profili di connessione automatica");
  }
  // A repeated id makes the request a retry. Equal values return the recorded transaction if it is
  // pending, confirmed or rolled back, and the driver is not called again; different values under
  // the same id are refused.
  if (state.transaction && state.transaction->id == p.transactionId) {
    const WindowsTransaction& t = *state.transaction;
    if (t.before.adapter.name != p.interfaceName || t.configuration != configuration) {
      return NetworkError("invalid_network_transaction", "Identita rete riutilizzata con altri valori");
    }
    if (t.phase == kPhasePending || t.phase == kPhaseConfirmed || t.phase == kPhaseRolledBack) {
      return PublicResult(t);
    }
    return Uncertain("La modifica Windows interrotta non viene ripetuta");
  }
  if (state.open()) {
    return NetworkError("network_transaction_in_progress", "Una modifica Windows attende conferma");
  }
  PEXO_ASSIGN_OR_RETURN(WindowsSnapshot before, Driver->Snapshot(ctx, p.interfaceName));
  if (!before.Validate().ok() || before.adapter.name != p.interfaceName) {
    return Error("fresh selected physical Windows adapter required");
  }
  // The guard is checked before anything is saved or changed, so a failure here leaves the adapter
  // and the checkpoint as they were.
  PEXO_RETURN_IF_ERROR(GuardReady(ctx));

  // One clock reading serves both times. Two readings would make them differ by more than the
  // lifetime, and validation would reject the record on save.
  const SystemTime started = now();
  WindowsTransaction t;
  t.id = p.transactionId;
  t.startedAt = FormatUtcTime(started);
  t.expiresAt = FormatUtcTime(started + kWindowsTransactionLifetime);
  t.phase = kPhasePreparing;
  t.configuration = configuration;
  t.before = before;
  state.transaction = std::move(t);
  // Both saves come before the driver's apply, so if either fails the method can return without a
  // rollback.
  PEXO_RETURN_IF_ERROR(save(state));
  state.transaction->phase = kPhaseApplying;
  PEXO_RETURN_IF_ERROR(save(state));

  WindowsTransaction& tx = *state.transaction;
  Status failure;
  Result<WindowsSnapshot> applied =
      Driver->Apply(Context::WithTimeout(ctx, kWindowsApplyLimit), tx.before.adapter, configuration);
  if (!applied.ok()) failure = applied.status();
  // The guard is checked again after the change, since it must still be ready while the
  // transaction waits for confirmation.
  if (failure.ok()) failure = GuardReady(ctx);
  // The result must come from the same adapter, match the requested configuration and arrive
  // before the deadline; otherwise it is undone like a driver failure.
  if (failure.ok() && (!SameAdapter(tx.before, *applied) || !engine::windowsCandidate(false, configuration, *applied) ||
                       windowsTimeReached(tx.expiresAt, now()))) {
    failure = Error("observed Windows candidate differs from the requested configuration");
  }
  if (failure.ok()) {
    tx.after = *applied;
    tx.phase = kPhasePending;
    failure = save(state);
  }
  if (!failure.ok()) {
    // The undo uses a detached context with its own limit, so a caller's cancelled or expired
    // context does not carry over to it. The apply reports failure even when the undo succeeds.
    Status undone = rollback(Context::WithTimeout(Context::Detached(ctx), kWindowsRollbackLimit), state);
    return Join(failure, undone);
  }
  return PublicResult(tx);
}

// Both requests must name the recorded transaction. The reference taken below stays valid through
// a rollback because the record is changed in place.
Result<std::string> WindowsNetwork::confirmOrRollback(const Context& ctx, WindowsNetworkState& state, bool confirm,
                                                      std::string_view payload) {
  TransactionPayload p;
  if (!json::strictJSON(payload, p).ok() || !engine::validUUID(p.transactionId) || !state.transaction ||
      state.transaction->id != p.transactionId) {
    return NetworkError("network_transaction_not_found", "Transazione Windows non trovata");
  }
  WindowsTransaction& t = *state.transaction;
  if (!confirm) {
    PEXO_RETURN_IF_ERROR(rollback(ctx, state));
    return PublicResult(t);
  }
  // A repeated confirm returns the recorded result without calling the driver again.
  if (t.phase == kPhaseConfirmed) return PublicResult(t);
  if (t.phase != kPhasePending || windowsTimeReached(t.expiresAt, now())) {
    return Uncertain("Transazione Windows non confermabile");
  }
  PEXO_RETURN_IF_ERROR(GuardReady(ctx));
  // The adapter is read afresh, since its settings may have changed while the transaction was
  // pending. A mismatch leaves the phase pending, so a rollback is still possible.
  PEXO_ASSIGN_OR_RETURN(WindowsSnapshot observed, Driver->Observe(ctx, t.before.adapter));
  if (!SameAdapter(t.before, observed) || !engine::windowsCandidate(false, t.configuration, observed)) {
    return Uncertain("La configurazione Windows e cambiata prima della conferma");
  }
  // Saved before persisting. If a later step fails, the record stays in this phase, and a repeated
  // confirm is refused as uncertain instead of persisting twice.
  t.phase = kPhaseConfirming;
  PEXO_RETURN_IF_ERROR(save(state));

  // Bounded by the time left and by the persistence limit.
  const std::optional<Timestamp> expires = CheckpointTime(t.expiresAt);
  const int64_t left_ns = expires ? expires->NanosSince(ToTimestamp(now())) : 0;
  Clock::duration limit = kWindowsPersistLimit;
  // The shorter of the two bounds wins: with 2 s left and a longer persistence limit, the driver
  // gets 2 s. A deadline already passed gives zero, not a negative duration.
  if (left_ns < std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()) {
    limit = std::chrono::nanoseconds(left_ns > 0 ? left_ns : 0);
  }
  PEXO_ASSIGN_OR_RETURN(WindowsSnapshot persisted,
                        Driver->Persist(Context::WithTimeout(ctx, limit), t.before.adapter, t.configuration));
  // The deadline is tested again because persisting takes time; a result that arrives at or after
  // it is not confirmed.
  if (!SameAdapter(t.before, persisted) || !engine::windowsCandidate(true, t.configuration, persisted) ||
      windowsTimeReached(t.expiresAt, now())) {
    return Uncertain("Persistenza Windows non verificata");
  }
  t.after = persisted;
  t.phase = kPhaseConfirmed;
  if (!save(state).ok()) return Uncertain("Conferma Windows non registrata: verificare lo stato senza ripetere");
  return PublicResult(t);
}

}  // namespace pexo::hostcontrol
