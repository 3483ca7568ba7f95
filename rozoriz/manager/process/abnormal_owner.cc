// Abnormal recovery on the backend supervisor: the proof that a lost backend
// cannot run any more, and the retirement of its owner record.
#include <functional>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/process/process_services.h"

namespace pexo::manager::process {
namespace {

constexpr uint64_t kReceiptLimit = 1048576;
// Forms a recovery directory's name together with the request id. The scan filters by it and
// retireAbnormalOwner strips it to get the id back, so these uses have to agree.
constexpr std::string_view kRecoveryPrefix = "abnormal-";
// How far back a plan follows the receipts of interrupted recoveries.
constexpr int kRetiredHops = 8;
constexpr std::string_view kProofMissing = "backend start proof missing; the backend's absence cannot be proven";
constexpr std::string_view kOwnerProven = "backend exit already verified; no abnormal recovery is needed";

// Does not check the id. findLostOwner tests it with IsUuid first, so other text from a receipt is
// not joined into a path.
std::string RecoveryDir(const config::Config& config, std::string_view requestId) {
  return winpath::Join(config::StateBackupsDir(config), std::string(kRecoveryPrefix) + std::string(requestId));
}

Result<std::string> CurrentBoot() {
  PEXO_ASSIGN_OR_RETURN(std::string boot, win::QueryBootIdentifier());
  return CanonicalUuid(boot);
}

// The first recovery directory whose retired owner record `match` accepts
// (directory, record bytes); empty when there is none.
std::string RetiredRecord(const config::Config& config,
                          const std::function<bool(const std::string&, const std::string&)>& match) {
  Result<std::vector<std::string>> names = win::ReadDirectoryNames(config::StateBackupsDir(config));
  if (!names.ok()) return "";
  for (const std::string& n : *names) {
    if (!n.starts_with(kRecoveryPrefix)) continue;
    const std::string dir = winpath::Join(config::StateBackupsDir(config), n);
    // An unreadable or oversized record is passed over, and the scan goes on with the next
    // directory.
    Result<std::string> bytes = config::readBoundedFile(winpath::Join(dir, kOwnerRecordFile), kOwnerRecordLimit);
    if (bytes.ok() && match(dir, *bytes)) return dir;
  }
  return "";
}

// Text that is no UUID becomes empty, which differs from a canonical boot id; in a request that
// means a stale plan.
std::string CanonicalOrEmpty(std::string_view uuid) {
  Result<std::string> c = CanonicalUuid(uuid);
  return c.ok() ? *c : std::string();
}

// The record at `recordPath` and the proof beside it; none when there is no
// record there.
Result<std::optional<std::pair<std::string, std::optional<StartProof>>>> ReadOwnerFiles(
    std::string_view recordPath, std::string_view proofPath) {
  using Found = std::optional<std::pair<std::string, std::optional<StartProof>>>;
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> bytes, config::readOptionalFile(recordPath, kOwnerRecordLimit));
  if (!bytes) return Found();
  Result<std::optional<StartProof>> proof = loadStartProof(proofPath);
  // An unreadable proof proves nothing; the refusal says so later.
  return Found(std::make_pair(std::move(*bytes), proof.ok() ? std::move(*proof) : std::nullopt));
}

}  // namespace

bool ProcessServices::retiredOwnerOf(const format::Release& release) {
  return !RetiredRecord(config_, [&](const std::string&, const std::string& bytes) {
            Result<ProcessRecord> record = decodeProcessRecord(bytes);
            return record.ok() && record->releaseName == release.name && record->buildId == release.manifest.buildId;
          }).empty();
}

