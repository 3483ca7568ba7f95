// The cutover of an earlier Linux installation: its legacy policy, the
// cutover journal the conversion tool keeps, the container checks and the
// shutdown verification. This Windows build has no protected cutover
// enrollment, so no full controller is ever built and every evidence that
// needs one is refused; the records and checks below are what a controller
// would apply.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/original/handover_catalog.h"
#include "rozoriz/manager/state/migration_journal.h"

namespace pexo::manager::original {

inline constexpr std::string_view kLegacyEnrollmentRequired = "protected Linux legacy cutover enrollment required";
inline constexpr std::string_view kLegacyJournalFile = "legacy-cutover.json";
inline constexpr uint64_t kLegacyJournalLimit = 131072;

inline constexpr std::string_view kLegacyPolicyReviewed =
    "reviewed legacy project/build, loopback API port and two exact owners required";
inline constexpr std::string_view kLegacyPolicyPins =
    "full unique legacy API/gateway container and image identities required";
inline constexpr std::string_view kLegacyJournalPrivate = "private legacy operation journal required";
inline constexpr std::string_view kLegacyJournalScope = "legacy journal scope/policy/operation mismatch";
inline constexpr std::string_view kLegacyJournalPhase = "unknown legacy operation phase";
inline constexpr std::string_view kLegacyJournalTime = "legacy operation timestamp missing";
inline constexpr std::string_view kLegacyOwnerReceipt = "legacy original owner receipt invalid";
inline constexpr std::string_view kLegacyDrainProof = "legacy drain proof missing";
inline constexpr std::string_view kLegacyProofsMixed = "legacy lease and unmanaged exit proofs cannot be interchanged";
inline constexpr std::string_view kLegacyContainerChanged =
    "legacy container identity, health or loopback API binding changed";
inline constexpr std::string_view kLegacyStartMissing = "legacy container start identity missing";
inline constexpr std::string_view kLegacyLiveOwner = "legacy live OS owner missing";
inline constexpr std::string_view kLegacyNotStopped = "legacy owner is live, changed or not cleanly stopped";
inline constexpr std::string_view kLegacyIncomplete = "legacy shutdown receipt is incomplete";
inline constexpr std::string_view kLegacyReceiptRequired = "verified legacy shutdown receipt required";
inline constexpr std::string_view kManagedAdmissionAttempted =
    "managed Rozoriz admission was attempted; the old MySQL owner cannot be resumed without explicit data "
    "reconciliation";
inline constexpr std::string_view kManagedNotInactive =
    "managed project must be recovered to inactive before a legacy cutover or recovery";
inline constexpr std::string_view kManagedBackendHistory =
    "managed backend has history; migrated data must be verified or reconciled before the old MySQL owner is "
    "restored";
inline constexpr std::string_view kOwnerRecordReaderMissing = "backend owner record reader unavailable";
inline constexpr std::string_view kUnmanagedOwnersLive =
    "exact original owners must remain cleanly exited with restart disabled";

// Whether a backend owner record exists; read by the process supervision.
using OwnerRecordReader = std::function<Result<bool>(const config::Config&)>;

struct LegacyPin {
  std::string id;
  std::string image;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &LegacyPin::id), json::Field("image", &LegacyPin::image));
};

struct LegacyPolicy {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  std::string composeProject;
  int64_t apiPort = 0;
  std::map<std::string, LegacyPin> containers;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &LegacyPolicy::formatVersion),
      json::Field("projectId", &LegacyPolicy::projectId),
      json::Field("profileId", &LegacyPolicy::profileId),
      json::Field("buildId", &LegacyPolicy::buildId),
      json::Field("composeProject", &LegacyPolicy::composeProject),
      json::Field("apiPort", &LegacyPolicy::apiPort),
      json::Field("containers", &LegacyPolicy::containers));
};

Status validateLegacyPolicy(const LegacyPolicy& policy, const config::Config& config);
// The policy's record digest.
Result<std::string> policySHA(const LegacyPolicy& policy);

