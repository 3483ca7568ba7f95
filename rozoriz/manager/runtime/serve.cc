#include "rozoriz/manager/runtime/serve.h"

#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager {
namespace {

class ServiceStartGates final : public DefaultStartGates {
 public:
  ServiceStartGates() : DefaultStartGates(ReleaseRootVerifier()) {}
};

}  // namespace

Result<std::shared_ptr<Services>> NewBackendSupervisor(const Config& config, const ProcessOptions& options) {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<ProcessServices> services,
                        NewProcessServices(config, options, std::make_shared<ServiceStartGates>()));
  return std::shared_ptr<Services>(std::move(services));
}

Status ServeManager(const Context& ctx, std::shared_ptr<Manager> manager, const DaemonOptions& options) {
  daemon::Daemon d(std::move(manager), options, daemon::DefaultDaemonNeighbours());
  return d.Serve(ctx);
}

}  // namespace pexo::manager
