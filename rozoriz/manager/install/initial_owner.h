// Provisioning of the initial-owner receipt: a fresh installation that never
// started a Rozoriz records, under the activation and state-operation locks,
// that its first production start may own the Rozoriz data.
#pragma once

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::install {

// Records the initial owner of a never-started installation; a second call
// finds the receipt and changes nothing.
Status provisionInitialOwner(const config::Config& config);

}  // namespace pexo::manager::install
