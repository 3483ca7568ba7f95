/*
 * Serves the requests that bring a compiled release onto the host: prepare checks the signed
 * envelope and records a plan, object puts missing contents in the store, stage assembles and
 * promotes the release, activate switches to it. Presentation() checks the request and platform,
 * takes the activation lock and hands over to the helper for the step. The steps share a
 * CompiledTransfer record on disk, whose phase decides which step may follow and whose base must
 * match the installed one until the transfer is active. A receipt reads that record and, after an
 * interrupted activation, looks in the journals for proof of the outcome.
 */
#include "rozoriz/manager/compiled/presentation.h"

#include "core/archive/io.h"
#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/atomic_write.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/compiled/activate.h"
#include "rozoriz/manager/compiled/current.h"
#include "rozoriz/manager/compiled/garbage.h"
#include "rozoriz/manager/compiled/promote.h"
#include "rozoriz/manager/compiled/retention.h"
#include "rozoriz/manager/compiled/switch.h"
#include "rozoriz/manager/compiled/transfer.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/release/inbox.h"
#include "rozoriz/manager/release/manifest_check.h"
#include "rozoriz/manager/release/signing_trust.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::compiled {
namespace {

constexpr int64_t kMaxDeltaBaseBytes = int64_t{64} << 20;

// The generation counts too: a rollback brings back the same release and presentation under a
// higher generation, so a base taken at generation 5 no longer matches the same pair at generation
// 6.
bool sameBase(const Base& a, const Base& b) {
  return a.releaseId == b.releaseId && a.presentationId == b.presentationId && a.generation == b.generation;
}

Result<json::Value> planValue(const RecordedPlan& plan) {
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeCompact(plan));
  return json::Parse(text);
}

// Removes the workspace when the request ends.
class WorkspaceGuard {
 public:
  explicit WorkspaceGuard(std::string path) : path_(std::move(path)) {}
  ~WorkspaceGuard() { removeCompiledWorkspace(path_); }
  WorkspaceGuard(const WorkspaceGuard&) = delete;
  WorkspaceGuard& operator=(const WorkspaceGuard&) = delete;

 private:
  std::string path_;
};

Status writeEnvelopeFile(const std::string& path, std::string_view bytes, config::FlushGroup& group) {
  archive::MemoryReader r(bytes);
  return config::writeNewFile(path, r, static_cast<int64_t>(bytes.size()), 0600, &group);
}

// The transfer's directory, built under a temporary name and renamed into
// place once its state record is on disk.
Status createTransferDirectory(const activation::Manager& m, CompiledTransfer& t,
                               const std::map<std::string, std::string>& envelope) {
  const std::string parent = winpath::Join(config::StateDataDir(m.config()), kTransfersDir);
  PEXO_RETURN_IF_ERROR(config::mkdirAllExact(parent, 0700));
  const std::string target = TransferDir(m.config(), t.status.transferId);
  // Lstat does not follow links, so a link under this name counts as an existing transfer too. An
  // error other than not-found is returned, because it leaves open whether the name is taken.
  Result<win::FileStat> existing = win::Lstat(target);
  if (existing.ok()) return Error("transfer identity already exists; inspect its receipt");
  if (!IsNotFound(existing.status())) return existing.status();
  PEXO_ASSIGN_OR_RETURN(std::string suffix, NewUuidString());
  // The temporary lies in the same parent as the target, so a plain rename can publish it, and its
  // random suffix keeps it apart from what an interrupted preparation left.
  const std::string temp = winpath::Join(parent, std::string(kPrepareTemporaryPrefix) + suffix);
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(temp, nullptr));
  Status built = [&]() -> Status {
    PEXO_RETURN_IF_ERROR(win::Chmod(temp, 0700));
    config::FlushGroup group;
    for (const auto& [name, bytes] : envelope) {
      PEXO_RETURN_IF_ERROR(writeEnvelopeFile(winpath::Join(temp, name), bytes, group));
    }
    PEXO_RETURN_IF_ERROR(group.Finish());
    t.updatedAt = activation::FormatJournalTime(m.now());
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(t));
    PEXO_RETURN_IF_ERROR(m.write(winpath::Join(temp, kTransferFile), text, kJournalMode));
    // The directory's entries are flushed before the rename: otherwise a power cut could leave the
    // final name on a directory that lacks some of its files.
    PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(temp));
    // Write-through is the sole flag. Without the flag for replacing, the move fails when the
    // target has appeared since the Lstat, and that case gets the same message as above.
    Status moved = win::MoveFileEx(temp, target, win::kMoveFileWriteThrough);
    if (!moved.ok()) {
      if (IsWin32(moved, win32::kAlreadyExists) || IsWin32(moved, win32::kFileExists)) {
        return Error("transfer identity already exists; inspect its receipt");
      }
      return moved;
    }
    return win::atomic::FlushDirectory(parent);
  }();
  if (!built.ok()) removeCompiledWorkspace(temp);
  return built;
}

