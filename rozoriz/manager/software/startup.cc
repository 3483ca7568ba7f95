/*
 * Decides at start-up whether the Manager may work normally (false) or must only observe (true),
 * and refuses with an error when the running code is not the expected release.
 * platformSoftwareStartup gets the updater and digest through its seams and asks StartupMode,
 * which compares the digest with startupExpectation and checks for unfinished work. An open
 * recovery checkpoint then overrides that answer.
 */
#include "rozoriz/manager/software/startup.h"

#include "core/platform/files.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/native_compatibility.h"

namespace pexo::manager::software {

StartupExpectation startupExpectation(const SoftwareState& state) {
  if (!state.pending) return {state.current, false};
  const SoftwareOperation& op = *state.pending;
  const bool stoppedHealth = op.health.state == "stopped";
  if (op.phase == "selecting" || op.phase == "starting") return {op.candidate, stoppedHealth};
  if (op.phase == "boot_recovery" || op.phase == "recovery_starting") return {op.before, stoppedHealth};
  // In other phases the old release is expected and must observe, whatever its recorded health.
  return {op.before, true};
}

Result<bool> StartupMode(const SoftwareUpdater& updater, std::string_view runningSha256) {
  PEXO_ASSIGN_OR_RETURN(SoftwareState state, load(updater));
  const StartupExpectation expected = startupExpectation(state);
  // This comes first, so wrong code gets an error even when observing would be the answer.
  if (runningSha256 != expected.release.sha256) return Error(std::string(kRunningCodeDiffers));
  PEXO_ASSIGN_OR_RETURN(std::optional<NativeCompatibilityJournal> native, readNativeCompatibility(updater.Config));
  if (native && native->phase != "complete" && native->phase != "recovered") {
    // This host offers no native compatibility file operation, so a journal
    // caught while starting cannot be confirmed here.
    if (native->phase == "starting" || native->phase == "recovery_starting") {
      return Error(std::string(kNativeStartupUnavailable));
    }
    return true;
  }
  PEXO_ASSIGN_OR_RETURN(bool refresh, serviceRefreshPending(updater.Config));
  if (refresh) return true;
  return expected.observeOnly;
}

Result<bool> platformSoftwareStartup(const config::Config& config, const StartupSeams& seams) {
  Result<uint32_t> present = win::GetFileAttributes(SoftwareStatePath(config));
  if (!present.ok()) {
    // Without a state file start-up is normal and needs no seams; other errors are passed on.
    if (IsNotFound(present.status())) return false;
    return present.status();
  }
  if (!seams.updater || !seams.runningDigest || !seams.checkpoint || !seams.alignmentWorkerAlive) {
    return Error("software start-up seams required");
  }
  PEXO_ASSIGN_OR_RETURN(SoftwareUpdater updater, seams.updater(config));
  PEXO_ASSIGN_OR_RETURN(std::string digest, seams.runningDigest());
  PEXO_ASSIGN_OR_RETURN(bool observeOnly, StartupMode(updater, digest));
  PEXO_ASSIGN_OR_RETURN(std::optional<WindowsRecoveryRefresh> checkpoint, seams.checkpoint(updater));
  if (!checkpoint || checkpoint->phase == "complete") return observeOnly;
  PEXO_ASSIGN_OR_RETURN(bool alive, seams.alignmentWorkerAlive(config, *checkpoint));
  // With a live worker in these phases, health "active" gives false even if StartupMode said true;
  // a dead worker always means observing.
  if (alive && (checkpoint->phase == "starting" || checkpoint->phase == "recovering")) {
    return checkpoint->health.state == "stopped";
  }
  return true;
}

}  // namespace pexo::manager::software
