// The Rozoriz provider contract: a release that depends on the reviewed
// Native34 provider must name its qualification exactly, and the software
// update must know whether a retained release depends on one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config.h"
#include "rozoriz/manager/manifest.h"

namespace pexo::manager {

// Passes a release that is not qualified; a qualified one must name the
// reviewed qualification, App version, platform and both catalog markers.
Status validateRozorizProviderContract(const Manifest& manifest);

// A release the activation journal retains, as the journal records it.
struct RetainedRelease {
  std::string name;
  std::string manifestSha256;
};

// A retained release validated again from its directory.
struct RevalidatedRelease {
  std::string manifestSha256;
  std::optional<RozorizContract> contract;
};

// What the retained-release scan reads: the journal's current, previous
// and candidate releases (in that order, absent ones left out; no journal
// gives none), and release validation by name.
struct RetainedReleaseSources {
  std::function<Result<std::vector<RetainedRelease>>(const Config&)> journalReleases;
  std::function<Result<RevalidatedRelease>(const Context&, std::string_view name, const Config&)> validateRelease;
};

// The activation journal as the Manager reads it and ValidateRelease.
RetainedReleaseSources DefaultRetainedReleaseSources();

// Whether a release the journal retains names a provider qualification.
// Only reads; a retained release that no longer validates is an error.
Result<bool> requiresRetainedProviderProfile(const Context& ctx, const Config& config,
                                             const RetainedReleaseSources& sources);
Result<bool> requiresRetainedProviderProfile(const Context& ctx, const Config& config);

}  // namespace pexo::manager
