/*
 * Moves a running backend from one presentation to another and settles a move that was cut short.
 * The backend is taken through prepare and commit, while the journal on disk records each phase
 * and the pointer names the presentation to show. A failed step leads to a rollback, and recovery
 * later compares the journal with what the backend reports. The pointer is written before the
 * journal says active or rolled back, so a journal that claims an outcome has its pointer in
 * place.
 */
#include "rozoriz/manager/compiled/switch.h"

#include "core/base/uuid.h"
#include "core/platform/winpath.h"

namespace pexo::manager::compiled {
namespace {

// Exact equality, generation included. The switch itself uses this, where the backend must not
// have moved or must be precisely on the candidate; rollback and recovery accept a higher
// generation through showsAtLeast.
bool sameBase(const Base& a, const Base& b) {
  return a.releaseId == b.releaseId && a.presentationId == b.presentationId && a.generation == b.generation;
}

// Shows the ids of `want` with a generation that is not 0 and not lower.
bool showsAtLeast(const Base& shown, const Base& want) {
  // With a wanted generation of 4, a shown 4 or 7 passes and 3 fails. A shown 0 fails even when 0
  // is wanted.
  return shown.releaseId == want.releaseId && shown.presentationId == want.presentationId && shown.generation != 0 &&
         shown.generation >= want.generation;
}

Status failure(std::string_view c, std::string message, Status cause = Status()) {
  return OperationError(std::string(c), std::move(message), std::move(cause));
}

template <class T>
Status writeRecord(const activation::Manager& m, const std::string& path, const T& record, uint32_t mode) {
  // Encoding is finished before the write begins, so a record that cannot be encoded leaves the
  // file on disk as it was.
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(record));
  return m.write(path, text, mode);
}

// Transfers are loaded with the project and profile of the backend's manifest, not those of the
// candidate.
const format::Manifest& identityOf(const PresentationJournal& j) { return j.backend.manifest; }

// The release named by `name`, verified again, must still be the one with
// `sha256`; else `changed`.
Status sameRelease(const Context& ctx, const activation::Manager& m, std::string_view name, std::string_view sha256,
                   std::string_view changed) {
  // The name alone proves nothing, since the directory's content may have changed since the
  // journal was written; the manifest digest ties it to the recorded release.
  Result<format::Release> fresh = m.validateRelease(ctx, name);
  if (!fresh.ok()) return fresh.status();
  if (fresh->manifestSha256 != sha256) return Error(std::string(changed));
  return Status();
}

// Pointer back on the previous presentation (with the generation the
// backend shows, when it answered), journal "rolled_back", transfer too.
Status settleRolledBack(const Context& ctx, const activation::Manager& m, PresentationJournal& j,
                        const Base* shown) {
  // Checked before the first write, so a previous release that has changed leaves pointer, journal
  // and transfer untouched.
  PEXO_RETURN_IF_ERROR(sameRelease(ctx, m, j.previous->releaseName, j.previous->manifestSha256,
                                   "previous presentation recovery identity changed"));
  if (shown != nullptr) j.previous->base = *shown;
  PEXO_RETURN_IF_ERROR(writePointer(m, *j.previous));
  j.phase = std::string(phase::kRolledBack);
  PEXO_RETURN_IF_ERROR(writeJournal(m, j));
  return settleRolledBackTransfer(m, j);
}

}  // namespace

Status writePointer(const activation::Manager& m, const PresentationPointer& pointer) {
  return writeRecord(m, PointerPath(m.config()), pointer, kPointerMode);
}

Status writeJournal(const activation::Manager& m, const PresentationJournal& journal) {
  return writeRecord(m, JournalPath(m.config()), journal, kJournalMode);
}

// Also stamps updatedAt in the caller's record, which is why the transfer is not const.
Status writeTransfer(const activation::Manager& m, CompiledTransfer& transfer) {
  // The id becomes a directory name, so anything but a UUID is refused before a path is built from
  // it.
  if (!IsUuid(transfer.status.transferId)) return Error("compiled transfer scope differs");
  transfer.updatedAt = activation::FormatJournalTime(m.now());
  return writeRecord(m, winpath::Join(TransferDir(m.config(), transfer.status.transferId), std::string(kTransferFile)),
                     transfer, kJournalMode);
}

