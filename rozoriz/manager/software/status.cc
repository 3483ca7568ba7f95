/*
 * Assembles the software status from the stored state, the updater's key and configuration,
 * optional neighbour reports and a live inspection of the host. What has been gathered by the time
 * of the inspection is returned even when that inspection fails. The pending phase decides which
 * release the inspected process is compared with, so a Manager in mid-update is judged by the code
 * expected at that moment.
 */
#include "rozoriz/manager/software/status.h"

#include "rozoriz/manager/updates/release.h"

namespace pexo::manager::software {

// The result refers into `state`, which must outlive it. With an operation from A to B, "stopped"
// answers A, "selecting" answers B and "recovering" answers A again.
const SoftwareRelease& expectedRunningRelease(const SoftwareState& state) {
  if (!state.pending) return state.current;
  const std::string& phase = state.pending->phase;
  // Only these phases run the candidate; every other one the release before.
  if (phase == "selecting" || phase == "starting") return state.pending->candidate;
  return state.pending->before;
}

Result<SoftwareStatus> softwareStatus(const Context& ctx, const SoftwareUpdater& updater,
                                      const StatusSources& sources) {
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, load(updater));
  PEXO_ASSIGN_OR_RETURN(std::string fingerprint, updates::Fingerprint(updater.Policy.publicKey));
  SoftwareStatus s;
  s.platform = updater.Config.platform;
  s.current = SoftwareVersion{state.current.version, state.current.sha256};
  s.keyFingerprint = std::move(fingerprint);
  s.capabilities.emplace_back(kSoftwareControlCapability);
  if (sources.service) {
    if (std::optional<StatusPart> service = sources.service(ctx, state)) {
      s.service = std::move(service->status);
      s.capabilities.emplace_back(kServiceRefreshCapability);
      if (service->hostSetup) s.capabilities.emplace_back(kHostSetupCapability);
    }
  }
  if (sources.recovery) {
    if (std::optional<StatusPart> recovery = sources.recovery(ctx, state)) {
      s.recovery = std::move(recovery->status);
      if (!recovery->fixedBaseline) {
        s.capabilities.emplace_back(kRecoveryRefreshCapability);
        s.capabilities.emplace_back(kRecoveryRefreshWindowsCapability);
      }
    }
  }
  if (state.previous) s.previous = SoftwareVersion{state.previous->version, state.previous->sha256};
  if (state.pending) s.pending = state.pending->phase;

  if (!updater.Host) {
    s.healthError = std::string(kUpdaterIncomplete);
    return s;
  }
  Result<SoftwareHealth> health = updater.Host->Inspect(ctx);
  if (!health.ok()) {
    s.healthError = health.status().text();
    return s;
  }
  // A difference fills `healthError` but does not drop `health`, so the client sees both the
  // complaint and the observed values.
  const SoftwareRelease& expected = expectedRunningRelease(state);
  if (health->projectId != updater.Config.projectId || health->profileId != updater.Config.profileId ||
      health->version != expected.version || health->sha256 != expected.sha256) {
    s.healthError = std::string(kHealthDiffers);
  }
  s.health = std::move(*health);
  return s;
}

}  // namespace pexo::manager::software
