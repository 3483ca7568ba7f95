// The plain local directory check: a drive-letter path on a local file-system
// device with no reparse point anywhere on the way.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::presentation {

// Absolute, clean, a drive name first, no zero byte, CR or LF.
bool CanonicalLocalPath(std::string_view path);

using DriveLookup = std::function<Result<std::string>(std::string_view drive)>;

// The device path a drive-letter path stands for, following substituted
// drives (at most 16 lookups) until a local device is reached.
Result<std::string> nativePresentationDirectory(std::string_view path, const DriveLookup& lookup);

// Opens the device path without following any reparse point and checks that
// it is a plain directory.
Status plainDirectory(std::string_view path);

}  // namespace pexo::presentation
