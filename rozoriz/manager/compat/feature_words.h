// Feature words: the unit of compatibility between a project, its stored
// state and the Manager. The Manager's own base word set per operating
// system and platform, word-list validation, the capability gate and the
// words that existing host state already implies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::compat {

using FeatureList = std::vector<std::string>;

// The operator code and message of a missing word.
inline constexpr std::string_view kManagerUpgradeRequired = "rozoriz_manager_upgrade_required";

inline constexpr size_t kMaxRequiredFeatures = 32;
inline constexpr size_t kMaxCatalogFeatures = 64;

// Build constants of the operating system and processor this build serves.
inline constexpr std::string_view kBuildOS = "windows";
inline constexpr std::string_view kBuildArch = "amd64";
// The Manager version of this build.
inline constexpr std::string_view kBuildManagerVersion = "0.47.30";

// The words that preserved history data requires of a Rozoriz, in the order
// they are reported.
inline constexpr std::string_view kHistoryMappingFeature = "history-mapping-v1";
inline constexpr std::string_view kInternalVariablesFeature = "rozoriz-internal-variables-v1";
inline constexpr std::string_view kInternalCompositesFeature = "rozoriz-internal-composites-v1";

// ^[a-z][a-z0-9-]{0,79}$
bool IsFeatureWord(std::string_view word);

// Whether `list` holds `word` exactly.
bool HasFeature(const FeatureList& list, std::string_view word);

// The base words of an operating system, sorted by byte order.
FeatureList projectFeaturesForOS(std::string_view os);
// The base words of an operating system and architecture, sorted.
FeatureList projectFeaturesForPlatform(std::string_view os, std::string_view arch);

// At most 32 feature words, none twice.
Status validateProjectFeatures(const FeatureList& words);

// The first word of `required` that `supported` lacks fails with the
// operator error naming it; malformed lists fail with a plain error.
Status requireProjectFeatures(const FeatureList& required, const FeatureList& supported);

// The operator error for a missing word (no cause).
Status MissingFeatureError(std::string_view word);

// Words the host's existing state implies, in a fixed order (not sorted).
// Never fails: an unreadable marker counts as absent.
FeatureList enrolledHostProjectFeatures(const config::Config& config);

}  // namespace pexo::manager::compat
