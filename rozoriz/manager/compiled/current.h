// The presentation a new transfer starts from, and the selection the
// starter of a compiled backend release hands to the backend.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/presentation/manifest.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/compiled/records.h"

namespace pexo::manager::compiled {

struct CurrentPresentation {
  Base base;
  std::optional<presentation::Manifest> graph;  // none for no release or a legacy one
};

// Refused while a switch or a release change is unfinished.
Result<CurrentPresentation> currentPresentation(const Context& ctx, const activation::Manager& m);

// The pointer to write before `release` (format 5) is started.
Result<PresentationPointer> compiledStartupSelection(const config::Config& config, const config::PathRules& rules,
                                                     const format::Release& release);

// What a start of `release` (format 5) hands the backend: the selection
// with the generation of this start, re-verified and written as the
// pointer, as the three PEXO_PRESENTATION_ environment entries. A selection
// the activation journal already gave a base (its compiled base names the
// release and the pointer is behind it) starts with that base.
Result<std::vector<std::string>> compiledStartEnvironment(const config::Config& config,
                                                          const config::PathRules& rules,
                                                          const format::Release& release);

}  // namespace pexo::manager::compiled
