/*
 * Writes new files so that they survive a crash, putting off the flushing where it can.
 * writeNewFileIn writes one file and either flushes it or hands it to a FlushGroup, which flushes
 * whole volumes in Finish or falls back to single files. SmallFileWriters runs the same write on
 * several threads and reports the failure with the lowest index. The writers must be finished
 * before the group, or files still being written would miss the volume flush.
 */
#include "rozoriz/manager/config/durable_file.h"

#include "core/platform/atomic_write.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::config {
namespace {

class FileSink final : public archive::Writer {
 public:
  explicit FileSink(const win::File& f) : f_(f) {}
  Status Write(std::string_view data) override { return win::WriteFile(f_, data.data(), data.size()).status(); }

 private:
  const win::File& f_;
};

// A directory is pushed before its children, and syncTree depends on that order when it walks the
// list backwards.
Status walkDirs(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(dir));
  for (const win::DirEntry& e : entries) {
    if (e.stat.IsDir()) PEXO_RETURN_IF_ERROR(walkDirs(winpath::Join(dir, e.name), out));
  }
  return Status();
}

}  // namespace

Result<size_t> FileReader::Read(char* buf, size_t n) { return win::ReadFile(f_, buf, n); }

// Takes ownership and closes the file even when flushing fails. The result is the group's first
// failure, so a good file can return an error caused by an earlier one.
Status FlushGroup::Add(win::File f) {
  const std::string volume(winpath::VolumeName(f.path()));
  bool viaVolume = false;
  {
    // Held while the volume is opened and tried, so two threads cannot both open a new volume.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = volumes_.find(volume);
    if (it == volumes_.end()) {
      // Flushing a volume needs a handle that may write to it.
      Result<win::File> v = win::CreateFile("\\\\.\\" + volume, win::kGenericRead | win::kGenericWrite,
                                            win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting, 0);
      // A file system that cannot flush a volume as a whole answers the
      // flush with 1 (invalid function); Wine's does. Its files are then
      // flushed one by one, and their directories by the caller. Asked
      // before the first file is closed, as a closed file may be read-only
      // and could not be opened again to flush it. Any other answer is the
      // group's failure.
      if (v.ok()) {
        Status tried = win::FlushFileBuffers(*v);
        if (IsWin32(tried, win32::kInvalidFunction)) {
          v = tried;
        } else if (!tried.ok() && failed_.ok()) {
          failed_ = tried;
        }
      }
      // An invalid File is stored too, so a volume that cannot be used is not tried again for its
      // next file.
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
    // Files on a volume without a handle were already flushed in Add.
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
  // Relative to an open directory only the last name element is looked up; the full path still
  // serves the cleanup.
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
  // Both forms of creation fail on an existing name and return here, before the cleanup below
  // could delete a file this call did not make.
  PEXO_ASSIGN_OR_RETURN(win::File f, std::move(created));
  Status result;
  {
    // One extra byte is let through to expose an overlong source: with size 10 and 12 bytes on
    // offer, 11 are copied and the counts differ.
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
    // Windows refuses to delete a read-only file, so the attribute is cleared first.
    if (!(mode & 0200)) (void)win::SetFileAttributes(path, win::kFileAttributeNormal);
    (void)win::DeleteFile(path);
  }
  return result;
}

// A new thread does not inherit impersonation, so the constructing thread's is kept here for Work
// to apply.
SmallFileWriters::SmallFileWriters(FlushGroup& flushes) : flushes_(flushes), caller_(win::ThreadImpersonation()) {}

SmallFileWriters::~SmallFileWriters() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Jobs not yet started are dropped, so Finish must come first if they are to be written.
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Status SmallFileWriters::Write(size_t index, const win::File* dir, std::string path, std::string bytes,
                               uint32_t mode) {
  std::unique_lock<std::mutex> lock(mu_);
  // The total is checked before adding, so a single job larger than the limit is still taken.
  space_.wait(lock, [&] { return queued_ < kQueuedBytes || !failed_.ok(); });
  if (!failed_.ok()) return failed_;
  queued_ += bytes.size();
  queue_.push_back(Job{index, dir, std::move(path), std::move(bytes), mode});
  // A thread is added only when jobs outnumber threads: one running and one queued call for two.
  if (threads_.size() < kWriters && threads_.size() < queue_.size() + busy_) {
    threads_.emplace_back([this] { Work(); });
  }
  cv_.notify_one();
  return Status();
}

Status SmallFileWriters::Finish() {
  std::unique_lock<std::mutex> lock(mu_);
  // The queue is drained even after a failure, as a job with a lower index may still fail and
  // replace it.
  idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  return failed_;
}

Status SmallFileWriters::FirstOf(size_t index, Status st) {
  Status written = Finish();
  std::lock_guard<std::mutex> lock(mu_);
  // With `st` from item 5, a write failure at 3 is returned instead, but one at 7 is not.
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
    // Raised before the lock is released, so Finish cannot take an empty queue for finished work.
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

Status syncTree(std::string_view dir) {
  std::vector<std::string> dirs;
  PEXO_RETURN_IF_ERROR(walkDirs(std::string(dir), dirs));
  // Deepest first, so a directory's entries are durable before its own name.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(*it));
  return Status();
}

}  // namespace pexo::manager::config
