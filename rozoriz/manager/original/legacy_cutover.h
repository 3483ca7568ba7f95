// The controller of a cutover from an earlier Linux installation. This
// Windows build has no protected cutover enrollment, so no controller is ever
// built and every evidence that needs one is refused.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::original {

inline constexpr std::string_view kLegacyEnrollmentRequired = "protected Linux legacy cutover enrollment required";

class LegacyController {
 public:
  virtual ~LegacyController() = default;
};

// Always refused on this build.
Result<std::unique_ptr<LegacyController>> LoadLegacyController(const config::Config& config);

}  // namespace pexo::manager::original
