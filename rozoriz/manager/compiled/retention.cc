/*
 * Decides which compiled releases, store objects and transfer records may go, and removes them
 * within a byte budget. A read-only inventory comes first: it authenticates the releases and
 * transfers, gathers the references that pin them and sorts compiled releases into keep and
 * remove. Anything uncertain ends the run before a release is moved. Then a dry pass over the
 * store checks the budget, after which releases move to the garbage area, unpinned objects are
 * collected and surplus finished transfers expire. The Inventory carries all shared state between
 * these steps, so their order matters.
 */
#include "rozoriz/manager/compiled/retention.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/uuid.h"
#include "core/managerwire/rfc3339.h"
#include "core/platform/dirhandle.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/activation/journal.h"
#include "rozoriz/manager/activation/launch_pointer.h"
#include "rozoriz/manager/compiled/current.h"
#include "rozoriz/manager/compiled/garbage.h"
#include "rozoriz/manager/compiled/transfer.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/admission.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/release/manifest_check.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/release/signing_trust.h"
#include "rozoriz/manager/viewer/close_record.h"

namespace pexo::manager::compiled {
namespace {

// The braces make the product 64-bit; 600 times 1000000000 does not fit a 32-bit int.
constexpr int64_t kTenMinutesNs = int64_t{600} * 1000000000;
// FILETIME counts 100 ns ticks from 1601; this is the tick count at the Unix epoch.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;

// Gives refusals the one retention code, with the underlying error as cause. Cancellation is
// mostly returned unwrapped instead, so callers can tell a stopped run from a blocked one.
Status blocked(std::string message, Status cause = Status()) {
  return OperationError(std::string(kRetentionBlocked), std::move(message), std::move(cause));
}

// A tick is 100 ns, so a time 10000000 ticks after the Unix epoch becomes 1000000000 ns, one
// second. The subtraction is signed, and times before 1970 come out negative.
int64_t fileTimeNs(uint64_t ft) { return (static_cast<int64_t>(ft) - kFileTimeUnixEpoch) * 100; }

int64_t nowNs(const activation::Manager& m) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(m.now().time_since_epoch()).count();
}

std::optional<int64_t> parseTimeNs(std::string_view s) {
  std::optional<managerwire::Timestamp> t = managerwire::ParseRfc3339(s);
  if (!t) return std::nullopt;
  return t->unixSeconds * 1000000000 + t->nanos;
}

// One authenticated release directory. graph and bytes are filled only for manifest format 5;
// without a graph a release takes no part in the keep and remove split. info identifies the
// directory as it was seen, and is compared again just before the move.
struct Retained {
  format::Release release;
  std::optional<presentation::Manifest> graph;
  int64_t bytes = 0;
  int64_t modified = 0;
  win::FileStat info;
};

// A release that a pending or new transfer may still produce. Its artifacts are pinned in the
// store and its space is reserved.
struct FutureRelease {
  presentation::Manifest graph;
  std::string name;
};

struct Inventory {
  // Pinned releases, name to manifest digest. One name can't stand for two digests, and
  // inventory() later checks that each entry exists on disk.
  std::map<std::string, std::string> refs;
  // Backend names taken from pointers, which carry no digest. They wait here until the release
  // root has been read and the digest can be looked up.
  std::set<std::string> backends;
  std::map<std::string, Retained> releases;
  // Names of releases whose transfer has ended or was overtaken. A compiled release that is not
  // listed here is kept, even when nothing refers to it.
  std::set<std::string> finished;
  std::set<std::string> transfers;
  std::vector<std::pair<int64_t, std::string>> finishedTransfers;  // (updatedAt, id)
  std::vector<FutureRelease> future;
  // Transfers still open on the active base, plus the new one if there is one.
  int64_t pending = 0;
  int64_t metadataBytes = 0;
  // Both lists point into the releases map. Map nodes keep their address when the map is moved, so
  // the pointers survive the return from inventory(); in a copy they would still refer to the
  // source.
  std::vector<const Retained*> keep;    // compiled, in classification order
  std::vector<const Retained*> remove;  // compiled, in classification order
};

// Pinning the same name and digest again is harmless, which matters because journal, pointer and
// transfers often name one release. The same name with another digest is a conflict and ends the
// run.
Status retain(Inventory& inv, const std::string& name, const std::string& digest) {
  if (!presentation::IsIdentifier(name) || !presentation::IsDigest(digest)) {
    return Error("invalid retained release reference");
  }
  auto [it, added] = inv.refs.emplace(name, digest);
  if (!added && it->second != digest) return Error("conflicting retained release reference");
  return Status();
}

// The two members of a release manifest that name its project.
struct ManifestIdentity {
  // The signed manifest has many more members, so unknown ones are ignored here; a strict read
  // would refuse every ordinary manifest.
  std::string projectId;
  std::string profileId;
  static constexpr auto kJsonFields = json::Fields(json::Field("projectId", &ManifestIdentity::projectId),
                                                   json::Field("profileId", &ManifestIdentity::profileId))
                                          .IgnoreUnknown();
};

// The content of a valid request is not used. Only the verdict counts: a request that fails the
// check stops the collection.
Status checkCloseRequest(const config::Config& config, const std::string& path) {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, config::readBoundedFile(path, viewer::kViewerCloseLimit));
  return viewer::validateViewerClose(bytes, config.projectId, config.profileId);
}

