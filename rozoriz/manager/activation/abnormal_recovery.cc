/*
 * Decides whether the journal's current release may be restarted after an abnormal end, and
 * performs that restart on an acknowledged request. The plan and the recovery both take the
 * activation lock, read the journal and send it through the same checks, so they apply the same
 * conditions. The recovery takes a backup and records its intent before it retires the old owner,
 * then saves each phase before the step it covers. Its receipt lives in a file and in the journal,
 * which lets a later call recognise a restart that was cut short.
 */
#include "rozoriz/manager/activation/abnormal_recovery.h"

#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::activation {
namespace {

constexpr std::string_view kScopeMessage =
    "Recupero anomalo non ammesso: operazione, dati o tentativi di avvio richiedono una verifica esplicita.";

// This recovery's own restart of the retained release, cut short (a power
// cut, a failed start) before the journal settled: the lost backend is the
// retained release's, so the operator may confirm a recovery once more.
bool OwnRestart(const Journal& j) {
  const std::optional<services::AbnormalRecoveryReceipt>& r = j.abnormalRecovery;
  // recoverAbnormal sets current and candidate to the same release and keeps the operation id, and
  // this is the trace looked for here. A power cut after the journal was saved as starting leaves
  // phase record_retired with equal names and hashes, so the result is true. An ordinary
  // activation to another release has a different candidate and gives false.
  return r && (r->phase == "record_retired" || r->phase == "failed") && j.current && j.candidate &&
         j.candidate->name == j.current->name && j.candidate->manifestSha256 == j.current->manifestSha256 &&
         r->releaseName == j.current->name && r->priorOperationId == j.operationId;
}

bool ScopeAllowsRecovery(const Journal& j) {
  const std::string& p = j.phase;
  // Ownership matters only once a start or enable was attempted; without an attempt there is
  // nothing to excuse.
  const bool own = (j.startAttempted || j.enableAttempted) && OwnRestart(j);
  const bool settled = p == phase::kActive || p == phase::kStopFailed || p == phase::kRecoveryFailed ||
                       p == phase::kRecoveringAbnormal;
  // Starting and enabling are accepted only for this recovery's own restart. In any other
  // operation they mean an activation that stopped halfway.
  if (!settled && !(own && (p == phase::kStarting || p == phase::kEnabling))) return false;
  if (!j.current || !IsUuid(j.operationId)) return false;
  // Applies to an own restart as well: once the state may have changed, no receipt makes the
  // recovery admissible.
  if (j.stateMayHaveChanged) return false;
  if ((j.startAttempted || j.enableAttempted) && !own) return false;
  // An active journal must be fully settled. A leftover candidate, a failure code or stopped
  // services contradict the phase and refuse the recovery.
  if (p == phase::kActive && (j.candidate || !j.failureCode.empty() || j.servicesStopped)) return false;
  return true;
}

// Base of every plan answer. Release, hash and selection are filled in only by the caller that
// answers "available".
managerwire::AbnormalRecoveryPlan Answer(std::string_view state, std::string_view reason) {
  managerwire::AbnormalRecoveryPlan p;
  p.formatVersion = 1;
  p.feature = std::string(kAbnormalPlanFeature);
  p.state = std::string(state);
  p.reasonCode = std::string(reason);
  p.servicesStarted = false;
  p.plcContacted = false;
  return p;
}

// Points into the journal, so it must be used before j.abnormalRecovery is replaced. nullptr means
// no earlier recovery is recorded.
const services::AbnormalRecoveryReceipt* PriorReceipt(const Journal& j) {
  return j.abnormalRecovery ? &*j.abnormalRecovery : nullptr;
}

}  // namespace

