// The content-addressed object store of compiled presentations: objects
// named by the SHA-256 of their content, a cross-process lock, a byte quota
// and an entry limit, assembly of staged directories, reconstruction from
// binary deltas and collection of unneeded objects.
//
// Layout under the root: "store.lock", "objects" (one read-only file per
// object), "incoming" (spool files of running operations) and "releases"
// (staging trees ".stage-*").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/presentation/delta.h"
#include "core/presentation/manifest.h"

namespace pexo::presentation {

inline constexpr int64_t kMaxStoreBytes = 17179869184;  // 16 GiB
inline constexpr size_t kMaxStoreEntries = 131072;
inline constexpr std::string_view kLockName = "store.lock";
inline constexpr std::string_view kObjectsDir = "objects";
inline constexpr std::string_view kIncomingDir = "incoming";
inline constexpr std::string_view kReleasesDir = "releases";
inline constexpr std::string_view kObjectSpool = "object-";
inline constexpr std::string_view kDeltaSpool = "delta-";
inline constexpr std::string_view kReconstructedSpool = "reconstructed-";
inline constexpr std::string_view kStagePrefix = ".stage-";

// What Collect found and removed.
struct CollectResult {
  int64_t scannedBytes = 0;
  int64_t remainingBytes = 0;
  int64_t candidateObjects = 0;
  int64_t candidateBytes = 0;
  int64_t removedObjects = 0;
  int64_t removedBytes = 0;
};

// The held store lock; dropping it (or the process ending) frees the lock.
class StoreLock {
 public:
  StoreLock() = default;
  StoreLock(win::File root, win::File lock) : root_(std::move(root)), lock_(std::move(lock)) {}
  const win::File& root() const { return root_; }

 private:
  win::File root_;
  win::File lock_;
};

class Store {
 public:
  Store(std::string root, int64_t max_bytes) : root_(std::move(root)), max_bytes_(max_bytes) {}
  const std::string& Root() const { return root_; }
  int64_t MaxBytes() const { return max_bytes_; }

  // Stores the object of `artifact` read from `stream`: true when this call
  // created it, false when it was already present (the stream is not read).
  Result<bool> Put(const Context& ctx, archive::Reader* stream, const Artifact& artifact) const;
  // Nothing when the object is present and intact; the not-found error when
  // it is absent; another error when it is damaged.
  Status Check(const Context& ctx, const Artifact& artifact) const;
  // The artifacts whose objects are absent, first of each digest only.
  Result<std::vector<Artifact>> Missing(const Context& ctx, const Manifest& manifest) const;
  // A new directory ".stage-*" under `parent` holding every artifact.
  Result<std::string> assemble(const Context& ctx, std::string_view parent, bool owner_private,
                               const Manifest& manifest) const;
  // Rebuilds the output object of `delta` from a stored base and the patch.
  Result<bool> PutDelta(const Context& ctx, archive::Reader* patch, const BinaryDelta& delta) const;
  // Removes (with `apply`) unpinned objects not modified in the 24 hours
  // before `now`, after checking the whole store.
  Result<CollectResult> Collect(const Context& ctx, const std::vector<Artifact>& pins,
                                std::chrono::system_clock::time_point now, bool apply) const;

  // Internals, open for the tests.
  Result<StoreLock> lock(const Context& ctx) const;
  Status reserve(int64_t extra) const;
  Result<std::string> object(std::string_view digest) const;

 private:
  Result<bool> putDelta(const Context& ctx, archive::Reader& patch, const BinaryDelta& delta,
                        const StoreLock& held) const;
  std::string root_;
  int64_t max_bytes_;
};

// Opens (creating what is missing) the store at `root` with `quota` bytes.
Result<Store> NewStore(std::string_view root, int64_t quota);

// The object rules: a regular file, not a link, of exactly `size` bytes, the
// same file once opened, whose SHA-256 is `digest`.
Status verifyObject(const Context& ctx, std::string_view path, std::string_view digest, int64_t size);

// Whether `name` is a spool file name of the store.
bool SpoolName(std::string_view name);

}  // namespace pexo::presentation
