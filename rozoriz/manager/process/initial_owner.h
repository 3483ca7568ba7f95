// The initial-owner receipt "initial-owner.json" in the state root's data
// directory. A fresh installation that never started a Rozoriz and carries no
// trace of a conversion writes it once; while no backend owner record exists
// in production it stands for the stop evidence of the first start, which
// claims it before the backend service is started.
//
//   PEXO_RETURN_IF_ERROR(provisionInitialOwner(config));        // installation (install/)
//   InitialExitEvidence e = initialProductionExitEvidence(...); // start step
//   if (e.initialOwnerStart) PEXO_RETURN_IF_ERROR(claimInitialOwner(op, config, release));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/services.h"
#include "rozoriz/manager/state/migration_journal.h"
#include "rozoriz/manager/state/owner_lock.h"

namespace pexo::manager::original {
class LegacyController;
}  // namespace pexo::manager::original

namespace pexo::manager::process {

class MigrationReleaseChecks;

inline constexpr std::string_view kInitialOwnerFile = "initial-owner.json";
inline constexpr uint64_t kInitialOwnerLimit = 16384;

inline constexpr std::string_view kInitialOwnerDiffers = "initial owner receipt differs from protected enrollment";
inline constexpr std::string_view kInitialOwnerTimestamp = "initial owner receipt timestamp invalid";
inline constexpr std::string_view kInitialOwnerClaimInvalid = "initial owner startup claim invalid";
inline constexpr std::string_view kInitialOwnerClaimTimestamp = "initial owner startup timestamp invalid";
inline constexpr std::string_view kInitialOwnerUsed =
    "initial ownership already used or not provisioned; missing process metadata requires recovery";
inline constexpr std::string_view kInitialOwnerAdmission =
    "initial ownership cannot replace existing backend admission history";
inline constexpr std::string_view kInitialOwnerProcessRecord =
    "initial ownership cannot replace existing or unverifiable process metadata";
inline constexpr std::string_view kInitialOwnerConversionState =
    "retained conversion state cannot use fresh installation ownership";
inline constexpr std::string_view kInitialOwnerConversionPolicy =
    "fresh installation conflicts with existing or unverifiable conversion policy";
inline constexpr std::string_view kInitialOwnerStateBusy =
    "state operation in progress during initial owner provisioning";
inline constexpr std::string_view kInitialOwnerNotFresh =
    "new initial ownership requires a never-started inactive installation";
inline constexpr std::string_view kInitialOwnerPointer =
    "initial ownership cannot replace an existing or unverifiable project pointer";
inline constexpr std::string_view kInitialOwnerClaimRelease =
    "exact signed release and startup operation required for initial ownership";
inline constexpr std::string_view kInitialOwnerRefusalDiffers =
    "initial owner refusal differs from exact startup claim";

// The production start that consumed the ownership, or one whose start
// produced no process.
struct InitialOwnerClaim {
  std::string releaseName;
  std::string manifestSha256;
  std::string buildId;
  std::string operationId;
  std::string claimedAt;

  bool operator==(const InitialOwnerClaim&) const = default;

  using C = InitialOwnerClaim;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("releaseName", &C::releaseName), json::Field("manifestSha256", &C::manifestSha256),
      json::Field("buildId", &C::buildId), json::Field("operationId", &C::operationId),
      json::Field("claimedAt", &C::claimedAt));
};

struct InitialOwnerReceipt {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string configSha256;
  std::string createdAt;
  std::optional<InitialOwnerClaim> claim;
  std::optional<InitialOwnerClaim> lastRefusal;

  using R = InitialOwnerReceipt;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &R::formatVersion), json::Field("projectId", &R::projectId),
      json::Field("profileId", &R::profileId), json::Field("configSha256", &R::configSha256),
      json::Field("createdAt", &R::createdAt), json::Field("claim", &R::claim, json::kOmitEmpty),
      json::Field("lastRefusal", &R::lastRefusal, json::kOmitEmpty));
};

// <stateRoot>\data\initial-owner.json
std::string InitialOwnerPath(const config::Config& config);