Result<format::Release> abnormalRecoveryRelease(const Manager& m, const Context& ctx, const Journal& j) {
  if (!ScopeAllowsRecovery(j)) {
    return OperationError(std::string(code::kAbnormalScopeInvalid),
                          "Recupero anomalo non ammesso: verificare la transazione interrotta.");
  }
  // The scope check has already established that j.current is set, so it must stay ahead of this
  // dereference.
  Result<format::Release> fresh = m.validateRelease(ctx, j.current->name);
  if (!fresh.ok()) {
    return OperationError(std::string(code::kAbnormalReleaseUnverified),
                          "Identita della release conservata non verificata.", fresh.status());
  }
  // A name can validate and still hold other content than the journal recorded; the manifest hash
  // ties the two together.
  if (fresh->manifestSha256 != j.current->manifestSha256) {
    return OperationError(std::string(code::kAbnormalReleaseUnverified),
                          "Identita della release conservata non verificata.");
  }
  // The pointer names the retained release once it ran, or once this
  // recovery's own restart began.
  if (j.phase == phase::kActive || j.startAttempted) {
    Result<LaunchPointer> p = ReadLaunchPointer(m.config());
    // p.ok() comes first, so the later terms never read a failed result. The operation id must
    // match too, which is why the recovery writes the pointer with the journal's existing id.
    const bool matches = p.ok() && p->formatVersion == 1 && p->releaseName == fresh->name &&
                         p->buildId == fresh->manifest.buildId && p->manifestSha256 == fresh->manifestSha256 &&
                         p->operationId == j.operationId;
    if (!matches) {
      const std::string message = "Recupero anomalo non ammesso: il puntatore non corrisponde al journal attivo.";
      // Only a failed read has a cause to attach; a readable pointer that disagrees is refused
      // with the message alone.
      if (!p.ok()) return OperationError(std::string(code::kAbnormalScopeInvalid), message, p.status());
      return OperationError(std::string(code::kAbnormalScopeInvalid), message);
    }
  }
  if (Status gate = m.checkReleaseRecovery(ctx, *fresh); !gate.ok()) {
    return OperationError(std::string(code::kRecoveryCheckpointPending),
                          "Verifica del checkpoint di recupero richiesta.", gate);
  }
  return fresh;
}

managerwire::AbnormalRecoveryPlan AbnormalRecoveryPlan(const Manager& m, const Context& ctx) {
  // The answer for whatever could not be observed: lock, journal, a refusal without a code, or an
  // inconsistent selection.
  managerwire::AbnormalRecoveryPlan unobserved =
      Answer("blocked", code::kAbnormalObservationFailed);
  // Held until return, so the journal, the release and the owner are looked at under one lock.
  Result<ActivationLock> lock = m.locked();
  if (!lock.ok()) return unobserved;
  Journal j;
  if (!m.readJournal(j).ok()) return unobserved;
  // Must come before the release check, which would report a journal without a current release as
  // blocked instead of needing nothing.
  if (j.phase == phase::kInactive && !j.current) return Answer("not-required", code::kAbnormalNotRequired);
  Result<format::Release> retained = abnormalRecoveryRelease(m, ctx, j);
  if (!retained.ok()) {
    const OperationErrorNode* op = FindOperationError(retained.status());
    return op ? Answer("blocked", op->code()) : unobserved;
  }
  services::AbnormalRecoveryPlanner* planner = m.services()->abnormalRecoveryPlanner();
  if (planner == nullptr) return Answer("blocked", code::kAbnormalUnavailable);
  Result<services::AbnormalOwnerPlan> owner =
      planner->planAbnormalOwner(ctx, *retained, j.operationId, PriorReceipt(j));
  if (!owner.ok()) return Answer("blocked", code::kAbnormalOwnerUnconfirmed);
  if (!owner->required) return Answer("not-required", code::kAbnormalNotRequired);
  const managerwire::AbnormalRecoverySelection& s = owner->selection;
  // recoverAbnormal compares the same two ids in the request with the journal, so a selection that
  // differs here would only lead to a refusal later.
  if (!s.Validate().ok() || s.journalOperationId != j.operationId || s.buildId != retained->manifest.buildId) {
    return unobserved;
  }
  managerwire::AbnormalRecoveryPlan p = Answer("available", "");
  p.releaseName = retained->name;
  p.manifestSha256 = retained->manifestSha256;
  p.selection = s;
  return p;
}