// Sum of the regular files of a compiled release tree, bounded.
Status walkRelease(const Context& ctx, const std::string& path, int64_t& entries, int64_t& bytes) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  // A directory is counted on entry and a file in the loop, so a release directory with one
  // subdirectory and two files makes 4 entries. The counters are shared through the recursion,
  // which makes both bounds apply to the whole tree and not to one directory.
  if (++entries > kReleaseTreeEntryLimit) return Error("retained release entry bound exceeded");
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> list, win::ReadDirectory(path));
  for (const win::DirEntry& e : list) {
    if (e.stat.IsDir()) {
      PEXO_RETURN_IF_ERROR(walkRelease(ctx, winpath::Join(path, e.name), entries, bytes));
      continue;
    }
    if (++entries > kReleaseTreeEntryLimit) return Error("retained release entry bound exceeded");
    if (!e.stat.IsRegular()) return Error("unexpected retained release file");
    bytes += static_cast<int64_t>(e.stat.size);
    if (bytes > kReleaseTreeByteLimit) return Error("retained release byte bound exceeded");
  }
  return Status();
}

// Builds the record of one release from its signed files. The checks run from the directory
// inwards: path, plain directory, signature, name, and for format 5 the graph and the size of the
// tree.
Result<Retained> authenticate(const Context& ctx, const activation::Manager& m, const format::SigningKeys& keys,
                              const std::string& name) {
  const bool production = m.config().mode == "production";
  const std::string dir = winpath::Join(m.config().releaseRoot, name);
  PEXO_RETURN_IF_ERROR(m.trustedPath(dir, production));
  Retained r;
  PEXO_ASSIGN_OR_RETURN(r.info, win::Lstat(dir));
  if (!r.info.IsDir() || r.info.IsLink()) return Error("plain retained release directory required");
  PEXO_ASSIGN_OR_RETURN(std::string raw, config::readBoundedFile(winpath::Join(dir, "manifest.json"), 1048576));
  PEXO_ASSIGN_OR_RETURN(std::string sig, config::readBoundedFile(winpath::Join(dir, "manifest.sig"), 64));
  ManifestIdentity id;
  // The ids come from the manifest itself and not from the configuration, so a release of another
  // project in the same root can be authenticated too. They are a mere claim until VerifyManifest
  // has passed.
  if (!json::strictJSON(raw, id).ok()) return Error("release identity invalid");
  PEXO_ASSIGN_OR_RETURN(format::Manifest manifest, release::VerifyManifest(raw, sig, keys, id.projectId, id.profileId));
  // The directory name must be the one derived from the build id and the manifest bytes, so a
  // renamed or copied release directory is refused.
  if (name != release::ReleaseName(manifest.buildId, raw)) return Error("release name differs from signed metadata");
  r.modified = fileTimeNs(r.info.last_write_time);
  std::optional<int64_t> created = parseTimeNs(manifest.createdAt);
  if (!created) return Error("release creation time invalid");
  // The later of the directory's write time and the signed creation time counts. A release created
  // at 100 and written at 250 has age 250, so a recent installation of an old build is still
  // recent.
  r.modified = std::max(r.modified, *created);
  r.release = format::Release{name, manifest, format::manifestDigest(raw)};
  if (manifest.formatVersion == 5) {
    PEXO_ASSIGN_OR_RETURN(std::string graph, config::readBoundedFile(winpath::Join(dir, "compiled-presentation.json"),
                                                                     kGraphUploadLimit));
    PEXO_ASSIGN_OR_RETURN(std::string graphSig, config::readBoundedFile(
                                                    winpath::Join(dir, "compiled-presentation.sig"), 64));
    PEXO_ASSIGN_OR_RETURN(r.graph, release::compiledGraph(graph, graphSig, keys, manifest));
    int64_t entries = 0;
    PEXO_RETURN_IF_ERROR(walkRelease(ctx, dir, entries, r.bytes));
  }
  return r;
}