Status settleRolledBackTransfer(const activation::Manager& m, const PresentationJournal& j) {
  // A journal may carry no transfer id; then there is no record to settle.
  if (j.transferId.empty()) return Status();
  PEXO_ASSIGN_OR_RETURN(CompiledTransfer t, loadTransfer(m.config(), m.pathRules(), j.transferId,
                                                         identityOf(j).projectId, identityOf(j).profileId));
  t.status.phase = "rolled_back";
  // A receipt states that the transfer became active, so a rolled-back one must not keep it.
  t.status.receipt.reset();
  return writeTransfer(m, t);
}

// Returns an error even when the rollback succeeds, because the requested switch still failed. A
// caller that needs the outcome must look at the journal phase, as reconcilePresentation does.
Status rollbackPresentation(const Context& ctx, const activation::Manager& m, services::PresentationServices& control,
                            PresentationJournal& j, Status cause) {
  // Detached from the caller's context, so a switch that failed by cancellation or timeout can
  // still be undone within its own time limit.
  Context undo = Context::WithTimeout(Context::Detached(ctx), kRollbackTimeout);
  managerwire::PresentationBackendStatus answer;
  Status call = control.PresentationControl(undo, j.backend, "rollback", j.change, answer);
  const bool confirmed = call.ok() && !answer.fenced && answer.operationId == j.change.operationId &&
                         showsAtLeast(answer.base, j.previous->base);
  if (confirmed) {
    // The backend may show the previous presentation under a higher generation than the recorded
    // one; the pointer takes the generation actually shown.
    j.previous->base = answer.base;
    PEXO_RETURN_IF_ERROR(writePointer(m, *j.previous));
    j.phase = std::string(phase::kRolledBack);
    PEXO_RETURN_IF_ERROR(writeJournal(m, j));
    return failure(code::kActivationFailed, "Presentazione precedente ripristinata; dati e connessioni PLC conservati",
                   std::move(cause));
  }
  // The pointer is left alone, since nobody knows which presentation is shown. The write is best
  // effort: the error returned below already asks for recovery.
  j.phase = std::string(phase::kRecoveryRequired);
  (void)writeJournal(m, j);
  return failure(code::kRecoveryRequired,
                 "Esito aggiornamento presentazione non confermato; verificare lo stato prima di riprovare",
                 Join(std::move(cause), call));
}

