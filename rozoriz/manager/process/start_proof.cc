/*
 * Keeps a short on-disk history of backend starts and tells whether a recorded process still
 * exists. A start goes through two writes: recordStartIntent adds an entry without processes, then
 * recordStartProcesses finds that entry by operation id and fills it in. Both load the file,
 * change the copy, validate it and write the whole proof back, so an invalid proof never replaces
 * the stored one. provenProcess makes the id and creation time pair that processGone later
 * compares with the live system.
 */
#include "rozoriz/manager/process/start_proof.h"

#include <set>

#include "core/base/uuid.h"
#include "core/platform/access_rights.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"

namespace pexo::manager::process {
namespace {

constexpr uint32_t kErrorInvalidParameter = 87;

// The upper bound keeps an id within 32 bits, so the cast in processGone loses nothing: 4294967295
// passes and 4294967296 is refused.
bool ValidProcess(const ProvenProcess& p) {
  return p.processId >= 1 && p.processId <= int64_t{0xffffffff} && p.creationTime > 0;
}

// Gives an empty string for text that is not a UUID, so two bad ids would compare equal. Callers
// must rule that out on one side.
std::string Canonical(std::string_view uuid) {
  Result<std::string> c = CanonicalUuid(uuid);
  return c.ok() ? *c : std::string();
}

}  // namespace

Status StartProof::Validate() const {
  if (formatVersion != 1 || starts.empty() || starts.size() > kStartProofEntries) {
    return Error(std::string(kStartProofInvalid));
  }
  std::set<std::string> ids;
  for (const StartProofEntry& e : starts) {
    // The order matters: both ids are known to be UUIDs before the insert, and a backend is known
    // to exist before its id is read. The insert fails on a repeated id, also when the two are
    // spelled differently.
    const bool valid = IsUuid(e.startupOperationId) && IsUuid(e.hostBootId) &&
                       ids.insert(Canonical(e.startupOperationId)).second &&
                       (!e.backend || ValidProcess(*e.backend)) &&
                       (!e.serviceHost || (e.backend && ValidProcess(*e.serviceHost) &&
                                           e.serviceHost->processId != e.backend->processId));
    if (!valid) return Error(std::string(kStartProofInvalid));
  }
  return Status::Ok();
}

const StartProofEntry* StartProof::find(std::string_view startupOperationId) const {
  const std::string wanted = Canonical(startupOperationId);
  if (wanted.empty()) return nullptr;
  for (const StartProofEntry& e : starts) {
    // The pointer leads into `starts` and is valid only until that vector changes.
    if (Canonical(e.startupOperationId) == wanted) return &e;
  }
  return nullptr;
}

Result<StartProof> decodeStartProof(std::string_view bytes) {
  if (bytes.size() > kStartProofLimit) return Error(std::string(kStartProofInvalid));
  StartProof proof;
  if (!json::strictJSON(bytes, proof).ok()) return Error(std::string(kStartProofInvalid));
  PEXO_RETURN_IF_ERROR(proof.Validate());
  return proof;
}

std::string StartProofPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kStartProofFile);
}

Result<std::optional<StartProof>> loadStartProof(std::string_view path) {
  return config::readRecordFile(path, kStartProofLimit, decodeStartProof);
}

Status recordStartIntent(const config::Config& config, std::string_view startupOperationId,
                         std::string_view hostBootId) {
  Result<std::optional<StartProof>> loaded = loadStartProof(StartProofPath(config));
  StartProof proof;
  // A failed load and a missing file both leave the proof empty, so a damaged file cannot block a
  // new start.
  if (loaded.ok() && *loaded) proof = std::move(**loaded);
  StartProofEntry entry;
  entry.startupOperationId = std::string(startupOperationId);
  entry.hostBootId = std::string(hostBootId);
  // The new entry goes last and the loop drops from the front: with four entries stored, a fifth
  // start removes the oldest and leaves four.
  proof.starts.push_back(std::move(entry));
  while (proof.starts.size() > kStartProofEntries) proof.starts.erase(proof.starts.begin());
  PEXO_RETURN_IF_ERROR(proof.Validate());
  return config::atomicJSON(StartProofPath(config), proof, 0600);
}

Status recordStartProcesses(const config::Config& config, std::string_view startupOperationId,
                            const ProvenProcess& backend, const std::optional<ProvenProcess>& serviceHost) {
  // Here a failed load is an error, as a fresh proof would hold no entry to complete.
  PEXO_ASSIGN_OR_RETURN(std::optional<StartProof> loaded, loadStartProof(StartProofPath(config)));
  if (!loaded) return Error(std::string(kStartProofInvalid));
  for (StartProofEntry& e : loaded->starts) {
    // Loaded entries have valid ids, so a malformed argument, which becomes empty, matches none
    // and ends in the error below.
    if (Canonical(e.startupOperationId) != Canonical(startupOperationId)) continue;
    e.backend = backend;
    e.serviceHost = serviceHost;
    PEXO_RETURN_IF_ERROR(loaded->Validate());
    return config::atomicJSON(StartProofPath(config), *loaded, 0600);
  }
  return Error(std::string(kStartProofInvalid));
}

Result<ProvenProcess> provenProcess(const win::ProcessHandle& process, uint32_t processId) {
  PEXO_ASSIGN_OR_RETURN(win::ProcessTimes times, win::GetProcessTimes(process));
  ProvenProcess p{static_cast<int64_t>(processId), static_cast<int64_t>(times.creation_time)};
  if (!ValidProcess(p)) return Error("process creation time unavailable");
  return p;
}

Result<bool> processGone(const ProvenProcess& recorded) {
  Result<win::ProcessHandle> h = win::OpenProcess(win::kProcessQueryLimitedInformation | win::kSynchronize,
                                                  static_cast<uint32_t>(recorded.processId));
  if (!h.ok()) {
    // Only this code proves absence. Any other failure, such as denied access, leaves the question
    // open and is returned as an error.
    if (Win32Code(h.status()) == kErrorInvalidParameter) return true;  // no such process
    return h.status();
  }
  Result<win::ProcessTimes> times = win::GetProcessTimes(*h);
  // A zero timeout polls without blocking. A failure to read the times is carried into `waited`,
  // so the handle is closed once before either error returns.
  Result<uint32_t> waited = times.ok() ? win::WaitForSingleObject(*h, 0) : Result<uint32_t>(times.status());
  (void)h->Close();
  if (!waited.ok()) return waited.status();
  if (static_cast<int64_t>(times->creation_time) != recorded.creationTime) return true;  // the id was reused
  // A process that ended can still be opened while someone holds a handle to it, with its creation
  // time unchanged. Its signaled state then tells it from a running one, for which the wait times
  // out and this gives false.
  return *waited == win::wait::kObject0;
}

}  // namespace pexo::manager::process