struct Current {
  PresentationStatus status;
  CurrentPresentation presentation;
};

// Checks run from the cheapest to the ones that need verified data: base, upload sizes and
// checksums, manifest signature, compatibility, graph, then reservation and plan. The transfer
// directory is made last, so a refusal before it leaves no transfer that a later request could
// load.
PresentationAnswer prepare(const Context& ctx, const activation::Manager& m,
                           const release::CompatibilityCheck& compatible, std::string_view uploadBase,
                           std::string_view projectId, std::string_view profileId,
                           const managerwire::PresentationRequest& r, const CurrentPresentation& current) {
  // Failed answers also say "prepared" and carry these identifying fields, so a caller has to look
  // at the error before the phase.
  PresentationAnswer a{PreparedStatus(), Status()};
  a.status.base = current.base;
  a.status.transferId = r.transferId;
  a.status.manifestSha256 = r.manifestSha256;
  auto fail = [&](Status st) {
    a.error = std::move(st);
    return a;
  };
  if (!sameBase(r.base, current.base)) {
    return fail(OperationError("presentation_base_changed", "La release installata e cambiata; nessuna modifica applicata"));
  }
  const std::string base(uploadBase);
  Result<std::string> raw = readPresentationInbox(ctx, m.config(), base + ".manifest.json", kManifestUploadLimit);
  if (!raw.ok()) return fail(raw.status());
  Result<std::string> sig = readPresentationInbox(ctx, m.config(), base + ".manifest.sig", kSignatureUploadLimit);
  if (!sig.ok()) return fail(sig.status());
  Result<std::string> graphBytes = readPresentationInbox(ctx, m.config(), base + ".graph.json", kGraphUploadLimit);
  if (!graphBytes.ok()) return fail(graphBytes.status());
  Result<std::string> graphSig = readPresentationInbox(ctx, m.config(), base + ".graph.sig", kSignatureUploadLimit);
  if (!graphSig.ok()) return fail(graphSig.status());
  // The request declares hashes for the manifest and its signature alone. The graph and its
  // signature are checked further down by compiledGraph(), with the same keys and the verified
  // manifest.
  if (Sha256Hex(*raw) != r.manifestSha256 || Sha256Hex(*sig) != r.signatureSha256) {
    return fail(Error("compiled envelope transfer checksum differs"));
  }
  Result<format::SigningKeys> keys = release::effectiveSigningKeys(m.pathRules().trustedPathCheck(), m.config());
  if (!keys.ok()) return fail(keys.status());
  Result<format::Manifest> manifest = release::VerifyManifest(*raw, *sig, *keys, projectId, profileId);
  if (!manifest.ok()) return fail(manifest.status());
  if (manifest->formatVersion != 5) return fail(Error("compiled transfer envelope changed"));
  Status compat = compatible(*manifest);
  if (!compat.ok()) return fail(compat);
  Result<presentation::Manifest> graph = release::compiledGraph(*graphBytes, *graphSig, *keys, *manifest);
  if (!graph.ok()) return fail(graph.status());
  const std::string name = release::ReleaseName(manifest->buildId, *raw);
  Status reserved = reserveCompiledTransfer(ctx, m, r.transferId, true, name, *graph);
  if (!reserved.ok()) return fail(reserved);
  Result<presentation::Store> store = compiledStore(m.config());
  if (!store.ok()) return fail(store.status());
  Result<std::vector<presentation::Artifact>> missing = store->Missing(ctx, *graph);
  if (!missing.ok()) return fail(missing.status());
  // Stays a full release when no graph is installed or the installed one has another identity;
  // Classify is asked only about two graphs of the same identity.
  presentation::Change change = presentation::Change::kFullRelease;
  if (current.graph && current.graph->identity == graph->identity) {
    Result<presentation::Change> classified = presentation::Classify(*current.graph, *graph);
    if (!classified.ok()) return fail(classified.status());
    change = *classified;
  }
  // The frame-policy layer is not part of this build: a preparation that
  // names a policy is refused before anything is written.
  if (r.framePolicy) return fail(services::OperationUnavailable("compiled frame policy"));
  RecordedPlan plan;
  plan.base = current.base;
  plan.change = std::string(presentation::ChangeName(change));
  plan.engineId = graph->engineId;
  plan.controlContractId = graph->controlContractId;
  plan.presentationId = graph->presentationId;
  plan.missing = *missing;
  // Counts what is still to be sent, not the size of the release: of artifacts of 10, 20 and 30
  // bytes with the second already in the store, the sum is 40.
  for (const presentation::Artifact& x : plan.missing) plan.transferBytes += x.bytes;
  Result<json::Value> value = planValue(plan);
  if (!value.ok()) return fail(value.status());
  a.status.plan = RawJson{*value};
  // Offers a delta base for a missing backend when the installed graph has an artifact of the same
  // path and role. Both sizes must be within the limit, and the store must still pass its check of
  // the base, since a patch cannot be applied without it.
  if (current.graph) {
    for (const presentation::Artifact& x : plan.missing) {
      if (x.role != presentation::kRoleBackend) continue;
      for (const presentation::Artifact& c : current.graph->artifacts) {
        if (c.path != x.path || c.role != x.role) continue;
        if (x.bytes > kMaxDeltaBaseBytes || c.bytes > kMaxDeltaBaseBytes) continue;
        if (!store->Check(ctx, c).ok()) continue;
        a.status.deltaBases.push_back(PresentationDeltaBase{x.sha256, c.sha256, c.bytes});
      }
    }
  }
  CompiledTransfer t;
  t.formatVersion = 1;
  t.identity = {std::string(projectId), std::string(profileId)};
  // Copied after the plan and delta bases are filled in, so the record holds what the client is
  // told; object() compares a later delta with these recorded offers.
  t.status = a.status;
  t.framePolicy = r.framePolicy;
  Status made = createTransferDirectory(m, t,
                                        {{"manifest.json", *raw},
                                         {"manifest.sig", *sig},
                                         {"compiled-presentation.json", *graphBytes},
                                         {"compiled-presentation.sig", *graphSig}});
  if (!made.ok()) return fail(made);
  return a;
}

