// The service unit of the Linux form of the Manager service and the rule for
// the native renderer's socket directory. This executable's enrollments are
// always "windows-amd64", so the generator refuses every one of them; the
// socket rule is the same for both forms. Paths are judged in this
// platform's path form.
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::managed {

inline constexpr std::string_view kLinuxServiceRequired = "enrolled production Linux service required";
inline constexpr std::string_view kServicePathsRequired = "absolute normalized service paths required";
inline constexpr std::string_view kSocketDirectoryBounded = "bounded absolute native socket directory required";
inline constexpr std::string_view kSocketDirectoryShared =
    "shared native socket must not expose protected state, releases or inbox";

struct SystemdUnitInputs {
  std::string executable;
  std::string configPath;
  std::string privatePath;
  std::string nativeSocketDirectory;  // empty: none
  std::string bootCheckExecutable;    // empty: none
};

// The unit text, or the first failure.
Result<std::string> SystemdUnit(const manager::config::Config& config, const SystemdUnitInputs& in);
// The text of an enrollment that passed those checks: every path quoted,
// the socket rule applied.
Result<std::string> RenderSystemdUnit(const manager::config::Config& config, const SystemdUnitInputs& in);
// A path quoted for a unit line.
Result<std::string> unitPath(std::string_view path);
// Nothing when `directory` may hold the native renderer's socket.
Status nativeSocketPath(std::string_view directory, const manager::config::Config& config);

}  // namespace pexo::manager::managed