// The enrollment's compact JSON encoding, members in declaration order, an
// empty list as null, "<", ">" and "&" escaped.
std::string initialOwnerConfigEncoding(const config::Config& config);
// Lower-case hex SHA-256 of that encoding.
std::string initialOwnerConfigSHA(const config::Config& config);

// Whether a recorded native protocol change explains a receipt digest that
// differs from the current one. This build has no readable native
// compatibility journal, so never.
bool nativeCompatibilityInitialOwnerConfig(std::string_view receiptSha256, const config::Config& config);

// Strict decoding and every check of a stored receipt against the enrollment.
Result<InitialOwnerReceipt> decodeInitialOwner(std::string_view bytes, const config::Config& config);
// The receipt; none when the file does not exist.
Result<std::optional<InitialOwnerReceipt>> readInitialOwner(const config::Config& config);

// No conversion state in the data directory and no conversion policy file.
Status initialOwnerNoConversion(const config::Config& config);
// An unclaimed receipt, no admission record, no owner record, no conversion.
Status initialOwnerUnused(const std::optional<InitialOwnerReceipt>& receipt, const config::Config& config);

// A new receipt for the enrollment, created now and unclaimed.
InitialOwnerReceipt newInitialOwnerReceipt(const config::Config& config);
// Writes the receipt atomically.
Status writeInitialOwner(const config::Config& config, const InitialOwnerReceipt& receipt);

// The stop evidence of a first production start without an owner record.
// `initialOwnerStart` tells the start to claim the receipt.
struct InitialExitEvidence {
  services::StopEvidence evidence;
  bool initialOwnerStart = false;
  Status status;
};
InitialExitEvidence initialProductionExitEvidence(const Context& ctx, std::string_view passphrase,
                                                  const std::map<std::string, std::string>* privateEnvironment,
                                                  uint32_t uid, uint32_t gid, std::string_view adminURL,
                                                  const config::Config& config,
                                                  const MigrationReleaseChecks* releases = nullptr);

inline constexpr std::string_view kMigrationExitNeedsMigration =
    "initial production owner absence requires completed legacy migration";
inline constexpr std::string_view kMigrationExitAdmitted =
    "backend admission history exists but its process metadata is missing";
inline constexpr std::string_view kMigrationExitReleaseChanged = "signed initial migration release changed";
inline constexpr std::string_view kMigrationExitUnconfirmed = "old Rozoriz process exit is no longer confirmed";
inline constexpr std::string_view kMigrationExitReleasesMissing = "signed initial migration release checks unavailable";

// The signed-release checks of the initial migration's exit evidence,
// served by the release verification above this library.
class MigrationReleaseChecks {
 public:
  virtual ~MigrationReleaseChecks() = default;
  virtual Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                                  const config::Config& config) const = 0;
  // The candidate preflight receipt of `operationId` names `release`.
  virtual Status requireCandidateReceipt(std::string_view operationId, const config::Config& config,
                                         const format::Release& release) const = 0;
};

// The evidence that the earlier Rozoriz is gone and the migrated state is
// installed, for a production start without an owner record; taken under
// the Rozoriz owner lock. Every failure comes with empty evidence.
std::pair<services::StopEvidence, Status> initialMigrationExitEvidence(const Context& ctx,
                                                                       const original::LegacyController& legacy,
                                                                       const config::Config& config,
                                                                       const state::SQLiteStateOptions& options,
                                                                       const MigrationReleaseChecks* releases);
// The steps after the journal was read and found complete.
std::pair<services::StopEvidence, Status> migrationExitEvidence(const Context& ctx,
                                                                const original::LegacyController& legacy,
                                                                const state::MigrationJournal& journal,
                                                                const config::Config& config,
                                                                const MigrationReleaseChecks* releases);

// The first production start's claim, written before the service starts.
Status claimInitialOwner(std::string_view operationId, const config::Config& config, const format::Release& release);
// Withdraws this start's claim after a start that produced no process.
Status refuseInitialOwnerStart(std::string_view operationId, const config::Config& config,
                               const format::Release& release);

}  // namespace pexo::manager::process