Status object(const Context& ctx, const activation::Manager& m, std::string_view uploadBase, CompiledTransfer& t,
              const presentation::Manifest& graph, const presentation::Store& store,
              const managerwire::PresentationRequest& r) {
  // A staged or later transfer takes no more objects, because its release has already been
  // assembled from the store.
  if (t.status.phase != "prepared" && t.status.phase != "receiving") {
    return Error("compiled transfer is not receiving objects");
  }
  const presentation::Artifact* target = nullptr;
  for (const presentation::Artifact& a : graph.artifacts) {
    if (a.sha256 == r.objectSha256) {
      target = &a;
      break;
    }
  }
  if (target == nullptr) return Error("object is outside authenticated compiled graph");
  const std::string name = std::string(uploadBase) + (r.delta ? ".patch" : ".object");
  PEXO_ASSIGN_OR_RETURN(win::File f, release::openInboxPackage(m.config().inbox, name));
  // Read from the open handle, so the type and size checked here are those of the file the reader
  // then consumes.
  Result<win::FileInformation> info = win::GetFileInformationByHandle(f);
  constexpr uint32_t kNotRegular =
      win::kFileAttributeDirectory | win::kFileAttributeReparsePoint | win::kFileAttributeDevice;
  if (!info.ok() || (info->attributes & kNotRegular) != 0) return Error("regular compiled object upload required");
  config::FileReader reader(f);
  Result<bool> put = false;
  if (r.delta) {
    const managerwire::BinaryDelta& d = *r.delta;
    bool offered = false;
    // The base must be one that prepare() offered for this very output, with the same hash and
    // size. The declared output size must match the graph, and the declared patch size the
    // uploaded file.
    for (const PresentationDeltaBase& b : t.status.deltaBases) {
      if (b.outputSha256 == target->sha256 && b.baseSha256 == d.baseSha256 && b.baseBytes == d.baseBytes) {
        offered = true;
      }
    }
    if (!offered || d.outputBytes != target->bytes || static_cast<int64_t>(info->size) != d.patchBytes) {
      return Error("binary delta differs from authenticated source/target graph");
    }
    put = store.PutDelta(ctx, &reader, d);
  } else {
    if (static_cast<int64_t>(info->size) != target->bytes) return Error("compiled object size differs");
    put = store.Put(ctx, &reader, *target);
  }
  if (!put.ok()) {
    // Gets a code of its own so that the client can tell it from other failures and send the whole
    // object instead; the cause stays attached.
    if (Is(put.status(), managerwire::DeltaUnavailable())) {
      return OperationError("presentation_delta_unavailable", "Trasferire l'oggetto completo verificato", put.status());
    }
    return put.status();
  }
  t.status.phase = "receiving";
  return writeTransfer(m, t);
}

