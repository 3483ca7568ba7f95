#include "rozoriz/manager/runtime/serve.h"

#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/state/restore.h"

namespace pexo::manager::runtime {
namespace {

class ServiceStartGates final : public process::DefaultStartGates {
 public:
  ServiceStartGates() : process::DefaultStartGates(release::ReleaseRootVerifier()) {}
  Status stateReady(const Context&, const config::Config& config) const override {
    return state::stateRestoreComplete(config);
  }
};

}  // namespace

Result<std::shared_ptr<services::Services>> NewBackendSupervisor(const config::Config& config,
                                                                 const services::ProcessOptions& options) {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<process::ProcessServices> services,
                        process::NewProcessServices(config, options, std::make_shared<ServiceStartGates>()));
  return std::shared_ptr<services::Services>(std::move(services));
}

Status ServeManager(const Context& ctx, std::shared_ptr<activation::Manager> manager,
                    const services::DaemonOptions& options) {
  daemon::Daemon d(std::move(manager), options, daemon::DefaultDaemonNeighbours());
  return d.Serve(ctx);
}

}  // namespace pexo::manager::runtime
