// The recovery service's admission as this build wires it: the product's
// feature scan, the recovery heartbeat of host control and the Manager's
// health through the SCM.
#pragma once

#include <memory>

#include "rozoriz/manager/commands/neighbours.h"
#include "rozoriz/manager/services/neighbours.h"
#include "rozoriz/manager/software_host/host.h"
#include "rozoriz/manager/software_recovery/admission.h"

namespace pexo::manager::runtime {

software_recovery::AdmissionSeams WindowsAdmissionSeams();

// The recovery owner proof the SCM host adds to every Manager inspection.
software_host::RecoveryOwnerCheck WindowsRecoveryOwner();

// The SYSTEM updater of `config` with that proof.
Result<software::SoftwareUpdater> WindowsUpdaterWithRecovery(const config::Config& config);

// The gate before a release that needs the recovery bootstrap is activated
// or started.
std::shared_ptr<const services::RecoveryService> WindowsRecoveryAdmission();

// "repair-recovery-windows" on the installed enrollment and this
// executable.
std::shared_ptr<const commands::RecoveryRepair> WindowsRecoveryRepair();

}  // namespace pexo::manager::runtime
