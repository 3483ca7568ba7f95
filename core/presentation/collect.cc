/*
 * Finds stored objects that no pin names and that were last written a day or more ago, and deletes
 * them when the caller asks to apply. One walk over the objects, incoming and releases trees,
 * under the store lock, adds up sizes and gathers candidates, and a second loop deletes them. An
 * unexpected entry, a pinned object of the wrong size or a failed checksum ends the call during
 * the walk, before the first object is deleted. Each candidate carries its file identity from the
 * walk to the loop, which compares it again.
 */
#include "core/presentation/store.h"

#include <map>
#include <set>

#include "core/platform/dirhandle.h"
#include "core/platform/winpath.h"
#include "core/presentation/plain_directory.h"
#include "core/presentation/store_internal.h"

namespace pexo::presentation {
namespace {

constexpr size_t kMaxPins = 2097152;
constexpr size_t kMaxCollectEntries = 2097152;
constexpr int64_t kMaxCollectBytes = 17179869184;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochAsFileTime = 116444736000000000;
// One day in 100-nanosecond ticks: 24 * 3600 * 10,000,000 = 864,000,000,000. Starting from int64_t
// keeps the product out of 32-bit int, where it would overflow.
constexpr int64_t kGraceTicks = int64_t{24} * 3600 * 10000000;

// The volume serial and file index identify the file itself, so another file put under the same
// name after the walk is noticed.
struct Candidate {
  std::string name;
  int64_t size = 0;
  uint32_t volume_serial = 0;
  uint64_t file_index = 0;
};

int64_t ToFileTime(std::chrono::system_clock::time_point t) {
  auto ticks = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
      t.time_since_epoch());
  return ticks.count() + kUnixEpochAsFileTime;
}

}  // namespace

