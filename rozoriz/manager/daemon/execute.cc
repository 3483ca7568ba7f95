// Request execution: read-only words answered at once, the others under the
// operation lock; recorded words behind the software fence, in an idempotent
// receipt written before they run and completed after. What a word does is
// its handler (handlers.h).
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/files.h"
#include "rozoriz/manager/control/commands.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/install/deployment.h"

namespace pexo::daemon {

using control::ControlRequest;
using control::ControlResponse;

namespace {

// The activation journal as its encoded text; none when it cannot be read.
std::optional<std::string> JournalText(const manager::activation::Manager& m) {
  manager::activation::Journal j;
  if (!m.readJournal(j).ok()) return std::nullopt;
  Result<std::string> text = json::EncodeCompact(j);
  if (!text.ok()) return std::nullopt;
  return *text;
}

#ifdef PEXO_TEST_HOOKS
// Test builds only: while the file named by PEXO_TEST_HOLD_MUTATION exists, a
// mutation waits once its pending receipt is written and its state published.
void HoldForTests(const Context& ctx) {
  const char* gate = std::getenv("PEXO_TEST_HOLD_MUTATION");
  if (gate == nullptr || *gate == '\0') return;
  while (!ctx.Done() && win::Lstat(gate).ok()) (void)ctx.Sleep(std::chrono::milliseconds(10));
}
#else
void HoldForTests(const Context&) {}
#endif

}  // namespace

Result<BootStatus> Daemon::observed(const Context& ctx, const pexo::Status& done) {
  if (!done.ok()) return done;
  return n_.releases->observe(*manager_, ctx);
}

ControlResponse Daemon::execute(const Context& ctx, const ControlRequest& request) {
  if (!handlersChecked_.ok()) return OnlyError(handlersChecked_);
  if (!control::validControl(request)) return OnlyCode(control::kControlInvalidCode, "Comando Manager non valido");
  const control::Command& command = *control::findCommand(request.command);
  if (control::readOnly(request)) return Answer(ctx, command, request);

  std::unique_lock<OperationLock> op = lockOperation();
  if (command.run == control::Run::kLocked) return (*handlers_.answer(command.word))(*this, ctx, request);
  return Record(ctx, command, request);
}

ControlResponse Daemon::Answer(const Context& ctx, const control::Command& command, const ControlRequest& request) {
  if (request.scope && command.scopeChecked) {
    pexo::Status scope =
        manager::install::requireProjectScope(*manager_, request.scope->projectId, request.scope->profileId);
    if (!scope.ok()) return OnlyError(scope);
  }
  return (*handlers_.answer(command.word))(*this, ctx, request);
}

ControlResponse Daemon::Record(const Context& ctx, const control::Command& command, const ControlRequest& request) {
  const manager::activation::Manager& m = *manager_;
  if (command.fenced) {
    Result<bool> pending = n_.software->pending(m.config());
    if (!pending.ok() || *pending) {
      return OnlyCode("manager_software_update_pending",
                      "Aggiornamento del Manager in corso; modifiche progetto sospese");
    }
  }
  Result<std::string> digest = privateControlDigest(request, m.state());
  if (!digest.ok()) return OnlyError(digest.status());

  ReceiptStore receipts(m.config());
  pexo::Status made = receipts.Prepare();
  if (!made.ok()) return OnlyError(made);
  Result<std::optional<controlReceipt>> stored = receipts.Read(request.requestId);
  if (!stored.ok()) return OnlyError(stored.status());
  if (*stored) {
    const controlReceipt& rec = **stored;
    if (!rec.Matches(request, *digest)) {
      return OnlyCode("rozoriz_control_identity_conflict", "Identita comando gia usata con dati diversi");
    }
    if (!rec.complete) {
      return OnlyCode(control::kOutcomeUncertainCode,
                      "Esito precedente non confermato; verificare lo stato prima di riprovare");
    }
    return rec.response;
  }

  // A new request.
  if (request.scope && command.scopeChecked) {
    pexo::Status scope =
        manager::install::requireControlScope(m, request.scope->projectId, request.scope->profileId, request.command);
    if (!scope.ok()) return OnlyError(scope);
  }
  controlReceipt rec = controlReceipt::Pending(request, *digest, m.config(), options_.Version);
  pexo::Status wrote = receipts.Write(request.requestId, rec);
  if (!wrote.ok()) return OnlyError(wrote);

  BootStatus previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = state_;
  }
  // A recover that changes nothing must not hide the failure it was asked to
  // recover from.
  const std::optional<std::string> journalBefore = command.keepsRefusedFailure ? JournalText(m) : std::nullopt;
  if (command.publishes) {
    BootStatus working;
    working.state = "working";
    working.message = request.command;
    set(working);
  }
  HoldForTests(ctx);
  ControlResponse answer = rec.response;
  Result<BootStatus> outcome = (*handlers_.change(command.word))(*this, ctx, request, answer);
  if (!command.publishes) {
    set(previous);
  } else if (outcome.ok()) {
    monitor_ = true;
    set(*outcome);
  } else {
    Result<BootStatus> now = n_.releases->observe(m, ctx);
    if (now.ok()) {
      monitor_ = true;
      set(*now);
    } else if (previous.state == "recovery_required" && journalBefore && JournalText(m) == journalBefore) {
      // Refused without touching the journal (nothing interrupted, say): the
      // published cause stays, the refusal is this request's error.
      set(previous);
    } else {
      fail(outcome.status());
    }
  }
  ControlResponse now = Status();
  answer.boot = now.boot;
  answer.journal = now.journal;
  answer.automaticBackup = n_.backups->status(m);
  answer.error = control::controlFailure(outcome.status());
  rec.response = answer;
  if (rec.response.initialization && rec.response.initialization->result) {
    rec.response.initialization->result->activationCode.clear();  // shown once, never stored
  }
  rec.complete = true;
  if (!receipts.Write(request.requestId, rec).ok()) {
    return OnlyCode(control::kOutcomeUncertainCode,
                    "Operazione eseguita ma esito non registrato; non ripetere automaticamente");
  }
  return answer;
}

}  // namespace pexo::daemon
