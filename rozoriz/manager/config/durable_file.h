// Durable writing of new files: the exclusive file writer shared by every
// archive reader, a group of written files made durable together, small files
// written on a few threads, and the flush of a finished tree.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/archive/io.h"
#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/token.h"

namespace pexo::manager::config {

// Files written but not yet flushed, made durable together: each is closed
// as it is added, and Finish flushes the volumes they were written to, one
// storage round trip in place of one per file; the directories made on those
// volumes are then durable too. Where the caller may not open a volume, each
// file is flushed as it is added, as it is on a file system that cannot flush
// a volume. Nothing is durable until Finish succeeds.
class FlushGroup {
 public:
  FlushGroup() = default;
  FlushGroup(const FlushGroup&) = delete;
  FlushGroup& operator=(const FlushGroup&) = delete;

  // Takes the open, written file. A failure of this or of an earlier file is
  // returned. Files may be added from several threads.
  Status Add(win::File f);
  // Flushes every volume a file was added on; the first failure is returned.
  Status Finish();
  // Whether every file added so far was made durable by a volume flush, so
  // that Finish also made durable the directories on those volumes.
  bool FlushesVolumes() const;

 private:
  mutable std::mutex mu_;
  // By volume ("C:"); an invalid handle: the volume could not be opened.
  std::map<std::string, win::File> volumes_;
  bool perFile_ = false;
  Status failed_;
};

// Creates `path` new and exclusively with `mode` and writes exactly `size`
// bytes from `r` to it, flushed to stable storage (with `group`, flushed when
// the group is). On any failure the file is removed. Fewer or more bytes than
// `size`: "artifact byte count mismatch".
Status writeNewFile(std::string_view path, archive::Reader& r, int64_t size, uint32_t mode,
                    FlushGroup* group = nullptr);
// The same, the file created by its last name in the directory handle `dir`
// (no walk from the volume root; `path` is the file's full path, used to
// remove it on failure). A null `dir` is writeNewFile.
Status writeNewFileIn(const win::File* dir, std::string_view path, archive::Reader& r, int64_t size, uint32_t mode,
                      FlushGroup* group = nullptr);

// Small files, read whole by their caller, created and written on a few
// threads at once and then handed to a flush group. The outcome is that of
// writing them in the order of their indexes: the error of the first one
// that failed. At most kQueuedBytes wait; the destructor drops what waits
// and joins, so nothing is written once the owner has returned.
class SmallFileWriters {
 public:
  static constexpr int64_t kSmallFile = 256 * 1024;
  static constexpr size_t kWriters = 4;
  static constexpr size_t kQueuedBytes = 8u << 20;

  // Each file is handed to `flushes` once written. The files are created
  // under the impersonation of the thread that makes the writers.
  explicit SmallFileWriters(FlushGroup& flushes);
  ~SmallFileWriters();
  SmallFileWriters(const SmallFileWriters&) = delete;
  SmallFileWriters& operator=(const SmallFileWriters&) = delete;

  // Queues file `index` (writeNewFileIn in `dir`); a failure already known
  // is returned instead.
  Status Write(size_t index, const win::File* dir, std::string path, std::string bytes, uint32_t mode);
  // Waits until every queued file is written and handed over.
  Status Finish();
  // The outcome of item `index` failing with `st` on the caller's thread:
  // a lower index's write failure comes first.
  Status FirstOf(size_t index, Status st);

 private:
  struct Job {
    size_t index;
    const win::File* dir;
    std::string path;
    std::string bytes;
    uint32_t mode;
  };
  void Work();

  FlushGroup& flushes_;
  std::optional<win::Token> caller_;
  std::mutex mu_;
  std::condition_variable cv_, space_, idle_;
  std::deque<Job> queue_;
  size_t queued_ = 0;
  size_t busy_ = 0;
  bool stopping_ = false;
  Status failed_;
  size_t failedAt_ = 0;
  std::vector<std::thread> threads_;
};

// A platform file as a byte source (reads at the file position).
class FileReader final : public archive::Reader {
 public:
  explicit FileReader(const win::File& f) : f_(f) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  const win::File& f_;
};

// Flushes every directory of the tree, deepest first, so that the names in
// it survive a power loss once the tree is published.
Status syncTree(std::string_view dir);

}  // namespace pexo::manager::config
