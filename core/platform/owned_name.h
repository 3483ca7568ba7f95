// Names of temporaries tied to the process that made them, so that a later
// run tells a dead owner's debris from a live operation's work:
// "<prefix><process id>-<process creation time, hex>-<random hex>".
#pragma once

#include <string>
#include <string_view>

namespace pexo::win {

// A new name of `prefix` owned by this process.
std::string OwnedName(std::string_view prefix);

// Whether `name` is a name of `prefix` whose owner still runs (the same
// process id with the same creation time). Names of another shape have no
// owner that could still claim them: false.
bool OwnerRuns(std::string_view name, std::string_view prefix);

}  // namespace pexo::win