// Steps over the release root.
Status releaseRoot(const Context& ctx, const activation::Manager& m, const format::SigningKeys& keys,
                   Inventory& inv) {
  const std::string root = m.config().releaseRoot;
  Result<std::vector<win::DirEntry>> listed = win::ReadDirectory(root);
  if (!listed.ok()) return blocked("Inventario release non leggibile", listed.status());
  if (listed->size() > kReleaseEntryLimit) return blocked("Inventario release oltre il limite di raccolta");
  std::vector<win::DirEntry> entries = std::move(*listed);
  // Sorting by name makes the first problem reported the same from run to run, whatever order the
  // directory listing has.
  std::sort(entries.begin(), entries.end(),
            [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
  for (const win::DirEntry& e : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    if (e.stat.IsLink()) return blocked("Link inatteso nelle release; raccolta rifiutata");
    if (e.stat.IsDir()) {
      // The garbage area lies inside the release root and holds entries already given up, so it is
      // not authenticated as a release.
      if (e.name == kGarbageDir) continue;
      if (!presentation::IsIdentifier(e.name)) {
        return blocked("Workspace release incerto; recuperare prima della raccolta");
      }
      Result<Retained> r = authenticate(ctx, m, keys, e.name);
      if (!r.ok()) {
        // A cancelled walk fails like a damaged release would. Testing the context first keeps it
        // from being reported as one.
        if (ctx.Err().ok() == false) return ctx.Err();
        return blocked("Release trattenuta non autenticabile; nessuna raccolta applicata", r.status());
      }
      inv.releases.emplace(e.name, std::move(*r));
      continue;
    }
    if (e.stat.IsRegular() && e.name == "viewer-close.json") {
      Status st = checkCloseRequest(m.config(), winpath::Join(root, e.name));
      if (!st.ok()) {
        return blocked("Richiesta di chiusura Viewer non verificabile; nessuna raccolta applicata", st);
      }
      continue;
    }
    if (e.stat.IsRegular() && (e.name == "current.json" || e.name == kPointerFile || e.name == ".signing-trust.json" ||
                               e.name == ".project-admissions.json")) {
      continue;
    }
    return blocked("File inatteso nelle release; raccolta rifiutata");
  }
  return Status();
}

// All three fields count. The same release activated again under a higher generation is a
// different base.
bool sameBase(const Base& a, const Base& b) {
  return a.releaseId == b.releaseId && a.presentationId == b.presentationId && a.generation == b.generation;
}

// One transfer directory (steps a to h).
Status transfer(const Context& ctx, const activation::Manager& m, const format::SigningKeys& keys,
                const Base& active, const std::string& dir, const win::DirEntry& e, Inventory& inv) {
  if (!e.stat.IsDir() || e.stat.IsLink() || !IsUuid(e.name)) {
    return blocked("Trasferimento inatteso; nessuna raccolta applicata");
  }
  const std::string path = winpath::Join(dir, e.name);
  Status trusted = m.trustedPath(path, m.config().mode == "production");
  if (!trusted.ok()) return blocked("Trasferimento non protetto", trusted);
  Result<std::vector<win::DirEntry>> files = win::ReadDirectory(path);
  if (!files.ok()) return blocked("Trasferimento incompleto o incerto", files.status());
  // Five entries, each of which must bear one of the five known names below. Directory names are
  // unique, so none can be missing and the lookups by name further down find their bytes.
  if (files->size() != 5) return blocked("Trasferimento incompleto o incerto");
  static const std::map<std::string, uint64_t> kLimits = {{"state.json", kTransferLimit},
                                                          {"manifest.json", kManifestUploadLimit},
                                                          {"manifest.sig", kSignatureUploadLimit},
                                                          {"compiled-presentation.json", kGraphUploadLimit},
                                                          {"compiled-presentation.sig", kSignatureUploadLimit}};
  std::map<std::string, std::string> bytes;
  for (const win::DirEntry& f : *files) {
    auto limit = kLimits.find(f.name);
    if (limit == kLimits.end() || !f.stat.IsRegular()) return blocked("File di trasferimento inatteso");
    Result<std::string> read = config::readBoundedFile(winpath::Join(path, f.name), limit->second);
    if (!read.ok()) return blocked("Metadati di trasferimento non leggibili", read.status());
    inv.metadataBytes += static_cast<int64_t>(read->size());
    bytes[f.name] = std::move(*read);
  }
  // decodeTransfer is not used because no project is expected in advance: the identity is taken
  // from the record and then tested against the signed manifest.
  Result<CompiledTransfer> decoded = json::strictJSON<CompiledTransfer>(bytes["state.json"]);
  if (!decoded.ok() || decoded->formatVersion != 1 || decoded->status.transferId != e.name ||
      !presentation::IsIdentifier(decoded->identity.projectId) ||
      !presentation::IsIdentifier(decoded->identity.profileId)) {
    return blocked("Stato di trasferimento corrotto");
  }
  const CompiledTransfer& t = *decoded;
  if (!parseTimeNs(t.updatedAt)) return blocked("Data del trasferimento non valida", Error("invalid RFC 3339 time"));
  Result<format::Manifest> manifest = release::VerifyManifest(bytes["manifest.json"], bytes["manifest.sig"], keys,
                                                              t.identity.projectId, t.identity.profileId);
  if (!manifest.ok()) return blocked("Firma del trasferimento non verificabile", manifest.status());
  if (manifest->formatVersion != 5 || t.status.manifestSha256 != format::manifestDigest(bytes["manifest.json"])) {
    return blocked("Firma del trasferimento non verificabile");
  }
  Result<presentation::Manifest> graph =
      release::compiledGraph(bytes["compiled-presentation.json"], bytes["compiled-presentation.sig"], keys, *manifest);
  if (!graph.ok()) return blocked("Graph del trasferimento non autenticabile", graph.status());
  const PresentationStatus& s = t.status;
  // The plan was kept as raw JSON and is decoded here for the first time. Its base must equal the
  // one in the status, and its presentation, engine and control contract ids must equal those of
  // the signed graph.
  RecordedPlan plan;
  if (s.formatVersion != 1 || s.feature != "compiled-presentation-v1" || !s.available || !s.plan ||
      !json::DecodeValue(s.plan->value, plan).ok() || !sameBase(plan.base, s.base) ||
      plan.presentationId != graph->presentationId || plan.engineId != graph->engineId ||
      plan.controlContractId != graph->controlContractId) {
    return blocked("Piano del trasferimento incoerente");
  }
  Status valid = validateRetainedCompiledPlan(plan, *graph);
  if (!valid.ok()) return blocked("Oggetti o base del trasferimento incoerenti", valid);
  const std::string name = release::ReleaseName(manifest->buildId, bytes["manifest.json"]);
  // The time was parsed successfully above, so the dereference has a value.
  const int64_t updated = *parseTimeNs(t.updatedAt);
  // An active transfer needs a receipt that agrees with the record. With a plan base of generation
  // 3, a receipt of 4 passes, 3 passes only for an unchanged plan, and 2 is refused.
  if (s.phase == "active") {
    const std::optional<PresentationReceipt>& r = s.receipt;
    if (!r || r->transferId != s.transferId || r->manifestSha256 != s.manifestSha256 ||
        r->presentationId != graph->presentationId || r->buildId != manifest->buildId || r->generation == 0 ||
        r->generation < plan.base.generation ||
        (r->generation == plan.base.generation && plan.change != "unchanged") || s.releaseName != name) {
      return blocked("Ricevuta di attivazione incoerente");
    }
    inv.finished.insert(name);
    inv.finishedTransfers.emplace_back(updated, e.name);
    return Status();
  }
  if (s.phase == "rolled_back") {
    if (s.receipt || s.releaseName != name) return blocked("Ricevuta di rollback incoerente");
    inv.finished.insert(name);
    inv.finishedTransfers.emplace_back(updated, e.name);
    return Status();
  }
  // In these two phases the release has been written, so its name must be set and its directory
  // must exist. The earlier phases may still lack both.
  const bool named = s.phase == "staged" || s.phase == "activating";
  if (!named && s.phase != "prepared" && s.phase != "receiving") {
    return blocked("Esito trasferimento incerto; raccolta rifiutata");
  }
  if (s.receipt || (!s.releaseName.empty() && s.releaseName != name)) {
    return blocked("Esito sospeso del trasferimento incoerente");
  }
  if (named && s.releaseName != name) return blocked("Nome della release sospesa incoerente");
  // The active base has moved on since this transfer was planned. It counts as finished, so it
  // neither pins objects nor uses up a pending place; its release can go once nothing else keeps
  // it.
  if (!sameBase(s.base, active)) {
    inv.finished.insert(name);
    inv.finishedTransfers.emplace_back(updated, e.name);
    return Status();
  }
  inv.pending += 1;
  auto found = inv.releases.find(name);
  if (named && found == inv.releases.end()) return blocked("Release sospesa mancante");
  // A prepared or receiving transfer may already have its release on disk. If so it is pinned like
  // a staged one.
  if (found != inv.releases.end()) {
    Status st = retain(inv, name, found->second.release.manifestSha256);
    if (!st.ok()) return blocked("Pin del trasferimento incoerente", st);
  }
  inv.future.push_back(FutureRelease{std::move(*graph), name});
  (void)ctx;
  return Status();
}

Status transfers(const Context& ctx, const activation::Manager& m, const format::SigningKeys& keys,
                 const Base& active, Inventory& inv) {
  const std::string dir = winpath::Join(config::StateDataDir(m.config()), kTransfersDir);
  Result<std::vector<win::DirEntry>> listed = win::ReadDirectory(dir);
  if (!listed.ok()) {
    // No transfers directory means that there are no transfers, which is an ordinary state.
    if (IsNotFound(listed.status())) return Status();
    return blocked("Trasferimenti non leggibili", listed.status());
  }
  if (listed->size() > kTransferEntryLimit) return blocked("Archivio ricevute oltre il limite di raccolta");
  std::vector<win::DirEntry> entries = std::move(*listed);
  std::sort(entries.begin(), entries.end(),
            [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
  for (const win::DirEntry& e : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    // Recorded whatever the transfer's phase, so that inventory() can refuse a new transfer that
    // reuses an id.
    inv.transfers.insert(e.name);
    PEXO_RETURN_IF_ERROR(transfer(ctx, m, keys, active, dir, e, inv));
  }
  return Status();
}

// Steps 1 to 21: nothing is written.
Result<Inventory> inventory(const Context& ctx, const activation::Manager& m,
                            const std::optional<presentation::Manifest>& proposed, std::string_view transferId,
                            bool newTransfer, std::string_view releaseName, int64_t budget) {
  if (budget < 1 || budget > kMaxRetentionBudget) return blocked("Budget dei moduli compilati non valido");
  PEXO_RETURN_IF_ERROR(ctx.Err());
  Inventory inv;
  activation::Journal journal;
  Status read = m.readJournal(journal);
  if (!read.ok()) return blocked("Journal Rozoriz non verificabile; nessuna raccolta applicata", read);
  if (!journal.Settled()) return blocked("Recuperare l'operazione Rozoriz prima della raccolta moduli");
  Result<std::optional<PresentationJournal>> pj = readPresentationJournal(m.config(), m.pathRules());
  if (!pj.ok()) return blocked("Journal presentazione non verificabile; nessuna raccolta applicata", pj.status());
  // The same phases that Unfinished() names. A journal in a settled phase lets the run continue,
  // and its releases are still pinned further down.
  if (*pj && ((*pj)->phase == phase::kPreparing || (*pj)->phase == phase::kSwitching ||
              (*pj)->phase == phase::kRecoveryRequired)) {
    return blocked("Recuperare la presentazione prima della raccolta moduli");
  }
  Result<CurrentPresentation> current = currentPresentation(ctx, m);
  if (!current.ok()) return blocked("Base attiva non verificabile", current.status());
  const Base active = current->base;
  Result<format::SigningKeys> keys = release::effectiveSigningKeys(m.pathRules().trustedPathCheck(), m.config());
  if (!keys.ok()) return blocked("Chiavi delle release non verificabili", keys.status());
  // Read for the verdict alone: if the admitted projects can't be verified, the collection ends
  // here.
  Result<release::projectAdmissions> admissions =
      release::readProjectAdmissions(m.pathRules().trustedPathCheck(), m.config());
  if (!admissions.ok()) return blocked("Progetti ammessi non verificabili", admissions.status());
  const bool production = m.config().mode == "production";
  for (const std::string& path : {m.config().releaseRoot, config::StateDataDir(m.config())}) {
    Status st = m.trustedPath(path, production);
    if (!st.ok()) return blocked("Percorso protetto non verificabile", st);
  }
  // Current, previous and candidate are all pinned, so the release to go back to survives along
  // with the active one.
  for (const std::optional<format::Release>* r : {&journal.current, &journal.previous, &journal.candidate}) {
    if (!r->has_value()) continue;
    Status st = retain(inv, (*r)->name, (*r)->manifestSha256);
    if (!st.ok()) return blocked("Riferimento Rozoriz incoerente", st);
  }
  Result<std::optional<PresentationPointer>> pointer = readPresentationPointer(m.config(), m.pathRules());
  if (!pointer.ok()) return blocked("Selezione presentazione non verificabile", pointer.status());
  if (*pointer) {
    Status st = retain(inv, (*pointer)->releaseName, (*pointer)->manifestSha256);
    if (!st.ok()) return blocked("Selezione presentazione incoerente", st);
    inv.backends.insert((*pointer)->backendReleaseName);
  }
  if (*pj) {
    const PresentationJournal& j = **pj;
    Status st = retain(inv, j.backend.name, j.backend.manifestSha256);
    if (!st.ok()) return blocked("Backend del journal UI incoerente", st);
    std::vector<const PresentationPointer*> snapshots;
    if (j.previous) snapshots.push_back(&*j.previous);
    snapshots.push_back(&j.candidate);
    for (const PresentationPointer* p : snapshots) {
      st = retain(inv, p->releaseName, p->manifestSha256);
      if (!st.ok()) return blocked("Snapshot UI incoerente", st);
      inv.backends.insert(p->backendReleaseName);
    }
  }
  Result<std::string> launch =
      config::readBoundedFile(activation::LaunchPointerPath(m.config()), activation::kLaunchPointerReadLimit);
  if (launch.ok()) {
    Result<activation::LaunchPointer> lp = json::strictJSON<activation::LaunchPointer>(*launch);
    // The launch pointer must describe the journal's current release in name, build, digest and
    // operation. If the two disagree, it is unclear which backend is selected and nothing may be
    // removed.
    if (!lp.ok() || lp->formatVersion != 1 || !journal.current || lp->releaseName != journal.current->name ||
        lp->buildId != journal.current->manifest.buildId ||
        lp->manifestSha256 != journal.current->manifestSha256 || lp->operationId != journal.operationId) {
      return blocked("Selezione backend diversa dal journal; nessuna raccolta applicata");
    }
  } else if (!IsNotFound(launch.status()) || journal.current) {
    return blocked("Selezione backend non verificabile", launch.status());
  }
  PEXO_RETURN_IF_ERROR(releaseRoot(ctx, m, *keys, inv));
  // The backends can be pinned only now, as their digests come from the releases just
  // authenticated.
  for (const std::string& name : inv.backends) {
    auto found = inv.releases.find(name);
    if (found == inv.releases.end()) return blocked("Backend UI trattenuto mancante");
    Status st = retain(inv, name, found->second.release.manifestSha256);
    if (!st.ok()) return blocked("Backend UI incoerente", st);
  }
  // A reference without its release, or with other content under the same name, means that the
  // root has changed behind the journals.
  for (const auto& [name, digest] : inv.refs) {
    auto found = inv.releases.find(name);
    if (found == inv.releases.end() || found->second.release.manifestSha256 != digest) {
      return blocked("Release referenziata mancante o modificata");
    }
  }
  PEXO_RETURN_IF_ERROR(transfers(ctx, m, *keys, active, inv));
  if (newTransfer) {
    if (!IsUuid(transferId)) return blocked("Identita nuovo trasferimento non valida");
    // Compared with all transfers found on disk, finished ones included, so a new transfer can't
    // take over an existing receipt.
    if (inv.transfers.count(std::string(transferId)) != 0) {
      return blocked("Trasferimento gia esistente; verificare la ricevuta");
    }
    inv.pending += 1;
  }
  if (inv.pending > kMaxPendingTransfers) {
    return blocked("Troppi trasferimenti sospesi (massimo 64); verificare le operazioni prima di pubblicare");
  }
  if (proposed) {
    Status valid = proposed->Validate(proposed->identity);
    if (!valid.ok()) return blocked("Graph proposto non valido", valid);
    if (!presentation::IsIdentifier(releaseName)) return blocked("Graph proposto non valido");
    // Only a new transfer adds the proposed graph. An existing one was already handled by
    // transfer(), from its own record.
    if (newTransfer) inv.future.push_back(FutureRelease{*proposed, std::string(releaseName)});
  }
  // Newest first; equal times by name.
  std::vector<const Retained*> compiled;
  for (const auto& [name, r] : inv.releases) {
    if (r.graph) compiled.push_back(&r);
  }
  // The name settles equal times, so the choice of the two newest below does not depend on chance.
  std::stable_sort(compiled.begin(), compiled.end(), [](const Retained* a, const Retained* b) {
    if (a->modified != b->modified) return a->modified > b->modified;
    return a->release.name < b->release.name;
  });
  // Two more releases are pinned beyond those already referenced. With A, B, C and D from newest
  // to oldest and B referenced, A and C are added and D is left to the rule below.
  int newest = 0;
  for (const Retained* r : compiled) {
    if (newest == 2) break;
    if (inv.refs.count(r->release.name) != 0) continue;
    inv.refs.emplace(r->release.name, r->release.manifestSha256);
    newest += 1;
  }
  for (const Retained* r : compiled) {
    // A release goes only if it is unreferenced, its transfer has finished and it is at least ten
    // minutes old. The age rule spares a release that was installed a moment ago.
    const bool keep = inv.refs.count(r->release.name) != 0 || inv.finished.count(r->release.name) == 0 ||
                      r->modified > nowNs(m) - kTenMinutesNs;
    (keep ? inv.keep : inv.remove).push_back(r);
  }
  return inv;
}

std::string ExpiredPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kExpiredTransfersFile);
}

Result<ExpiredTransfers> readExpired(const config::Config& config) {
  Result<std::string> bytes = config::readBoundedFile(ExpiredPath(config), kExpiredTransfersLimit);
  if (!bytes.ok()) {
    // No record yet counts as an empty list. Other read errors are passed on, so
    // expireFinishedTransfers stops before it would replace a record it could not read.
    if (IsNotFound(bytes.status())) return ExpiredTransfers{1, {}};
    return bytes.status();
  }
  PEXO_ASSIGN_OR_RETURN(ExpiredTransfers e, json::strictJSON<ExpiredTransfers>(*bytes));
  if (e.formatVersion != 1 || e.transferIds.size() > kExpiredTransferIds) return Error("expired transfer record invalid");
  return e;
}

// The oldest finished transfers beyond `cap` go through the garbage area;
// their ids are recorded first, so that a receipt for one says so.
Status expireFinishedTransfers(const Context& ctx, const activation::Manager& m, Inventory& inv, size_t cap) {
  if (inv.finishedTransfers.size() <= cap) return Status();
  // Pairs sort by time and then by id, which puts the oldest first. With 103 finished transfers
  // and a cap of 100, entries 0 to 2 expire.
  std::sort(inv.finishedTransfers.begin(), inv.finishedTransfers.end());
  const size_t excess = inv.finishedTransfers.size() - cap;
  PEXO_ASSIGN_OR_RETURN(ExpiredTransfers record, readExpired(m.config()));
  for (size_t i = 0; i < excess; ++i) record.transferIds.push_back(inv.finishedTransfers[i].second);
  if (record.transferIds.size() > kExpiredTransferIds) {
    // The list is bounded too. New ids are appended at the end, so the oldest drop off the front;
    // two ids over the limit remove the first two.
    record.transferIds.erase(record.transferIds.begin(),
                             record.transferIds.end() - static_cast<std::ptrdiff_t>(kExpiredTransferIds));
  }
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(record));
  PEXO_RETURN_IF_ERROR(m.write(ExpiredPath(m.config()), text, kJournalMode));
  { PEXO_ASSIGN_OR_RETURN(win::File area, openCompiledGarbage(m, true)); }
  PEXO_ASSIGN_OR_RETURN(std::string suffix, NewUuidString());
  // A fresh UUID gives each run its own holder, so the transfer ids moved into it can't collide
  // with leftovers of an earlier run.
  const std::string holder = winpath::Join(GarbagePath(m.config()), "expired-" + suffix);
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(holder, nullptr));
  for (size_t i = 0; i < excess; ++i) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    const std::string& id = inv.finishedTransfers[i].second;
    const std::string from = TransferDir(m.config(), id);
    // A rename takes the whole directory away in one step; the actual deletion is left to
    // finishCompiledGarbage.
    Status moved = win::MoveFileEx(from, winpath::Join(holder, id), 0);
    if (moved.ok()) continue;
    // The state root on another volume than the release root.
    if (!IsWin32(moved, win32::kNotSameDevice)) return moved;
    // A rename can't cross volumes, so the directory is deleted in place. Other move errors were
    // returned above.
    PEXO_RETURN_IF_ERROR(config::removeAll(from));
  }
  return finishCompiledGarbage(ctx, m);
}

}  // namespace

