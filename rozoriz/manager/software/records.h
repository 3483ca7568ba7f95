// The Manager's software journal: the records of a Manager release, a
// running Manager's health and an operation, the state file
// "software-state.json" with its lock, and the rule that admits a service
// selection.
//
//   PEXO_ASSIGN_OR_RETURN(SoftwareState s, decodeSoftwareState(bytes, config));
//   if (s.pending) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/bytes.h"
#include "core/managerwire/software.h"
#include "core/platform/files.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::software {

inline constexpr size_t kSoftwareStateLimit = 1'048'576;
inline constexpr size_t kMaxSoftwareReceipts = 32;
inline constexpr std::string_view kSoftwareStateFile = "software-state.json";
inline constexpr std::string_view kSoftwareLockFile = "software-update.lock";

inline constexpr std::string_view kInvalidSoftwareState = "invalid Manager software state";
inline constexpr std::string_view kInvalidPendingUpdate = "invalid pending Manager update";
inline constexpr std::string_view kPendingScopeMismatch = "pending Manager scope/state mismatch";
inline constexpr std::string_view kSelectionNeedsOperation =
    "Windows service selection requires a recorded software operation";
inline constexpr std::string_view kSelectionDiffers =
    "Windows service selection differs from the pending software phase/release";

// `^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$`
bool IsReleaseName(std::string_view text);
// `^[0-9]+\.[0-9]+\.[0-9]+$`
bool IsSoftwareVersion(std::string_view text);
// Parses as a UUID and equals its lower-case hyphenated form.
bool IsCanonicalUuid(std::string_view text);

struct SoftwareRelease {
  std::string name;
  std::string version;
  std::string sha256;
  managerwire::Bytes envelope;  // omitted when empty

  bool operator==(const SoftwareRelease&) const = default;
  using R = SoftwareRelease;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("name", &R::name), json::Field("version", &R::version),
                   json::Field("sha256", &R::sha256), json::Field("envelope", &R::envelope, json::kOmitEmpty));
};

struct SoftwareHealth {
  std::string projectId;
  std::string profileId;
  std::string version;
  std::string sha256;
  std::string state;
  std::string buildId;  // omitted when empty

  bool operator==(const SoftwareHealth&) const = default;
  using R = SoftwareHealth;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("projectId", &R::projectId), json::Field("profileId", &R::profileId),
      json::Field("version", &R::version), json::Field("sha256", &R::sha256), json::Field("state", &R::state),
      json::Field("buildId", &R::buildId, json::kOmitEmpty));
};

// What a stop proved; confirmed only when all three hold.
struct SoftwareStopEvidence {
  bool ManagerExited = false;
  bool ManagedBackendExited = false;
  bool CommandsReleased = false;

  bool confirmed() const { return ManagerExited && ManagedBackendExited && CommandsReleased; }
};

struct SoftwareResult {
  bool updated = false;
  bool rolledBack = false;
  SoftwareHealth health;

  bool operator==(const SoftwareResult&) const = default;
  using R = SoftwareResult;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("updated", &R::updated), json::Field("rolledBack", &R::rolledBack), json::Field("health", &R::health));
};

struct SoftwareReceipt {
  std::string requestId;
  std::string digest;
  SoftwareResult result;
  std::string failure;  // omitted when empty

  bool operator==(const SoftwareReceipt&) const = default;
  using R = SoftwareReceipt;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("requestId", &R::requestId), json::Field("digest", &R::digest),
                   json::Field("result", &R::result), json::Field("failure", &R::failure, json::kOmitEmpty));
};

struct SoftwareOperation {
  std::string requestId;
  std::string digest;
  std::string phase;
  SoftwareRelease before;
  SoftwareRelease candidate;
  SoftwareHealth health;

  bool operator==(const SoftwareOperation&) const = default;
  using R = SoftwareOperation;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("requestId", &R::requestId), json::Field("digest", &R::digest), json::Field("phase", &R::phase),
      json::Field("before", &R::before), json::Field("candidate", &R::candidate), json::Field("health", &R::health));
};

struct SoftwareState {
  int64_t formatVersion = 0;
  SoftwareRelease current;
  std::optional<SoftwareRelease> previous;   // omitted when absent
  std::optional<SoftwareOperation> pending;  // omitted when absent
  std::vector<SoftwareReceipt> receipts;     // omitted when empty, oldest first

  using R = SoftwareState;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("current", &R::current),
      json::Field("previous", &R::previous, json::kOmitEmpty), json::Field("pending", &R::pending, json::kOmitEmpty),
      json::Field("receipts", &R::receipts, json::kOmitEmpty));
};

// One of the eight phases of a pending operation.
bool IsSoftwarePhase(std::string_view phase);

// Whether `health` is what a Manager on `release` of this enrollment reports.
bool validHealth(const config::Config& config, const SoftwareHealth& health, const SoftwareRelease& release);

// A restarted Manager's health against the one recorded in the operation and
// the release that was started.
bool sameRestartedHealth(const SoftwareHealth& recorded, const SoftwareHealth& restarted,
                         const SoftwareRelease& started);

// The digest identifying an update request: SHA-256 of the compact payload.
std::string softwareInputDigest(std::string_view package, std::string_view sha256,
                                std::string_view expectedBinarySha256, std::string_view envelope);
std::string softwareInputDigest(const managerwire::ManagerSoftwareUpdate& update);

// Strict decoding and the file's own rules: format 1, at most 32 receipts,
// a pending operation with a canonical id, a digest, one of the phases, a
// `before` equal to `current` and a health of `before`. The recorded
// releases are not verified here.
Result<SoftwareState> decodeSoftwareState(std::string_view bytes, const config::Config& config);

// <stateRoot>\data\software-state.json
std::string SoftwareStatePath(const config::Config& config);

// Reads and decodes the state file; in production the path must be trusted.
// A missing file gives the platform's not-found error.
Result<SoftwareState> readSoftwareState(const config::Config& config);

// Writes the whole state atomically (indented JSON, 0600). Only while
// holding the software lock.
Status persistSoftwareState(const config::Config& config, const SoftwareState& state);

// Ends the pending operation: no pending, the receipt appended, the newest
// 32 kept; then persisted.
void finishOperation(SoftwareState& state, SoftwareReceipt receipt);
Status finishSoftwareOperation(const config::Config& config, SoftwareState& state, SoftwareReceipt receipt);

// Takes "software-update.lock"; closing the file releases it.
Result<win::File> lockSoftware(const config::Config& config);

// The services may be switched to `release` only in the phase that names it.
Status windowsSoftwareSelectionAllowed(const SoftwareRelease& release, const SoftwareState& state);

// The operating system's services as the software operations drive them.
class SoftwareHost {
 public:
  virtual ~SoftwareHost() = default;
  virtual Result<SoftwareHealth> Inspect(const Context& ctx) = 0;
  virtual Status Select(const Context& ctx, const SoftwareRelease& release) = 0;
  virtual Result<SoftwareHealth> Start(const Context& ctx, const SoftwareRelease& release,
                                       const SoftwareHealth& expected) = 0;
  // Evidence and error together: a failed stop may still have proved a part.
  virtual std::pair<SoftwareStopEvidence, Status> Stop(const Context& ctx) = 0;
  // Whether this host drives the enrolled services through the SCM.
  virtual bool ServiceControlManager() const { return false; }
};

}  // namespace pexo::manager::software
