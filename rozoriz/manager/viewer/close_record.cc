/*
 * Judges the raw bytes of a close request against the caller's project and profile, giving the
 * same error whichever check fails.
 */
#include "rozoriz/manager/viewer/close_record.h"

#include <optional>

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"

namespace pexo::manager::viewer {

Status validateViewerClose(std::string_view bytes, std::string_view projectId, std::string_view profileId) {
  ViewerClose close;
  // The size is tested first, so input over 16 KiB is refused before the parser sees it.
  if (bytes.size() > kViewerCloseLimit || !json::strictJSON(bytes, close).ok() || close.formatVersion != 1 ||
      close.projectId != projectId || close.profileId != profileId || !IsUuid(close.requestId)) {
    return Error(kInvalidCloseRequest);
  }
  std::optional<managerwire::Timestamp> at = managerwire::ParseRfc3339(close.requestedAt);
  if (!at || at->IsZeroTime()) return Error(kInvalidCloseRequest);
  return Status();
}

}  // namespace pexo::manager::viewer