// On success `t` holds the active phase and its receipt only in memory; the record on disk still
// says "activating" when this returns.
Status activatePresentationOnly(const Context& ctx, const activation::Manager& m, CompiledTransfer& t,
                                const format::Release& backend, const format::Release& candidate,
                                const presentation::Manifest& graph) {
  // Asked before anything is recorded, so a backend without this channel is refused with no
  // journal to settle.
  services::PresentationServices* control = m.services()->presentationServices();
  if (control == nullptr) {
    return failure(code::kBackendUpgradeRequired, "Il backend non supporta l'aggiornamento della presentazione");
  }
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationPointer> pointer, readPresentationPointer(m.config(), m.pathRules()));
  // Without a pointer no separate presentation has been selected yet, so the backend's own release
  // stands as the previous one, with the base the transfer was planned on.
  const PresentationPointer previous = pointer ? *pointer
                                               : PresentationPointer{1, backend.name, backend.name,
                                                                     backend.manifestSha256, t.status.base};
  PEXO_ASSIGN_OR_RETURN(uint64_t generation, NextGeneration(t.status.base.generation));
  const Base candidateBase{candidate.manifestSha256, graph.presentationId, generation};

  PresentationJournal j;
  j.formatVersion = 1;
  j.phase = std::string(phase::kPreparing);
  PEXO_ASSIGN_OR_RETURN(j.change.operationId, NewUuidString());
  j.change.projectId = candidate.manifest.projectId;
  j.change.profileId = candidate.manifest.profileId;
  j.change.base = t.status.base;
  auto graphHash = candidate.manifest.hashes.find("compiled-presentation.json");
  j.change.candidate = {winpath::Join(m.config().releaseRoot, candidate.name),
                        graphHash == candidate.manifest.hashes.end() ? std::string() : graphHash->second,
                        candidate.manifestSha256};
  j.backend = backend;
  j.previous = previous;
  // Only the presentation's release changes; the pointer keeps naming the running backend's
  // release.
  j.candidate = PresentationPointer{1, candidate.name, backend.name, candidate.manifestSha256, candidateBase};
  j.transferId = t.status.transferId;
  // The journal must be on disk before the backend hears of the operation, otherwise an
  // interruption after "prepare" would leave a fenced backend and no operation id to undo it with.
  PEXO_RETURN_IF_ERROR(writeJournal(m, j));
  t.status.phase = "activating";
  PEXO_RETURN_IF_ERROR(writeTransfer(m, t));

  managerwire::PresentationBackendStatus answer;
  Status prepared = control->PresentationControl(ctx, backend, "prepare", j.change, answer);
  // A good answer is fenced by this very operation and still on the old base.
  if (!(prepared.ok() && answer.supported && answer.fenced && answer.operationId == j.change.operationId &&
        sameBase(answer.base, j.change.base))) {
    // The answer to "prepare" may have been lost or refused, so the backend is asked again.
    // Unfenced and still on the old base means nothing was changed, and the journal can close as
    // rejected without a rollback.
    managerwire::PresentationBackendStatus now;
    Status asked = control->PresentationControl(ctx, backend, "status", j.change, now);
    if (asked.ok() && now.supported && !now.fenced && sameBase(now.base, j.change.base)) {
      j.phase = std::string(phase::kRejected);
      PEXO_RETURN_IF_ERROR(writeJournal(m, j));
      // Busy wins: a backend that is busy and also needs a full activation is reported as busy.
      if (now.fullActivationRequired && !now.busy) {
        return failure(code::kFullActivationRequired, "Aggiornamento gestito completo richiesto per questi comandi",
                       prepared);
      }
      return failure(code::kBusy, "Rilasciare i comandi e terminare le prove PLC prima di aggiornare la presentazione",
                     prepared);
    }
    // Still fenced, on another base or not answering: the state is unknown, so the operation is
    // undone.
    return rollbackPresentation(ctx, m, *control, j, Join(Error("presentation preparation unconfirmed"), prepared));
  }
  // The phase is recorded before the pointer moves, and the pointer moves before "commit". From
  // "prepare" on the backend is fenced, so a failed write here has to roll back and not just
  // return.
  j.phase = std::string(phase::kSwitching);
  if (Status st = writeJournal(m, j); !st.ok()) return rollbackPresentation(ctx, m, *control, j, st);
  if (Status st = writePointer(m, j.candidate); !st.ok()) return rollbackPresentation(ctx, m, *control, j, st);

  managerwire::PresentationBackendStatus committed;
  Status commit = control->PresentationControl(ctx, backend, "commit", j.change, committed);
  // The fence must be lifted and the base must equal the candidate's, generation included; a
  // commit call that merely returns without error is not enough.
  if (!(commit.ok() && !committed.fenced && sameBase(committed.base, candidateBase) &&
        committed.operationId == j.change.operationId)) {
    return rollbackPresentation(ctx, m, *control, j, Join(Error("presentation commit unconfirmed"), commit));
  }
  // The backend shows the candidate now: whatever fails from here leaves
  // the transfer "activating" for recovery to confirm.
  j.phase = std::string(phase::kActive);
  PEXO_RETURN_IF_ERROR(writeJournal(m, j));
  t.status.phase = "active";
  t.status.receipt = PresentationReceipt{t.status.transferId, t.status.manifestSha256, graph.presentationId,
                                         candidate.manifest.buildId, generation};
  return Status();
}

