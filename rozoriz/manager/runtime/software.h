// The daemon's software neighbour of this build: the software status through
// the Windows software updater; the other software words are not served yet.
#pragma once

#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/daemon/neighbours.h"

namespace pexo::manager::runtime {

class WindowsSoftwareUpdater : public daemon::UnavailableSoftwareUpdater {
 public:
  std::pair<json::RawJson, Status> status(const activation::Manager& m, const Context& ctx) const override;
};

}  // namespace pexo::manager::runtime
