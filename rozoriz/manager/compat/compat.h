// Whether a signed release manifest fits the enrollment: package kind and
// platform, required Manager features, the provider contract, native
// protocol declarations, managed host control and the accepted protocols.
#pragma once

#include <optional>

#include "core/base/status.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::compat {

inline constexpr std::string_view kCompilerUpgradeRequired = "rozoriz_compiler_upgrade_required";
inline constexpr std::string_view kHostSetupRequired = "rozoriz_host_setup_required";

// Without `supported` the Manager's own list of the contract's catalog
// version applies. Project refusals are operator errors; package-kind and
// protocol refusals are plain errors.
Status compatibleManifestWithSupport(const config::Config& config, const format::Manifest& manifest,
                                     bool enforceHostControl, const std::optional<FeatureList>& supported);

// compatibleManifestWithSupport with host control enforced and no list.
Status Compatible(const config::Config& config, const format::Manifest& manifest);

}  // namespace pexo::manager::compat