// Lets a caller tell an expired transfer from one that never existed. Without a record file the
// answer is false; an unreadable record is an error, not a no.
Result<bool> transferExpired(const config::Config& config, std::string_view transferId) {
  PEXO_ASSIGN_OR_RETURN(ExpiredTransfers record, readExpired(config));
  return std::find(record.transferIds.begin(), record.transferIds.end(), transferId) != record.transferIds.end();
}

// Checks a stored plan against its signed graph. Generation 0 stands for no active base: both ids
// must then be empty and the change must be a full release. With any other generation both ids
// must be digests.
Status validateRetainedCompiledPlan(const RecordedPlan& plan, const presentation::Manifest& graph) {
  if (plan.base.generation != 0) {
    if (!presentation::IsDigest(plan.base.releaseId) || !presentation::IsDigest(plan.base.presentationId)) {
      return Error("active transfer base is invalid");
    }
  } else if (!plan.base.releaseId.empty() || !plan.base.presentationId.empty() || plan.change != "full-release") {
    return Error("inactive transfer has a nonempty base");
  }
  if (plan.change != "unchanged" && plan.change != "presentation" && plan.change != "full-release") {
    return Error("transfer change class is invalid");
  }
  std::map<std::string, const presentation::Artifact*> byPath;
  for (const presentation::Artifact& a : graph.artifacts) byPath.emplace(a.path, &a);
  std::set<std::string> seen;
  int64_t sum = 0;
  for (const presentation::Artifact& a : plan.missing) {
    auto found = byPath.find(a.path);
    // Each missing object must equal the graph's artifact at its path, and a digest may appear
    // only once. Two paths with the same content therefore share one entry, and the sum counts
    // their bytes once.
    if (!seen.insert(a.sha256).second || found == byPath.end() || !(*found->second == a)) {
      return Error("pending object is not in authenticated graph");
    }
    sum += a.bytes;
  }
  // Missing objects of 100 and 50 bytes need a transferBytes of exactly 150.
  if (sum != plan.transferBytes) return Error("pending transfer byte count differs");
  return Status();
}