// An observed (or recorded) container; member names as the host reports them.
struct LegacyContainer {
  std::string ID;
  std::string Image;
  std::string ComposeProject;
  std::string Service;
  std::string Status;
  std::string StartedAt;
  std::string FinishedAt;
  std::string RestartPolicy;
  int64_t RestartRetries = 0;
  int64_t ProcessID = 0;
  int64_t ExitCode = 0;
  bool Running = false;
  bool Restarting = false;
  bool Dead = false;
  bool OOMKilled = false;
  int64_t APIPort = 0;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("ID", &LegacyContainer::ID), json::Field("Image", &LegacyContainer::Image),
      json::Field("ComposeProject", &LegacyContainer::ComposeProject),
      json::Field("Service", &LegacyContainer::Service), json::Field("Status", &LegacyContainer::Status),
      json::Field("StartedAt", &LegacyContainer::StartedAt), json::Field("FinishedAt", &LegacyContainer::FinishedAt),
      json::Field("RestartPolicy", &LegacyContainer::RestartPolicy),
      json::Field("RestartRetries", &LegacyContainer::RestartRetries),
      json::Field("ProcessID", &LegacyContainer::ProcessID), json::Field("ExitCode", &LegacyContainer::ExitCode),
      json::Field("Running", &LegacyContainer::Running), json::Field("Restarting", &LegacyContainer::Restarting),
      json::Field("Dead", &LegacyContainer::Dead), json::Field("OOMKilled", &LegacyContainer::OOMKilled),
      json::Field("APIPort", &LegacyContainer::APIPort));
};

// The maintenance lease proof; its token is a secret and never printed.
using LegacyProof = MaintenanceProof;

struct LegacyJournal {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string candidateBuildId;
  std::string policySha256;
  std::string phase;
  std::string updatedAt;
  std::map<std::string, LegacyContainer> before;
  LegacyProof proof;
  bool drained = false;
  std::optional<UnmanagedLegacyProof> unmanaged;  // format 2 only

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &LegacyJournal::formatVersion),
      json::Field("projectId", &LegacyJournal::projectId), json::Field("profileId", &LegacyJournal::profileId),
      json::Field("requestId", &LegacyJournal::requestId),
      json::Field("candidateBuildId", &LegacyJournal::candidateBuildId),
      json::Field("policySha256", &LegacyJournal::policySha256), json::Field("phase", &LegacyJournal::phase),
      json::Field("updatedAt", &LegacyJournal::updatedAt), json::Field("before", &LegacyJournal::before),
      json::Field("proof", &LegacyJournal::proof), json::Field("drained", &LegacyJournal::drained),
      json::Field("unmanaged", &LegacyJournal::unmanaged, json::kOmitEmpty));
};

struct LegacyStopEvidence {
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string candidateBuildId;
  std::string phase;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool stopped = false;
};

// The original container host; none exists on Windows.
class LegacyHost {
 public:
  virtual ~LegacyHost() = default;
  virtual Result<LegacyContainer> Inspect(const Context& ctx, std::string_view containerId) = 0;
};

