#include "rozoriz/manager/commands/neighbours.h"

namespace pexo::manager::commands {

// The interfaces' destructors, out of line so that each vtable has one home.
ManagerControl::~ManagerControl() = default;
VerifiedPackage::~VerifiedPackage() = default;
ControlSupervision::~ControlSupervision() = default;
DeviceProxy::~DeviceProxy() = default;
StateStore::~StateStore() = default;
SoftwareUpdate::~SoftwareUpdate() = default;
RecoveryRepair::~RecoveryRepair() = default;
Provisioning::~Provisioning() = default;
DesktopViewer::~DesktopViewer() = default;
RemoteWeb::~RemoteWeb() = default;
ManagerFactory::~ManagerFactory() = default;
FeatureCatalogs::~FeatureCatalogs() = default;
ServiceUnit::~ServiceUnit() = default;

}  // namespace pexo::manager::commands
