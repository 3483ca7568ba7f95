// The backend's environment: the private settings, replaced as a whole by
// "backend-environment.json" in the state root's data directory, and its
// rules; and the account the backend service runs as.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::config {

using BackendEnvironment = std::map<std::string, std::string>;

inline constexpr std::string_view kBackendServiceAccount = "NT SERVICE\\PexoRozorizBackend";
inline constexpr std::string_view kBackendAccountUnregistered = "registered virtual backend service account required";

// The SID the backend service account resolves to, looked up afresh.
Result<win::Sid> backendServiceSID();

inline constexpr std::string_view kBackendEnvironmentFile = "backend-environment.json";
inline constexpr uint64_t kBackendEnvironmentLimit = 65536;
inline constexpr std::string_view kFrameOriginsKey = "FRAME_ALLOWED_ORIGINS";
inline constexpr std::string_view kUnsupportedBackendSetting = "unsupported backend environment setting";
inline constexpr std::string_view kOneDatabaseProvider = "one backend database provider required";
inline constexpr std::string_view kEmptyDatabaseURL =
    "empty PEXO_GO_DATABASE_URL refused: remove the key for SQLite or name the MySQL database";
inline constexpr std::string_view kInvalidBackendFramePolicy = "invalid backend frame origin policy";
inline constexpr std::string_view kHostControlNotEnrolled = "host control requires explicit Manager enrollment";
inline constexpr std::string_view kHostControlPathsDiffer = "host control paths differ from the Manager enrollment";

// <stateRoot>\data\backend-environment.json
std::string BackendEnvironmentPath(const Config& config);

// Allowed keys, values of at most 8192 bytes without NUL, at most one
// database provider, no empty database URL, a parsable frame-origin list.
Status validateBackendEnvironment(const BackendEnvironment& environment);

// With host control enrolled: the three host-control keys take the
// enrollment's values (an existing different non-empty value is refused);
// without it, any non-empty value of them is refused.
Status bindHostControlEnvironment(BackendEnvironment& environment, const Config& config);

// The private settings' environment, replaced as a whole by the backend
// environment file when it exists; then validated and bound to host control.
Result<BackendEnvironment> loadBackendEnvironment(const BackendEnvironment& privateEnvironment, const Config& config);

}  // namespace pexo::manager::config
