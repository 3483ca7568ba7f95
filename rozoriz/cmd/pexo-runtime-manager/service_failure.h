// The record a failed service run leaves behind: service-failure.json in the
// Manager's configuration directory under ProgramData, with private setting
// values taken out of the message. Best effort: it never fails its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/process/backend_host.h"

namespace pexo::cli {

using manager::process::kServiceFailureMessageLimit;
using manager::process::ServiceFailureRecord;
inline constexpr std::string_view kServiceFailureErrorType = "pexo.JoinedServiceFailure";

inline constexpr std::string_view kServiceFailureWithheld =
    "service failure text withheld: secrets to redact could not be read";

// `text` with every secret of at least 8 bytes replaced by "[redacted]",
// longest secrets first, then cut to at most 2000 bytes without splitting a
// UTF-8 sequence.
std::string RedactServiceFailure(std::string text, std::vector<std::string> secrets);

// The message kept when the secrets cannot be read: the failure's operation
// code, if any, and a fixed text; nothing of the failure's own text.
std::string WithheldServiceFailure(const Status& failure);

// The enrollment whose backend environment file and owner record secret are
// redacted too; set once the process knows it (later calls replace it).
void RegisterServiceFailureEnrollment(const manager::config::Config& config);

// The UTC time in RFC 3339 with up to nine fractional digits, trailing zeros
// of the fraction dropped.
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

// What the recorder asks of the machine; tests replace single members.
struct ServiceFailureHost {
  // Whether the calling process runs as LocalSystem.
  std::function<Result<bool>()> isLocalSystem;
  // The Manager's configuration directory under ProgramData.
  std::function<Result<std::string>()> configDirectory;
  std::function<Status(std::string_view path, bool production)> trustedPath;
  std::function<std::chrono::system_clock::time_point()> now;
  // Secret values of the backend of the registered enrollment: the backend
  // environment file's values and the owner record's per-start secret.
  // Values of files that do not exist are none; any other read failure is
  // an error.
  std::function<Result<std::vector<std::string>>()> backendSecrets;
  // Whether the calling process runs under the backend service's account.
  std::function<Result<bool>()> isBackendAccount;
  // Where the backend host records its failure and what it redacts; none
  // before it has read its launch.
  std::function<std::optional<manager::process::BackendFailureScope>()> backendScope;
};
ServiceFailureHost DefaultServiceFailureHost();

void RecordWindowsServiceFailure(std::string_view service, const Status& failure);
void RecordWindowsServiceFailure(std::string_view service, const Status& failure, const ServiceFailureHost& host);

}  // namespace pexo::cli
