// The Windows software updater: the updater of this enrollment with the
// host that drives the Manager and backend services through the SCM.
//
//   PEXO_ASSIGN_OR_RETURN(SoftwareUpdater updater, NewWindowsSoftwareUpdater(config));
//   PEXO_ASSIGN_OR_RETURN(SoftwareHealth health, updater.Host->Inspect(ctx));
#pragma once

#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/policy.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/software_host/host.h"

namespace pexo::manager::software_host {

inline constexpr std::string_view kSystemWorkerRequired = "Windows software control requires the SYSTEM update worker";

// The SoftwareHost over the two services. It keeps its own copy of the
// updater that owns it, whose Host is this object without owning it, so
// the updater may be copied and the host outlives none of its reads.
class windowsSoftwareHost final : public software::SoftwareHost {
 public:
  windowsSoftwareHost(software::SoftwareUpdater updater, RecoveryOwnerCheck owner);
  windowsSoftwareHost(const windowsSoftwareHost&) = delete;
  windowsSoftwareHost& operator=(const windowsSoftwareHost&) = delete;

  Result<software::SoftwareHealth> Inspect(const Context& ctx) override;
  Status Select(const Context& ctx, const software::SoftwareRelease& release) override;
  Result<software::SoftwareHealth> Start(const Context& ctx, const software::SoftwareRelease& release,
                                         const software::SoftwareHealth& expected) override;
  std::pair<software::SoftwareStopEvidence, Status> Stop(const Context& ctx) override;
  bool ServiceControlManager() const override { return true; }

  const software::SoftwareUpdater& updater() const { return updater_; }

 private:
  software::SoftwareUpdater updater_;
  RecoveryOwnerCheck owner_;
};

// Only as LocalSystem: the fixed paths, the protected policy and the
// private settings' backend environment, validated. Its host's Inspect and
// Start prove the recovery service with `owner`.
Result<software::SoftwareUpdater> NewWindowsSoftwareUpdater(const config::Config& config, RecoveryOwnerCheck owner);

}  // namespace pexo::manager::software_host
