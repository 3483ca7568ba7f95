// The device commands: the proxy installed as "pexo-runtime-control.exe" in
// the installation's bin directory, which runs the Manager image of the
// installed service as `device-request-windows`; the device request, which
// forwards one of seventeen envelope words over the control pipe and follows
// a software task; and the software task status.
//
//   PEXO_ASSIGN_OR_RETURN(auto request, DecodeDeviceRequest(bytes));
//   auto [response, failure] = WindowsDeviceRequest(ctx, request);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/managerwire/request.h"
#include "core/platform/service.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/control/control.h"
#include "rozoriz/manager/software/task.h"

namespace pexo::device {

using manager::config::Config;
using manager::software::kSoftwareTaskLimit;
using manager::software::loadWindowsSoftwareTask;
using manager::software::safeSoftwareTaskID;
using manager::software::SoftwareTaskRecord;

inline constexpr size_t kDeviceRequestLimit = 1'048'576;
inline constexpr std::string_view kManagerServiceName = "PexoRozorizManager";
inline constexpr std::string_view kRecoveryServiceName = "PexoRozorizManagerRecovery";
inline constexpr std::string_view kUncertainCode = "manager_software_task_outcome_uncertain";
inline constexpr std::string_view kUncertainMessage =
    "Aggiornamento ancora registrato; consultare il suo stato senza ripetere la richiesta";

// The fixed places of one installation, from the host's known folders.
struct InstalledLayout {
  std::string windows;       // the Windows directory
  std::string programFiles;  // Program Files (x64)
  std::string programData;

  std::string installDir() const;  // <PF>\Pexo Technology\Pexo Rozoriz Manager
  std::string dataDir() const;     // <PD>\Pexo Technology\Pexo Rozoriz Manager
  std::string binDir() const;
  std::string proxyPath() const;  // <install>\bin\pexo-runtime-control.exe
  std::string releasesDir() const;
  std::string enrollmentPath() const;  // <data>\config\enrollment.json
  std::string privatePath() const;     // <data>\config\private.json
  std::string stateRoot() const;
  std::string releaseRoot() const;  // <PF>\Pexo Technology\Pexo Rozoriz\releases
  std::string rozorizDataRoot() const;
  std::string inbox() const;
};
Result<InstalledLayout> installedLayout();

// The enrollment must be the fixed production layout of the installation.
Status installedSoftwarePaths(const Config& config, const InstalledLayout& layout);
// An elevated administrator or LocalSystem; the installed enrollment.
Result<Config> windowsDeviceEnrollment();

// The Manager image of the service's command line split into words.
Result<std::string> windowsProxyServiceExecutable(const std::vector<std::string>& words, std::string_view releases,
                                                  std::string_view enrollment, std::string_view privateSettings);
// The managed Manager service policy, with or without the dependency on the
// recovery service.
Status windowsManagedServicePolicy(const win::QUERY_SERVICE_CONFIG& config, uint32_t sidType,
                                   bool recoveryDependency);
// The ten variables of a child that inherits nothing.
Result<std::vector<std::string>> softwareFeatureEnvironment(const InstalledLayout& layout, std::string_view dir);

// Strict decoding and validation of one envelope.
Result<managerwire::ManagerRequest> DecodeDeviceRequest(std::string_view bytes);

// The control request an envelope becomes.
control::ControlRequest DeviceControlRequest(const managerwire::ManagerRequest& request);
// Whether the device request forwards `word`.
bool ForwardedWord(std::string_view word);

// The view of a task: the device's status answer and `softwareTask`.
struct SoftwareTaskStatus {
  std::string requestId;
  std::string command;
  std::string phase;
  json::RawJson result;
  std::optional<control::ControlError> error;

  using R = SoftwareTaskStatus;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("requestId", &R::requestId), json::Field("command", &R::command),
                   json::Field("phase", &R::phase), json::Field("result", &R::result, json::kOmitEmpty),
                   json::Field("error", &R::error, json::kOmitEmpty));
};
SoftwareTaskStatus StatusOf(const SoftwareTaskRecord& record);

// What the device request reaches outside itself.
class DeviceSeams {
 public:
  virtual ~DeviceSeams() = default;
  virtual Result<Config> enrollment() const = 0;
  virtual Result<control::ControlResponse> remoteControl(const Context& ctx, const Config& config,
                                                         const control::ControlRequest& request) const = 0;
  virtual Result<std::optional<SoftwareTaskRecord>> loadTask(std::string_view id, const Config& config) const = 0;
  virtual Result<manager::activation::Journal> readJournal(const Config& config) const = 0;
  // The wait between two looks at a software task.
  virtual std::chrono::milliseconds poll() const { return std::chrono::milliseconds(250); }
};

// The Windows device: its enrollment, the running daemon's control pipe, the
// recorded software tasks and the activation journal.
class WindowsDevice : public DeviceSeams {
 public:
  Result<Config> enrollment() const override;
  Result<control::ControlResponse> remoteControl(const Context& ctx, const Config& config,
                                                 const control::ControlRequest& request) const override;
  Result<std::optional<SoftwareTaskRecord>> loadTask(std::string_view id, const Config& config) const override;
  Result<manager::activation::Journal> readJournal(const Config& config) const override;
};

// The forwarded answer and a failure; the answer is present whenever the
// daemon answered.
std::pair<std::optional<control::ControlResponse>, Status> WindowsDeviceRequest(
    const Context& ctx, const managerwire::ManagerRequest& request, const DeviceSeams& seams = WindowsDevice());

// The recorded task's view, as compact JSON.
Result<std::string> WindowsSoftwareTaskStatus(std::string_view id, const DeviceSeams& seams = WindowsDevice());

// Runs the installed Manager image as `device-request-windows` with
// `request` on its standard input; its output goes to `out` and `err`.
Status WindowsDeviceProxy(const Context& ctx, std::string_view request, std::ostream& out, std::ostream& err);

}  // namespace pexo::device
