// The record of the close request "viewer-close.json": the Manager writes
// it in the release root when the operator application must close; the
// viewer reacts to it and retention keeps nothing it cannot judge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::manager::viewer {

inline constexpr std::string_view kViewerCloseFile = "viewer-close.json";
inline constexpr size_t kViewerCloseLimit = 16 << 10;
inline constexpr char kInvalidCloseRequest[] = "invalid trusted viewer close request";

struct ViewerClose {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string requestedAt;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &ViewerClose::formatVersion), json::Field("projectId", &ViewerClose::projectId),
      json::Field("profileId", &ViewerClose::profileId), json::Field("requestId", &ViewerClose::requestId),
      json::Field("requestedAt", &ViewerClose::requestedAt));
};

// A request for this enrollment's project and profile: format 1, a UUID in
// any accepted form and a non-zero RFC 3339 time.
Status validateViewerClose(std::string_view bytes, std::string_view projectId, std::string_view profileId);

}  // namespace pexo::manager::viewer