// Looks in three places and takes the first hit: the data folder, the directories linked by
// receipts starting at `prior`, then a recovery directory whose record has the digest in `prior`.
// With a null `prior` the data folder alone is searched. A record that is found but does not
// decode is an error, not a reason to look further.
Result<std::optional<ProcessServices::LostOwner>> ProcessServices::findLostOwner(
    const services::AbnormalRecoveryReceipt* prior) {
  auto make = [](std::string bytes, std::optional<StartProof> proof, std::string recordPath, std::string proofPath,
                 bool retired) -> Result<std::optional<LostOwner>> {
    PEXO_ASSIGN_OR_RETURN(ProcessRecord record, decodeProcessRecord(bytes));
    return std::optional<LostOwner>(
        LostOwner{std::move(bytes), std::move(record), std::move(proof), std::move(recordPath), std::move(proofPath),
                  retired});
  };
  // The record and proof a recovery retired into `dir`; none when absent.
  auto retiredIn = [&make](const std::string& dir) -> Result<std::optional<LostOwner>> {
    const std::string record = winpath::Join(dir, kOwnerRecordFile);
    const std::string proof = winpath::Join(dir, kStartProofFile);
    PEXO_ASSIGN_OR_RETURN(auto there, ReadOwnerFiles(record, proof));
    if (!there) return std::optional<LostOwner>();
    return make(std::move(there->first), std::move(there->second), record, proof, true);
  };
  const std::string recordPath = ProcessRecordPath(config_);
  const std::string proofPath = StartProofPath(config_);
  PEXO_ASSIGN_OR_RETURN(auto here, ReadOwnerFiles(recordPath, proofPath));
  if (here) return make(std::move(here->first), std::move(here->second), recordPath, proofPath, false);
  // Retired by a recovery that a power cut interrupted: found through the
  // journal's receipt and the receipts before it.
  std::string id = prior ? prior->requestId : std::string();
  // If receipt C names B as the recovery before it and B names A, hop 0 looks in C, hop 1 in B and
  // hop 2 in A. The fixed number of hops also ends a loop of receipts that name each other.
  for (int hop = 0; hop < kRetiredHops && IsUuid(id); ++hop) {
    const std::string dir = RecoveryDir(config_, id);
    PEXO_ASSIGN_OR_RETURN(std::optional<LostOwner> there, retiredIn(dir));
    if (there) return there;
    services::AbnormalRecoveryReceipt earlier;
    // An unreadable receipt ends the chain but not the search, which goes on with the digest.
    if (!config::readBoundedJSON(winpath::Join(dir, "receipt.json"), kReceiptLimit, earlier).ok()) break;
    id = earlier.previousRecoveryId;
  }
  // A power cut may have taken a recovery directory that was never flushed:
  // the record the prior receipt confirmed, wherever it was retired.
  if (prior == nullptr) return std::optional<LostOwner>();
  const std::string dir = RetiredRecord(config_, [&](const std::string&, const std::string& bytes) {
    return Sha256Hex(bytes) == prior->processRecordSha256;
  });
  if (dir.empty()) return std::optional<LostOwner>();
  return retiredIn(dir);
}

// `currentBoot` must be canonical, as CurrentBoot() gives it. A start made in another boot settles
// the question at once; within the same boot the recorded processes have to be observed as gone.
// The proof entry is found by the record's own startup id, so the proof of some other start does
// not count.
Status ProcessServices::proveOwnerGone(const LostOwner& owner, std::string_view currentBoot) {
  const StartProofEntry* entry = owner.proof ? owner.proof->find(owner.record.startupOperationId) : nullptr;
  if (entry == nullptr) return Error(std::string(kProofMissing));
  // A process never outlives the boot it was made in.
  if (CanonicalOrEmpty(entry->hostBootId) != currentBoot) return Status::Ok();
  // Within one boot the processes must be identifiable. Record id 0 with backend 7 in the proof
  // goes on to check 7; record id 5 against 7 is a contradiction. An entry without a backend, or a
  // recorded service host that the proof lacks, leaves something that cannot be observed, and a
  // restart resolves that.
  if (!entry->backend || (owner.record.processId != 0 && owner.record.processId != entry->backend->processId) ||
      (owner.record.serviceHostPid != 0 && !entry->serviceHost)) {
    return Error(std::string(kAbnormalNeedsRestart));
  }
  for (const std::optional<ProvenProcess>& p : {entry->backend, entry->serviceHost}) {
    if (!p) continue;
    // A failed observation is returned as an error, since being unable to look is no proof of
    // absence.
    Result<bool> gone = processGone(*p);
    if (!gone.ok()) return Annotate("observe process " + std::to_string(p->processId), gone.status());
    if (!*gone) return Error(std::string(kAbnormalProcessRuns) + " (process " + std::to_string(p->processId) + ")");
  }
  if (config_.production()) {
    PEXO_ASSIGN_OR_RETURN(bool idle, gates_->backendServiceIdle());
    if (!idle) return Error(std::string(kAbnormalServiceRuns));
  }
  return Status::Ok();
}

