/*
 * Assembles the process supervisor and the daemon from their concrete collaborators and then runs
 * the daemon. NewProcessServices supplies the gates that a backend start has to pass: the release
 * verifier, the recovery admission and a presentation store. NewBackendSupervisor returns the same
 * kind of object behind its general interface. ServeManager overlays the default neighbours with
 * the Windows ones and blocks in Serve.
 */
#include "rozoriz/manager/runtime/serve.h"

#include "rozoriz/manager/compiled/store.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/release/candidate_receipt.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/runtime/compiled_presentation.h"
#include "rozoriz/manager/runtime/host_control.h"
#include "rozoriz/manager/runtime/recovery.h"
#include "rozoriz/manager/runtime/software.h"

namespace pexo::manager::runtime {
namespace {

class SignedMigrationReleases final : public process::MigrationReleaseChecks {
 public:
  Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                          const config::Config& config) const override {
    return release::ValidateRelease(ctx, name, config);
  }
  Status requireCandidateReceipt(std::string_view operationId, const config::Config& config,
                                 const format::Release& candidate) const override {
    return release::requireCandidateReceipt(operationId, config, candidate);
  }
};

class ServiceStartGates final : public process::DefaultStartGates {
 public:
  // These arguments are evaluated before the base class and migration_ are constructed.
  // StartPresentation is therefore static and must not come to depend on a member of this object.
  ServiceStartGates()
      : process::DefaultStartGates(release::ReleaseRootVerifier(), WindowsRecoveryAdmission(),
                                   StartPresentation()) {}
  // The pointer refers to a member, so it is valid only as long as this gates object lives.
  const process::MigrationReleaseChecks* migrationReleases() const override { return &migration_; }

 private:
  SignedMigrationReleases migration_;
  // Only the start's selection: the store holds no supervisor.
  static std::shared_ptr<const services::PresentationStore> StartPresentation() {
    activation::ManagerParts parts;
    parts.rules = config::DefaultPathRules();
    return compiled::NewPresentationStore(std::move(parts));
  }
};

}  // namespace

Result<std::shared_ptr<process::ProcessServices>> NewProcessServices(const config::Config& config,
                                                                     const services::ProcessOptions& options) {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<process::ProcessServices> services,
                        process::NewProcessServices(config, options, std::make_shared<ServiceStartGates>()));
  // Sole ownership becomes shared here, so that the supervisor can be handed to several holders;
  // the local pointer is left empty.
  return std::shared_ptr<process::ProcessServices>(std::move(services));
}

Result<std::shared_ptr<services::Services>> NewBackendSupervisor(const config::Config& config,
                                                                 const services::ProcessOptions& options) {
  PEXO_ASSIGN_OR_RETURN(std::shared_ptr<process::ProcessServices> services, NewProcessServices(config, options));
  // Converts to the interface type without copying: the result owns the very object built above.
  return std::shared_ptr<services::Services>(std::move(services));
}

Status ServeManager(const Context& ctx, std::shared_ptr<activation::Manager> manager,
                    const services::DaemonOptions& options, std::shared_ptr<process::ProcessServices> processes) {
  // The defaults come first and three entries are then replaced; a neighbour not named below keeps
  // its default.
  daemon::DaemonNeighbours n = daemon::DefaultDaemonNeighbours();
  // `processes` may be null, the default in the declaration, and is passed on unchanged.
  n.hostControl = std::make_shared<WindowsHostControl>(std::move(processes));
  n.software = std::make_shared<WindowsSoftwareUpdater>();
  n.presentation = std::make_shared<CompiledPresentationRequests>();
  daemon::Daemon d(std::move(manager), options, std::move(n));
  return d.Serve(ctx);
}

}  // namespace pexo::manager::runtime
