// The Rozoriz provider contract: a release that depends on the reviewed
// Native34 provider must name its qualification exactly.
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::compat {

// Passes a release that is not qualified; a qualified one must name the
// reviewed qualification, App version, platform and both catalog markers.
Status validateRozorizProviderContract(const format::Manifest& manifest);

}  // namespace pexo::manager::compat