Status reconcilePresentation(const Context& ctx, const activation::Manager& m) {
  PEXO_ASSIGN_OR_RETURN(std::optional<PresentationJournal> read, readPresentationJournal(m.config(), m.pathRules()));
  // With no journal, or one that is finished, there is nothing to do, so this can be called at any
  // time.
  if (!read || !Unfinished(read->phase)) return Status();
  PresentationJournal j = *read;
  services::PresentationServices* control = m.services()->presentationServices();
  if (control == nullptr) return failure(code::kRecoveryRequired, "Canale di recupero presentazione non disponibile");
  // The backend's release is verified and compared with the journal before it is asked anything or
  // any record changes.
  Result<format::Release> backend = m.validateRelease(ctx, j.backend.name);
  if (!backend.ok()) return backend.status();
  if (backend->manifestSha256 != j.backend.manifestSha256) {
    return Error("presentation backend recovery identity changed");
  }

  managerwire::PresentationBackendStatus answer;
  Status asked = control->PresentationControl(ctx, *backend, "status", j.change, answer);
  if (!asked.ok()) {
    // No process of the backend can show the candidate once its exit is
    // proven: the previous presentation is the one the next start shows.
    Result<bool> absent = control->BackendAbsenceProven(ctx, *backend);
    // Absence must be positively proven. A failed proof counts like a backend that may still run,
    // and then nothing is written.
    if (absent.ok() && *absent) return settleRolledBack(ctx, m, j, nullptr);
    return failure(code::kRecoveryRequired, "Esito presentazione non leggibile; nessun nuovo avvio o comando eseguito",
                   asked);
  }
  // The backend already shows the candidate, so the switch is completed forward even if the
  // journal stopped at an earlier phase. If the candidate was recorded with generation 5 and 6 is
  // shown, pointer and receipt take 6.
  if (!answer.fenced && answer.operationId == j.change.operationId &&
      showsAtLeast(answer.base, j.candidate.base)) {
    PEXO_RETURN_IF_ERROR(sameRelease(ctx, m, j.candidate.releaseName, j.candidate.manifestSha256,
                                     "presentation candidate recovery identity changed"));
    j.candidate.base = answer.base;
    PEXO_RETURN_IF_ERROR(writePointer(m, j.candidate));
    j.phase = std::string(phase::kActive);
    PEXO_RETURN_IF_ERROR(writeJournal(m, j));
    if (j.transferId.empty()) return Status();
    PEXO_ASSIGN_OR_RETURN(CompiledTransfer t, loadTransfer(m.config(), m.pathRules(), j.transferId,
                                                           identityOf(j).projectId, identityOf(j).profileId));
    t.status.phase = "active";
    t.status.receipt = PresentationReceipt{j.transferId, j.candidate.manifestSha256, answer.base.presentationId,
                                           j.backend.manifest.buildId, answer.base.generation};
    return writeTransfer(m, t);
  }
  // The operation id is not compared here: if the run stopped between writing the journal and
  // "prepare", the backend never heard of the operation and simply shows the previous
  // presentation.
  if (!answer.fenced && showsAtLeast(answer.base, j.previous->base)) return settleRolledBack(ctx, m, j, &answer.base);
  // Still fenced by the recorded operation, so the switch stopped before its commit was finished
  // and can be undone.
  if (answer.fenced && answer.operationId == j.change.operationId) {
    Status undone = rollbackPresentation(ctx, m, *control, j, Error("interrupted presentation activation"));
    // rollbackPresentation reports an error either way, so the journal is read again. Only a
    // recorded rollback settles the transfer and lets recovery succeed.
    Result<std::optional<PresentationJournal>> again = readPresentationJournal(m.config(), m.pathRules());
    if (again.ok() && *again && (*again)->phase == phase::kRolledBack) return settleRolledBackTransfer(m, **again);
    return Join(undone, again.ok() ? Status() : again.status());
  }
  // A fence of another operation or an unknown base matches neither side of the journal, so no
  // record is touched.
  return failure(code::kRecoveryRequired,
                 "Stato presentazione diverso dalla transazione registrata; nessuna modifica automatica");
}

}  // namespace pexo::manager::compiled
