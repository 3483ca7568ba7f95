#include "rozoriz/manager/release/package.h"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/archive/io.h"
#include "core/archive/tar_input.h"
#include "core/base/text.h"
#include "core/platform/owned_name.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/debris.h"
#include "rozoriz/manager/release/manifest_check.h"

namespace pexo::manager {
namespace {

constexpr uint32_t kPrivateFileMode = 0600;

class FileSink final : public archive::Writer {
 public:
  explicit FileSink(const win::File& f) : f_(f) {}
  Status Write(std::string_view data) override { return win::WriteFile(f_, data.data(), data.size()).status(); }

 private:
  const win::File& f_;
};

// A name the package directory can hold as exactly one ordinary file: the
// artifact name rule, and a valid Windows file name (no device name such as
// NUL or COM1, no trailing dot).
bool safeArtifactName(std::string_view name) {
  return PackageIdentifier(name) && winpath::ValidateName(name).ok();
}

Status removeTree(const std::string& dir) {
  Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(dir);
  if (!entries.ok()) return entries.status();
  std::vector<Status> errs;
  for (const win::DirEntry& e : *entries) {
    std::string path = winpath::Join(dir, e.name);
    if (e.stat.IsDir()) {
      errs.push_back(removeTree(path));
    } else if (e.stat.IsLink() && (e.stat.attributes & win::kFileAttributeDirectory)) {
      errs.push_back(win::RemoveDirectory(path));  // the link itself
    } else {
      if (e.stat.attributes & win::kFileAttributeReadonly) {
        (void)win::SetFileAttributes(path, e.stat.attributes & ~win::kFileAttributeReadonly);
      }
      errs.push_back(win::DeleteFile(path));
    }
  }
  errs.push_back(win::RemoveDirectory(dir));
  return Join(std::move(errs));
}

// Everything after the package directory exists; any error removes it.
Result<VerifiedPackage> verifyInto(const Context& ctx, archive::Reader& package, const std::string& dir,
                                   const SigningKeys& keys, std::string_view projectId, std::string_view profileId) {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<archive::TarInput> in,
                        archive::openTar(ctx, package, kPackageRawLimit, kPackageBudget));
  archive::TarReader& tar = in->tar();
  PEXO_ASSIGN_OR_RETURN(std::string raw, archive::metadataEntry(tar, "manifest.json"));
  PEXO_ASSIGN_OR_RETURN(std::string sig, archive::metadataEntry(tar, "manifest.sig"));
  PEXO_ASSIGN_OR_RETURN(Manifest manifest, VerifyManifest(raw, sig, keys, projectId, profileId));
  {
    archive::MemoryReader r(raw);
    PEXO_RETURN_IF_ERROR(writeNewFile(winpath::Join(dir, "manifest.json"), r, static_cast<int64_t>(raw.size()),
                                      kPrivateFileMode));
  }
  {
    archive::MemoryReader r(sig);
    PEXO_RETURN_IF_ERROR(writeNewFile(winpath::Join(dir, "manifest.sig"), r, static_cast<int64_t>(sig.size()),
                                      kPrivateFileMode));
  }

  // Names compare as the file system does, so no two entries share a file.
  std::set<std::string> taken = {winpath::FoldCase("manifest.json"), winpath::FoldCase("manifest.sig")};
  size_t accepted = 0;
  int64_t total = 0;
  while (true) {
    PEXO_ASSIGN_OR_RETURN(std::optional<archive::TarHeader> h, tar.Next());
    if (!h) break;
    if (!safeArtifactName(h->name) || taken.count(winpath::FoldCase(h->name)) != 0 || !h->Regular() ||
        !h->linkName.empty() || h->size < 1 || h->size > kMaxPackageArtifact) {
      return Error("unsafe, duplicate or oversized package artifact");
    }
    auto want = manifest.hashes.find(h->name);
    if (want == manifest.hashes.end()) return Error("package artifact not present in signed inventory");
    total += h->size;
    if (total > kMaxPackageArtifacts) return Error("package uncompressed size limit exceeded");
    PEXO_RETURN_IF_ERROR(checkSpace(dir, static_cast<uint64_t>(h->size) + kSpaceReserve));
    archive::ContextReader data(ctx, tar);
    archive::HashingReader hashed(data);
    PEXO_RETURN_IF_ERROR(writeNewFile(winpath::Join(dir, h->name), hashed, h->size, kPrivateFileMode));
    if (hashed.HexDigest() != want->second) return Error("package artifact checksum mismatch: " + h->name);
    taken.insert(winpath::FoldCase(h->name));
    ++accepted;
  }
  if (accepted != manifest.hashes.size()) return Error("package artifact inventory incomplete");
  PEXO_RETURN_IF_ERROR(in->Finish());
  return VerifiedPackage{std::move(manifest), dir, std::move(raw), std::move(sig)};
}

}  // namespace

Result<size_t> FileReader::Read(char* buf, size_t n) { return win::ReadFile(f_, buf, n); }

Result<std::string> CreateUniqueDirectory(std::string_view parentDir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string dir = winpath::Join(parentDir, win::OwnedName(prefix));
    Status st = win::CreateDirectory(dir, nullptr);
    if (st.ok()) return dir;
    if (!IsWin32(st, win32::kAlreadyExists) && !IsWin32(st, win32::kFileExists)) return st;
  }
  return Error("could not create a unique directory");
}

