// Request execution: read-only words answered at once, mutating words under
// the operation lock, behind the software fence, recorded in an idempotent
// receipt before they run and completed after.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/process_identity.h"
#include "rozoriz/manager/daemon/receipt.h"
#include "rozoriz/manager/daemon/release_control.h"
#include "rozoriz/manager/daemon/signing_trust_control.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/compat/feature_catalog.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/initialize/initialize.h"
#include "rozoriz/manager/install/install.h"
#include "rozoriz/manager/state/restore.h"

namespace pexo::daemon {
namespace {

ControlResponse OnlyError(const pexo::Status& error) {
  ControlResponse r;
  r.error = controlFailure(error);
  return r;
}

ControlResponse OnlyCode(std::string_view code, std::string_view message) {
  return OnlyError(OperationError(std::string(code), std::string(message)));
}

bool Mutating(std::string_view command) {
  for (std::string_view w : {"recover-abnormal-plan", "project-feature-catalog-v2", "project-feature-catalog-v3",
                             "project-status", "rozoriz-endpoint", "status", "software-status",
                             "software-task-status"}) {
    if (command == w) return false;
  }
  return true;
}

// The activation journal as its encoded text; none when it cannot be read.
std::optional<std::string> JournalText(const manager::Manager& m) {
  manager::Journal j;
  if (!m.readJournal(j).ok()) return std::nullopt;
  Result<std::string> text = json::EncodeCompact(j);
  if (!text.ok()) return std::nullopt;
  return *text;
}

bool SigningTrustStatusWord(const ControlRequest& r) {
  return r.command == "signing-trust" && r.signingTrust && r.signingTrust->action == "status";
}

template <class Catalog>
pexo::Status CatalogInto(ControlResponse& r, const Catalog& catalog, const manager::Config& config) {
  if (catalog.platform != config.platform) return Error("running Manager platform differs from enrolled catalog v2 platform");
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(catalog));
  r.projectFeatureCatalog.bytes = std::move(text);
  return pexo::Status();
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

ControlResponse Daemon::ReadOnly(const Context& ctx, const ControlRequest& request) {
  const std::string& c = request.command;
  const manager::Manager& m = *manager_;
  if (c == "recover-abnormal-plan" || c == "status") {
    if (request.scope) {
      pexo::Status scope = manager::requireProjectScope(m, request.scope->projectId, request.scope->profileId);
      if (!scope.ok()) return OnlyError(scope);
    }
    if (c == "status") return Status();
    ControlResponse r;
    r.managerProtocol = 1;
    r.managerVersion = options_.Version;
    r.abnormalRecoveryPlan = n_.abnormalRecoveryPlan(m, ctx);
    return r;
  }
  if (c == "project-feature-catalog-v2" || c == "project-feature-catalog-v3") {
    if (!request.scope) {
      return OnlyCode(kOperationFailedCode, "explicit enrolled project scope required for catalog v2");
    }
    pexo::Status scope = manager::requireProjectScope(m, request.scope->projectId, request.scope->profileId);
    if (!scope.ok()) return OnlyError(scope);
    ControlResponse r;
    r.managerProtocol = 1;
    r.managerVersion = options_.Version;
    pexo::Status st;
    if (c == "project-feature-catalog-v3") {
      auto [catalog, err] = manager::BuildProjectFeatureCatalogV3(ctx, options_.Version);
      st = err.ok() ? CatalogInto(r, catalog, m.config()) : err;
    } else {
      auto [catalog, err] = manager::ProjectFeatureCatalog(ctx, options_.Version);
      st = err.ok() ? CatalogInto(r, catalog, m.config()) : err;
    }
    if (!st.ok()) r.projectFeatureCatalog.bytes.clear();
    r.error = controlFailure(st);
    return r;
  }
  if (c == "project-status" || SigningTrustStatusWord(request)) {
    ControlResponse r = Status();
    pexo::Status st;
    Result<managerwire::ProjectDeployment> deployment = manager::projectDeployment(m);
    if (deployment.ok()) {
      r.projectDeployment = *deployment;
      Result<managerwire::SigningTrustStatus> trust = signingTrustStatus(m.config());
      if (trust.ok()) {
        r.signingTrust = *trust;
      } else {
        st = trust.status();
      }
    } else {
      st = deployment.status();
    }
    r.error = controlFailure(st);
    return r;
  }
  if (c == "rozoriz-endpoint") {
    if (!request.scope) return OnlyCode("rozoriz_endpoint_scope_required", "Identita progetto/dispositivo richiesta");
    ControlResponse r;
    r.managerProtocol = 1;
    r.managerVersion = options_.Version;
    r.managerProcessId = CurrentProcessId();
    r.projectFeatures = {std::string(kEndpointCapability)};
    Result<managerwire::RozorizEndpoint> endpoint =
        RozorizEndpoint(m, ctx, request.scope->projectId, request.scope->profileId, request.requestId);
    if (endpoint.ok()) {
      r.rozorizEndpoint = *endpoint;
    } else {
      r.error = controlFailure(endpoint.status());
    }
    return r;
  }
  return OnlyError(n_.softwareControl(m, ctx, request));  // software-status, software-task-status
}

ControlResponse Daemon::execute(const Context& ctx, const ControlRequest& request) {
  if (!validControl(request)) return OnlyCode(kControlInvalidCode, "Comando Manager non valido");
  if (!Mutating(request.command) || SigningTrustStatusWord(request)) return ReadOnly(ctx, request);

  const manager::Manager& m = *manager_;
  std::unique_lock<OperationLock> op = lockOperation();
  const std::string& c = request.command;
  if (c == "software-update" || c == "software-recover" || c == "software-refresh-recovery") {
    return OnlyError(n_.softwareControl(m, ctx, request));
  }
  if (c != "stop") {
    Result<bool> pending = n_.softwarePending(m.config());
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
      return OnlyCode(kOutcomeUncertainCode, "Esito precedente non confermato; verificare lo stato prima di riprovare");
    }
    return rec.response;
  }

