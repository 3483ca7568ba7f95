// The backend host: the role of the backend service. It checks its one-start
// launch file and the release it names, starts pexo-rozoriz.exe as its own
// child under the service account, writes the authenticated receipt and then
// supervises the child; a stop request drains the child through its control
// channel and waits for it, never ending it by force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/services/neighbours.h"

namespace pexo::manager::process {

inline constexpr std::string_view kHostNotService = "backend host requires its enrolled SCM service";
inline constexpr std::string_view kHostReleaseDiffers = "backend host signed release differs from the issued launch";
inline constexpr std::string_view kHostReceiptExists =
    "backend launch already has a child receipt or uncertain prior outcome";
inline constexpr std::string_view kHostDrainUnconfirmed =
    "Rozoriz service drain unconfirmed; waiting for the owned child to exit, no forced termination";

// A service's failure record, service-failure.json: the failure text after
// redaction, cut to kServiceFailureMessageLimit bytes.
inline constexpr size_t kServiceFailureMessageLimit = 2000;
struct ServiceFailureRecord {
  std::string errorType;
  int64_t formatVersion = 1;
  std::string message;
  std::string service;
  std::string timestamp;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("errorType", &ServiceFailureRecord::errorType),
      json::Field("formatVersion", &ServiceFailureRecord::formatVersion),
      json::Field("message", &ServiceFailureRecord::message),
      json::Field("service", &ServiceFailureRecord::service),
      json::Field("timestamp", &ServiceFailureRecord::timestamp));
};

// The backend service's failure record: the backend account cannot write the
// Manager's configuration, so its record stays in the private logs directory
// of the Rozoriz data root, where the SYSTEM Manager reads it.
std::string BackendServiceFailurePath(const config::Config& config);

// Known once the host has read its launch and checked the data root: where a
// failure of this run is recorded and the launch values that never reach it.
struct BackendFailureScope {
  std::string recordPath;
  std::vector<std::string> secrets;
};
std::optional<BackendFailureScope> CurrentBackendFailureScope();

// The redacted failure text of the backend service's last failed run, when
// its record is there and well formed; none otherwise.
std::optional<std::string> ReadBackendServiceFailure(const config::Config& config);

// Runs until the child has ended; `ready` (may be empty) is called once the
// receipt is written. `ctx` ends when the service is asked to stop. The
// launch's release is re-read through `releases`, which checks every path as
// a protected read path of the backend service.
Status RunWindowsBackendHost(const Context& ctx, std::string_view launchPath, const std::function<void()>& ready,
                             const services::ReleaseVerifier& releases);

}  // namespace pexo::manager::process
