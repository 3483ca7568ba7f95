// The parts of the seam's handle types that no platform call backs: one
// definition for every implementation of the seam.
#include "core/platform/process.h"
#include "core/platform/service.h"

namespace pexo::win {

Status ServiceManager::Close() {
  if (!valid_) return Win32Error(win32::kInvalidHandle, "CloseServiceHandle");
  valid_ = false;
  access_ = 0;
  return Status::Ok();
}

Status Service::Close() {
  if (key_.empty()) return Win32Error(win32::kInvalidHandle, "CloseServiceHandle");
  key_.clear();
  name_.clear();
  access_ = 0;
  return Status::Ok();
}

Result<std::string> PipeEnd::ReadAll() {
  std::string out;
  while (true) {
    PEXO_ASSIGN_OR_RETURN(std::string part, Read());
    if (part.empty()) return out;
    out += part;
  }
}

}  // namespace pexo::win
