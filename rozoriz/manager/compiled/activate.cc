/*
 * Makes a staged compiled transfer the active release, by the lightest route that its plan and the
 * current state allow. An unchanged plan only gets a new receipt, a presentation change tries a
 * switch without full activation, and the rest goes through the activation manager. Requested
 * frame policy, credentials and project replacement are first checked and turned into layers on
 * the state controller; any such layer rules out the two light routes. The transfer record is
 * written around these steps, so its phase shows how far an activation came.
 */
#include "rozoriz/manager/compiled/activate.h"

#include "core/managerwire/deployment.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::compiled {
namespace {

// The member of the recorded transfer plan the activation reads.
struct PlanChange {
  std::string change;
  // The plan holds other members too; ignoring them keeps this reader independent of their form.
  static constexpr auto kJsonFields = json::Fields(json::Field("change", &PlanChange::change)).IgnoreUnknown();
};

// Refuses a value outside the three known ones, so the caller can treat what is neither
// "unchanged" nor "presentation" as a full release.
Result<std::string> planChange(const CompiledTransfer& t) {
  if (!t.status.plan) return Error("compiled transfer plan missing");
  PlanChange p;
  PEXO_RETURN_IF_ERROR(json::DecodeValue(t.status.plan->value, p));
  if (p.change != "unchanged" && p.change != "presentation" && p.change != "full-release") {
    return Error("compiled transfer plan change invalid");
  }
  return p.change;
}

// Both absent counts as equal.
bool sameRuntimeContract(const format::Manifest& a, const format::Manifest& b) {
  if (a.rozoriz.has_value() != b.rozoriz.has_value()) return false;
  if (!a.rozoriz) return true;
  // Compares the encoded text, which covers each field the encoding writes. If either encoding
  // fails, the contracts count as different, and the caller takes the full route.
  Result<std::string> x = json::EncodeCompact(*a.rozoriz);
  Result<std::string> y = json::EncodeCompact(*b.rozoriz);
  return x.ok() && y.ok() && *x == *y;
}

// The generation is passed in because it depends on the route: the base generation for an
// unchanged plan, the next one after a full activation.
PresentationReceipt receiptOf(const CompiledTransfer& t, const presentation::Manifest& graph,
                              const format::Manifest& manifest, uint64_t generation) {
  return PresentationReceipt{t.status.transferId, t.status.manifestSha256, graph.presentationId, manifest.buildId,
                             generation};
}

// Whether a failed switch may have left the candidate shown: the pointer
// already names it (a commit confirmed, then a write failed).
bool candidateMayShow(const activation::Manager& m, const format::Release& candidate) {
  // Doubt counts as "may show": a journal that is missing or unreadable, or an unreadable pointer,
  // gives true. A journal in another phase than switching gives false, as does a pointer that is
  // absent or names another release.
  Result<std::optional<PresentationJournal>> j = readPresentationJournal(m.config(), m.pathRules());
  if (!j.ok() || !*j) return true;
  if ((*j)->phase != phase::kSwitching) return false;
  Result<std::optional<PresentationPointer>> p = readPresentationPointer(m.config(), m.pathRules());
  return !p.ok() || (*p && (*p)->releaseName == candidate.name);
}

Status replacementRequired() {
  return OperationError(std::string(activation::code::kProjectReplacementRequired),
                        "Confermare la sostituzione del progetto attualmente installato");
}

}  // namespace

