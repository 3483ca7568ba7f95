// The recovery service started while a recovery alignment is unfinished:
// it writes its boot guard "prepared", reports readiness and watches the
// checkpoint. A completed alignment on the release the service runs is
// acknowledged with the guard "complete"; a worker that died leaves the
// guard "failed" and the Manager started with observe-only controls. Either
// way the service then idles until it is stopped, its network loop running.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"
#include "rozoriz/manager/software/policy.h"

namespace pexo::manager::software_recovery {

inline constexpr auto kAlignmentPoll = std::chrono::milliseconds(50);
inline constexpr auto kObserverStartLimit = std::chrono::seconds(10);

inline constexpr std::string_view kAlignmentOwnershipChanged =
    "protected alignment ownership changed while its recovery service was running";
inline constexpr std::string_view kCompletedSelectionDiffers =
    "completed alignment differs from actual recovery service selection";
inline constexpr std::string_view kAlignmentInterruptedCode = "manager_recovery_alignment_interrupted";
inline constexpr std::string_view kAlignmentInterruptedMessage =
    "Allineamento recupero interrotto; controlli disponibili in sola osservazione, recupero esplicito richiesto";
inline constexpr std::string_view kObserverStateChanged =
    "primary software state changed while exposing recovery controls";
inline constexpr std::string_view kObserverOwnerUncertain =
    "observer controls cannot replace a live or uncertain service owner";

struct AlignmentStartSeams {
  // Starts the host network recovery loop; the returned function stops it.
  std::function<Result<std::function<Status()>>(const Context&, const software::SoftwareUpdater&, std::string_view)>
      networkRecovery;
  // Proves again that this process is the recovery service on one of its
  // releases (the program version given).
  std::function<Status(const software::SoftwareUpdater&, std::string_view)> role;
};

// Serves the recovery service during the alignment `started` (the
// checkpoint read at start); returns when the service is stopped (`ctx`
// ends) or fails.
Status runWindowsAlignmentRecoveryHost(const Context& ctx, const software::SoftwareUpdater& updater,
                                       std::string_view version, const std::function<void()>& ready,
                                       const software::WindowsRecoveryRefresh& started,
                                       const AlignmentStartSeams& seams);

// Starts the Manager service, which serves observe-only controls while the
// alignment is unfinished; only when both services are stopped with no
// process.
Status startWindowsAlignmentObserver(const Context& ctx, const software::SoftwareUpdater& updater);

}  // namespace pexo::manager::software_recovery
