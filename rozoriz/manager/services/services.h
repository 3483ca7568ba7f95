// The seams between the Manager and its neighbours: the process services
// (backend supervision), the state controller and the daemon. Declarations
// and the least behaviour; each subsystem supplies its real implementation
// behind these types.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::format {
struct Release;  // an immutable, verified release (release validation)
}  // namespace pexo::manager::format

namespace pexo::manager::services {

class AbnormalRecoveryPlanner;   // services/abnormal.h
class AbnormalRecoveryServices;  // services/abnormal.h
class BackupStore;               // services/state.h
class TransactionalState;        // services/state.h
class BootServices;
class EndpointServices;
class PresentationServices;      // services/presentation_services.h

// Something held until destroyed: a lock file, a temporary directory.
class Held {
 public:
  virtual ~Held() = default;
};
using HeldPtr = std::unique_ptr<Held>;

// What a fenced stop proves; activation requires all of it.
struct StopEvidence {
  std::string releaseName;
  bool commandsReleased = false;
  bool sessionsClosed = false;
  bool externalOwnersExited = false;
  bool backendStopped = false;
};

// A reference to a state backup.
struct Snapshot {
  std::string id;
  std::string sha256;
  int64_t schemaVersion = 0;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("id", &Snapshot::id), json::Field("sha256", &Snapshot::sha256),
                   json::Field("schemaVersion", &Snapshot::schemaVersion));
};

// The backend as the process services see it.
struct BackendState {
  bool stopped = false;
  int64_t processId = 0;  // omitted when 0
  bool admissionEnabled = false;
  bool apiAdmissionFenced = false;  // omitted when false
  bool maintenanceSuspended = false;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("stopped", &BackendState::stopped),
                   json::Field("processId", &BackendState::processId, json::kOmitEmpty),
                   json::Field("admissionEnabled", &BackendState::admissionEnabled),
                   json::Field("apiAdmissionFenced", &BackendState::apiAdmissionFenced, json::kOmitEmpty),
                   json::Field("maintenanceSuspended", &BackendState::maintenanceSuspended));
};

// The process supervisor as activation uses it.
class Services {
 public:
  virtual ~Services() = default;
  // `expected` null: no release is expected to run.
  virtual Result<StopEvidence> FenceAndStop(const Context& ctx, const format::Release* expected) = 0;
  virtual Status StartFenced(const Context& ctx, const format::Release& release) = 0;
  virtual Status Ready(const Context& ctx, const format::Release& release) = 0;
  virtual Status Enable(const Context& ctx, const format::Release& release) = 0;
  // The optional abnormal-recovery capabilities; none unless the supervisor
  // can prove a lost backend's absence.
  virtual AbnormalRecoveryPlanner* abnormalRecoveryPlanner() { return nullptr; }
  virtual AbnormalRecoveryServices* abnormalRecoveryServices() { return nullptr; }
  // The optional inspection and endpoint report; none unless offered.
  virtual BootServices* bootServices() { return nullptr; }
  virtual EndpointServices* endpointServices() { return nullptr; }
  // The loopback presentation control; none unless the backend serves it.
  virtual PresentationServices* presentationServices() { return nullptr; }
};

// Boot and observation of the selected release.
class BootServices {
 public:
  virtual ~BootServices() = default;
  virtual Result<BackendState> Inspect(const Context& ctx, const format::Release& release) = 0;
};

// Where the backend of a release listens, as its supervisor owns it.
struct ProcessEndpoint {
  std::string host;
  int64_t port = 0;
  int64_t processId = 0;
  std::string generation;  // the start's operation id
  std::string buildId;
};

// The optional endpoint report of the process supervisor.
class EndpointServices {
 public:
  virtual ~EndpointServices() = default;
  virtual Result<ProcessEndpoint> RozorizEndpoint(const Context& ctx, const format::Release& release) = 0;
};

// A refusal of Prepare made before the state was touched: the activation
// needs no restore after it. Its text is the cause's.
Status UnchangedStateRefusal(Status cause);
bool StateLeftUnchanged(const Status& status);

// The Rozoriz state store as activation uses it.
class StateController {
 public:
  virtual ~StateController() = default;
  // `current` null: no release is in force.
  virtual Status ValidateChange(const Context& ctx, const format::Release* current,
                                const format::Release& candidate) = 0;
  // Whether the state may have changed; an error may have changed it
  // unless StateLeftUnchanged says otherwise.
  virtual Result<bool> Prepare(const Context& ctx, const format::Release* current, const format::Release& candidate,
                               const manager::services::Snapshot& snapshot) = 0;
  virtual Result<manager::services::Snapshot> Snapshot(const Context& ctx, const format::Release* current) = 0;
  virtual Status Restore(const Context& ctx, const manager::services::Snapshot& snapshot) = 0;
  // Whether this controller replaces the project, or wraps one that does.
  virtual bool ReplacesProject() const { return false; }
  // The store's backups, when this controller keeps them itself; none for a
  // controller that wraps another.
  virtual BackupStore* backups() { return nullptr; }
  // The plain transactional controller: this one, or the one a credentials
  // layer wraps directly; none otherwise.
  virtual std::shared_ptr<TransactionalState> transactionalState() { return nullptr; }
};

// Options of the process services, from the private settings.
struct ProcessOptions {
  int64_t port = 0;
  std::map<std::string, std::string> environment;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string nativeSocketDirectory;
  uint32_t rendererUid = 0;
  uint32_t rendererGid = 0;
  std::string windowsRendererSid;
  std::string developmentInventory;
  bool allowPilot = false;
};

// The daemon's Rozoriz state record (written inside the `serve` state lines).
struct BootStatus {
  std::string state;
  std::string releaseName;  // omitted when empty
  std::string buildId;      // omitted when empty
  int64_t processId = 0;    // omitted when 0
  std::string failureCode;  // omitted when empty
  std::string message;      // omitted when empty

  static constexpr auto kJsonFields = json::Fields(
      json::Field("state", &BootStatus::state), json::Field("releaseName", &BootStatus::releaseName, json::kOmitEmpty),
      json::Field("buildId", &BootStatus::buildId, json::kOmitEmpty),
      json::Field("processId", &BootStatus::processId, json::kOmitEmpty),
      json::Field("failureCode", &BootStatus::failureCode, json::kOmitEmpty),
      json::Field("message", &BootStatus::message, json::kOmitEmpty));
};

// Options of the daemon; zero durations take the daemon's defaults.
struct DaemonOptions {
  std::string Version;
  std::function<void()> ControlReady;
  bool InitialObserveOnly = false;
  Clock::duration PollInterval{};
  Clock::duration ShutdownTimeout{};
  std::function<void(const BootStatus&)> StateChanged;
  Clock::duration BackupWarmup{};
  Clock::duration BackupTimeout{};
  Clock::duration BackupRetryInterval{};
  // Writes one line to the service log; the lines carry no secret. Unset:
  // nothing is logged.
  std::function<void(std::string_view line)> Log;
};

// An operation whose subsystem is not part of this build yet: a coded
// operator error naming the operation.
inline constexpr std::string_view kOperationUnavailableCode = "rozoriz_manager_operation_unavailable";
Status OperationUnavailable(std::string_view operation);

}  // namespace pexo::manager::services
