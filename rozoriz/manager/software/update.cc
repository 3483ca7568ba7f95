/*
 * Replaces the running Manager with a signed release and puts the previous one back when that
 * fails. An update takes the software lock, stages and verifies the candidate, records a pending
 * operation, waits for a quiet moment, then stops, selects and starts. The phase is saved before
 * each of these host steps, so a later Recover finds on disk how far an interrupted operation got.
 * Failures before the stop end the operation with the old code still running, an unconfirmed stop
 * leaves it pending, and later ones go through the rollback shared with Recover. Finished
 * operations leave a receipt that answers repeated requests.
 */
#include "rozoriz/manager/software/update.h"

#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/inbox.h"
#include "rozoriz/manager/software/fences.h"
#include "rozoriz/manager/updates/stage.h"

namespace pexo::manager::software {
namespace {

// The upload read until the caller's context ends.
class ContextReader final : public archive::Reader {
 public:
  // Keeps references, so the context and the inner reader must outlive it; stage holds both for
  // the whole read.
  ContextReader(const Context& ctx, archive::Reader& in) : ctx_(ctx), in_(in) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Checked before each read, so cancelling a long upload takes effect between two blocks.
    PEXO_RETURN_IF_ERROR(ctx_.Err());
    return in_.Read(buf, n);
  }

