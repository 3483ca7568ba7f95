/*
 * Carries out a recovery alignment inside the claimed task's worker process. After proving that
 * this process is that worker, it takes the software lock, then the network guard, and compares
 * the review with the loaded state. An unfinished checkpoint in the store is handed to the
 * transaction's Recover; otherwise a newly built one goes to Begin. Success is not judged by the
 * transaction alone: the checkpoint is read back and must be complete and carry this task's id. A
 * bounded wait for the boot guard comes last, with both locks still held.
 */
#include "rozoriz/manager/software_recovery/refresh.h"

#include <chrono>
#include <optional>
#include <string>

#include "core/base/utc_time.h"
#include "core/platform/process.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/software/feature_scan.h"
#include "rozoriz/manager/software/recovery_transaction.h"
#include "rozoriz/manager/software/task.h"
#include "rozoriz/manager/software_recovery/checkpoint_store.h"
#include "rozoriz/manager/software_recovery/recovery_host.h"
#include "rozoriz/manager/software_recovery/service_policy.h"

namespace pexo::manager::software_recovery {
namespace {

using namespace std::chrono_literals;
using software::SoftwareOutcome;
using software::SoftwareRelease;
using software::WindowsRecoveryRefresh;

// With a 50ms poll, the 5s limit allows roughly 100 reads of the boot guard before the wait is
// given up.
constexpr auto kAcknowledgementLimit = 5s;
constexpr auto kAcknowledgementPoll = 50ms;

Status Fail(std::string_view message) { return Error(std::string(message)); }
SoftwareOutcome Refused(Status error) { return {{}, std::move(error)}; }

// Releases the network lock on every way out.
struct NetworkRelease {
  std::function<void()> release;
  ~NetworkRelease() {
    // Calling an empty std::function throws, and a throw out of a destructor ends the process,
    // hence the test.
    if (release) release();
  }
};

Status ClaimedBy(const config::Config& config, std::string_view requestId,
                 const managerwire::ManagerRecoveryRefresh& review) {
  Result<std::optional<software::SoftwareTaskRecord>> task = software::currentWindowsSoftwareTask(config);
  if (!task.ok() || !task->has_value()) return Fail(kClaimedRecoveryWorker);
  const software::SoftwareTaskRecord& t = **task;
  // The process id ties the claim to this very process: a second process given the same request id
  // and review is still refused.
  if (t.phase != "running" || t.request.command != "software-refresh-recovery" || t.request.requestId != requestId ||
      !t.request.recovery || !(*t.request.recovery == review) || t.processId != win::GetCurrentProcessId()) {
    return Fail(kClaimedRecoveryWorker);
  }
  return Status();
}

// A new alignment from the recovery release the SCM runs to the Manager's.
Result<WindowsRecoveryRefresh> NewAlignment(const Context& ctx, const software::SoftwareUpdater& updater,
                                            const software::SoftwareState& state, std::string_view requestId,
                                            const managerwire::ManagerRecoveryRefresh& review) {
  Result<RecoverySelection> selected = selectedWindowsRecovery(updater);
  // The recovery release may have changed since the review, so its hash is compared again before a
  // checkpoint exists. A failed lookup gives the same message as a changed hash.
  if (!selected.ok() || selected->release.sha256 != review.expectedRecoverySha256) {
    return Fail(kRecoveryChangedAfterSelection);
  }
  if (!updater.Host) return Fail(kPrimaryNotVerified);
  Result<software::SoftwareHealth> health = updater.Host->Inspect(ctx);
  // Health in "maintenance" is refused even when validHealth accepts it.
  if (!health.ok() || !software::validHealth(updater.Config, *health, state.current) ||
      health->state == "maintenance") {
    return Fail(kPrimaryNotVerified);
  }
  WindowsRecoveryRefresh c;
  c.formatVersion = 1;
  c.projectId = updater.Config.projectId;
  c.profileId = updater.Config.profileId;
  // Both ids start out equal. A resume replaces only workerRequestId, so an alignment begun by
  // task A and resumed by task B holds requestId A and workerRequestId B.
  c.requestId = std::string(requestId);
  c.workerRequestId = std::string(requestId);
  c.input = review;
  c.before = selected->release;
  c.candidate = state.current;
  c.health = *health;
  c.phase = "prepared";
  c.updatedAt = FormatUtcTime(std::chrono::system_clock::now());
  return c;
}

// Waits for the recovery service's start to settle its boot guard: none, or
// complete. An unreadable guard is not yet an acknowledgement.
Status AwaitAcknowledgement(const Context& ctx, const config::Config& config) {
  const Context bounded = Context::WithTimeout(Context::Detached(ctx), kAcknowledgementLimit);
  for (;;) {
    // The guard is read before the first sleep, so a settled one returns at once. A read error is
    // retried like a pending guard and is not itself reported.
    Result<bool> pending = software::windowsSoftwareBootPending(config);
    if (pending.ok() && !*pending) return Status();
    if (!bounded.Sleep(kAcknowledgementPoll).ok()) return Fail(kAcknowledgementMissing);
  }
}

}  // namespace

SoftwareOutcome refreshWindowsRecovery(const Context& ctx, const software::SoftwareUpdater& updater,
                                       std::string_view requestId, const managerwire::ManagerRecoveryRefresh& review,
                                       const RefreshSeams& seams) {
  const config::Config& config = updater.Config;
  // Caller and claim are checked before any lock is taken, so a refused caller leaves the locks
  // alone.
  if (Status st = software::windowsSoftwareTaskActor(config); !st.ok()) return Refused(st);
  if (Status st = ClaimedBy(config, requestId, review); !st.ok()) return Refused(st);
  if (!review.Validate().ok() || review.expectedRecoverySha256.empty()) return Refused(Fail(kReviewedHashes));

  Result<win::File> lock = software::lockSoftware(config);
  if (!lock.ok()) return Refused(lock.status());
  if (!seams.networkGuard) return Refused(Error("host network guard unavailable"));
  Result<std::function<void()>> network = seams.networkGuard(ctx, config);
  if (!network.ok()) return Refused(network.status());
  // Built right after the guard is obtained, so each later return releases it. Being declared
  // after the software lock, it is destroyed first: the network is released before the software
  // lock.
  NetworkRelease held{*network};

  Result<bool> bootstrap = software::bootstrapPending(config);
  if (!bootstrap.ok() || *bootstrap) return Refused(Fail(kBootstrapBeforeAlignment));
  Result<software::SoftwareState> state = software::load(updater);
  if (!state.ok()) return Refused(state.status());
  // State is loaded under both locks. A pending update or another Manager hash means the review no
  // longer describes this machine.
  if (state->pending || state->current.sha256 != review.expectedBinarySha256) return Refused(Fail(kReviewAgain));
  Result<std::optional<WindowsRecoveryRefresh>> found = readWindowsRecoveryRefresh(updater);
  if (!found.ok()) return Refused(found.status());

  WindowsRecoveryRefresh checkpoint;
  // A complete checkpoint counts as finished work and leads to a new alignment, just as an absent
  // one does.
  const bool resume = found->has_value() && (*found)->phase != "complete";
  if (resume) {
    checkpoint = **found;
    if (!(checkpoint.input == review) || !(checkpoint.candidate == state->current)) {
      return Refused(Fail(kResumeDiffers));
    }
    // The new worker id must be stored before Recover runs: the read-back below compares it with
    // requestId and would reject the old one.
    checkpoint.workerRequestId = std::string(requestId);
    checkpoint.updatedAt = FormatUtcTime(std::chrono::system_clock::now());
    if (Status st = saveWindowsRecoveryRefresh(updater, checkpoint); !st.ok()) return Refused(st);
  } else {
    Result<WindowsRecoveryRefresh> fresh = NewAlignment(ctx, updater, *state, requestId, review);
    if (!fresh.ok()) return Refused(fresh.status());
    checkpoint = std::move(*fresh);
  }

  Result<compat::FeatureList> required =
      recoveryRequirements(ctx, updater, seams.admission,
                           {std::string(kRecoveryBootstrapFeature), std::string(software::kRecoveryRefreshFeature)});
  if (!required.ok()) return Refused(required.status());
  const windowsRecoveryTransactionHost host{updater};
  // The callbacks capture locals by reference, so the transaction must not outlive this call. The
  // first verifies the release itself, then checks it against the project's required features; the
  // second saves each checkpoint it is given.
  const software::recoveryTransaction transaction(
      config.projectId, config.profileId, &host,
      [&](const Context& c, const SoftwareRelease& release) -> Status {
        PEXO_RETURN_IF_ERROR(software::verifyRelease(updater, release));
        return software::verifyProjectRequirements(c, software::FeatureScan{updater, seams.admission.readers},
                                                   *required, release);
      },
      [&](const WindowsRecoveryRefresh& next) { return saveWindowsRecoveryRefresh(updater, next); });
  software::AlignmentOutcome ran = resume ? transaction.Recover(ctx, checkpoint) : transaction.Begin(ctx, checkpoint);

  SoftwareOutcome out;
  out.result.health = ran.health;
  // The stored record decides the outcome. Even if the transaction reports success, a missing
  // record, another worker's id or an unfinished phase is returned as an error, joined with the
  // transaction's own status.
  Result<std::optional<WindowsRecoveryRefresh>> terminal = readWindowsRecoveryRefresh(updater);
  if (!terminal.ok()) {
    out.error = Join(ran.status, terminal.status());
    return out;
  }
  const std::optional<WindowsRecoveryRefresh>& last = *terminal;
  if (!last || last->workerRequestId != requestId || last->phase != "complete") {
    out.error = Join(ran.status, Fail(kTerminalCheckpointMissing));
    return out;
  }
  out.result.rolledBack = last->rolledBack;
  // The acknowledgement is awaited even when the transaction returned an error but left a complete
  // checkpoint; both errors are then reported together.
  out.error = Join(ran.status, AwaitAcknowledgement(ctx, config));
  return out;
}

}  // namespace pexo::manager::software_recovery
