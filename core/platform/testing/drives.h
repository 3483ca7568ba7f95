// Test support: substituted and network drives on the current emulated host.
#pragma once

#include <string_view>

#include "core/base/status.h"

namespace pexo::win::testing {

// A drive that stands for a drive-letter path ("subst S: C:\dir"); the target
// may name another substituted drive.
Status AddSubstDrive(char letter, std::string_view target);
// A drive mapped to a network share ("\\server\share").
Status AddNetworkDrive(char letter, std::string_view share);

}  // namespace pexo::win::testing
