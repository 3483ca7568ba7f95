// The backend supervisor: the one object that starts, readies, admits,
// inspects and stops the Rozoriz backend of the selected release. What it
// knows of the running backend lives in the owner record; in memory it keeps
// only the record of the backend this process started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/process/initial_owner.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/process/start_proof.h"
#include "rozoriz/manager/services/abnormal.h"
#include "rozoriz/manager/services/neighbours.h"
#include "rozoriz/manager/services/presentation_services.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::process {

inline constexpr std::string_view kInvalidControlPort = "invalid backend loopback control port";
inline constexpr std::string_view kProductionProcessOptions =
    "production service forbids pilot/external inventory and requires fixed control port";
inline constexpr std::string_view kUnixAccountOverrides =
    "Windows service uses actual SIDs; Unix/native account overrides are unavailable";
inline constexpr std::string_view kOwnerRecordMissing = "backend ownership record missing";
inline constexpr std::string_view kOwnerRecordOtherRelease = "backend ownership differs from selected release";
inline constexpr std::string_view kLifecycleInconsistent = "backend lifecycle state inconsistent";
inline constexpr std::string_view kExitUnconfirmed = "rozoriz_exit_unconfirmed";

// Start refusals.
inline constexpr std::string_view kStateOperationBusy = "state operation in progress; backend startup refused";
inline constexpr std::string_view kPreviousExitUnverified = "previous backend exit not verified";
inline constexpr std::string_view kReleaseChanged = "release changed before process launch";
inline constexpr std::string_view kProductionNativeTransport =
    "production native renderer requires its enrolled separate desktop transport";
inline constexpr std::string_view kRecordFailedCode = "rozoriz_process_record_failed";
inline constexpr std::string_view kStartPendingUnconfirmed = "backend start outcome not confirmed";
// Readiness and admission.
inline constexpr std::string_view kNotOwned = "expected backend process not owned";
inline constexpr std::string_view kExitedBeforeReadiness = "backend exited before readiness";
inline constexpr std::string_view kReadinessFailedCode = "rozoriz_readiness_failed";
inline constexpr std::string_view kWrongActivationOwner = "wrong backend activation owner";
// The fenced stop.
inline constexpr std::string_view kNotExpectedOwner = "running backend is not the expected release owner";
inline constexpr std::string_view kExternalExitUnverified = "external fenced backend exit has not been verified";
inline constexpr std::string_view kExitedBeforeDrain = "backend exited before drain verification";
inline constexpr std::string_view kHandleDiffers = "owned process handle differs from authenticated backend";
inline constexpr std::string_view kExitUncleanCode = "rozoriz_exit_unclean";
inline constexpr std::string_view kRecordMissingNoProof = "owned backend record missing; absence is not exit proof";
// The endpoint report.
inline constexpr std::string_view kEndpointUnavailableCode = "rozoriz_endpoint_unavailable";
inline constexpr std::string_view kEndpointOwnershipChanged = "active Rozoriz endpoint ownership changed";
// The loopback presentation control.
inline constexpr std::string_view kPresentationOwnerDiffers = "presentation backend owner differs";
inline constexpr std::string_view kPresentationRefused = "presentation_backend_refused";
// The first JSON value of a presentation answer within its first 64 KiB;
// unknown members are ignored.
Status decodePresentationAnswer(std::string_view body, managerwire::PresentationBackendStatus& out);

inline Status ExitUnconfirmed(std::string message, Status cause) {
  return OperationError(std::string(kExitUnconfirmed), std::move(message), std::move(cause));
}

// Readiness deadline and poll period.
inline constexpr std::chrono::seconds kReadinessTimeout{15};
inline constexpr std::chrono::milliseconds kReadinessTick{100};

// The output log of a development backend in the state root's data directory.
inline constexpr std::string_view kBackendOutputLog = "backend-output.log";

// The child environment: the Manager's own host variables that are set
// (SystemRoot, SystemDrive, COMSPEC, USERPROFILE, LOCALAPPDATA, APPDATA, TEMP,
// TMP, in this order), then every entry of the backend environment.
std::vector<std::string> processEnvironment(const std::map<std::string, std::string>& environment);