// The unmanaged source receipt "legacy-unmanaged-<request id>-source.json".
struct UnmanagedLegacySource {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string candidateBuildId;
  std::string releaseName;
  std::string policySha256;
  std::string policiesSha256;
  std::string apiConfigSha256;
  std::string gatewayConfigSha256;
  std::string mysqlSha256;
  std::string catalogSha256;
  std::string endpoint;
  std::string authSecret;      // secret: only its length is judged
  std::string credentialsKey;  // secret: only its length is judged
  std::string pkiDirectory;
  state::LegacyPKIReceipt pki;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &UnmanagedLegacySource::formatVersion),
      json::Field("projectId", &UnmanagedLegacySource::projectId),
      json::Field("profileId", &UnmanagedLegacySource::profileId),
      json::Field("requestId", &UnmanagedLegacySource::requestId),
      json::Field("candidateBuildId", &UnmanagedLegacySource::candidateBuildId),
      json::Field("releaseName", &UnmanagedLegacySource::releaseName),
      json::Field("policySha256", &UnmanagedLegacySource::policySha256),
      json::Field("policiesSha256", &UnmanagedLegacySource::policiesSha256),
      json::Field("apiConfigSha256", &UnmanagedLegacySource::apiConfigSha256),
      json::Field("gatewayConfigSha256", &UnmanagedLegacySource::gatewayConfigSha256),
      json::Field("mysqlSha256", &UnmanagedLegacySource::mysqlSha256),
      json::Field("catalogSha256", &UnmanagedLegacySource::catalogSha256),
      json::Field("endpoint", &UnmanagedLegacySource::endpoint),
      json::Field("authSecret", &UnmanagedLegacySource::authSecret),
      json::Field("credentialsKey", &UnmanagedLegacySource::credentialsKey),
      json::Field("pkiDirectory", &UnmanagedLegacySource::pkiDirectory),
      json::Field("pki", &UnmanagedLegacySource::pki));
};

class LegacyController {
 public:
  LegacyController(config::Config config, LegacyPolicy policy, LegacyHost* host, OwnerRecordReader ownerRecord = {})
      : config_(std::move(config)), policy_(std::move(policy)), host_(host), ownerRecord_(std::move(ownerRecord)) {}
  virtual ~LegacyController() = default;

  const LegacyPolicy& policy() const { return policy_; }
  const config::Config& config() const { return config_; }

  // Checks journal bytes against this controller's enrollment and policy.
  Result<LegacyJournal> decodeJournal(std::string_view bytes) const;
  // The journal in the state data directory; none when absent.
  Result<std::optional<LegacyJournal>> load() const;

  Status checkContainer(std::string_view service, const LegacyContainer& c) const;
  // The observed container of a service and its check; a host error comes
  // with whatever container the host returned.
  std::pair<LegacyContainer, Status> inspect(const Context& ctx, std::string_view service) const;

  std::pair<LegacyStopEvidence, Status> verifyStopped(const Context& ctx, const LegacyJournal& journal) const;

  // The managed Rozoriz was never admitted, started or given a backend
  // owner record on this state root.
  Status ensureNoManagedAdmission() const;
  // The guard, and both original owners still cleanly exited in the run
  // the journal recorded.
  Status unmanagedOwnersExited(const Context& ctx, const LegacyJournal& journal) const;

  // The unmanaged documents beside a format 2 journal.
  Status checkUnmanagedSource(const UnmanagedLegacySource& source, const LegacyJournal& journal) const;
  Result<UnmanagedLegacySource> unmanagedSource(const LegacyJournal& journal) const;
  std::pair<ReadbackRequest, Status> unmanagedRequest(const LegacyJournal& journal) const;
  // The readback rules of a journal once its documents are read.
  Status checkUnmanagedReadback(const LegacyJournal& journal, const Status& request,
                                const ReadbackRequest& probe) const;
  Status validateUnmanagedJournal(const LegacyJournal& journal) const;
  std::pair<LegacyStopEvidence, Status> verifyUnmanagedStopped(const Context& ctx, const LegacyJournal& journal) const;
  std::pair<LegacyStopEvidence, Status> VerifyStopped(const Context& ctx) const;

 private:
  config::Config config_;
  LegacyPolicy policy_;
  LegacyHost* host_;  // null in a status-only controller
  OwnerRecordReader ownerRecord_;
};

// Exited cleanly for good: no process, no restart, exit code 0.
bool legacyExited(const LegacyContainer& c);
// legacyExited with the allowances of an unmanaged (format 2) journal.
bool legacyOwnerExited(const LegacyJournal& journal, const LegacyContainer& c);

// Always refused on this build.
Result<std::unique_ptr<LegacyController>> LoadLegacyController(const config::Config& config);

}  // namespace pexo::manager::original
