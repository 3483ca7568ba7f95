// The close request "viewer-close.json" in the release root: the Manager
// writes it when the operator application must close; the viewer only reads
// it and reacts when its bytes change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::view {

inline constexpr std::string_view kViewerCloseFile = "viewer-close.json";
inline constexpr size_t kViewerCloseLimit = 16 << 10;
inline constexpr char kInvalidCloseRequest[] = "invalid trusted viewer close request";
inline constexpr char kCloseIdentityRequired[] = "viewer close identity required";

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

// The request's raw bytes; none when the file is absent. The file is opened
// once, sharing read, write and delete (the Manager's replacement of the file
// never meets a sharing violation), and is judged and read through that
// handle; the release root above it passes the viewer's path rule.
Result<std::optional<std::string>> readViewerClose(const viewer::ViewerEnrollment& enrollment);

// Writes a new request with `requestId` for the enrollment's project.
Status requestViewerClose(std::string_view requestId, const config::Config& config);

}  // namespace pexo::manager::view