inline constexpr std::string_view kNativeProtocolRequired = "explicit Windows native protocol 31 enrollment required";
inline constexpr std::string_view kNativeViewerAccount = "native viewer must be an actual interactive user account";
inline constexpr std::string_view kNativeNamespaceRequired = "native backend requires a canonical local namespace";

// The two accounts of a native desktop: the one that runs the backend child
// and the interactive user that runs the renderer (SID texts).
struct WindowsViewerIdentity {
  std::string backendSid;
  std::string rendererSid;

  static constexpr auto kJsonFields = json::Fields(json::Field("backendSid", &WindowsViewerIdentity::backendSid),
                                                   json::Field("rendererSid", &WindowsViewerIdentity::rendererSid));
};
// Protocol 31 enrolled, the renderer a real user account; in production the
// backend service's account and a different renderer, otherwise the caller's
// own account for both.
Result<WindowsViewerIdentity> windowsNativeLaunchIdentity(std::string_view rendererSid, const config::Config& config);
// The three native variables for the backend child: the native channel's
// directory <rozoriz data root>\data\native-ui, the renderer and the backend SID.
Result<std::vector<std::string>> windowsNativeEnvironment(const WindowsViewerIdentity& identity,
                                                          const config::Config& config);

// The account checks of the supervisor's options that a Windows Manager
// cannot honour, and the production backend service; replaceable in tests.
struct ProcessAccountChecks {
  // The renderer SID's native launch identity check.
  std::function<Status(std::string_view rendererSid, const config::Config& config)> nativeLaunchIdentity;
  // Opens and closes the enrolled backend service (production only).
  std::function<Status(const config::Config& config)> enrolledBackendService;
};
const ProcessAccountChecks& DefaultProcessAccountChecks();

class ProcessServices;

// The gates a start passes that belong to other subsystems, and the
// production start through the backend service.
class StartGates {
 public:
  virtual ~StartGates() = default;
  virtual Status releaseRecovery(const Context& ctx, const config::Config& config,
                                 const format::Release& release) const = 0;
  // Restore journal complete, no initial migration pending.
  virtual Status stateReady(const Context& ctx, const config::Config& config) const = 0;
  virtual Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                                  const config::Config& config) const = 0;
  // History-reader readiness for the effective environment and release.
  virtual Status historyReader(const Context& ctx, const config::Config& config,
                               const std::map<std::string, std::string>& environment,
                               const format::Release& release) const = 0;
  // Takes the new record (no process id yet) and, once the child is known,
  // hands it to ProcessServices::adoptServiceChild. With the flag set this
  // start claims the initial ownership before the service starts.
  virtual Status productionStart(const Context& ctx, ProcessServices& services, ProcessRecord record,
                                 const std::map<std::string, std::string>& environment, const format::Release& release,
                                 bool initialOwnerStart) const = 0;
  // Production: the recorded service host has stopped cleanly.
  virtual Status verifyPlatformExit(const Context& ctx, const config::Config& config,
                                    const ProcessRecord& record) const = 0;
  // Production: the backend service is stopped without a process.
  virtual Result<bool> backendServiceIdle() const = 0;
  // The signed-release checks of an initial migration's exit evidence; none
  // where the release verification is not wired in.
  virtual const MigrationReleaseChecks* migrationReleases() const { return nullptr; }
  // A compiled release (format 5): the presentation it starts with, as
  // environment entries; the presentation pointer is written meanwhile.
  virtual Result<std::vector<std::string>> presentationEnvironment(const Context& ctx, const config::Config& config,
                                                                   const format::Release& release) const = 0;
};

