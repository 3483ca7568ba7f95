// What a retained conversion and the preserved history require of a new
// Manager: the conversion's share of the software update's feature scan.
#pragma once

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/backend_environment.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::original {

inline constexpr std::string_view kLegacyHandoverUnverified =
    "retained original handover cannot be verified before Manager change";
inline constexpr std::string_view kCutoverUnverified =
    "retained original recovery preparation cannot be verified before Manager change";
inline constexpr std::string_view kInspectionUnverified =
    "retained source inspection cannot be verified before Manager change";


// The words the preserved history, the conversion receipts in the state
// data directory and the initial migration journal demand, sorted. A record
// that is present but cannot be proven ends the scan with its error.
Result<compat::FeatureList> conversionProjectFeatures(const Context& ctx, const config::Config& config,
                                              const config::BackendEnvironment& environment);

}  // namespace pexo::manager::original