// Runs one collection. All decisions and the budget check precede the first removal, so a blocked
// budget leaves releases and objects as they were.
Result<CompiledRetentionResult> collectCompiledRetention(const Context& ctx, const activation::Manager& m,
                                                         const std::optional<presentation::Manifest>& proposed,
                                                         std::string_view transferId, bool newTransfer,
                                                         std::string_view releaseName, int64_t budget,
                                                         size_t finishedTransferCap) {
  PEXO_ASSIGN_OR_RETURN(Inventory inv, inventory(ctx, m, proposed, transferId, newTransfer, releaseName, budget));
  CompiledRetentionResult out;
  out.pendingTransfers = inv.pending;
  std::vector<presentation::Artifact> pins;
  // Objects are pinned for kept and for expected releases. Those used by removed releases alone
  // are absent from the list, and that is what frees them.
  for (const Retained* r : inv.keep) pins.insert(pins.end(), r->graph->artifacts.begin(), r->graph->artifacts.end());
  for (const FutureRelease& f : inv.future) pins.insert(pins.end(), f.graph.artifacts.begin(), f.graph.artifacts.end());

  Result<presentation::Store> store = compiledStore(m.config());
  if (!store.ok()) return blocked("Store compilato non disponibile", store.status());
  // First pass, without applying anything: it measures the store and finds damage before a release
  // is touched. The same pins are used for the second pass.
  Result<presentation::CollectResult> dry = store->Collect(ctx, pins, m.now(), false);
  if (!dry.ok()) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    return blocked("Store incerto o corrotto; nessuna raccolta applicata", dry.status());
  }
  out.store = *dry;

  win::NtCreateOptions o;
  o.desired_access = win::kFileListDirectory | win::kFileTraverse | win::kFileReadAttributes | win::kSynchronize;
  o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
  o.create_options = win::kFileDirectoryFile | win::kFileOpenReparsePointOption;
  Result<win::File> storeRoot = win::CreateFile(store->Root(), o.desired_access, o.share_access, nullptr,
                                                win::kOpenExisting,
                                                win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint);
  if (!storeRoot.ok()) return blocked("Store non accessibile", storeRoot.status());
  Result<win::File> objects = win::NtCreateFile(&*storeRoot, presentation::kObjectsDir, o);
  if (!objects.ok()) return blocked("Store non accessibile", objects.status());
  std::set<std::string> names;
  std::set<std::string> digests;
  for (const FutureRelease& f : inv.future) {
    // A release expected by several transfers is reserved once, and one already on disk needs no
    // further room.
    if (names.insert(f.name).second && inv.releases.count(f.name) == 0) {
      out.reservedBytes += kReleaseAllowance;
      for (const presentation::Artifact& a : f.graph.artifacts) out.reservedBytes += a.bytes;
    }
    for (const presentation::Artifact& a : f.graph.artifacts) {
      // Objects shared between expected releases count once. One absent 100-byte artifact of a
      // release not yet on disk reserves 200 bytes in all, 100 for the release and 100 for the
      // store, besides the allowance.
      if (!digests.insert(a.sha256).second) continue;
      Result<win::FileStat> st = win::GetFileInformationByNameAt(*objects, a.sha256);
      if (!st.ok() && IsNotFound(st.status())) {
        out.reservedBytes += a.bytes;
        continue;
      }
      if (!st.ok()) return blocked("Oggetto CAS riservato incoerente", st.status());
      // An object already in the store reserves nothing, but its size must match the graph;
      // otherwise the transfer would rely on the wrong content.
      if (!st->IsRegular() || static_cast<int64_t>(st->size) != a.bytes) {
        return blocked("Oggetto CAS riservato incoerente");
      }
    }
  }
  // Usage as it will be after the collection, so objects about to be freed do not count. With 500
  // bytes scanned, 120 of them to free, 20 of metadata and 300 in kept releases, the result is
  // 700.
  out.usedBytes = dry->scannedBytes - dry->candidateBytes + inv.metadataBytes;
  for (const Retained* r : inv.keep) out.usedBytes += r->bytes;
  // Subtracting keeps the sum of used and reserved bytes from overflowing. With a budget of 1000
  // and 700 used, a reservation of 300 still fits and 301 does not.
  if (out.usedBytes > budget || budget - out.usedBytes < out.reservedBytes) {
    return blocked(
        "Spazio dei moduli compilati esaurito: conservazione e trasferimenti sospesi superano il budget; nessuna "
        "release attiva modificata");
  }

  // Completes an interrupted earlier removal first. A leftover of the same name in the garbage
  // area would make the moves below fail, as they do not replace.
  Status finished = finishCompiledGarbage(ctx, m);
  if (!finished.ok()) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    return blocked("Rimozione precedente non completata; nessuna release selezionata modificata", finished);
  }
  // All releases are validated before the first one is moved, so a damaged one stops the run while
  // every release is still in place.
  for (const Retained* r : inv.remove) {
    Result<format::Release> again = release::validateReleaseCollection(ctx, m.config(), r->release);
    if (!again.ok()) return blocked("Release da raccogliere non integra; nessuna raccolta applicata", again.status());
  }
  const std::string root = m.config().releaseRoot;
  // Backup semantics are needed to open a directory at all, and the reparse flag opens a link
  // itself instead of its target.
  Result<win::File> rootHandle = win::CreateFile(root, o.desired_access, o.share_access, nullptr, win::kOpenExisting,
                                                 win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint);
  if (!rootHandle.ok()) return blocked("Release root non accessibile", rootHandle.status());
  if (!inv.remove.empty()) {
    Result<win::File> area = openCompiledGarbage(m, true);
    if (!area.ok()) return blocked("Area privata di raccolta non disponibile", area.status());
  }
  for (const Retained* r : inv.remove) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    Result<win::FileStat> st = win::GetFileInformationByNameAt(*rootHandle, r->release.name);
    if (!st.ok()) return blocked("Release cambiata prima della raccolta", st.status());
    // The entry must still be the directory that authenticate() saw, not another one put under the
    // same name since.
    if (!st->IsDir() || st->IsLink() || !st->SameFile(r->info)) return blocked("Release cambiata prima della raccolta");
    const std::string from = winpath::Join(root, r->release.name);
    PEXO_RETURN_IF_ERROR(win::Chmod(from, 0700));
    // The garbage area is inside the release root, so this is a rename on one volume. The release
    // leaves its name in a single step, before anything in it is deleted.
    PEXO_RETURN_IF_ERROR(win::MoveFileEx(from, winpath::Join(GarbagePath(m.config()), r->release.name), 0));
    out.collectedReleases += 1;
  }
  PEXO_RETURN_IF_ERROR(finishCompiledGarbage(ctx, m));
  // Objects are freed only after the releases are gone. A stop in between leaves surplus objects
  // for the next run, not a release that lacks its objects.
  Result<presentation::CollectResult> applied = store->Collect(ctx, pins, m.now(), true);
  if (!applied.ok()) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    return blocked("Raccolta oggetti non completata; verificare lo store", applied.status());
  }
  out.store = *applied;
  // Expiry comes last and uses the finished list from the inventory, which the steps before it do
  // not alter.
  PEXO_RETURN_IF_ERROR(expireFinishedTransfers(ctx, m, inv, finishedTransferCap));
  return out;
}

// Makes room for a transfer: it collects under the fixed budget and then checks the disks. The
// budget limits what the manager keeps, while checkSpace looks at what the volume really has free.
Status reserveCompiledTransfer(const Context& ctx, const activation::Manager& m, std::string_view transferId,
                               bool newTransfer, std::string_view releaseName, const presentation::Manifest& graph) {
  PEXO_ASSIGN_OR_RETURN(CompiledRetentionResult r, collectCompiledRetention(ctx, m, graph, transferId, newTransfer,
                                                                            releaseName, kRetentionBudget));
  const uint64_t need = static_cast<uint64_t>(r.reservedBytes) + kSpaceMargin;
  // Release root and store may lie on different volumes, so each is checked for the full need,
  // margin included, instead of for its own share.
  PEXO_RETURN_IF_ERROR(config::checkSpace(m.config().releaseRoot, need));
  PEXO_ASSIGN_OR_RETURN(presentation::Store store, compiledStore(m.config()));
  return config::checkSpace(store.Root(), need);
}

}  // namespace pexo::manager::compiled
