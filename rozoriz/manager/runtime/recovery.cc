#include "rozoriz/manager/runtime/recovery.h"

#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/runtime/feature_readers.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_host/updater.h"

namespace pexo::manager::runtime {
namespace {

class RecoveryAdmission final : public services::RecoveryService {
 public:
  Status checkReleaseRecovery(const Context& ctx, const config::Config& config,
                              const format::Release& release) const override {
    return software_recovery::checkReleaseRecovery(ctx, config, release, WindowsUpdaterWithRecovery,
                                                   WindowsAdmissionSeams());
  }
};

}  // namespace

software_recovery::AdmissionSeams WindowsAdmissionSeams() {
  software_recovery::AdmissionSeams seams;
  seams.readers = ProductFeatureScanReaders();
  seams.heartbeat = host_control::verifyWindowsHostRecoveryReceipt;
  seams.health = software_host::inspectManager;
  return seams;
}

software_host::RecoveryOwnerCheck WindowsRecoveryOwner() {
  return [](const Context& ctx, const software::SoftwareUpdater& updater, const software::SoftwareState& state) {
    return software_recovery::verifyWindowsRecoveryOwnerFor(ctx, updater, std::nullopt, state);
  };
}

Result<software::SoftwareUpdater> WindowsUpdaterWithRecovery(const config::Config& config) {
  return software_host::NewWindowsSoftwareUpdater(config, WindowsRecoveryOwner());
}

std::shared_ptr<const services::RecoveryService> WindowsRecoveryAdmission() {
  return std::make_shared<RecoveryAdmission>();
}

}  // namespace pexo::manager::runtime
