// The compiled presentation as the Manager's neighbours see it: the phase of
// the presentation journal, the settling of an interrupted switch (at boot
// and in recovery), and the presentation a compiled backend starts with.
#pragma once

#include <memory>

#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/services/neighbours.h"

namespace pexo::manager::compiled {

// Settles with a Manager made of `parts` (their own presentation store is
// not used).
std::shared_ptr<const services::PresentationStore> NewPresentationStore(activation::ManagerParts parts);

}  // namespace pexo::manager::compiled
