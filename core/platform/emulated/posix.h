// Small Linux helpers of the emulation: owned descriptors, errno to Win32
// numbers, whole-file reads and atomic writes of host-private files.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/base/status.h"

namespace pexo::win::emulated {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // A descriptor that something else owns and outlives this object: it is
  // never closed through it.
  static UniqueFd Borrowed(int fd) {
    UniqueFd u(fd);
    u.owned_ = false;
    return u;
  }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), owned_(std::exchange(o.owned_, true)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
      owned_ = std::exchange(o.owned_, true);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int release() {
    owned_ = true;
    return std::exchange(fd_, -1);
  }
  void Reset();
  // Closes and reports the close error (errno), 0 on success.
  int Close();

 private:
  int fd_ = -1;
  bool owned_ = true;
};

// Forks seen by this process: thread and process ids cached before a fork
// are stale in the child.
uint64_t ForkGeneration();
// getpid(), asked again only after a fork.
pid_t CurrentPid();

// A process start of this process in progress: until its forks have closed
// their copies of this process's descriptors (at exec, or by closing them),
// a share-mode lock seen held may be a copy's rather than an open handle's.
class ForkInFlight {
 public:
  ForkInFlight();
  ~ForkInFlight();
  ForkInFlight(const ForkInFlight&) = delete;
  ForkInFlight& operator=(const ForkInFlight&) = delete;
};
// Waits until no process start of this process is in progress; false when
// none was (nothing waited for).
bool WaitForForksInFlight();

// The Win32 number that stands for a Linux errno.
uint32_t Win32FromErrno(int err);
// Win32Error of the errno, with the Linux text kept for diagnosis.
Status PosixError(int err, std::string_view op);

Result<std::string> ReadWholeFile(const std::string& path);
// A file that one read returns whole: a procfs record, or a host record of
// at most `limit` bytes (a longer one is an error). Saves the read that only
// finds the end.
Result<std::string> ReadShortFile(const std::string& path, size_t limit);
// Writes a host-private file through a temporary name and a rename.
Status WriteFileAtomically(const std::string& path, std::string_view data);
Result<bool> DirectoryIsEmpty(int dir_fd);
// What tells one version of a host file from another for a cache that other
// processes may outdate: replacing writes give a new inode, in-place writes a
// new size or time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {};
  struct timespec ctime = {};

  static FileStamp Of(const struct stat& st) {
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The path a descriptor refers to ("/proc/self/fd/N" resolved).
Result<std::string> FdPath(int fd);

}  // namespace pexo::win::emulated
