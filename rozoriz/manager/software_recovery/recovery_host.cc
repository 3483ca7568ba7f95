/*
 * Moves the recovery service from one recorded release to another through the service control
 * manager. The four overrides share current(), which ends a call before a service is opened if the
 * Manager has left the checkpoint's candidate. Stop has to come before Select and Select before
 * Start: the last two insist on stopped(), and Start expects the command line already written.
 * Between calls only the updater is kept; the phase comes from the checkpoint and the rest is read
 * from the machine again.
 */
#include "rozoriz/manager/software_recovery/recovery_host.h"

#include <chrono>
#include <string>

#include "core/json/json.h"
#include "core/platform/access_rights.h"
#include "core/platform/files.h"
#include "core/platform/process.h"
#include "core/platform/wait.h"
#include "rozoriz/manager/control/client.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software_recovery/passive_clients.h"
#include "rozoriz/manager/software_recovery/service_policy.h"

namespace pexo::manager::software_recovery {
namespace {

using namespace std::chrono_literals;
using software::SoftwareRelease;
using software::WindowsRecoveryRefresh;

// Bounds the wait in stopped() for processes that outlive their service; at one look per 50 ms
// that is about 100 looks.
constexpr auto kOwnerProofLimit = 5s;
constexpr auto kOwnerPoll = 50ms;
constexpr auto kExitPoll = 50ms;
constexpr auto kStartPoll = 100ms;
// One mask serves every operation, so Inspect too asks for the change, start and stop rights and
// fails where they are not granted.
constexpr uint32_t kRecoveryAccess = win::SERVICE_QUERY_CONFIG | win::SERVICE_QUERY_STATUS |
                                     win::SERVICE_CHANGE_CONFIG | win::SERVICE_START | win::SERVICE_STOP;

Status Fail(std::string_view message) { return Error(std::string(message)); }

// The boot guard through the protected reader; it must admit.
Status GuardAdmits(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(software::WindowsSoftwareBootGuard guard,
                        software::readWindowsSoftwareBootGuard(config, kInvalidAlignmentGuard));
  return software::windowsRecoveryGuardCanAdmit(guard, config);
}

// Covers project and profile alone; Start compares version, digest, state and build id itself.
bool SameIdentity(const software::SoftwareHealth& a, const software::SoftwareHealth& b) {
  return a.projectId == b.projectId && a.profileId == b.profileId;
}

}  // namespace

// A destructor cannot return Close's status, so it is dropped; valid() covers an object whose
// service was not opened.
OpenRecovery::~OpenRecovery() {
  if (service.valid()) (void)service.Close();
}

// Fills an object the caller owns, because OpenRecovery can be neither copied nor moved and so
// could not be handed back in a Result.
Status openRecoveryService(const software_host::WindowsSoftwareServices& services, uint32_t access,
                           OpenRecovery& open) {
  PEXO_ASSIGN_OR_RETURN(open.service, win::OpenService(services.controller, kRecoveryServiceName, access));
  return Status();
}

std::string releaseExecutable(const software::SoftwareUpdater& updater, const SoftwareRelease& release) {
  return software::softwareExecutableForPlatform(updater.CodeRoot, updater.Config.platform, release);
}

Result<software::SoftwareState> windowsRecoveryTransactionHost::current(const WindowsRecoveryRefresh& checkpoint) const {
  PEXO_RETURN_IF_ERROR(checkpoint.validate(updater.Config.projectId, updater.Config.profileId));
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, software::load(updater));
  // With before = B and candidate = M, the Manager must be on M in every phase, even while the
  // recovery service goes back to B.
  if (state.pending || !(state.current == checkpoint.candidate)) return Fail(kPrimaryManagerChanged);
  // Checked here for the callers: Stop uses updater.Host without a test of its own.
  if (!updater.Host || !updater.Host->ServiceControlManager()) return Fail(kNativeHostRequired);
  return state;
}

Result<SoftwareRelease> windowsRecoveryTransactionHost::recovery(const win::Service& service,
                                                                 const WindowsRecoveryRefresh& checkpoint) const {
  // Tells the release from the service's configuration, trying `before` first. A policy mismatch
  // moves on to the next record, but a release that matches and then fails verification ends the
  // call with that error.
  for (const SoftwareRelease* release : {&checkpoint.before, &checkpoint.candidate}) {
    if (!checkpoint.allows(*release)) continue;
    if (!windowsRecoveryServicePolicy(service, releaseExecutable(updater, *release)).ok()) continue;
    PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, *release));
    return *release;
  }
  return Fail(kRecoveryImageUnrecorded);
}

