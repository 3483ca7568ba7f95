// The recovery alignment checkpoint as the recovery service's parts use it:
// read with both signed releases verified, and saved only by the claimed
// SYSTEM worker of the alignment, through the protected record writer.
//
//   PEXO_RETURN_IF_ERROR(saveWindowsRecoveryRefresh(updater, next));
#pragma once

#include <optional>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/recovery_checkpoint.h"

namespace pexo::manager::software_recovery {

inline constexpr std::string_view kCheckpointScopeRequired =
    "protected recovery checkpoint requires this enrollment and an actual worker scope";
inline constexpr std::string_view kCheckpointWorkerOnly = "only the claimed recovery alignment worker can publish its checkpoint";
inline constexpr std::string_view kCheckpointInputDiffers = "recovery worker input differs from the reviewed checkpoint";
inline constexpr std::string_view kCheckpointWriterLifetime =
    "recovery checkpoint writer lifetime differs from the protected worker receipt";

// The checkpoint, none, or the first failure of the read, of the before
// release's signed metadata, then of the candidate's.
Result<std::optional<software::WindowsRecoveryRefresh>> readWindowsRecoveryRefresh(
    const software::SoftwareUpdater& updater);

// Replaces the checkpoint with `next` when this process is the worker the
// current software task names (same id and creation time) and the
// transition is allowed; every refusal leaves the file as it was.
Status saveWindowsRecoveryRefresh(const software::SoftwareUpdater& updater,
                                  const software::WindowsRecoveryRefresh& next);

}  // namespace pexo::manager::software_recovery
