// How a starting Manager service comes up: the release the software state
// expects it to run, and whether it may boot its project or only observe it
// while software work is unfinished.
//
//   PEXO_ASSIGN_OR_RETURN(bool observeOnly, StartupMode(updater, ownDigest));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"

namespace pexo::manager::software {

inline constexpr std::string_view kRunningCodeDiffers = "running Manager code differs from the pending software operation";
inline constexpr std::string_view kNativeStartupUnavailable = "native compatibility startup controller unavailable";

// The release a Manager must run for the pending operation (none: current)
// and whether it comes up observe-only.
struct StartupExpectation {
  SoftwareRelease release;
  bool observeOnly = false;
};
StartupExpectation startupExpectation(const SoftwareState& state);

// The loaded state's expectation against the running executable's digest,
// then the native compatibility and service-template journals.
Result<bool> StartupMode(const SoftwareUpdater& updater, std::string_view runningSha256);

// What the start-up decision needs beyond this library.
struct StartupSeams {
  // The SYSTEM updater with the Windows software host.
  std::function<Result<SoftwareUpdater>(const config::Config&)> updater;
  // SHA-256 of the running executable.
  std::function<Result<std::string>()> runningDigest;
  // The recovery alignment checkpoint, its releases verified; none without one.
  std::function<Result<std::optional<WindowsRecoveryRefresh>>(const SoftwareUpdater&)> checkpoint;
  // Whether the alignment's worker still runs.
  std::function<Result<bool>(const config::Config&, const WindowsRecoveryRefresh&)> alignmentWorkerAlive;
};

// Whether `serve` starts observe-only. Without a software state the Manager
// starts normally and builds no updater.
Result<bool> platformSoftwareStartup(const config::Config& config, const StartupSeams& seams);

}  // namespace pexo::manager::software
