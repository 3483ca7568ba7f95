#include "rozoriz/manager/original/legacy_cutover.h"

namespace pexo::manager::original {

Result<std::unique_ptr<LegacyController>> LoadLegacyController(const config::Config&) {
  return Error(std::string(kLegacyEnrollmentRequired));
}

}  // namespace pexo::manager::original