Result<CollectResult> Store::Collect(const Context& ctx, const std::vector<Artifact>& pins,
                                     std::chrono::system_clock::time_point now, bool apply) const {
  if (now == std::chrono::system_clock::time_point{} || pins.size() > kMaxPins) {
    return Error("bounded authenticated collection pins and clock required");
  }
  std::map<std::string, int64_t> pinned;
  for (const Artifact& p : pins) {
    if (!IsDigest(p.sha256) || p.bytes < 1 || p.bytes > kMaxArtifactBytes) return Error("invalid collection pin");
    // The same digest may be pinned more than once, for example under two paths, as long as the
    // sizes agree.
    auto [it, fresh] = pinned.emplace(p.sha256, p.bytes);
    if (!fresh && it->second != p.bytes) return Error("conflicting collection pin size");
  }
  PEXO_ASSIGN_OR_RETURN(StoreLock held, lock(ctx));
  PEXO_RETURN_IF_ERROR(plainDirectory(root_));
  const win::File& root = held.root();
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> top, win::ReadDirectoryByHandle(root));
  std::sort(top.begin(), top.end(), [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
  for (const win::DirEntry& e : top) {
    // Tested before the name, so a link called like a permitted directory is refused too.
    if (e.stat.IsLink()) return Error("linked collection root entry");
    if (e.name == kLockName) {
      if (!e.stat.IsRegular()) return Error("irregular store lock");
      continue;
    }
    if ((e.name != kObjectsDir && e.name != kIncomingDir && e.name != kReleasesDir) || !e.stat.IsDir()) {
      return Error("unexpected collection root entry");
    }
  }
  if (apply) {
    // Spools of owners that died count against the quota until removed.
    PEXO_ASSIGN_OR_RETURN(win::File incoming, internal::OpenDirectoryBeneath(root, kIncomingDir));
    PEXO_RETURN_IF_ERROR(internal::RemoveDeadSpools(ctx, incoming));
  }

  // An object written exactly 24 hours before now has a time equal to the cutoff and becomes a
  // candidate, since only later times are kept.
  const int64_t cutoff = ToFileTime(now) - kGraceTicks;
  CollectResult r;
  size_t items = 0;
  std::set<std::pair<uint32_t, uint64_t>> counted;
  std::vector<Candidate> candidates;
  for (std::string_view sub : {kObjectsDir, kIncomingDir, kReleasesDir}) {
    std::string dir = winpath::Join(root_, sub);
    PEXO_RETURN_IF_ERROR(plainDirectory(dir));
    PEXO_RETURN_IF_ERROR(internal::WalkTree(dir, [&](const std::string& path, const std::string& rel,
                                                     const win::FileStat& st) -> Status {
      PEXO_RETURN_IF_ERROR(ctx.Err());
      if (++items > kMaxCollectEntries) return Error("collection entry bound exceeded");
      if (st.IsLink() || (!st.IsDir() && !st.IsRegular())) return Error("unexpected collection entry type");
      if (rel.empty()) return Status();
      if (sub == kObjectsDir && (st.IsDir() || !IsDigest(rel))) return Error("unexpected CAS object name");
      if (sub == kIncomingDir && (st.IsDir() || !SpoolName(rel))) {
        return Error("unknown pending upload; collection refused");
      }
      // The prefix is tested on the whole relative path, so files deep inside a stage pass because
      // their path starts with the stage's name.
      if (sub == kReleasesDir && !rel.starts_with(kStagePrefix)) {
        return Error("unknown pending stage; collection refused");
      }
      if (!st.IsRegular()) return Status();
      // A spool that is also a stored object counts once.
      if (counted.emplace(st.volume_serial, st.file_index).second) {
        r.scannedBytes += static_cast<int64_t>(st.size);
        if (r.scannedBytes > kMaxCollectBytes) return Error("collection byte bound exceeded");
      }
      if (sub != kObjectsDir) return Status();
      const int64_t size = static_cast<int64_t>(st.size);
      auto pin = pinned.find(rel);
      if (pin != pinned.end()) {
        // The size is compared first because it needs no read of the content. A damaged pinned
        // object fails the whole call, whatever its age.
        if (size != pin->second) return Error("pinned object size differs");
        return verifyObject(ctx, path, rel, size);
      }
      // Younger objects add to scannedBytes above but are not verified here.
      if (static_cast<int64_t>(st.last_write_time) > cutoff) return Status();
      PEXO_RETURN_IF_ERROR(verifyObject(ctx, path, rel, size));
      candidates.push_back(Candidate{rel, size, st.volume_serial, st.file_index});
      r.candidateObjects += 1;
      r.candidateBytes += size;
      return Status();
    }));
  }
  r.remainingBytes = r.scannedBytes;
  if (!apply) return r;

  PEXO_ASSIGN_OR_RETURN(win::File objects, internal::OpenDirectoryBeneath(root, kObjectsDir));
  for (const Candidate& c : candidates) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    win::NtCreateOptions o;
    o.desired_access = win::kFileReadAttributes | win::kSynchronize;
    o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
    // Opens a link itself instead of its target, so that IsReparsePoint below can see it.
    o.create_options = win::kFileOpenReparsePointOption;
    Result<win::File> f = win::NtCreateFile(&objects, c.name, o);
    if (!f.ok()) return Error("collection object changed before removal");
    Result<win::FileInformation> info = win::GetFileInformationByHandle(*f);
    (void)f->Close();
    if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() || info->volume_serial != c.volume_serial ||
        info->file_index != c.file_index || static_cast<int64_t>(info->size) != c.size) {
      return Error("collection object changed before removal");
    }
    // A failure here or in a later round returns an error without restoring objects already
    // deleted.
    PEXO_RETURN_IF_ERROR(win::DeleteFileAt(objects, c.name, win::kDispositionIgnoreReadonly));
    r.removedObjects += 1;
    r.removedBytes += c.size;
    r.remainingBytes -= c.size;
  }
  return r;
}

}  // namespace pexo::presentation