Status windowsRecoveryTransactionHost::stopped(const Context& ctx,
                                               const software_host::WindowsSoftwareServices& services,
                                               const win::Service& recoveryService) const {
  PEXO_RETURN_IF_ERROR(software_host::confirmStopped(ctx, services, updater.Config));
  if (!software_host::stoppedWithoutProcess(recoveryService)) return Fail(kRecoveryOwnerRunning);
  // A process can linger briefly after its service reports stopped, so a refused search is
  // repeated until the limit passes or the caller's context ends.
  const Context bounded = Context::WithTimeout(ctx, kOwnerProofLimit);
  for (;;) {
    Status owners = noOtherCodeOwners(updater);
    if (owners.ok()) return owners;
    if (bounded.Done() || !bounded.Sleep(kOwnerPoll).ok()) {
      // Separates two endings: a cancelled caller gets its context's error, an expired limit gets
      // the last refusal from noOtherCodeOwners.
      PEXO_RETURN_IF_ERROR(ctx.Err());
      return owners;
    }
  }
}

Result<software::SoftwareHealth> windowsRecoveryTransactionHost::Inspect(const Context& ctx,
                                                                         const WindowsRecoveryRefresh& checkpoint,
                                                                         const SoftwareRelease& release) const {
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, current(checkpoint));
  PEXO_ASSIGN_OR_RETURN(software::SoftwareHealth health, software_host::inspectManager(ctx, updater));
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, state.current, state));
  OpenRecovery open;
  PEXO_RETURN_IF_ERROR(openRecoveryService(services, kRecoveryAccess, open));
  Result<SoftwareRelease> configured = recovery(open.service, checkpoint);
  // A failed lookup and a service on the other release give the same refusal.
  if (!configured.ok() || !(*configured == release)) return Fail(kActualSelectionDiffers);
  // The configuration only tells what the next start would run, so the live process is checked as
  // well, by path and digest.
  PEXO_RETURN_IF_ERROR(windowsRecoveryProcessHealthy(open.service, releaseExecutable(updater, release), release.sha256));
  PEXO_RETURN_IF_ERROR(GuardAdmits(updater.Config));
  return health;
}

// The evidence covers the Manager's stop alone and is returned with later errors too, so a caller
// can still see how far the stop came when the recovery service's part fails.
std::pair<software::SoftwareStopEvidence, Status> windowsRecoveryTransactionHost::Stop(
    const Context& ctx, const WindowsRecoveryRefresh& checkpoint) const {
  Result<software::SoftwareState> state = current(checkpoint);
  if (!state.ok()) return {{}, state.status()};
  auto [evidence, stoppedManager] = updater.Host->Stop(ctx);
  if (!stoppedManager.ok()) return {evidence, stoppedManager};
  // An ok status is not enough: without confirmed evidence the recovery service is left as it is.
  if (!evidence.confirmed()) return {evidence, Fail(software::kNoStopProof)};
  // The lambda lets the macros return a Status, while the method itself must return a pair.
  Status st = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                          software_host::openServices(updater, state->current, *state));
    OpenRecovery open;
    PEXO_RETURN_IF_ERROR(openRecoveryService(services, kRecoveryAccess, open));
    PEXO_ASSIGN_OR_RETURN(SoftwareRelease release, recovery(open.service, checkpoint));
    PEXO_ASSIGN_OR_RETURN(win::SERVICE_STATUS_PROCESS status, win::QueryServiceStatusEx(open.service));
    if (status.dwCurrentState != win::SERVICE_STOPPED) {
      PEXO_RETURN_IF_ERROR(
          windowsRecoveryProcessHealthy(open.service, releaseExecutable(updater, release), release.sha256));
      // Opened before the stop is sent: the handle keeps naming this process after its exit,
      // whereas the bare id could by then belong to another.
      PEXO_ASSIGN_OR_RETURN(win::ProcessHandle process,
                            win::OpenProcess(win::kSynchronize | win::kProcessQueryLimitedInformation,
                                             status.dwProcessId));
      PEXO_RETURN_IF_ERROR(win::ControlService(open.service, win::SERVICE_CONTROL_STOP).status());
      for (;;) {
        // A zero timeout only polls; the waiting is done in ctx.Sleep so that a cancelled caller
        // gets out. The loop has no limit of its own.
        PEXO_ASSIGN_OR_RETURN(uint32_t waited, win::WaitForSingleObject(process, 0));
        if (waited == win::wait::kObject0) break;
        PEXO_RETURN_IF_ERROR(ctx.Sleep(kExitPoll));
      }
      PEXO_RETURN_IF_ERROR(software_host::waitWindowsSoftwareServiceStopped(ctx, open.service, status.dwProcessId));
    }
    return stopped(ctx, services, open.service);
  }();
  return {evidence, st};
}