Status stage(const Context& ctx, const activation::Manager& m, const release::CompatibilityCheck& compatible,
             CompiledTransfer& t, const TransferEnvelope& env, const presentation::Store& store) {
  if (t.status.phase == "staged" || t.status.phase == "active") return Status();
  // The build id and the first 16 hex digits of the manifest hash: build "b7" with a hash that
  // starts 0123456789abcdef01 gives "b7-0123456789abcdef".
  const std::string name = env.manifest.buildId + "-" + t.status.manifestSha256.substr(0, 16);
  PEXO_RETURN_IF_ERROR(reserveCompiledTransfer(ctx, m, t.status.transferId, false, name, env.graph));
  PEXO_ASSIGN_OR_RETURN(std::string suffix, NewUuidString());
  const std::string workspace = winpath::Join(m.config().releaseRoot, ".compiled-payload-" + suffix);
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(workspace, nullptr));
  // Placed after the creation, so a failed creation removes nothing, and before the chmod, so a
  // failed chmod leaves nothing. It also runs after a successful promotion.
  WorkspaceGuard guard(workspace);
  PEXO_RETURN_IF_ERROR(win::Chmod(workspace, 0700));
  // Windows keeps no owner-only mode bits: the workspace is as private as
  // the release root's access rules make it, which retention proved.
  PEXO_ASSIGN_OR_RETURN(std::string assembled, store.assemble(ctx, workspace, false, env.graph));
  // The release is in place before the record says "staged". After a crash between the two the
  // phase is still the old one, and the next stage request goes through the whole step again.
  PEXO_ASSIGN_OR_RETURN(format::Release promoted,
                        promoteCompiled(ctx, m.config(), assembled, t, env.manifest, env.graph, compatible));
  t.status.releaseName = promoted.name;
  t.status.phase = "staged";
  return writeTransfer(m, t);
}

// Whether the activation of a transfer left "activating" is proven to have
// ended without taking effect. Asked under the activation lock, so nothing
// is in flight: nothing is unfinished, and either the activation journal of
// that transfer settled on another release, or nothing moved the current
// base since the preparation (each commit raises its generation) or since
// the confirmed rollback of that transfer's switch.
bool provenNotCommitted(const Context& ctx, const activation::Manager& m, const CompiledTransfer& t) {
  // Doubt counts as not proven: an unreadable or unfinished journal of either kind gives false,
  // and receipt() then answers with the stored phase.
  Result<std::optional<PresentationJournal>> pj = readPresentationJournal(m.config(), m.pathRules());
  if (!pj.ok() || (*pj && Unfinished((*pj)->phase))) return false;
  activation::Journal aj;
  if (!m.readJournal(aj).ok() || !aj.Settled()) return false;
  // The settled journal names this transfer, so the release it calls current decides. No current
  // release, or one with another manifest, means the transfer did not take effect.
  if (aj.compiledTransferId == t.status.transferId) {
    return !aj.current || aj.current->manifestSha256 != t.status.manifestSha256;
  }
  Result<CurrentPresentation> current = currentPresentation(ctx, m);
  if (!current.ok()) return false;
  if (sameBase(current->base, t.status.base)) return true;
  // A rollback raises the generation of the restored presentation. For a transfer prepared at 5
  // whose rolled-back switch recorded the previous one at 6, a current base at 6 proves the
  // failure, while 7 shows a later change and proves nothing.
  const bool undone = *pj && (*pj)->phase == phase::kRolledBack && (*pj)->transferId == t.status.transferId &&
                      sameBase((*pj)->change.base, t.status.base) && (*pj)->previous;
  return undone && sameBase(current->base, (*pj)->previous->base);
}

