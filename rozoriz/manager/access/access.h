// Shared shapes of the Windows access rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::manager::access {

// A canonical local Windows path: absolute, cleaned, on a drive letter, not
// the drive root, not UNC or a device path.
bool canonicalLocalWindowsPath(std::string_view path);

// Reads from the file position until the end of the file or `n` bytes.
Result<std::string> readAtMost(const win::File& file, uint64_t n);

}  // namespace pexo::manager::access
