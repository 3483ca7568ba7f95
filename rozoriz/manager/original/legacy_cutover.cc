#include "rozoriz/manager/original/legacy_cutover.h"

namespace pexo::manager {

Result<std::unique_ptr<LegacyController>> LoadLegacyController(const Config&) {
  return Error(std::string(kLegacyEnrollmentRequired));
}

}  // namespace pexo::manager
