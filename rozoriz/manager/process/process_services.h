// The backend supervisor: the one object that starts, readies, admits,
// inspects and stops the Rozoriz backend of the selected release. What it
// knows of the running backend lives in the owner record; in memory it keeps
// only the record of the backend this process started.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager {

inline constexpr std::string_view kInvalidControlPort = "invalid backend loopback control port";
inline constexpr std::string_view kProductionProcessOptions =
    "production service forbids pilot/external inventory and requires fixed control port";
inline constexpr std::string_view kUnixAccountOverrides =
    "Windows service uses actual SIDs; Unix/native account overrides are unavailable";
inline constexpr std::string_view kOwnerRecordMissing = "backend ownership record missing";
inline constexpr std::string_view kOwnerRecordOtherRelease = "backend ownership differs from selected release";
inline constexpr std::string_view kLifecycleInconsistent = "backend lifecycle state inconsistent";
inline constexpr std::string_view kExitUnconfirmed = "rozoriz_exit_unconfirmed";
inline constexpr std::string_view kHostControlPathsDiffer = "host control paths differ from the Manager enrollment";

// With host control enrolled: the three host-control keys take the
// enrollment's values (an existing different non-empty value is refused);
// without it, any non-empty value of them is refused.
Status bindHostControlEnvironment(std::map<std::string, std::string>& environment, const Config& config);

// The account checks of the supervisor's options that a Windows Manager
// cannot honour, and the production backend service; replaceable in tests.
struct ProcessAccountChecks {
  // The renderer SID's native launch identity check.
  std::function<Status(std::string_view rendererSid, const Config& config)> nativeLaunchIdentity;
  // Opens and closes the enrolled backend service (production only).
  std::function<Status(const Config& config)> enrolledBackendService;
};
const ProcessAccountChecks& DefaultProcessAccountChecks();

class ProcessServices : public BootServices {
 public:
  ProcessServices(Config config, ProcessOptions options);

  const Config& config() const { return config_; }
  const ProcessOptions& options() const { return options_; }
  // Serialises every backend operation; held for whole operations.
  std::mutex& mutex() { return mu_; }
  BackendChannel& channel() { return channel_; }

  // Both with mutex() held. load: the in-memory record of this process's
  // backend, else the file; none when there is no file.
  Result<std::optional<ProcessRecord>> load();
  Status save(const ProcessRecord& record);

  Result<BackendState> Inspect(const Context& ctx, const Release& release) override;
  // Inspect with mutex() already held.
  Result<BackendState> inspectLocked(const Context& ctx, const Release& release);

 private:
  Config config_;
  ProcessOptions options_;
  std::mutex mu_;
  std::optional<ProcessRecord> live_;
  BackendChannel channel_;
};

// Checks the enrollment and the options (port, production rules, accounts,
// backend environment), binds host control into a copy of the environment
// and builds the supervisor. The caller's options are never changed.
Result<std::unique_ptr<ProcessServices>> NewProcessServices(
    const Config& config, const ProcessOptions& options,
    const ProcessAccountChecks& checks = DefaultProcessAccountChecks());

}  // namespace pexo::manager
