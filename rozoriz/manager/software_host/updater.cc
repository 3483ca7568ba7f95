/*
 * Builds the Windows software updater for one enrollment and adapts it to the SoftwareHost
 * interface. The factory fills an updater, gives a copy of it to a new host and validates the
 * result. Later calls go through the updater's Host, which passes its own copy on to the service
 * functions. The owner check goes along with Inspect and Start only.
 */
#include "rozoriz/manager/software_host/updater.h"

#include <memory>

#include "core/platform/security_api.h"
#include "core/platform/token.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/provision/provision_private_settings.h"
#include "rozoriz/manager/software_host/host.h"

namespace pexo::manager::software_host {

// The aliasing shared_ptr has no control block, so it points here without counting. An owning
// pointer would form a cycle that is never freed.
windowsSoftwareHost::windowsSoftwareHost(software::SoftwareUpdater updater, RecoveryOwnerCheck owner)
    : updater_(std::move(updater)), owner_(std::move(owner)) {
  // Not owning: the host's own copy must not keep the host alive.
  updater_.Host = std::shared_ptr<software::SoftwareHost>(std::shared_ptr<void>(), this);
}

Result<software::SoftwareHealth> windowsSoftwareHost::Inspect(const Context& ctx) {
  return inspectManagerAndRecovery(ctx, updater_, owner_);
}

Status windowsSoftwareHost::Select(const Context& ctx, const software::SoftwareRelease& release) {
  return selectWindowsSoftware(ctx, updater_, release);
}

Result<software::SoftwareHealth> windowsSoftwareHost::Start(const Context& ctx,
                                                            const software::SoftwareRelease& release,
                                                            const software::SoftwareHealth& expected) {
  return startWindowsSoftware(ctx, updater_, release, expected, owner_);
}

std::pair<software::SoftwareStopEvidence, Status> windowsSoftwareHost::Stop(const Context& ctx) {
  return stopWindowsSoftware(ctx, updater_);
}

// The token is checked before any path or file is read, so a caller other than LocalSystem gets
// kSystemWorkerRequired and not a file error.
Result<software::SoftwareUpdater> NewWindowsSoftwareUpdater(const config::Config& config, RecoveryOwnerCheck owner) {
  PEXO_ASSIGN_OR_RETURN(win::Token token, win::GetCurrentProcessToken());
  if (!token.IsLocalSystem()) return Error(std::string(kSystemWorkerRequired));
  PEXO_ASSIGN_OR_RETURN(software::SoftwarePaths paths, software::installedSoftwarePaths(config));
  PEXO_ASSIGN_OR_RETURN(software::SoftwarePolicy policy, software::LoadSoftwarePolicy(config));
  PEXO_ASSIGN_OR_RETURN(config::PrivateSettings settings,
                        provision::ReadPrivateSettings(winpath::Join(winpath::Dir(paths.policyPath), "private.json")));
  software::SoftwareUpdater updater;
  updater.Config = config;
  updater.Policy = std::move(policy);
  updater.CodeRoot = paths.codeRoot;
  updater.databaseEnvironment = std::move(settings.environment);
  // The host's copy is the updater as it is returned.
  software::SoftwareUpdater copy = updater;
  // The copy was taken with every other field filled; a field set on `updater` after it would not
  // reach the host.
  updater.Host = std::make_shared<windowsSoftwareHost>(std::move(copy), std::move(owner));
  PEXO_RETURN_IF_ERROR(software::validate(updater));
  return updater;
}

}  // namespace pexo::manager::software_host