Status windowsRecoveryTransactionHost::Select(const Context& ctx, const WindowsRecoveryRefresh& checkpoint,
                                              const SoftwareRelease& release) const {
  // With before = B and candidate = M, "selecting" admits M and "recovering" admits B; another
  // phase, such as "starting", is refused before the state is loaded.
  const bool forward = checkpoint.phase == "selecting";
  const bool back = checkpoint.phase == "recovering";
  if ((!forward && !back) || !checkpoint.allows(release) || (forward && !(release == checkpoint.candidate)) ||
      (back && !(release == checkpoint.before))) {
    return Fail(kSelectionDirection);
  }
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, current(checkpoint));
  PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, release));
  // Taken before the proof of stop and kept in scope past the configuration change, so that both
  // happen under the same lock.
  PEXO_ASSIGN_OR_RETURN(services::HeldPtr lock, control::DirectControlLock(updater.Config));
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, state.current, state));
  OpenRecovery open;
  PEXO_RETURN_IF_ERROR(openRecoveryService(services, kRecoveryAccess, open));
  // The release itself is not needed, only that it is a recorded one: a command line naming a
  // third release is not overwritten.
  PEXO_RETURN_IF_ERROR(recovery(open.service, checkpoint).status());
  PEXO_RETURN_IF_ERROR(stopped(ctx, services, open.service));
  const std::string exe = releaseExecutable(updater, release);
  PEXO_ASSIGN_OR_RETURN(std::string line, win::BuildCommandLine(recoveryServiceArguments(exe)));
  win::ChangeServiceConfigArgs change;
  // The other fields keep their defaults, which leave account, start type and dependencies
  // unchanged.
  change.binary_path_name = line;
  PEXO_RETURN_IF_ERROR(win::ChangeServiceConfig(open.service, change));
  // Success means the policy holds for the stored configuration, not just that the write was
  // accepted.
  return windowsRecoveryServicePolicy(open.service, exe);
}

Result<software::SoftwareHealth> windowsRecoveryTransactionHost::Start(const Context& ctx,
                                                                       const WindowsRecoveryRefresh& checkpoint,
                                                                       const SoftwareRelease& release) const {
  PEXO_ASSIGN_OR_RETURN(software::SoftwareState state, current(checkpoint));
  // "recovering" is admitted because the way back also ends in a start. The phase is not tied to
  // one release here as it is in Select.
  if ((checkpoint.phase != "starting" && checkpoint.phase != "recovering") ||
      !checkpoint.allows(release)) {
    return Fail(kStartDirection);
  }
  PEXO_ASSIGN_OR_RETURN(software_host::WindowsSoftwareServices services,
                        software_host::openServices(updater, state.current, state));
  OpenRecovery open;
  PEXO_RETURN_IF_ERROR(openRecoveryService(services, kRecoveryAccess, open));
  PEXO_RETURN_IF_ERROR(stopped(ctx, services, open.service));
  const std::string exe = releaseExecutable(updater, release);
  // Start does not write the command line, so a skipped Select shows up here.
  PEXO_RETURN_IF_ERROR(windowsRecoveryServicePolicy(open.service, exe));
  PEXO_RETURN_IF_ERROR(win::StartService(open.service));
  for (;;) {
    Result<win::SERVICE_STATUS_PROCESS> st = win::QueryServiceStatusEx(open.service);
    // Stopped after an accepted start means the process ended before it was running; more waiting
    // would not help.
    if (!st.ok() || st->dwCurrentState == win::SERVICE_STOPPED) return Fail(kRecoveryFailedBeforeReadiness);
    if (st->dwCurrentState == win::SERVICE_RUNNING) break;
    PEXO_RETURN_IF_ERROR(ctx.Sleep(kStartPoll));
  }
  PEXO_RETURN_IF_ERROR(windowsRecoveryProcessHealthy(open.service, exe, release.sha256));
  PEXO_RETURN_IF_ERROR(win::StartService(services.manager));
  const software::SoftwareHealth& expected = checkpoint.health;
  for (;;) {
    // Inspect fails while the Manager is still coming up, so its errors are retried until the
    // context ends.
    Result<software::SoftwareHealth> health = Inspect(ctx, checkpoint, release);
    if (health.ok()) {
      // Compared with the candidate, not with `release`: on the way back the recovery service runs
      // B while the Manager stays on M.
      if (SameIdentity(*health, expected) && health->version == checkpoint.candidate.version &&
          health->sha256 == checkpoint.candidate.sha256 && health->state == expected.state &&
          health->buildId == expected.buildId) {
        return *health;
      }
      // Tested after the match, so a checkpoint that itself records this state can still succeed.
      if (health->state == "recovery_required") return Fail(kRestoredNeedsRecovery);
    }
    PEXO_RETURN_IF_ERROR(ctx.Sleep(kStartPoll));
  }
}

}  // namespace pexo::manager::software_recovery
