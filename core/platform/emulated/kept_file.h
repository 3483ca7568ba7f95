// What a process parsed from one of the host's files, kept between calls.
#pragma once

#include <errno.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"

namespace pexo::win::emulated {

// The value parsed from the file at one path, taken again without a query of
// the file while the host's change counter keeps the value it had before the
// file was read, and, past a change to another file, while the file's stamp
// is the same (other processes replace the file).
template <typename T>
class KeptFile {
 public:
  // The value of `path`, kept or read and parsed with `parse`. A file that
  // cannot be queried fails as `unreadable` makes of the errno.
  Result<T> Get(const std::string& path, const std::function<Result<T>(std::string_view)>& parse,
                const std::function<Status(int err)>& unreadable) {
    // Read before the file: a change in between only costs one more read.
    const std::optional<uint64_t> generation = HostGeneration();
    if (generation) {
      std::lock_guard<std::mutex> l(mu_);
      if (path_ == path && generation_ == generation) return value_;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return unreadable(errno);
    const FileStamp stamp = FileStamp::Of(st);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (path_ == path && stamp_ == stamp) {
        generation_ = generation;
        return value_;
      }
    }
    // A change between the stat and the read only costs one more read later.
    PEXO_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
    PEXO_ASSIGN_OR_RETURN(T value, parse(text));
    std::lock_guard<std::mutex> l(mu_);
    path_ = path;
    stamp_ = stamp;
    generation_ = generation;
    value_ = value;
    return value;
  }

  // Forgets the value.
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    path_.clear();
    stamp_ = FileStamp();
    generation_.reset();
    value_ = T();
  }

 private:
  std::mutex mu_;
  std::string path_;  // "" when nothing is kept
  FileStamp stamp_;
  std::optional<uint64_t> generation_;
  T value_;
};

}  // namespace pexo::win::emulated