  // A new request.
  if (request.scope && c != "install" && c != "presentation" && c != "signing-trust") {
    pexo::Status scope = manager::requireControlScope(m, request.scope->projectId, request.scope->profileId, c);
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
  const std::optional<std::string> journalBefore = c == "recover" ? JournalText(m) : std::nullopt;
  if (c != "signing-trust") {
    BootStatus working;
    working.state = "working";
    working.message = c;
    set(working);
  }
  HoldForTests(ctx);
  ControlResponse answer = rec.response;
  Result<BootStatus> outcome = Dispatch(ctx, request, answer);
  if (c == "signing-trust") {
    set(previous);
  } else if (outcome.ok()) {
    monitor_ = true;
    set(*outcome);
  } else {
    Result<BootStatus> observed = n_.observeRelease(m, ctx);
    if (observed.ok()) {
      monitor_ = true;
      set(*observed);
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
  answer.automaticBackup = n_.automaticBackupStatus(m);
  answer.error = controlFailure(outcome.status());
  rec.response = answer;
  if (rec.response.initialization && rec.response.initialization->result) {
    rec.response.initialization->result->activationCode.clear();  // shown once, never stored
  }
  rec.complete = true;
  if (!receipts.Write(request.requestId, rec).ok()) {
    return OnlyCode(kOutcomeUncertainCode, "Operazione eseguita ma esito non registrato; non ripetere automaticamente");
  }
  return answer;
}

Result<BootStatus> Daemon::Dispatch(const Context& ctx, const ControlRequest& r, ControlResponse& answer) {
  const manager::Manager& m = *manager_;
  const std::string& c = r.command;
  auto observed = [&](pexo::Status st) -> Result<BootStatus> {
    if (!st.ok()) return st;
    return n_.observeRelease(m, ctx);
  };
  const std::string projectId = r.scope ? r.scope->projectId : m.config().projectId;
  const std::string profileId = r.scope ? r.scope->profileId : m.config().profileId;
  if (c == "stop") return n_.stop(m, ctx);
  if (c == "start") return n_.boot(m, ctx);
  if (c == "stage") {
    Result<manager::Release> staged = manager::StageProjectInbox(m, ctx, projectId, profileId, *r.install);
    if (staged.ok()) {
      managerwire::StagedPackage s;
      s.releaseName = staged->name;
      s.buildId = staged->manifest.buildId;
      s.target = staged->manifest.target;
      s.manifestSha256 = staged->manifestSha256;
      s.packageSha256 = r.install->sha256;
      if (staged->manifest.rozoriz) {
        s.storageProvider = staged->manifest.rozoriz->storageProvider;
        s.schemaVersion = staged->manifest.rozoriz->schemaVersion;
      }
      answer.staged = s;
    }
    return observed(staged.status());
  }
  if (c == "install") {
    manager::JournalOutcome out = manager::InstallProject(m, ctx, projectId, profileId, *r.install);
    answer.installed = out.status.ok();
    return observed(out.status);
  }
  // The transaction runs on the daemon's Manager itself.
  manager::Manager& mm = *manager_;
  if (c == "activate") return observed(mm.Activate(ctx, r.release).status);
  if (c == "rollback") return observed(mm.Rollback(ctx).status);
  if (c == "recover") {
    if (pexo::Status settled = manager::state::RecoverInterruptedRestore(ctx, mm); !settled.ok()) return settled;
    return observed(mm.Recover(ctx).status);
  }
  if (c == "backup-prune") {
    // The ids removed before a failure are reported with it.
    std::vector<std::string> removed;
    pexo::Status pruned = m.state() ? PruneBackups(ctx, *m.state(), &removed)
                                  : Error(std::string(kRetentionControllerUnavailable));
    answer.removedBackupIds = std::move(removed);
    return observed(pruned);
  }
  if (c == "signing-trust") {
    Result<managerwire::SigningTrustStatus> added = addSigningKey(m, *r.signingTrust);
    if (!added.ok()) return added.status();
    Result<managerwire::ProjectDeployment> deployment = manager::projectDeployment(m);
    if (!deployment.ok()) return deployment.status();
    answer.signingTrust = *added;
    answer.projectDeployment = *deployment;
    return BootStatus{};
  }
  if (c == "initialize-rozoriz") {
    Result<managerwire::InitializationStatus> done = manager::InitializeRozoriz(m, ctx, *r.initialization);
    if (!done.ok()) return done.status();
    answer.initialization = std::move(*done);
    return BootStatus{};
  }
  if (c == "recover-abnormal") return observed(n_.recoverAbnormal(m, ctx, r.requestId, *r.abnormalRecovery).status);
  // presentation: its subsystem comes later.
  return manager::OperationUnavailable("control command " + c);
}

}  // namespace pexo::daemon