// The shared check behind inspection and retirement. It takes no lock: both callers already hold
// `mu_`, and locking a std::mutex twice on one thread is undefined. The order of the checks
// decides which refusal is reported when several apply.
Result<ProcessServices::LostOwner> ProcessServices::confirmLostOwner(const format::Release& retained,
                                                                     const managerwire::AbnormalRecovery& request,
                                                                     const services::AbnormalRecoveryReceipt* prior) {
  PEXO_ASSIGN_OR_RETURN(std::string boot, CurrentBoot());
  // A reboot after planning voids the confirmation, so a new plan is needed even though the new
  // boot is itself a proof.
  if (CanonicalOrEmpty(request.hostBootId) != boot) return Error(std::string(kAbnormalPlanStale));
  PEXO_ASSIGN_OR_RETURN(std::optional<LostOwner> owner, findLostOwner(prior));
  if (!owner) return Error(std::string(kOwnerRecordMissing));
  // The digest covers the raw bytes, so a record rewritten with other formatting is refused too.
  if (Sha256Hex(owner->bytes) != request.processRecordSha256) return Error(std::string(kAbnormalRecordChanged));
  if (owner->record.releaseName != retained.name || owner->record.buildId != retained.manifest.buildId) {
    return Error(std::string(kOwnerRecordOtherRelease));
  }
  if (!owner->retired && owner->record.exitVerified) return Error(std::string(kOwnerProven));
  PEXO_RETURN_IF_ERROR(proveOwnerGone(*owner, boot));
  return std::move(*owner);
}

// Reads and proves without changing anything on disk. A plan returned untouched means there is
// nothing to recover; otherwise its selection carries the digest and boot that confirmLostOwner
// compares again when the request comes back.
Result<services::AbnormalOwnerPlan> ProcessServices::planAbnormalOwner(const Context&, const format::Release& retained,
                                                                       std::string_view operationId,
                                                                       const services::AbnormalRecoveryReceipt* prior) {
  std::lock_guard<std::mutex> lock(mu_);
  PEXO_ASSIGN_OR_RETURN(std::string boot, CurrentBoot());
  PEXO_ASSIGN_OR_RETURN(std::optional<LostOwner> owner, findLostOwner(prior));
  services::AbnormalOwnerPlan plan;
  // Comes before the release check, so a record whose exit is verified is no obstacle even if it
  // names another release.
  if (!owner || (!owner->retired && owner->record.exitVerified)) return plan;
  if (owner->record.releaseName != retained.name || owner->record.buildId != retained.manifest.buildId) {
    return Error(std::string(kOwnerRecordOtherRelease));
  }
  PEXO_RETURN_IF_ERROR(proveOwnerGone(*owner, boot));
  plan.required = true;
  plan.selection = {std::string(operationId), Sha256Hex(owner->bytes), retained.manifest.buildId, boot};
  return plan;
}

// Tells retireAbnormalOwner where the record was found. The lock is released between the two
// calls, so the retirement has to confirm everything again.
Result<services::AbnormalOwner> ProcessServices::inspectAbnormalOwner(const Context&, const format::Release& retained,
                                                                      const managerwire::AbnormalRecovery& request,
                                                                      const services::AbnormalRecoveryReceipt* prior) {
  std::lock_guard<std::mutex> lock(mu_);
  PEXO_ASSIGN_OR_RETURN(LostOwner owner, confirmLostOwner(retained, request, prior));
  return services::AbnormalOwner{owner.record.processId, owner.recordPath, owner.retired};
}