Status RemovePackageDirectory(std::string_view dir) { return removeTree(std::string(dir)); }

Result<VerifiedPackage> VerifyPackage(const Context& ctx, archive::Reader& package, std::string_view parentDir,
                                      const SigningKeys& keys, std::string_view projectId,
                                      std::string_view profileId) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, CreateUniqueDirectory(parentDir, kPackagePrefix));
  Result<VerifiedPackage> out = verifyInto(ctx, package, dir, keys, projectId, profileId);
  if (!out.ok()) {
    Status removed = removeTree(dir);
    if (!removed.ok()) return Join(out.status(), Annotate("removing " + dir, removed));
  }
  return out;
}

Status FlushGroup::Add(win::File f) {
  const std::string volume(winpath::VolumeName(f.path()));
  bool viaVolume = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(volume);
    if (it == volumes_.end()) {
      // Flushing a volume needs a handle that may write to it.
      Result<win::File> v = win::CreateFile("\\\\.\\" + volume, win::kGenericRead | win::kGenericWrite,
                                            win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting, 0);
      it = volumes_.emplace(volume, v.ok() ? std::move(*v) : win::File()).first;
    }
    viaVolume = it->second.valid();
    if (!viaVolume) perFile_ = true;
  }
  Status st = viaVolume ? Status() : win::FlushFileBuffers(f);
  Status closed = f.Close();
  if (st.ok()) st = closed;
  std::lock_guard<std::mutex> lock(mu_);
  if (!st.ok() && failed_.ok()) failed_ = st;
  return failed_;
}

Status FlushGroup::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, volume] : volumes_) {
    if (!volume.valid() || !failed_.ok()) continue;
    failed_ = win::FlushFileBuffers(volume);
  }
  return failed_;
}

bool FlushGroup::FlushesVolumes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !perFile_ && !volumes_.empty();
}

Status writeNewFile(std::string_view path, archive::Reader& r, int64_t size, uint32_t mode, FlushGroup* group) {
  return writeNewFileIn(nullptr, path, r, size, mode, group);
}

Status writeNewFileIn(const win::File* dir, std::string_view path, archive::Reader& r, int64_t size, uint32_t mode,
                      FlushGroup* group) {
  // The read-only attribute is the only mode bit the file keeps; it is set
  // at creation.
  const uint32_t attributes = (mode & 0200) ? win::kFileAttributeNormal : win::kFileAttributeReadonly;
  Result<win::File> created = Error("");
  if (dir != nullptr) {
    win::NtCreateOptions o;
    o.desired_access = win::kGenericWrite;
    o.file_attributes = attributes;
    o.disposition = win::kFileCreate;
    o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption;
    created = win::NtCreateFile(dir, winpath::Base(path), o);
  } else {
    created = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, attributes);
  }
  PEXO_ASSIGN_OR_RETURN(win::File f, std::move(created));
  Status result;
  {
    archive::LimitReader limited(r, size + 1);
    FileSink sink(f);
    int64_t copied = 0;
    Result<int64_t> n = archive::Copy(sink, limited, &copied);
    if (!n.ok()) {
      result = n.status();
    } else if (*n != size) {
      result = Error("artifact byte count mismatch");
    }
  }
  if (result.ok() && group != nullptr) return group->Add(std::move(f));
  if (result.ok()) result = win::FlushFileBuffers(f);
  Status closed = f.Close();
  if (result.ok()) result = closed;
  if (!result.ok()) {
    if (!(mode & 0200)) (void)win::SetFileAttributes(path, win::kFileAttributeNormal);
    (void)win::DeleteFile(path);
  }
  return result;
}

SmallFileWriters::SmallFileWriters(FlushGroup& flushes) : flushes_(flushes), caller_(win::ThreadImpersonation()) {}

SmallFileWriters::~SmallFileWriters() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Status SmallFileWriters::Write(size_t index, const win::File* dir, std::string path, std::string bytes,
                               uint32_t mode) {
  std::unique_lock<std::mutex> lock(mu_);
  space_.wait(lock, [&] { return queued_ < kQueuedBytes || !failed_.ok(); });
  if (!failed_.ok()) return failed_;
  queued_ += bytes.size();
  queue_.push_back(Job{index, dir, std::move(path), std::move(bytes), mode});
  if (threads_.size() < kWriters && threads_.size() < queue_.size() + busy_) {
    threads_.emplace_back([this] { Work(); });
  }
  cv_.notify_one();
  return Status();
}

Status SmallFileWriters::Finish() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  return failed_;
}

Status SmallFileWriters::FirstOf(size_t index, Status st) {
  Status written = Finish();
  std::lock_guard<std::mutex> lock(mu_);
  return !written.ok() && failedAt_ < index ? written : st;
}

void SmallFileWriters::Work() {
  win::ScopedImpersonation as(caller_);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    archive::MemoryReader r(job.bytes);
    Status st = writeNewFileIn(job.dir, job.path, r, static_cast<int64_t>(job.bytes.size()), job.mode, &flushes_);
    lock.lock();
    --busy_;
    queued_ -= job.bytes.size();
    if (!st.ok() && (failed_.ok() || job.index < failedAt_)) {
      failed_ = st;
      failedAt_ = job.index;
    }
    space_.notify_all();
    if (queue_.empty() && busy_ == 0) idle_.notify_all();
  }
}

}  // namespace pexo::manager
