// Drive-name lookup: what a drive name ("C:") stands for in the operating
// system's object namespace.
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::windowsdevice {

inline constexpr size_t kMaxTargetChars = 32768;

// The first target of the drive: a device path ("\Device\HarddiskVolume3")
// or "\??\" and a drive-letter path for a substituted drive. Errors of the
// system query are returned unchanged.
Result<std::string> Query(std::string_view drive);

}  // namespace pexo::windowsdevice