// Without layers, a transfer that needs a frame policy, credentials or a project replacement is
// refused as unavailable instead of being activated without them.
Status activateCompiledTransfer(const Context& ctx, const activation::Manager& m,
                                const activation::ActivationLock& lock, CompiledTransfer& t,
                                const format::Manifest& manifest, const presentation::Manifest& graph,
                                const managerwire::PresentationRequest& request, const ActivationLayers* layers) {
  // The policy was fixed when the transfer was prepared, so the request may repeat it but not
  // change it.
  if (!managerwire::FramePoliciesEqual(request.framePolicy, t.framePolicy)) {
    return Error("frame policy differs from prepared publication");
  }
  FramePolicyLayer frames;
  if (layers != nullptr) {
    PEXO_ASSIGN_OR_RETURN(frames, layers->planFramePolicy(m, t.framePolicy));
  } else if (t.framePolicy) {
    return services::OperationUnavailable("compiled activation frame policy");
  }

  activation::Journal journal;
  PEXO_RETURN_IF_ERROR(m.readJournal(journal));
  const TransferIdentity deployed =
      journal.current ? TransferIdentity{journal.current->manifest.projectId, journal.current->manifest.profileId}
                      : TransferIdentity{m.config().projectId, m.config().profileId};
  // The deployed identity comes from the current release in the journal, and from the
  // configuration when nothing is installed yet.
  const bool replacing = t.identity != deployed;
  if (replacing) {
    if (!request.replacement) return replacementRequired();
    if (layers == nullptr) return services::OperationUnavailable("compiled project replacement");
    PEXO_ASSIGN_OR_RETURN(managerwire::ProjectDeployment deployment, layers->deployment(m, journal));
    // The confirmation must describe the deployment as it is now; if that has changed since the
    // user confirmed, a new confirmation is asked for.
    if (!request.replacement->Matches(deployment)) return replacementRequired();
  } else if (request.replacement) {
    return Error("project replacement confirmation is stale");
  }

  // For the transfer's identity: another project is admitted only below.
  Result<format::Release> verified =
      m.validateReleaseFor(ctx, t.status.releaseName, t.identity.projectId, t.identity.profileId);
  if (!verified.ok()) return verified.status();
  // The name alone does not prove that the release is the one transferred, so its manifest hash
  // and identity are compared with the record.
  if (verified->manifestSha256 != t.status.manifestSha256 || verified->manifest.projectId != t.identity.projectId ||
      verified->manifest.profileId != t.identity.profileId) {
    return Error("compiled transfer release changed");
  }
  PEXO_ASSIGN_OR_RETURN(std::string change, planChange(t));
  // An exhausted generation refuses a replacement before its admission.
  const Result<uint64_t> next = NextGeneration(t.status.base.generation);
  // For other requests the failure is held back, because an unchanged plan keeps its generation
  // and needs no next one.
  if (replacing && !next.ok()) return next.status();

  // The layers stack on the state controller of the Manager copy; the
  // long-lived Manager is never changed.
  std::shared_ptr<services::StateController> state = m.state();
  bool credentialsChanged = false;
  // Credentials in the request count even when the manifest refers to none, so they are not
  // dropped silently.
  if (!manifest.credentialRefs.empty() || !request.credentials.empty()) {
    if (layers == nullptr) return services::OperationUnavailable("compiled activation credentials");
    PEXO_ASSIGN_OR_RETURN(CredentialLayer credentials, layers->planCredentials(m, *verified, request.credentials));
    if (credentials.changed) {
      credentialsChanged = true;
      state = std::move(credentials.state);
    }
  }
  if (replacing) {
    const format::Release* current = journal.current ? &*journal.current : nullptr;
    // The order of wrapping matters: the replacement takes over the controller that may already
    // hold the credential layer, and the frame policy goes outermost.
    PEXO_ASSIGN_OR_RETURN(state, layers->replaceProject(ctx, m, std::move(state), current, *verified));
  }
  if (frames.changed) state = frames.wrap(std::move(state));
  // Both light routes work without the layered controller, so a change held in a layer would be
  // lost on them.
  const bool layered = replacing || credentialsChanged || frames.changed;

  // With a base generation of 7 the receipt also says 7; the pointer and the activation journal
  // are not written here.
  if (!layered && journal.current && change == "unchanged") {
    t.status.phase = "active";
    t.status.receipt = receiptOf(t, graph, manifest, t.status.base.generation);
    return writeTransfer(m, t);
  }
  if (!next.ok()) return next.status();
  const uint64_t generation = *next;
  const Base candidateBase{verified->manifestSha256, graph.presentationId, generation};

  if (!layered && journal.current && change == "presentation" &&
      sameRuntimeContract(journal.current->manifest, manifest)) {
    // A refusal with kFullActivationRequired falls through to the full route below; other failures
    // end the call.
    Status switched = activatePresentationOnly(ctx, m, t, *journal.current, *verified, graph);
    if (switched.ok()) return writeTransfer(m, t);
    const OperationErrorNode* refused = FindOperationError(switched);
    if (refused == nullptr || refused->code() != code::kFullActivationRequired) {
      // A confirmed commit keeps the transfer "activating" for recovery.
      if (refused != nullptr || !candidateMayShow(m, *verified)) {
        // Back to "staged" when the switch was refused with an operation error or the candidate
        // cannot be showing. The write result is dropped so that the caller gets the switch error.
        t.status.phase = "staged";
        (void)writeTransfer(m, t);
      }
      return switched;
    }
  }

  // Written before the activation starts, so an interruption or failure from here on leaves
  // "activating" on record.
  t.status.phase = "activating";
  PEXO_RETURN_IF_ERROR(writeTransfer(m, t));
  activation::ActivationCandidate candidate{
      request.projectName, t.status.transferId,
      activation::PresentationBase{candidateBase.releaseId, candidateBase.presentationId, candidateBase.generation}};
  // A replacement alone does not set this flag; it is passed on for changed credentials or a
  // changed frame policy.
  const bool force = credentialsChanged || frames.changed;
  activation::JournalOutcome done = m.withState(state).activate(lock, ctx, verified->name, "install", force, candidate);
  if (!done.status.ok()) return done.status;
  // The pointer follows a successful activation and precedes the "active" record. If this write
  // fails, the transfer stays "activating" although the release was already activated.
  PEXO_RETURN_IF_ERROR(writePointer(m, PresentationPointer{1, verified->name, verified->name,
                                                            verified->manifestSha256, candidateBase}));
  t.status.phase = "active";
  t.status.receipt = receiptOf(t, graph, manifest, generation);
  return writeTransfer(m, t);
}

}  // namespace pexo::manager::compiled