PresentationAnswer receipt(const Context& ctx, const activation::Manager& m,
                           const release::CompatibilityCheck& compatible, std::string_view projectId,
                           std::string_view profileId, const managerwire::PresentationRequest& r) {
  Result<CompiledTransfer> t = loadTransfer(m.config(), m.pathRules(), r.transferId, projectId, profileId);
  if (!t.ok()) {
    // Collected as a finished transfer beyond the cap.
    Result<bool> expired = transferExpired(m.config(), r.transferId);
    if (expired.ok() && *expired) return {PresentationStatus{}, Error("compiled transfer receipt expired")};
    return {PresentationStatus{}, t.status()};
  }
  // Compared with the base of the preparation, not the current one, because a successful
  // activation has itself moved the current base.
  if (!sameBase(r.base, t->status.base)) {
    return {t->status, Error("compiled transfer base differs from preparation")};
  }
  // Only an activation without a recorded outcome needs proof. Commit is tested first, then
  // failure; if neither can be shown, the stored "activating" is answered.
  if (t->status.phase == "activating" && !t->status.receipt) {
    std::optional<Base> committed = presentationCommitForTransfer(m, *t);
    if (committed) {
      Result<TransferEnvelope> env = transferEnvelope(m.config(), *t, compatible);
      if (!env.ok()) return {t->status, env.status()};
      PresentationStatus s = t->status;
      s.phase = "active";
      s.receipt = PresentationReceipt{t->status.transferId, t->status.manifestSha256, committed->presentationId,
                                      env->manifest.buildId, committed->generation};
      return {s, Status()};
    }
    // A crash ended the activation and recovery undid it: a clear failure,
    // not an activation that seems to go on.
    if (provenNotCommitted(ctx, m, *t)) {
      PresentationStatus s = t->status;
      s.phase = std::string(phase::kRolledBack);
      return {s, Status()};
    }
  }
  return {t->status, Status()};
}

}  // namespace

PresentationStatus InactiveStatus() {
  PresentationStatus s;
  s.formatVersion = 1;
  s.feature = "compiled-presentation-v1";
  s.available = true;
  s.supportsDelta = true;
  s.framePolicyVersion = 1;
  s.phase = "inactive";
  return s;
}

PresentationStatus PreparedStatus() {
  PresentationStatus s = InactiveStatus();
  s.phase = "prepared";
  return s;
}

std::optional<Base> presentationCommitForTransfer(const activation::Manager& m, const CompiledTransfer& t) {
  RecordedPlan plan;
  // Without a readable plan the expected presentation is unknown, and `proves` then refuses both
  // journals.
  const bool hasPlan = t.status.plan && json::DecodeValue(t.status.plan->value, plan).ok();
  // The base must carry this transfer's manifest hash and planned presentation, with a generation
  // above the one prepared from: prepared at 3, it takes 4 or more. The last test rules out an
  // earlier commit of the same release.
  auto proves = [&](const Base& b) {
    return hasPlan && b.releaseId == t.status.manifestSha256 && b.presentationId == plan.presentationId &&
           b.generation > t.status.base.generation;
  };
  Result<std::optional<PresentationJournal>> j = readPresentationJournal(m.config(), m.pathRules());
  if (!j.ok()) return std::nullopt;
  if (*j && (*j)->phase == phase::kActive && (*j)->transferId == t.status.transferId &&
      (*j)->candidate.manifestSha256 == t.status.manifestSha256 && sameBase((*j)->change.base, t.status.base) &&
      proves((*j)->candidate.base)) {
    return (*j)->candidate.base;
  }
  activation::Journal aj;
  if (!m.readJournal(aj).ok()) return std::nullopt;
  // The second source is the activation journal, which has to be active, confirmed and free of a
  // failure code. If it proves nothing either, the result is empty, which does not yet mean that
  // the activation failed.
  if (aj.phase == activation::phase::kActive && aj.compiledCommitConfirmed && aj.failureCode.empty() &&
      aj.compiledTransferId == t.status.transferId && aj.current &&
      aj.current->manifestSha256 == t.status.manifestSha256 && aj.compiledPresentationBase) {
    const Base b{aj.compiledPresentationBase->releaseId, aj.compiledPresentationBase->presentationId,
                 aj.compiledPresentationBase->generation};
    if (proves(b)) return b;
  }
  return std::nullopt;
}

