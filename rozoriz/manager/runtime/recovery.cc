/*
 * Binds the recovery checks of software_recovery to the concrete readers, heartbeat check and
 * updater used at run time, and hands them out as service objects. WindowsAdmissionSeams is the
 * common source: the release gate and the repair both take their seams from it, so both judge with
 * the same probes. The updater factory adds the owner check to the SCM updater, and the release
 * gate passes that factory on. The two service classes hold no state; each call assembles its
 * seams anew.
 */
#include "rozoriz/manager/runtime/recovery.h"

#include "core/platform/process_image.h"
#include "rozoriz/manager/device/device.h"
#include "rozoriz/manager/host_control/recovery_loop.h"
#include "rozoriz/manager/runtime/feature_readers.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_host/updater.h"
#include "rozoriz/manager/software_recovery/repair.h"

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

class OfflineRecoveryRepair final : public commands::RecoveryRepair {
 public:
  commands::RecordOutcome repairWindowsRecovery(const Context& ctx, std::string_view request, std::string_view version,
                                                bool confirm) const override {
    software_recovery::RepairSeams seams;
    seams.enrollment = device::windowsDeviceEnrollment;
    // The repair takes its own offline updater, whereas the release gate above uses
    // WindowsUpdaterWithRecovery.
    seams.updater = software_recovery::offlineRepairUpdater;
    seams.self = [] { return win::GetModuleFileName(); };
    seams.admission = WindowsAdmissionSeams();
    auto [result, status] = software_recovery::RepairWindowsRecovery(ctx, request, version, confirm, seams);
    Result<std::string> record = json::EncodeCompact(result);
    // The result is encoded even when the repair failed, so the caller gets the record together
    // with the failing status. The record is absent only if encoding fails, and then both errors
    // are joined so that neither hides the other.
    if (!record.ok()) return commands::RecordOutcome{std::nullopt, Join(status, record.status())};
    return commands::RecordOutcome{std::move(*record), std::move(status)};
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

std::shared_ptr<const commands::RecoveryRepair> WindowsRecoveryRepair() {
  return std::make_shared<OfflineRecoveryRepair>();
}

}  // namespace pexo::manager::runtime
