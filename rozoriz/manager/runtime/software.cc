#include "rozoriz/manager/runtime/software.h"

#include "rozoriz/manager/software/status.h"
#include "rozoriz/manager/software_host/updater.h"

namespace pexo::manager::runtime {

std::pair<json::RawJson, Status> WindowsSoftwareUpdater::status(const activation::Manager& m,
                                                                const Context& ctx) const {
  Result<software::SoftwareUpdater> updater = software_host::NewWindowsSoftwareUpdater(m.config());
  if (!updater.ok()) return {json::RawJson{}, updater.status()};
  Result<software::SoftwareStatus> status = software::softwareStatus(ctx, *updater);
  if (!status.ok()) return {json::RawJson{}, status.status()};
  Result<std::string> bytes = json::EncodeCompact(*status);
  if (!bytes.ok()) return {json::RawJson{}, bytes.status()};
  return {json::RawJson{std::move(*bytes)}, Status()};
}

}  // namespace pexo::manager::runtime
