// The feature words the installed project, its stored state and the records
// on disk require of a Manager release, and the probes that make a release's
// executable state the words it supports through its own "self-test".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/retained_provider.h"

namespace pexo::manager::software {

inline constexpr size_t kFeatureOutputLimit = 65'536;
inline constexpr std::string_view kFeatureOutputExceeded = "Manager compatibility output exceeds limit";
inline constexpr std::string_view kV3ProbeFailed = "Manager catalog v3 self-test unsupported or failed; no legacy fallback";
inline constexpr std::string_view kV3Mismatch = "Manager catalog v3 version/closed response mismatch";
inline constexpr std::string_view kV2ProbeFailed = "Manager catalog v2 self-test unsupported or failed; no legacy fallback";
inline constexpr std::string_view kV2Mismatch = "Manager catalog v2 version/closed response mismatch";
inline constexpr std::string_view kPlainProbeFailed = "Manager project compatibility self-test failed";
inline constexpr std::string_view kPlainMismatch = "Manager project compatibility identity/contract mismatch";
inline constexpr std::string_view kProviderDeclarationRequired =
    "retained signed Rozoriz provider identity requires a reviewed Manager/recovery V3 provider declaration";
inline constexpr std::string_view kRetainedReleaseUnverified =
    "signed project release cannot be verified before Manager change";
inline constexpr std::string_view kRetainedReleaseChanged =
    "signed project release checksum changed before Manager change";
inline constexpr std::string_view kLegacyHandoverUnverified =
    "retained original handover cannot be verified before Manager change";
inline constexpr std::string_view kCutoverUnverified =
    "retained original recovery preparation cannot be verified before Manager change";
inline constexpr std::string_view kInspectionUnverified =
    "retained source inspection cannot be verified before Manager change";
inline constexpr std::string_view kInitialCandidateUnverified =
    "retained initial candidate checkpoint cannot be verified before Manager change";
inline constexpr std::string_view kScanReaderMissing = "project feature scan reader unavailable";

// Presence of a record: none when absent, an error when present but unproven.
using PresenceReader = std::function<Result<bool>(const Context&, const config::Config&)>;
// A record named by id: false when the reader found none.
using IdReader = std::function<Result<bool>(std::string_view id, const config::Config&)>;

// The record readers of neighbouring libraries the scan consults. An unset
// reader fails the scan; it never counts as an absent record.
struct FeatureScanReaders {
  RetainedReleaseSources releases;
  std::function<Result<compat::FeatureList>(const Context&, const config::BackendEnvironment&,
                                            const config::Config&)>
      preservedHistory;
  PresenceReader initialOwner;
  PresenceReader databaseProvider;
  std::function<Result<compat::FeatureList>(const config::Config&)> recoveryFeatures;
  // Linux platforms only: present enrollment, its separate-policy check passed.
  PresenceReader originalSourceEnrollment;
  // The legacy cutover journal: whether it carries an unmanaged proof; an
  // error of the status controller is returned unchanged, a load error or
  // no journal as std::nullopt.
  std::function<Result<std::optional<bool>>(const config::Config&)> legacyCutover;
  std::function<Status(const config::Config&)> automaticBackup;
  std::function<Status(const config::Config&)> snapshotWorkspace;
  IdReader originalCutover;
  IdReader sourceInspection;
  // A candidate check receipt: none when absent, else its originalReadback.
  std::function<Result<std::optional<bool>>(std::string_view id, const config::Config&)> initialCandidate;
  // The initial migration journal's phase; none without a journal.
  std::function<Result<std::optional<std::string>>(const config::Config&)> migrationPhase;
};

// The readers this library reaches itself: the activation journal with
// release validation, and the initial candidate check receipt. The others
// are left unset for the composition root.
FeatureScanReaders DefaultFeatureScanReaders();

// The plain self-test answer of a candidate.
struct PlainSelfTestAnswer {
  std::string application;
  std::string version;
  int64_t managerProtocol = 0;
  int64_t stateSchema = 0;
  compat::FeatureList features;
  compat::FeatureList projectFeatures;
  std::optional<bool> servicesStarted;
  std::optional<bool> plcContacted;

  using R = PlainSelfTestAnswer;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("application", &R::application), json::Field("features", &R::features),
      json::Field("managerProtocol", &R::managerProtocol), json::Field("plcContacted", &R::plcContacted),
      json::Field("projectFeatures", &R::projectFeatures), json::Field("servicesStarted", &R::servicesStarted),
      json::Field("stateSchema", &R::stateSchema), json::Field("version", &R::version));
};

// A candidate's whole output judged as the answer of each probe for a
// release of `version` (strict decoding, the version bound, the plain
// contract); the catalog validators run separately.
Result<compat::FeatureList> plainProbeAnswer(std::string_view output, std::string_view version);
Result<compat::ProjectFeatureCatalogV3> catalogV3Answer(std::string_view output, std::string_view version);
Result<compat::ProjectFeatureCatalogV2> catalogV2Answer(std::string_view output, std::string_view version);

// The updater with the scan's readers.
struct FeatureScan {
  const SoftwareUpdater& updater;
  FeatureScanReaders readers;
};

using CatalogV3Validator = std::function<Status(const compat::ProjectFeatureCatalogV3&)>;

Result<compat::FeatureList> requiredProjectFeatures(const Context& ctx, const FeatureScan& scan);
Status verifyProjectCompatibility(const Context& ctx, const FeatureScan& scan, const SoftwareRelease& release);
Status verifyProjectRequirements(const Context& ctx, const FeatureScan& scan, const compat::FeatureList& required,
                                 const SoftwareRelease& release);

Result<compat::ProjectFeatureCatalogV3> probeSoftwareUpdateFeatureCatalogV3(const Context& ctx,
                                                                         const FeatureScan& scan,
                                                                         const SoftwareRelease& release);
Result<compat::ProjectFeatureCatalogV3> probeFeatureCatalogV3(const Context& ctx, const FeatureScan& scan,
                                                           const CatalogV3Validator& validator,
                                                           const SoftwareRelease& release);
Result<compat::ProjectFeatureCatalogV2> probeProjectFeatureCatalogV2(const Context& ctx, const FeatureScan& scan,
                                                                  const SoftwareRelease& release);
Result<compat::FeatureList> probeProjectFeatures(const Context& ctx, const FeatureScan& scan,
                                                 const SoftwareRelease& release);

}  // namespace pexo::manager::software