PresentationAnswer Presentation(const Context& ctx, const activation::Manager& m,
                                const release::CompatibilityCheck& compatible, std::string_view uploadBase,
                                std::string_view projectId, std::string_view profileId,
                                const managerwire::PresentationRequest& r, const ActivationLayers* layers) {
  Status valid = r.Validate();
  if (!valid.ok()) return {PresentationStatus{}, valid};
  // Refused before the lock is taken, so the client gets this answer even while another holder has
  // the lock.
  if (m.config().platform != kCompiledPlatform) {
    return {PresentationStatus{},
            OperationError("rozoriz_manager_upgrade_required", "Moduli compilati non qualificati su questa piattaforma")};
  }
  Result<activation::ActivationLock> lock = m.locked();
  if (!lock.ok()) return {PresentationStatus{}, lock.status()};
  // What a crashed request left is cleared first; retention needs it gone.
  Status swept = sweepCompiledDebris(ctx, m);
  // Answered before the current base is read and whatever the sweep returned. A failed sweep stops
  // just prepare and stage, which put new directories on disk.
  if (r.action == "receipt") return receipt(ctx, m, compatible, projectId, profileId, r);

  Result<CurrentPresentation> current = currentPresentation(ctx, m);
  if (!current.ok()) return {PresentationStatus{}, current.status()};
  PresentationStatus now = InactiveStatus();
  now.base = current->base;
  // Generation 0 is the base of a host with no presentation yet.
  if (current->base.generation != 0) now.phase = "active";
  if (r.action == "status") return {now, Status()};
  if (r.action == "prepare") {
    if (!swept.ok()) return {PreparedStatus(), swept};
    return prepare(ctx, m, compatible, uploadBase, projectId, profileId, r, *current);
  }
  if (r.action != "object" && r.action != "stage" && r.action != "activate") {
    return {now, Error("unsupported compiled transfer action")};
  }
  Result<CompiledTransfer> loaded = loadTransfer(m.config(), m.pathRules(), r.transferId, projectId, profileId);
  if (!loaded.ok()) return {now, loaded.status()};
  CompiledTransfer t = std::move(*loaded);
  if (!sameBase(r.base, t.status.base)) return {t.status, Error("compiled transfer base differs from preparation")};
  if (r.action == "activate" && !managerwire::FramePoliciesEqual(r.framePolicy, t.framePolicy)) {
    return {t.status, Error("frame policy differs from prepared publication")};
  }
  // Once active, a transfer has moved the base itself, so the difference is expected there and a
  // repeated stage or activate can still succeed.
  if (!sameBase(current->base, t.status.base) && t.status.phase != "active") {
    return {t.status, OperationError("presentation_base_changed",
                                     "Il Rozoriz e cambiato dopo la preparazione; aggiornare lo stato prima di pubblicare")};
  }
  Result<TransferEnvelope> env = transferEnvelope(m.config(), t, compatible);
  if (!env.ok()) return {t.status, env.status()};
  Result<presentation::Store> store = compiledStore(m.config());
  if (!store.ok()) return {t.status, store.status()};
  // The helpers change `t` before the write that may fail; an error answer must show the phase
  // from before the request.
  const PresentationStatus before = t.status;
  Status st;
  if (r.action == "stage") {
    st = swept.ok() ? stage(ctx, m, compatible, t, *env, *store) : swept;
  } else if (r.action == "activate") {
    if (t.status.phase == "active") return {t.status, Status()};
    if (t.status.phase != "staged") return {t.status, Error("compiled release must be staged before activation")};
    st = activateCompiledTransfer(ctx, m, *lock, t, env->manifest, env->graph, r, layers);
    // Unlike stage and object, activation answers with the status as it now stands even on an
    // error, since it works on `t` itself and may have advanced it.
    return {t.status, st};
  } else {
    st = object(ctx, m, uploadBase, t, env->graph, *store, r);
  }
  if (!st.ok()) return {before, st};
  return {t.status, Status()};
}

}  // namespace pexo::manager::compiled
