/*
 * Gives the emulation Win32-style results from Linux calls. A failed call's errno goes through
 * PosixError, which maps it with Win32FromErrno and appends the Linux text. The file readers and
 * the writer hold their descriptor in a UniqueFd, so an early return closes it. Two states are
 * process-wide: a fork counter that tells CurrentPid when its cached id is stale, and a
 * mutex-guarded count of process starts, which ForkInFlight raises and lowers and
 * WaitForForksInFlight waits to see at zero.
 */
#include "core/platform/emulated/posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace pexo::win::emulated {

namespace {
std::atomic<uint64_t> g_forks{0};
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

uint64_t ForkGeneration() {
  // Only the child handler is given, so the count rises in the forked child and not in the parent.
  // The static initialiser registers it once, at the first call.
  static const bool registered = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)registered;
  return g_forks.load(std::memory_order_relaxed);
}

pid_t CurrentPid() {
  static std::atomic<uint64_t> generation{UINT64_MAX};
  static std::atomic<pid_t> pid{0};
  const uint64_t now = ForkGeneration();
  if (generation.load(std::memory_order_acquire) != now) {
    pid.store(getpid(), std::memory_order_relaxed);
    // Stored after pid: a thread that reads this generation with acquire also sees the id that
    // belongs to it.
    generation.store(now, std::memory_order_release);
  }
  return pid.load(std::memory_order_relaxed);
}

namespace {
std::mutex g_in_flight_mu;
std::condition_variable g_in_flight_done;
int g_in_flight = 0;  // guarded by g_in_flight_mu
}  // namespace

ForkInFlight::ForkInFlight() {
  std::lock_guard<std::mutex> l(g_in_flight_mu);
  ++g_in_flight;
}

ForkInFlight::~ForkInFlight() {
  std::lock_guard<std::mutex> l(g_in_flight_mu);
  if (--g_in_flight == 0) g_in_flight_done.notify_all();
}

bool WaitForForksInFlight() {
  std::unique_lock<std::mutex> l(g_in_flight_mu);
  if (g_in_flight == 0) return false;
  // The wait gives up the mutex, without which no ForkInFlight destructor could lower the count.
  g_in_flight_done.wait(l, [] { return g_in_flight == 0; });
  return true;
}

void UniqueFd::Reset() {
  if (fd_ >= 0 && owned_) ::close(fd_);
  fd_ = -1;
  owned_ = true;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Both fields are cleared before the close, so the destructor cannot close the number again even
  // if close fails. A borrowed descriptor is only forgotten and reports 0.
  const bool owned = std::exchange(owned_, true);
  const int fd = std::exchange(fd_, -1);
  if (!owned) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

uint32_t Win32FromErrno(int err) {
  switch (err) {
    case ENOENT: return win32::kFileNotFound;
    case ENOTDIR: return win32::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return win32::kAccessDenied;
    case EBADF: return win32::kInvalidHandle;
    case EXDEV: return win32::kNotSameDevice;
    case EEXIST: return win32::kAlreadyExists;
    case EINVAL: return win32::kInvalidParameter;
    case ENOTEMPTY: return win32::kDirNotEmpty;
    case EBUSY: return win32::kBusy;
    case ENOSPC:
    case EDQUOT: return win32::kDiskFull;
    case EAGAIN: return win32::kLockViolation;
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ELOOP: return 1921;        // ERROR_CANT_RESOLVE_FILENAME
    case EMFILE:
    case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EROFS: return 19;  // ERROR_WRITE_PROTECT
    case EIO: return 1117;  // ERROR_IO_DEVICE
    default: return 31;     // ERROR_GEN_FAILURE
  }
}

Status PosixError(int err, std::string_view op) {
  Status base = Win32Error(Win32FromErrno(err), op);
  return Wrap(base, base.text() + " (" + std::strerror(err) + ")");
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return PosixError(errno, "open " + path);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadShortFile(const std::string& path, size_t limit) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return PosixError(errno, "open " + path);
  // One byte of room beyond the limit tells a full file from a longer one: with limit 16, a read
  // of 16 bytes passes and one of 17 is an error.
  std::string out(limit + 1, '\0');
  ssize_t n;
  do {
    n = read(fd.get(), out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return PosixError(errno, "read " + path);
  if (static_cast<size_t>(n) > limit) return Error("longer than " + std::to_string(limit) + " bytes: " + path);
  out.resize(static_cast<size_t>(n));
  return out;
}

Status WriteFileAtomically(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target, so the rename replaces it in one step and a reader
  // finds the old contents or the new, not a part.
  std::string tmp = path + ".XXXXXX";
  int raw = mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return PosixError(errno, "create " + tmp);
  UniqueFd fd(raw);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because unlink may overwrite errno.
      int err = errno;
      unlink(tmp.c_str());
      return PosixError(err, "write " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  // mkostemp creates the file with mode 0600, so it is widened here. The sync precedes the rename
  // so that the new name does not reach the disk ahead of its data.
  if (fchmod(fd.get(), 0644) != 0 || fsync(fd.get()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return PosixError(err, "sync " + tmp);
  }
  if (int err = fd.Close(); err != 0) {
    unlink(tmp.c_str());
    return PosixError(err, "close " + tmp);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return PosixError(err, "rename " + tmp);
  }
  return Status::Ok();
}

Result<bool> DirectoryIsEmpty(int dir_fd) {
  // Opening "." anew gives a separate read position; a dup would share the caller's and move it.
  int copy = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return PosixError(errno, "open directory");
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    // fdopendir takes over the descriptor only on success, after which closedir closes it.
    close(copy);
    return PosixError(err, "open directory");
  }
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(d);
  return empty;
}

Result<std::string> FdPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return PosixError(errno, "readlink " + link);
  // readlink cuts a long target without notice, so a full buffer counts as too long; 4095 bytes is
  // the longest path returned.
  if (static_cast<size_t>(n) == sizeof buf) return Win32Error(206, "readlink " + link);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace pexo::win::emulated