JournalOutcome recoverAbnormal(const Manager& m, const Context& ctx, std::string_view requestId, bool keepReceipt,
                               const managerwire::AbnormalRecovery& request) {
  // Checked before the lock is taken. The request id also becomes part of a directory name below,
  // so its form has to be settled first.
  if (!IsUuid(requestId) || !request.Validate().ok()) {
    return {Journal{}, Error("scoped abnormal recovery acknowledgement required")};
  }
  Result<ActivationLock> lock = m.locked();
  if (!lock.ok()) return {Journal{}, lock.status()};
  Journal j;
  if (Status st = m.readJournal(j); !st.ok()) return {Journal{}, st};
  // A request may rest on a plan made earlier. Comparing under the lock refuses it if another
  // operation or build has become current since.
  if (!j.current || j.operationId != request.journalOperationId ||
      j.current->manifest.buildId != request.buildId) {
    return {j, OperationError(std::string(code::kAbnormalScopeInvalid), std::string(kScopeMessage))};
  }
  services::AbnormalRecoveryServices* capability = m.services()->abnormalRecoveryServices();
  if (capability == nullptr) {
    return {j, OperationError(std::string(code::kAbnormalUnavailable),
                              "Recupero anomalo non disponibile su questo sistema.")};
  }
  Result<format::Release> retained = abnormalRecoveryRelease(m, ctx, j);
  if (!retained.ok()) return {j, retained.status()};
  // Copied before any field changes; this is what journal-before.json preserves.
  const Journal before = j;
  Result<services::AbnormalOwner> owner = capability->inspectAbnormalOwner(ctx, *retained, request, PriorReceipt(j));
  if (!owner.ok()) {
    return {j, OperationError(std::string(code::kAbnormalOwnerUnconfirmed),
                              "Recupero anomalo fermato: assenza e identita del precedente backend non confermate.",
                              owner.status())};
  }

  // The recovery directory: used once per request id.
  const std::string backups = config::StateBackupsDir(m.config());
  if (Status st = config::mkdirAllExact(backups, 0700); !st.ok()) return {j, st};
  // The parent is checked before anything is placed in it.
  if (Status st = m.trustedPath(backups, m.config().production()); !st.ok()) return {j, st};
  const std::string dir = winpath::Join(backups, "abnormal-" + std::string(requestId));
  // The directory marks the request id as used, even if a later step fails. A new attempt
  // therefore needs a new id, and the records of the earlier one are not overwritten.
  if (win::Lstat(dir).ok()) return {j, Error("abnormal recovery directory already exists: " + dir)};
  if (Status st = config::mkdirAllExact(dir, 0700); !st.ok()) return {j, st};
  Result<std::string> beforeText = json::EncodeFile(before);
  if (!beforeText.ok()) return {j, beforeText.status()};
  if (Status st = m.write(winpath::Join(dir, "journal-before.json"), *beforeText, 0600); !st.ok()) return {j, st};

  // Taken while the previous owner is still in place. If it fails, the stored journal is unchanged
  // and nothing has been retired or started.
  Result<services::Snapshot> backup = m.state()->Snapshot(ctx, &*retained);
  if (!backup.ok()) {
    return {j, OperationError(std::string(code::kAbnormalBackupFailed),
                              "Backup di sicurezza non completato; Rozoriz non avviato.", backup.status())};
  }
  if (!ValidSnapshot(*backup)) return {j, Error("verified abnormal recovery backup required")};

  services::AbnormalRecoveryReceipt receipt;
  receipt.requestId = std::string(requestId);
  receipt.priorOperationId = j.operationId;
  // Links to the recovery before this one. It must be read here, because the journal's receipt is
  // replaced further down.
  if (j.abnormalRecovery) receipt.previousRecoveryId = j.abnormalRecovery->requestId;
  receipt.releaseName = retained->name;
  receipt.buildId = request.buildId;
  receipt.processId = owner->ProcessID;
  receipt.processRecordSha256 = request.processRecordSha256;
  receipt.hostBootId = request.hostBootId;
  receipt.operatorConfirmedPlantSafe = true;
  receipt.operatorAcknowledgedUnconfirmedClosure = true;
  // Stays false even in the final "active" receipt: a successful restart does not prove how the
  // earlier backend ended.
  receipt.priorClosureVerified = false;
  receipt.phase = "prepared";
  receipt.createdAt = FormatJournalTime(m.now());
  receipt.backup = *backup;
  const std::string receiptPath = winpath::Join(dir, "receipt.json");
  // Captures the receipt by reference, so each call replaces the file with the phase set just
  // before it.
  auto writeReceipt = [&]() -> Status {
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(receipt));
    return m.write(receiptPath, text, 0600);
  };
  if (Status st = writeReceipt(); !st.ok()) return {j, st};
  j.abnormalRecovery = receipt;
  // The journal must show the recovery before the owner is retired; otherwise an interruption
  // would leave a retired owner that the journal does not explain.
  if (Status st = m.save(j, phase::kRecoveringAbnormal); !st.ok()) return {j, st};

  // From here on a failure leaves the journal for explicit recovery.
  auto failed = [&](Status cause) -> JournalOutcome {
    // Both writes are best effort and their results are dropped, so the caller receives the cause
    // that stopped the recovery. Candidate and start flags stay as far as they had got, which
    // OwnRestart needs to recognise this attempt next time.
    receipt.phase = "failed";
    j.abnormalRecovery = receipt;
    j.failureCode = std::string(code::kAbnormalRecoveryFailed);
    (void)writeReceipt();
    (void)m.save(j, phase::kRecoveryFailed);
    return {j, cause};
  };
  if (Status st = capability->retireAbnormalOwner(ctx, *retained, request, *owner, dir); !st.ok()) {
    return failed(st);
  }
  receipt.phase = "record_retired";
  if (Status st = writeReceipt(); !st.ok()) return failed(st);
  // Reaches the stored journal only with the save as starting below; until then just the receipt
  // file says record_retired.
  j.abnormalRecovery = receipt;
  if (Status st = m.point(&*retained, j.operationId); !st.ok()) return failed(st);
  j.current = *retained;
  // Candidate equal to current is the mark of an own restart; see OwnRestart.
  j.candidate = *retained;
  // Set and saved before StartFenced, so an interruption during the start cannot leave a journal
  // that denies the attempt.
  j.startAttempted = true;
  if (Status st = m.save(j, phase::kStarting); !st.ok()) return failed(st);
  if (Status st = m.services()->StartFenced(ctx, *retained); !st.ok()) return failed(st);
  if (Status st = m.services()->Ready(ctx, *retained); !st.ok()) return failed(st);
  // The same order as for the start: the attempt is on record before Enable runs, and Enable runs
  // only after Ready succeeded.
  j.enableAttempted = true;
  if (Status st = m.save(j, phase::kEnabling); !st.ok()) return failed(st);
  if (Status st = m.services()->Enable(ctx, *retained); !st.ok()) return failed(st);
  // Clears what ScopeAllowsRecovery refuses in an active journal, so a later abnormal end of this
  // release can be recovered again.
  j.candidate.reset();
  j.startAttempted = j.enableAttempted = false;
  j.servicesStopped = false;
  j.failureCode.clear();
  receipt.phase = "active";
  if (Status st = writeReceipt(); !st.ok()) return failed(st);
  // Concerns the journal only; receipt.json remains in the recovery directory either way. Without
  // the journal's copy, the next recovery has no previousRecoveryId to record.
  if (keepReceipt) {
    j.abnormalRecovery = receipt;
  } else {
    j.abnormalRecovery.reset();
  }
  // If this save fails, failed() turns the receipt from active back to failed, although the
  // services have already been started and enabled.
  if (Status st = m.save(j, phase::kActive); !st.ok()) return failed(st);
  return {j, Status()};
}

}  // namespace pexo::manager::activation
