// The record a failed service run leaves behind: service-failure.json in the
// Manager's configuration directory under ProgramData, with private setting
// values taken out of the message. Best effort: it never fails its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::cli {

inline constexpr size_t kServiceFailureMessageLimit = 2000;
inline constexpr std::string_view kServiceFailureErrorType = "pexo.JoinedServiceFailure";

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

// `text` with every secret of at least 8 bytes replaced by "[redacted]",
// longest secrets first, then cut to its first 2000 bytes.
std::string RedactServiceFailure(std::string text, std::vector<std::string> secrets);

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
};
ServiceFailureHost DefaultServiceFailureHost();

void RecordWindowsServiceFailure(std::string_view service, const Status& failure);
void RecordWindowsServiceFailure(std::string_view service, const Status& failure, const ServiceFailureHost& host);

}  // namespace pexo::cli
