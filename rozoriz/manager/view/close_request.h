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
#include "rozoriz/manager/viewer/close_record.h"
#include "rozoriz/manager/viewer/viewer_enrollment.h"

namespace pexo::manager::view {

using viewer::kInvalidCloseRequest;
using viewer::kViewerCloseFile;
using viewer::kViewerCloseLimit;
using viewer::validateViewerClose;
using viewer::ViewerClose;
inline constexpr char kCloseIdentityRequired[] = "viewer close identity required";

// The request's raw bytes; none when the file is absent. The file is opened
// once, sharing read, write and delete (the Manager's replacement of the file
// never meets a sharing violation), and is judged and read through that
// handle; the release root above it passes the viewer's path rule.
Result<std::optional<std::string>> readViewerClose(const viewer::ViewerEnrollment& enrollment);

// Writes a new request with `requestId` for the enrollment's project.
Status requestViewerClose(std::string_view requestId, const config::Config& config);

}  // namespace pexo::manager::view
