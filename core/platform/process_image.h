// The running program's own image, as GetModuleFileNameW(NULL) reports it.
#pragma once

#include <string>

#include "core/base/status.h"

namespace pexo::win {

// The Windows path of the executable file of the current process. Fails
// with 2 when the image has no path on this machine's volumes.
Result<std::string> GetModuleFileName();

}  // namespace pexo::win