// The gates of this build: the recovery service's gate, the release re-read
// through `releases`, the state gates open, and the start through the
// backend service.
class DefaultStartGates : public StartGates {
 public:
  // Without a presentation store no compiled release is started.
  explicit DefaultStartGates(
      std::shared_ptr<const services::ReleaseVerifier> releases,
      std::shared_ptr<const services::RecoveryService> recovery = services::UnavailableRecoveryService(),
      std::shared_ptr<const services::PresentationStore> presentation = nullptr);
  Status releaseRecovery(const Context& ctx, const config::Config& config,
                         const format::Release& release) const override;
  Status stateReady(const Context& ctx, const config::Config& config) const override;
  Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                          const config::Config& config) const override;
  Status historyReader(const Context& ctx, const config::Config& config,
                       const std::map<std::string, std::string>& environment,
                       const format::Release& release) const override;
  Status productionStart(const Context& ctx, ProcessServices& services, ProcessRecord record,
                         const std::map<std::string, std::string>& environment, const format::Release& release,
                         bool initialOwnerStart) const override;
  Status verifyPlatformExit(const Context& ctx, const config::Config& config,
                            const ProcessRecord& record) const override;
  Result<bool> backendServiceIdle() const override;
  Result<std::vector<std::string>> presentationEnvironment(const Context& ctx, const config::Config& config,
                                                           const format::Release& release) const override;

 private:
  std::shared_ptr<const services::ReleaseVerifier> releases_;
  std::shared_ptr<const services::RecoveryService> recovery_;
  std::shared_ptr<const services::PresentationStore> presentation_;
};

// Refusals of the abnormal-recovery proof.
inline constexpr std::string_view kAbnormalPlanStale =
    "abnormal recovery plan is stale: it was made in another boot of the host";
inline constexpr std::string_view kAbnormalRecordChanged = "backend owner record differs from the confirmed digest";
inline constexpr std::string_view kAbnormalProcessRuns =
    "the recorded backend process still runs; use the ordinary fenced stop";
inline constexpr std::string_view kAbnormalNeedsRestart =
    "the backend's absence cannot be proven in this boot of the host; restart the PC, then plan again";
inline constexpr std::string_view kAbnormalServiceRuns =
    "the backend service still runs; use the ordinary fenced stop";
inline constexpr std::string_view kAbnormalPermitDiffers = "abnormal startup permit differs from retained release";

