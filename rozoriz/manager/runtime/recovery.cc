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
    return software_recovery::checkReleaseRecovery(ctx, config, release, software_host::NewWindowsSoftwareUpdater,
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

std::shared_ptr<const services::RecoveryService> WindowsRecoveryAdmission() {
  return std::make_shared<RecoveryAdmission>();
}

}  // namespace pexo::manager::runtime
