// The launch pointer `current.json` in the release root: the release the
// backend must start.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::activation {

inline constexpr uint64_t kLaunchPointerReadLimit = 64 * 1024;

struct LaunchPointer {
  int64_t formatVersion = 0;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  std::string operationId;

  bool operator==(const LaunchPointer&) const = default;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &LaunchPointer::formatVersion),
      json::Field("releaseName", &LaunchPointer::releaseName), json::Field("buildId", &LaunchPointer::buildId),
      json::Field("manifestSha256", &LaunchPointer::manifestSha256),
      json::Field("operationId", &LaunchPointer::operationId));
};

// `<releaseRoot>\current.json`
std::string LaunchPointerPath(const config::Config& config);

// The pointer as written (bounded, strict, format 1). A missing file gives
// the platform's not-found error.
Result<LaunchPointer> ReadLaunchPointer(const config::Config& config);

}  // namespace pexo::manager::activation
