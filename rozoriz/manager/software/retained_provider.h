// Before the Manager replaces itself, the software update must know whether
// a release the activation journal retains depends on a provider
// qualification.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::software {

// A release the activation journal retains, as the journal records it.
struct RetainedRelease {
  std::string name;
  std::string manifestSha256;
};

// A retained release validated again from its directory.
struct RevalidatedRelease {
  std::string manifestSha256;
  std::optional<format::RozorizContract> contract;
};

// What the retained-release scan reads: the journal's current, previous
// and candidate releases (in that order, absent ones left out; no journal
// gives none), and release validation by name.
struct RetainedReleaseSources {
  std::function<Result<std::vector<RetainedRelease>>(const config::Config&)> journalReleases;
  std::function<Result<RevalidatedRelease>(const Context&, std::string_view name, const config::Config&)>
      validateRelease;
};

// The activation journal as the Manager reads it and ValidateRelease.
RetainedReleaseSources DefaultRetainedReleaseSources();

// Whether a release the journal retains names a provider qualification.
// Only reads; a retained release that no longer validates is an error.
Result<bool> requiresRetainedProviderProfile(const Context& ctx, const config::Config& config,
                                             const RetainedReleaseSources& sources);
Result<bool> requiresRetainedProviderProfile(const Context& ctx, const config::Config& config);

}  // namespace pexo::manager::software