class ProcessServices : public services::Services,
                        public services::BootServices,
                        public services::EndpointServices,
                        public services::AbnormalRecoveryPlanner,
                        public services::AbnormalRecoveryServices,
                        public services::PresentationServices {
 public:
  ProcessServices(config::Config config, services::ProcessOptions options, std::shared_ptr<const StartGates> gates);
  ~ProcessServices() override;
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  const config::Config& config() const { return config_; }
  const services::ProcessOptions& options() const { return options_; }
  // Serialises every backend operation; held for whole operations.
  std::mutex& mutex() { return mu_; }
  BackendChannel& channel() { return channel_; }

  // Both with mutex() held. load: the in-memory record of this process's
  // backend, else the file; none when there is no file.
  Result<std::optional<ProcessRecord>> load();
  Status save(const ProcessRecord& record);

  Status StartFenced(const Context& ctx, const format::Release& release) override;
  Status Ready(const Context& ctx, const format::Release& release) override;
  Status Enable(const Context& ctx, const format::Release& release) override;
  Result<services::StopEvidence> FenceAndStop(const Context& ctx, const format::Release* expected) override;

  Result<services::BackendState> Inspect(const Context& ctx, const format::Release& release) override;
  // Inspect with mutex() already held.
  Result<services::BackendState> inspectLocked(const Context& ctx, const format::Release& release);
  // Where the selected release's backend listens; mutex() taken here.
  Result<services::ProcessEndpoint> RozorizEndpoint(const Context& ctx, const format::Release& release) override;

  // Abnormal recovery: a lost backend is proven gone from its start proof
  // (an earlier boot of the host, or every recorded process gone and the
  // backend service stopped); retirement moves the owner record and the
  // proof into the recovery directory and permits one start.
  services::AbnormalRecoveryPlanner* abnormalRecoveryPlanner() override { return this; }
  services::AbnormalRecoveryServices* abnormalRecoveryServices() override { return this; }
  services::BootServices* bootServices() override { return this; }
  services::EndpointServices* endpointServices() override { return this; }
  services::PresentationServices* presentationServices() override { return this; }
  // One loopback presentation call ("status", "prepare", "commit",
  // "rollback") to this Manager's backend of `backend`.
  Status PresentationControl(const Context& ctx, const format::Release& backend, std::string_view action,
                             const managerwire::PresentationChange& change,
                             managerwire::PresentationBackendStatus& answer) override;
  // A verified exit, this Manager's own reaped child, or the start proof;
  // the last two are saved as a verified exit.
  Result<bool> BackendAbsenceProven(const Context& ctx, const format::Release& backend) override;
  Result<services::AbnormalOwnerPlan> planAbnormalOwner(const Context& ctx, const format::Release& retained,
                                                        std::string_view operationId,
                                                        const services::AbnormalRecoveryReceipt* prior) override;
  Result<services::AbnormalOwner> inspectAbnormalOwner(const Context& ctx, const format::Release& retained,
                                                       const managerwire::AbnormalRecovery& request,
                                                       const services::AbnormalRecoveryReceipt* prior) override;
  Status retireAbnormalOwner(const Context& ctx, const format::Release& retained,
                             const managerwire::AbnormalRecovery& request, const services::AbnormalOwner& owner,
                             std::string_view recoveryDir) override;

  // The exit tracker of a started backend: `done` set once by its waiter,
  // `err` and `verified` written before it.
  struct ProcessExit {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status err;
    bool verified = false;
    std::atomic<bool> abandon{false};
  };

  // For the production start, with mutex() held: makes the pending mark of
  // `record` durable.
  Status markStartPending(const ProcessRecord& record);
  // Takes the authenticated child of a production start: its record, the
  // exit tracker and the waiter that resolves it. Saves the record.
  Status adoptServiceChild(ProcessRecord record, std::shared_ptr<ProcessExit> exit, std::thread waiter);

 private:
  struct RefusedStart {
    std::string name;
    std::string manifestSha256;
  };
  // The one-shot start of a retained release after a retirement.
  struct AbnormalStartPermit {
    std::string releaseName;
    std::string manifestSha256;
    std::function<Status(const Context&)> revalidate;
  };
  // A lost owner: its record's exact bytes, the record and its start proof,
  // where they are, and whether a recovery already retired them.
  struct LostOwner {
    std::string bytes;
    ProcessRecord record;
    std::optional<StartProof> proof;
    std::string recordPath;
    std::string proofPath;
    bool retired = false;
  };
  // The owner record in the data directory, else the copy a prior recovery
  // retired (following its receipts back); none when there is neither.
  Result<std::optional<LostOwner>> findLostOwner(const services::AbnormalRecoveryReceipt* prior);
  // Whether an abnormal recovery retired an owner record of `release`.
  bool retiredOwnerOf(const format::Release& release);
  // Why the lost owner cannot run any more, or the refusal.
  Status proveOwnerGone(const LostOwner& owner, std::string_view currentBoot);
  // The request's boot and digest, the retained release, then the proof.
  Result<LostOwner> confirmLostOwner(const format::Release& retained, const managerwire::AbnormalRecovery& request,
                                     const services::AbnormalRecoveryReceipt* prior);
  Status startLocked(const Context& ctx, const format::Release& release);
  Status developmentStart(const Context& ctx, const format::Release& release, ProcessRecord record,
                          const std::map<std::string, std::string>& environment, bool initialOwnerStart);
  Result<services::StopEvidence> fenceAndStopLocked(const Context& ctx, const format::Release* expected);
  // Whether a backend program of this release root runs on the host.
  Result<bool> backendInProcessTable();
  // The refusal while a pending start mark stands, after a look at the
  // process table.
  Status pendingStartUnconfirmed();
  // save, and the in-memory record follows when there is one.
  Status commit(const ProcessRecord& record);
  void clearLive();
  void joinWaiter();

  config::Config config_;
  services::ProcessOptions options_;
  std::shared_ptr<const StartGates> gates_;
  std::mutex mu_;
  std::optional<ProcessRecord> live_;
  std::shared_ptr<ProcessExit> exit_;
  bool command_ = false;  // this Manager started the backend as its child
  std::thread waiter_;
  std::optional<RefusedStart> refusedStart_;
  bool admissionAttempted_ = false;
  std::optional<AbnormalStartPermit> abnormalStart_;
  BackendChannel channel_;
  BackendTransport presentationTransport_ = loopbackExchange;
};

// Checks the enrollment and the options (port, production rules, accounts,
// backend environment), binds host control into a copy of the environment
// and builds the supervisor. The caller's options are never changed.
Result<std::unique_ptr<ProcessServices>> NewProcessServices(
    const config::Config& config, const services::ProcessOptions& options, std::shared_ptr<const StartGates> gates,
    const ProcessAccountChecks& checks = DefaultProcessAccountChecks());

}  // namespace pexo::manager::process
