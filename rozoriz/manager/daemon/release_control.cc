/*
 * Decides which release is selected, runs start, observe and stop on it, and binds the release
 * words of the control protocol to those operations. Boot, Observe, Stop and RozorizEndpoint share
 * one shape: take the activation lock, let selected() prove that journal, release and launch
 * pointer agree, then talk to the service controller. The lock must come before selected(), so
 * that what was proved still holds while the services are acted on. Words registered with Answer
 * build a whole response, while those registered with Change return a boot status or an error.
 */
#include "rozoriz/manager/daemon/release_control.h"

#include "core/base/utc_time.h"
#include "core/managerwire/request.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/control/peer_identity.h"
#include "rozoriz/manager/daemon/daemon.h"
#include "rozoriz/manager/daemon/handlers.h"
#include "rozoriz/manager/install/deployment.h"
#include "rozoriz/manager/state/restore.h"

namespace pexo::daemon {
namespace {

using manager::format::Release;
using manager::services::BackendState;
using manager::services::BootStatus;

// Null when the service controller offers no boot services, so callers run NeedInspector before
// they dereference it.
manager::services::BootServices* Inspector(const manager::activation::Manager& m) {
  return m.services()->bootServices();
}

Status NeedInspector(const manager::activation::Manager& m) {
  if (Inspector(m) == nullptr) return Error("trusted boot service controller required");
  return Status();
}

// Name and build id come from the verified release, not from the backend's report; only the state
// and process id are the caller's.
BootStatus StatusOf(std::string state, const Release& r, int64_t pid) {
  BootStatus s;
  s.state = std::move(state);
  s.releaseName = r.name;
  s.buildId = r.manifest.buildId;
  s.processId = pid;
  return s;
}

BootStatus Inactive() {
  BootStatus s;
  s.state = "inactive";
  return s;
}

}  // namespace

// The order of the tests is the precedence: a backend both stopped and suspended for maintenance
// reads "stopped", and one suspended with admission off reads "maintenance", not "fenced".
std::string ObservedState(const BackendState& b) {
  if (b.stopped) return "stopped";
  if (b.maintenanceSuspended) return "maintenance";
  if (!b.admissionEnabled) return "fenced";
  return "active";
}

// Succeeds with an empty release only for an inactive journal that names no current one. Every
// other pairing except active with a current release asks for recovery, for example inactive with
// a current release still recorded.
Result<Selection> selected(const manager::activation::Manager& m, const Context& ctx) {
  Selection sel;
  PEXO_RETURN_IF_ERROR(m.readJournal(sel.journal));
  const manager::activation::Journal& j = sel.journal;
  if (j.phase == manager::activation::phase::kInactive && !j.current) return sel;
  if (!(j.phase == manager::activation::phase::kActive && j.current)) {
    return OperationError(std::string(manager::activation::code::kRecoveryRequired),
                          std::string(kRecoveryRequiredMessage));
  }
  PEXO_ASSIGN_OR_RETURN(Release verified, m.validateRelease(ctx, j.current->name));
  // The name alone does not identify a release: its manifest must still have the hash the journal
  // recorded at activation.
  if (verified.manifestSha256 != j.current->manifestSha256) return Error("selected journal release identity changed");
  manager::activation::LaunchPointer p;
  PEXO_RETURN_IF_ERROR(manager::config::readBoundedJSON(manager::activation::LaunchPointerPath(m.config()),
                                                        manager::activation::kLaunchPointerReadLimit, p));
  // The operation id ties the pointer to the very activation in the journal, so a pointer left by
  // an earlier activation of the same release is refused too.
  if (p.formatVersion != 1 || p.releaseName != verified.name || p.buildId != verified.manifest.buildId ||
      p.manifestSha256 != verified.manifestSha256 || p.operationId != j.operationId) {
    return Error("selected launch pointer differs from active journal");
  }
  // The move comes last because the checks above still read `verified`.
  sel.release = std::move(verified);
  return sel;
}

// Brings the backend up only as far as needed: one already running with admission enabled is
// inspected and reported, without being started or enabled again.
Result<BootStatus> Boot(const manager::activation::Manager& m, const Context& ctx) {
  PEXO_ASSIGN_OR_RETURN(manager::activation::ActivationLock lock, m.locked());
  PEXO_RETURN_IF_ERROR(m.presentation().reconcile(ctx, m.config()));
  PEXO_ASSIGN_OR_RETURN(Selection sel, selected(m, ctx));
  if (!sel.release) return Inactive();
  const Release& r = *sel.release;
  PEXO_RETURN_IF_ERROR(m.conversion().requirePreservedHistoryReader(ctx, m.config(), r));
  PEXO_RETURN_IF_ERROR(NeedInspector(m));
  manager::services::BootServices& inspector = *Inspector(m);
  PEXO_ASSIGN_OR_RETURN(BackendState b, inspector.Inspect(ctx, r));
  if (b.stopped) {
    // The state check precedes the start, with the same release as both old and new. The backend
    // then starts fenced and must be ready before anything below can admit work to it.
    PEXO_RETURN_IF_ERROR(m.state()->ValidateChange(ctx, &r, r));
    PEXO_RETURN_IF_ERROR(m.services()->StartFenced(ctx, r));
    PEXO_RETURN_IF_ERROR(m.services()->Ready(ctx, r));
    // The first inspection described the stopped backend; the admission test and the process id
    // need the new one.
    PEXO_ASSIGN_OR_RETURN(b, inspector.Inspect(ctx, r));
  }
  // A maintenance suspension is left alone unless the API admission is fenced as well. With
  // admission off, suspended true and API fence false, Enable is skipped and the answer is
  // "maintenance"; with the API fence true, Enable runs.
  if (!b.admissionEnabled && (!b.maintenanceSuspended || b.apiAdmissionFenced)) {
    PEXO_RETURN_IF_ERROR(m.services()->Enable(ctx, r));
    PEXO_ASSIGN_OR_RETURN(b, inspector.Inspect(ctx, r));
  }
  return StatusOf(b.maintenanceSuspended ? "maintenance" : "active", r, b.processId);
}

// Unlike Boot it neither reconciles the presentation nor starts or enables anything; it reports
// what one inspection finds.
Result<BootStatus> Observe(const manager::activation::Manager& m, const Context& ctx) {
  PEXO_ASSIGN_OR_RETURN(manager::activation::ActivationLock lock, m.locked());
  PEXO_ASSIGN_OR_RETURN(Selection sel, selected(m, ctx));
  if (!sel.release) return Inactive();
  PEXO_RETURN_IF_ERROR(NeedInspector(m));
  PEXO_ASSIGN_OR_RETURN(BackendState b, Inspector(m)->Inspect(ctx, *sel.release));
  return StatusOf(ObservedState(b), *sel.release, b.processId);
}

Result<BootStatus> Stop(const manager::activation::Manager& m, const Context& ctx) {
  PEXO_ASSIGN_OR_RETURN(manager::activation::ActivationLock lock, m.locked());
  PEXO_ASSIGN_OR_RETURN(Selection sel, selected(m, ctx));
  if (!sel.release) return Inactive();
  const Release& r = *sel.release;
  Result<manager::services::StopEvidence> e = m.services()->FenceAndStop(ctx, &r);
  // A successful call is not enough: all four facts must hold and the evidence must name this
  // release. If the backend stopped but a session stayed open, the answer is stop unconfirmed.
  const bool confirmed = e.ok() && e->commandsReleased && e->sessionsClosed && e->externalOwnersExited &&
                         e->backendStopped && e->releaseName == r.name;
  if (!confirmed) {
    // When the call itself failed its error goes along as the cause; incomplete evidence has no
    // error to pass on.
    return OperationError(std::string(manager::activation::code::kStopUnconfirmed),
                          "Arresto Rozoriz non confermato; il blocco resta attivo", e.ok() ? Status() : e.status());
  }
  // Process id 0, as the evidence just confirmed that the backend has stopped.
  return StatusOf("stopped", r, 0);
}

Result<managerwire::RozorizEndpoint> RozorizEndpoint(const manager::activation::Manager& m, const Context& ctx,
                                                     std::string_view projectId, std::string_view profileId,
                                                     std::string_view requestId) {
  PEXO_ASSIGN_OR_RETURN(manager::activation::ActivationLock lock, m.locked());
  // The scope is checked against this Manager before the journal is read, so a request for another
  // project learns nothing about the selection.
  PEXO_RETURN_IF_ERROR(manager::install::requireProjectScope(m, projectId, profileId));
  PEXO_ASSIGN_OR_RETURN(Selection sel, selected(m, ctx));
  if (!sel.release || sel.release->manifest.projectId != projectId) {
    return OperationError("rozoriz_endpoint_unavailable", "Nessun Rozoriz attivo per questo progetto");
  }
  auto* supervisor = m.services()->endpointServices();
  if (supervisor == nullptr) {
    return OperationError("rozoriz_endpoint_unsupported", "Il controller non espone un endpoint Rozoriz verificato");
  }
  PEXO_ASSIGN_OR_RETURN(manager::services::ProcessEndpoint p, supervisor->RozorizEndpoint(ctx, *sel.release));
  managerwire::RozorizEndpoint e;
  e.formatVersion = 1;
  e.capability = std::string(kEndpointCapability);
  e.requestId = std::string(requestId);
  e.projectId = std::string(projectId);
  e.profileId = std::string(profileId);
  e.buildId = p.buildId;
  e.processId = p.processId;
  e.generation = p.generation;
  e.host = p.host;
  e.port = p.port;
  // Stamped after the supervisor has answered, so the validity of 5000 ms counts from a completed
  // observation.
  e.observedAt = FormatUtcTime(m.now());
  e.validForMs = 5000;
  managerwire::ManagerRequest asked;
  asked.projectId = e.projectId;
  asked.profileId = e.profileId;
  asked.requestId = e.requestId;
  // The record is checked at age zero against a request rebuilt from its own ids, so an endpoint
  // that breaks the record's rules is returned as an error and not published.
  PEXO_RETURN_IF_ERROR(e.Validate(asked, std::chrono::nanoseconds(0)));
  return e;
}

void AddReleaseHandlers(Handlers& h) {
  using control::ControlRequest;
  using control::ControlResponse;
  h.Answer("status", [](Daemon& d, const Context&, const ControlRequest&) { return d.Status(); });
  h.Answer("recover-abnormal-plan", [](Daemon& d, const Context& ctx, const ControlRequest&) {
    ControlResponse r;
    r.managerProtocol = 1;
    r.managerVersion = d.options().Version;
    r.abnormalRecoveryPlan = d.neighbours().releases->abnormalRecoveryPlan(d.manager(), ctx);
    return r;
  });
  // A missing scope yields a bare coded answer. Later failures are put in `error` of a response
  // that already carries the version, process id and capability.
  h.Answer("rozoriz-endpoint", [](Daemon& d, const Context& ctx, const ControlRequest& request) {
    if (!request.scope) return OnlyCode("rozoriz_endpoint_scope_required", "Identita progetto/dispositivo richiesta");
    ControlResponse r;
    r.managerProtocol = 1;
    r.managerVersion = d.options().Version;
    r.managerProcessId = control::CurrentProcessId();
    r.projectFeatures = {std::string(kEndpointCapability)};
    Result<managerwire::RozorizEndpoint> endpoint =
        RozorizEndpoint(d.manager(), ctx, request.scope->projectId, request.scope->profileId, request.requestId);
    if (endpoint.ok()) {
      r.rozorizEndpoint = *endpoint;
    } else {
      r.error = control::controlFailure(endpoint.status());
    }
    return r;
  });

  h.Change("start", [](Daemon& d, const Context& ctx, const ControlRequest&, ControlResponse&) {
    return d.neighbours().releases->boot(d.manager(), ctx);
  });
  h.Change("stop", [](Daemon& d, const Context& ctx, const ControlRequest&, ControlResponse&) {
    return d.neighbours().releases->stop(d.manager(), ctx);
  });
  // The transactions run on the daemon's Manager itself.
  h.Change("activate", [](Daemon& d, const Context& ctx, const ControlRequest& r, ControlResponse&) {
    return d.observed(ctx, d.manager().Activate(ctx, r.release).status);
  });
  h.Change("rollback", [](Daemon& d, const Context& ctx, const ControlRequest&, ControlResponse&) {
    return d.observed(ctx, d.manager().Rollback(ctx).status);
  });
  h.Change("recover", [](Daemon& d, const Context& ctx, const ControlRequest&, ControlResponse&) -> Result<BootStatus> {
    // An interrupted restore is settled first; if that fails, Recover does not run and the
    // restore's error is the answer.
    if (Status settled = manager::state::RecoverInterruptedRestore(ctx, d.manager()); !settled.ok()) return settled;
    return d.observed(ctx, d.manager().Recover(ctx).status);
  });
  h.Change("recover-abnormal", [](Daemon& d, const Context& ctx, const ControlRequest& r, ControlResponse&) {
    return d.observed(ctx, d.neighbours().releases->recoverAbnormal(d.manager(), ctx, r.requestId, *r.abnormalRecovery).status);
  });
}

}  // namespace pexo::daemon