 private:
  const Context& ctx_;
  archive::Reader& in_;
};

// A refusal of a fence: its own error or the pending answer both refuse.
Status Fence(const Result<bool>& pending, std::string_view refusal) {
  // A fence that cannot be read counts as pending, since an unknown state must not let an
  // operation start.
  if (!pending.ok() || *pending) return Error(std::string(refusal));
  return Status();
}

// Releases the network guard when the operation returns.
class GuardRelease {
 public:
  explicit GuardRelease(std::function<void()> release) : release_(std::move(release)) {}
  // Copying is forbidden because two copies would release the same guard twice.
  GuardRelease(const GuardRelease&) = delete;
  GuardRelease& operator=(const GuardRelease&) = delete;
  ~GuardRelease() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

SoftwareOutcome Refused(Status error) { return {SoftwareResult{}, std::move(error)}; }

}  // namespace

Status SoftwareOperations::persist(const SoftwareState& state) const {
  return persistSoftwareState(updater_.Config, state);
}

// Needs a pending operation. The copy is saved first and `state` follows after success, so memory
// does not run ahead of the disk: if saving "selecting" fails, the caller still holds "stopped".
Status SoftwareOperations::advance(SoftwareState& state, std::string_view phase) const {
  SoftwareState next = state;
  next.pending->phase = std::string(phase);
  PEXO_RETURN_IF_ERROR(persist(next));
  state = std::move(next);
  return Status();
}

// Same order as advance: when the save fails, `state` keeps its pending operation and the caller
// can still act on it.
Status SoftwareOperations::finish(SoftwareState& state, SoftwareReceipt receipt) const {
  SoftwareState next = state;
  finishOperation(next, std::move(receipt));
  PEXO_RETURN_IF_ERROR(persist(next));
  state = std::move(next);
  return Status();
}

// A missing check refuses the release instead of letting it through unchecked.
Status SoftwareOperations::compatible(const Context& ctx, const SoftwareRelease& release) const {
  if (!neighbours_.compatibility) return Error("project compatibility check unavailable");
  return neighbours_.compatibility(ctx, release);
}

Result<std::function<void()>> SoftwareOperations::guardNetwork(const Context& ctx) const {
  if (!neighbours_.networkGuard) return Error("host network guard unavailable");
  return neighbours_.networkGuard(ctx, updater_.Config);
}

// The order matters throughout: cheap refusals and the receipt lookup come first, staging next,
// then the saved operation, and the stop last. The lock and the network guard are locals, held
// until the call returns, rollback included.
SoftwareOutcome SoftwareOperations::Update(const Context& ctx, std::string_view requestId,
                                           const managerwire::ManagerSoftwareUpdate& payload) {
  if (!IsCanonicalUuid(requestId)) return Refused(Error(std::string(kOperationUuidRequired)));
  if (Status s = payload.Validate(); !s.ok()) return Refused(s);
  if (Status s = validate(updater_); !s.ok()) return Refused(s);
  Result<win::File> lock = lockSoftware(updater_.Config);
  if (!lock.ok()) return Refused(lock.status());
  if (Status s = Fence(serviceRefreshPending(updater_.Config), kServiceRecoveryBeforeUpdate); !s.ok()) {
    return Refused(s);
  }
  if (Status s = Fence(bootstrapPending(updater_.Config), kBootstrapUnfinished); !s.ok()) return Refused(s);
  Result<SoftwareState> loaded = load(updater_);
  if (!loaded.ok()) return Refused(loaded.status());
  SoftwareState state = std::move(*loaded);

  // Receipts are searched before the pending and current-binary checks so that a retry gets its
  // first answer. After an update from A to B, the repeated request still expects A while the
  // current release is B; the later check would refuse it as changed. The same id with different
  // input is refused as reused.
  const std::string digest = softwareInputDigest(payload);
  for (const SoftwareReceipt& r : state.receipts) {
    if (r.requestId != requestId) continue;
    if (r.digest != digest) return Refused(Error(std::string(kUuidReused)));
    return {r.result, r.failure.empty() ? Status() : Error(r.failure)};
  }
  if (state.pending) return Refused(Error(std::string(kUnfinishedUpdate)));
  if (!neighbours_.alignmentPending) return Refused(Error(std::string(kAlignmentUnfinished)));
  if (Status s = Fence(neighbours_.alignmentPending(updater_.Config), kAlignmentUnfinished); !s.ok()) {
    return Refused(s);
  }
  // Ties the request to the release the caller saw, so a request prepared against A cannot replace
  // a B installed in the meantime.
  if (payload.expectedBinarySha256 != state.current.sha256) return Refused(Error(std::string(kManagerChanged)));
  Result<std::function<void()>> guard = guardNetwork(ctx);
  if (!guard.ok()) return Refused(guard.status());
  GuardRelease release(std::move(*guard));

  Result<SoftwareHealth> health = updater_.Host->Inspect(ctx);
  if (!health.ok()) return Refused(health.status());
  if (!validHealth(updater_.Config, *health, state.current)) return Refused(Error(std::string(kNotUpdateable)));
  // Staging runs before anything is recorded as pending, so a bad or cancelled upload returns
  // without an operation to recover.
  Result<SoftwareRelease> candidate = stage(ctx, payload, state.current, *lock);
  if (!candidate.ok()) return Refused(candidate.status());
  if (Status s = ctx.Err(); !s.ok()) return Refused(s);

  {
    SoftwareState next = state;
    // From here the operation is on disk with both releases, which is what recovery needs to find
    // its way back.
    next.pending = SoftwareOperation{std::string(requestId), digest, "prepared", state.current, *candidate, *health};
    if (Status s = persist(next); !s.ok()) return Refused(s);
    state = std::move(next);
  }
  const SoftwareResult unchanged{false, false, state.pending->health};

  Result<SoftwareHealth> handed = handover(ctx, state);
  // The old Manager has not been asked to stop yet, so a failure here needs no rollback: a receipt
  // closes the operation. If that save fails too, the operation stays pending and further updates
  // are refused until it is recovered.
  if (!handed.ok()) {
    const Status cause = handed.status();
    if (Status s = finish(state, {std::string(requestId), digest, unchanged, std::string(kAbortedBeforeStop)});
        !s.ok()) {
      return Refused(
          Wrap(s, "preflight failed (" + cause.text() + "); software fence could not be cleared: " + s.text()));
    }
    return Refused(cause);
  }
  const SoftwareResult recorded{false, false, *handed};

  // The current release is checked as well because a rollback would have to start it, and recover
  // makes the same check. Finding out now costs no downtime.
  Status compat = compatible(ctx, state.current);
  if (compat.ok()) compat = compatible(ctx, state.pending->candidate);
  if (!compat.ok()) {
    Status s = finish(state, {std::string(requestId), digest, recorded, std::string(kCandidateIncompatible)});
    return Refused(Join(compat, s));
  }

  // Saved before the stop, so a crash during it leaves a record that the Manager may be down.
  if (Status s = advance(state, "stopping"); !s.ok()) return Refused(s);
  auto [evidence, stopped] = updater_.Host->Stop(ctx);
  // Without proof that the old process ended, starting either release could leave two running. The
  // call returns with the operation pending at "stopping" and attempts no rollback.
  if (!stopped.ok() || !evidence.confirmed()) {
    Status cause = stopped.ok() ? Error(std::string(kStopEvidenceIncomplete)) : stopped;
    return Refused(Wrap(cause, std::string(kStopNotConfirmed) + ": " + cause.text()));
  }

  // Behind the confirmed stop every failure puts the previous code back.
  Status s = advance(state, "stopped");
  // Each later step runs just when the ones before succeeded, and the first error falls through to
  // the rollback. "selecting" is saved before Select because expectedRunningRelease names the
  // candidate from that phase on. The candidate is verified again, as its files have lain on disk
  // since staging.
  if (s.ok()) s = advance(state, "selecting");
  if (s.ok()) s = verifyRelease(updater_, state.pending->candidate);
  if (s.ok()) s = compatible(ctx, state.pending->candidate);
  if (s.ok()) s = updater_.Host->Select(ctx, state.pending->candidate);
  if (s.ok()) s = advance(state, "starting");
  Result<SoftwareHealth> started = Error("not started");
  if (s.ok()) {
    started = updater_.Host->Start(ctx, state.pending->candidate, state.pending->health);
    s = started.status();
  }
  // A start without error is not enough: the new process must also match the health saved at
  // handover, now under the candidate's release.
  if (s.ok() && !sameRestartedHealth(state.pending->health, *started, state.pending->candidate)) {
    s = Error(std::string(kNewHealthMismatch));
  }
  if (s.ok()) {
    // The new current release, the previous one and the receipt go to disk in one save. If it
    // fails, `state` still holds the pending operation, so the rollback below can use it.
    SoftwareState next = state;
    next.previous = state.current;
    next.current = state.pending->candidate;
    SoftwareResult done{true, false, *started};
    finishOperation(next, {std::string(requestId), digest, done, ""});
    s = persist(next);
    if (s.ok()) return {done, Status()};
  }
  return failed(ctx, state, s);
}

// Polls until the running Manager reports acceptable health, then saves that health in the
// operation, since it may have changed while the package was staged. The saved copy is what the
// restarted Manager is compared with. The time limit covers the whole wait and ends it through an
// error.
Result<SoftwareHealth> SoftwareOperations::handover(const Context& parent, SoftwareState& state) {
  const Context ctx = Context::WithTimeout(parent, kHandoverLimit);
  for (;;) {
    Result<SoftwareHealth> health = updater_.Host->Inspect(ctx);
    if (health.ok() && validHealth(updater_.Config, *health, state.current)) {
      SoftwareState next = state;
      next.pending->health = *health;
      PEXO_RETURN_IF_ERROR(persist(next));
      state = std::move(next);
      return *health;
    }
    if (!health.ok()) {
      return Wrap(health.status(), std::string(kHandoverInspection) + ": " + health.status().text());
    }
    // Waiting makes sense just for the same Manager that is merely busy. A "working" answer with
    // another project, profile, version or digest means something else is running, and the
    // handover is refused at once.
    const bool busy = health->state == "working" && health->projectId == updater_.Config.projectId &&
                      health->profileId == updater_.Config.profileId && health->version == state.current.version &&
                      health->sha256 == state.current.sha256;
    if (!busy) return Error(std::string(kStateChangedBeforeHandover));
    PEXO_RETURN_IF_ERROR(ctx.Sleep(kHandoverPoll));
  }
}

// Detached from the caller, so a cancelled request does not also cancel the rollback, which has
// its own time limit. A successful rollback still returns the cause as an error, together with the
// restored result, because the update itself did not happen.
SoftwareOutcome SoftwareOperations::failed(const Context& ctx, SoftwareState& state, const Status& cause) {
  const Context rollback = Context::WithTimeout(Context::Detached(ctx), kRollbackLimit);
  SoftwareOutcome r = recover(rollback, state, kUpdateRestored);
  if (!r.error.ok()) {
    return Refused(
        Wrap(r.error, "Manager update failed (" + cause.text() + "); recovery required: " + r.error.text()));
  }
  return {r.result, Wrap(cause, "Manager update failed; verified previous version restored: " + cause.text())};
}

// Starts from whatever phase was left, so it stops the host again before touching the selection.
// An error on the way leaves the operation pending, and a later Recover can begin anew.
SoftwareOutcome SoftwareOperations::recover(const Context& ctx, SoftwareState& state, std::string_view reason) {
  if (!state.pending) return Refused(Error(std::string(kNoPendingOperation)));
  if (Status s = advance(state, "recovering"); !s.ok()) return Refused(s);
  auto [evidence, stopped] = updater_.Host->Stop(ctx);
  // An uncertain exit ends the attempt before Select, for the same reason as in Update: two
  // Managers must not run at once.
  if (!stopped.ok() || !evidence.confirmed()) return Refused(Error(std::string(kExitUncertain)));
  // A copy, because the next advance replaces `state` and would invalidate a reference into it.
  const SoftwareOperation op = *state.pending;
  if (Status s = verifyRelease(updater_, op.before); !s.ok()) return Refused(s);
  if (Status s = compatible(ctx, op.before); !s.ok()) return Refused(s);
  if (Status s = updater_.Host->Select(ctx, op.before); !s.ok()) return Refused(s);
  if (Status s = advance(state, "recovery_starting"); !s.ok()) return Refused(s);
  Result<SoftwareHealth> health = updater_.Host->Start(ctx, op.before, op.health);
  if (!health.ok()) {
    return Refused(Wrap(health.status(), std::string(kPreviousRestartUnverified)));
  }
  if (!sameRestartedHealth(op.health, *health, op.before)) {
    return Refused(Error(std::string(kPreviousRestartUnverified)));
  }
  SoftwareState next = state;
  // Names the release just started as current in the same save that closes the operation. `state`
  // follows after that save, and `previous` is left as it was.
  next.current = op.before;
  const SoftwareResult restored{false, true, *health};
  if (Status s = finish(next, {op.requestId, op.digest, restored, std::string(reason)}); !s.ok()) return Refused(s);
  state = std::move(next);
  return {restored, Status()};
}

// Applies the same lock, fences and network guard as Update, but does not inspect the host first,
// since the Manager may be down. Without a pending operation, recover refuses before it stops
// anything.
SoftwareOutcome SoftwareOperations::Recover(const Context& ctx) {
  if (Status s = validate(updater_); !s.ok()) return Refused(s);
  Result<win::File> lock = lockSoftware(updater_.Config);
  if (!lock.ok()) return Refused(lock.status());
  if (Status s = Fence(serviceRefreshPending(updater_.Config), kServiceRecoveryBeforeRecovery); !s.ok()) {
    return Refused(s);
  }
  if (Status s = Fence(bootstrapPending(updater_.Config), kBootstrapOwnRecovery); !s.ok()) return Refused(s);
  Result<SoftwareState> loaded = load(updater_);
  if (!loaded.ok()) return Refused(loaded.status());
  Result<std::function<void()>> guard = guardNetwork(ctx);
  if (!guard.ok()) return Refused(guard.status());
  GuardRelease release(std::move(*guard));
  return recover(ctx, *loaded, kInterruptedRecovered);
}

// Checks the signed envelope before creating directories or opening the upload, so nothing is
// written for an envelope that fails. What it returns is unpacked and verified but not yet
// selected.
Result<SoftwareRelease> SoftwareOperations::stage(const Context& ctx,
                                                  const managerwire::ManagerSoftwareUpdate& payload,
                                                  const SoftwareRelease& current, const win::File& lock) {
  PEXO_RETURN_IF_ERROR(strictSoftwareEnvelope(payload.envelope.data));
  const updates::Manager v = verifier(updater_, current.version);
  PEXO_ASSIGN_OR_RETURN(updates::Release signed_, v.Verify(payload.envelope.data));
  if (HexLower(signed_.info.sha256.bytes) != payload.sha256) return Error(std::string(kUploadDiffers));
  // The size is signed and is cast to unsigned below, where -1 would become 18446744073709551615,
  // so negative values are refused first.
  if (!signed_.manager || signed_.info.size < 0) return Error(std::string(kStrictEnvelope));

  const bool production = updater_.Config.production();
  const std::string cache = v.paths().Cache;
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(cache, 0700));
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(updater_.CodeRoot, 0755));
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(cache, production));
  PEXO_RETURN_IF_ERROR(access::checkTrustedPath(updater_.CodeRoot, production));
  const uint64_t size = static_cast<uint64_t>(signed_.info.size);
  PEXO_RETURN_IF_ERROR(config::checkSpace(cache, size + kCacheReserve));
  PEXO_RETURN_IF_ERROR(config::checkSpace(updater_.CodeRoot, kCodeRootReserve));

  PEXO_ASSIGN_OR_RETURN(win::File upload, release::openInboxPackage(updater_.Config.inbox, payload.package));
  Result<uint64_t> uploaded = win::GetFileSizeEx(upload);
  // The exact length is compared before unpacking, which turns away a truncated or padded upload
  // without reading it through.
  if (!uploaded.ok() || *uploaded != size) {
    (void)upload.Close();
    return Error(std::string(kExactSizeUpload));
  }
  config::FileReader file(upload);
  ContextReader in(ctx, file);
  // The status is looked at after the upload is closed, so the file is also released when staging
  // fails. The lock taken by Update is passed along.
  Result<updates::Staged> staged = updates::StageReader(v, ctx, in, signed_, &lock);
  (void)upload.Close();
  PEXO_RETURN_IF_ERROR(staged.status());

  // The staged directory's last path component becomes the release name, and the envelope is kept
  // with it for later verification.
  SoftwareRelease candidate{winpath::Base(staged->directory), signed_.info.version, signed_.manager->binarySha256,
                            payload.envelope};
  PEXO_RETURN_IF_ERROR(verifyRelease(updater_, candidate));
  // The modes are set after verification, so a candidate that fails it returns before either
  // change.
  PEXO_RETURN_IF_ERROR(win::Chmod(staged->executable, 0755));
  PEXO_RETURN_IF_ERROR(win::Chmod(staged->directory, 0755));
  return candidate;
}

}  // namespace pexo::manager::software