// Moves the record and its proof out of the data folder, clears the in-memory state and grants a
// start. A failed file step returns before the in-memory state or the permit is touched, so the
// call can be refused without forgetting the old owner.
Status ProcessServices::retireAbnormalOwner(const Context&, const format::Release& retained,
                                            const managerwire::AbnormalRecovery& request,
                                            const services::AbnormalOwner& owner, std::string_view recoveryDir) {
  std::lock_guard<std::mutex> lock(mu_);
  // The same proof once more, on the record the inspection found.
  services::AbnormalRecoveryReceipt found;
  const std::string dataRecord = ProcessRecordPath(config_);
  if (owner.retired) {
    const std::string dirName = winpath::Base(winpath::Dir(owner.source));
    if (winpath::Base(owner.source) != kOwnerRecordFile || !dirName.starts_with(kRecoveryPrefix)) {
      return Error(std::string(kOwnerRecordMissing));
    }
    // A receipt holding just the id makes the search begin in that directory: a source in
    // abnormal-X gives X.
    found.requestId = dirName.substr(kRecoveryPrefix.size());
  } else if (owner.source != dataRecord) {
    return Error(std::string(kOwnerRecordMissing));
  }
  // A record from the data folder is confirmed with a null prior, so one retired since the
  // inspection is reported missing instead of being found elsewhere.
  PEXO_ASSIGN_OR_RETURN(LostOwner lost, confirmLostOwner(retained, request, owner.retired ? &found : nullptr));
  if (lost.retired != owner.retired || lost.recordPath != owner.source) return Error(std::string(kAbnormalRecordChanged));

  const std::string dir(recoveryDir);
  // A record retired earlier stays where it is; this recovery adds just the permit below.
  if (!lost.retired) {
    // The proof's copy first, then the record: whatever a power cut leaves,
    // the record stays beside a proof of it.
    PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(winpath::Dir(dir)));
    // The parent is flushed for the directory's name, the directory for its entries. Without both,
    // a power cut could take the directory along with the record moved into it.
    PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(dir));
    PEXO_ASSIGN_OR_RETURN(std::optional<std::string> proofBytes,
                          config::readOptionalFile(lost.proofPath, kStartProofLimit));
    if (proofBytes)
      PEXO_RETURN_IF_ERROR(config::atomicWriteDurable(winpath::Join(dir, kStartProofFile), *proofBytes, 0600));
    // From here on the data folder has no record, and a search needs a receipt to find it. The
    // bytes are unchanged, so the confirmed digest still fits.
    PEXO_RETURN_IF_ERROR(config::publishDirectory(lost.recordPath, winpath::Join(dir, kOwnerRecordFile)));
    // The original proof goes after the record has moved; if it is already missing, there is
    // nothing left to remove.
    Status removed = win::DeleteFile(lost.proofPath);
    if (!removed.ok() && !IsNotFound(removed)) return removed;
    PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(config::StateDataDir(config_)));
  }
  // Nothing of the lost backend is tracked any more.
  joinWaiter();
  clearLive();
  refusedStart_.reset();
  // One start of the retained release, while the record stays retired and
  // this recovery's receipt says so.
  const std::string recordPath = dataRecord;
  const std::string receiptPath = winpath::Join(dir, "receipt.json");
  // Tied to the release by name and manifest digest. The check captures its paths by value because
  // it runs after this method has returned, and it reads the receipt of the current recovery even
  // when the record lies in an earlier one's directory.
  abnormalStart_ = AbnormalStartPermit{
      retained.name, retained.manifestSha256, [recordPath, receiptPath](const Context&) -> Status {
        Result<win::FileStat> st = win::Lstat(recordPath);
        // Permission needs a definite not-found: an existing record and a failed lookup both
        // refuse.
        if (st.ok() || !IsNotFound(st.status())) return Error(std::string(kAbnormalPermitDiffers));
        services::AbnormalRecoveryReceipt receipt;
        PEXO_RETURN_IF_ERROR(config::readBoundedJSON(receiptPath, kReceiptLimit, receipt));
        // Nothing in this method writes the phase, so the caller has to record it after the
        // retirement; until then a start is refused.
        if (receipt.phase != "record_retired") return Error(std::string(kAbnormalPermitDiffers));
        return Status::Ok();
      }};
  return Status::Ok();
}

}  // namespace pexo::manager::process
