// The software status a client asks for: which Manager release runs,
// whether it matches the software journal, and what this Manager offers.
//
//   PEXO_ASSIGN_OR_RETURN(SoftwareStatus s, softwareStatus(ctx, updater));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"

namespace pexo::manager::software {

inline constexpr std::string_view kSoftwareControlCapability = "manager-software-control-v1";
inline constexpr std::string_view kServiceRefreshCapability = "manager-service-refresh-v1";
inline constexpr std::string_view kHostSetupCapability = "manager-host-setup-v1";
inline constexpr std::string_view kRecoveryRefreshCapability = "manager-recovery-refresh-v1";
inline constexpr std::string_view kRecoveryRefreshWindowsCapability = "manager-recovery-refresh-windows-v1";
inline constexpr std::string_view kHealthDiffers = "Running Manager differs from its verified software journal";

struct SoftwareVersion {
  std::string version;
  std::string sha256;

  bool operator==(const SoftwareVersion&) const = default;
  using R = SoftwareVersion;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("version", &R::version), json::Field("sha256", &R::sha256));
};

struct SoftwareStatus {
  std::string platform;
  SoftwareVersion current;
  std::optional<SoftwareVersion> previous;  // omitted when absent
  std::string pending;                      // omitted when empty
  std::string keyFingerprint;
  std::vector<std::string> capabilities;
  std::optional<SoftwareHealth> health;  // omitted when absent
  std::string healthError;               // omitted when empty
  json::RawJson recovery;                // omitted when absent
  json::RawJson service;                 // omitted when absent

  using R = SoftwareStatus;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("platform", &R::platform), json::Field("current", &R::current),
      json::Field("previous", &R::previous, json::kOmitEmpty), json::Field("pending", &R::pending, json::kOmitEmpty),
      json::Field("keyFingerprint", &R::keyFingerprint), json::Field("capabilities", &R::capabilities),
      json::Field("health", &R::health, json::kOmitEmpty),
      json::Field("healthError", &R::healthError, json::kOmitEmpty),
      json::Field("recovery", &R::recovery, json::kOmitEmpty), json::Field("service", &R::service, json::kOmitEmpty));
};

// A neighbour's status record as the software status carries it.
struct StatusPart {
  json::RawJson status;
  bool fixedBaseline = false;  // recovery: a fixed baseline adds no capability
  bool hostSetup = false;      // service templates: the host also sets up host control
};

// Where the recovery service's and the service templates' status come from;
// each answers none when the host has no such thing.
struct StatusSources {
  std::function<std::optional<StatusPart>(const Context&, const SoftwareState&)> recovery;
  std::function<std::optional<StatusPart>(const Context&, const SoftwareState&)> service;
};

// The release the running Manager must be in the state's phase: current
// without an operation, else the operation's before or candidate.
const SoftwareRelease& expectedRunningRelease(const SoftwareState& state);

// Fails only when the state cannot be loaded or the key has no fingerprint;
// an inspection problem is reported in `healthError`.
Result<SoftwareStatus> softwareStatus(const Context& ctx, const SoftwareUpdater& updater,
                                      const StatusSources& sources = {});

}  // namespace pexo::manager::software
