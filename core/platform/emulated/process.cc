// Processes on the emulated host. Every child is started through a reaper:
// the creator forks a short-lived middle process that starts a new session
// and forks the reaper, so that the reaper belongs to no one and the child
// outlives its creator. The reaper forks the child, holds it at a gate until
// the creator has written the child's token and process-table record, waits
// for it and writes its exit code next to the record, where any process of
// the host can read it.
//
// Between fork and exec only async-signal-safe calls are made: everything is
// prepared beforehand.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/process_stat.h"
#include "core/platform/emulated/process_table.h"
#include "core/platform/emulated/token_table.h"
#include "core/base/text.h"
#include "core/platform/process.h"
#include "core/platform/process_image.h"
#include "core/platform/security_api.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"

extern char** environ;

namespace pexo::win {

using namespace emulated;  // NOLINT

// ---------------------------------------------------------------------------
// Async-signal-safe helpers for the forked processes.
namespace {

bool WriteAllRaw(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of data or a full buffer; returns the count (-1 on error).
ssize_t ReadAllRaw(int fd, char* buf, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    ssize_t n = read(fd, buf + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Closes every descriptor from 3 up except those in `keep`.
void CloseAllExcept(int* keep, int n) {
  std::sort(keep, keep + n);
  unsigned lo = 3;
  for (int i = 0; i < n; i++) {
    if (keep[i] < static_cast<int>(lo)) continue;
    if (static_cast<unsigned>(keep[i]) > lo) syscall(SYS_close_range, lo, static_cast<unsigned>(keep[i]) - 1, 0);
    lo = static_cast<unsigned>(keep[i]) + 1;
  }
  syscall(SYS_close_range, lo, ~0U, 0);
}

size_t FormatU32(uint32_t v, char* out) {
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

// Reads a small decimal file; false when absent or malformed.
bool ReadU32File(const char* path, uint32_t* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32];
  ssize_t n = ReadAllRaw(fd, buf, sizeof buf);
  close(fd);
  if (n <= 0) return false;
  uint64_t v = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
  if (i == 0 || v > 0xFFFFFFFFULL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// `base` followed by `suffix` into `out` (of PATH_MAX + 16 bytes).
void JoinPath(char* out, const char* base, const char* suffix) {
  size_t a = strlen(base), b = strlen(suffix);
  memcpy(out, base, a);
  memcpy(out + a, suffix, b + 1);
}

void ResetSignals() {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; s++) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The Windows exit code of a child's end.
uint32_t ExitCodeOf(int status, const char* record) {
  char path[PATH_MAX + 16];
  uint32_t code = 0;
  if (WIFEXITED(status)) {
    code = static_cast<uint32_t>(WEXITSTATUS(status));
    uint32_t full = 0;
    JoinPath(path, record, ".code");
    if (ReadU32File(path, &full) && (full & 0xFF) == code) code = full;
    return code;
  }
  JoinPath(path, record, ".kill");
  if (ReadU32File(path, &code)) return code;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS:
      return kStatusAccessViolation;
    case SIGABRT:
      return 3;
    case SIGINT:
    case SIGQUIT:
    case SIGHUP:
    case SIGTERM:
    case SIGUSR2:
      return kStatusControlCExit;
    default:
      return 1;
  }
}

void WriteExitRecord(const char* record, uint32_t code) {
  char tmp[PATH_MAX + 16], final_path[PATH_MAX + 16];
  JoinPath(tmp, record, ".exit.tmp");
  JoinPath(final_path, record, ".exit");
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[16];
  size_t n = FormatU32(code, text);
  text[n++] = '\n';
  bool ok = WriteAllRaw(fd, text, n);
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) {
    rename(tmp, final_path);
  } else {
    unlink(tmp);
  }
}

// Everything the forked processes need, prepared before fork.
struct Launch {
  const char* image = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: the creator's
  int std_fd[3] = {-1, -1, -1};  // -1 inherit, -2 the null device
  // The child's descriptors 3, 4, ... in this order.
  int inherit_fd[kMaxInheritedHandles] = {};
  int inherit_n = 0;
  bool new_group = false;
  // Child ends of the pipes.
  int ctl_r = -1;   // creator -> reaper: the record path, then end of data
  int ids_w = -1;   // reaper -> creator: child pid, reaper pid
  int gate_r = -1;  // creator -> child: 'g' once the child may run
  int err_w = -1;   // child -> creator: errno of a failed start
  // Creator ends (closed in the forked processes).
  int ctl_w = -1, ids_r = -1, gate_w = -1, err_r = -1;
};

// Tells the creator errno and ends the child before its program runs.
[[noreturn]] void FailStart(int err_fd) {
  int e = errno;
  WriteAllRaw(err_fd, &e, sizeof e);
  _exit(127);
}

[[noreturn]] void RunChild(const Launch& l) {
  close(l.ctl_r);
  close(l.ids_w);
  ResetSignals();
  // Everything the child keeps is first lifted above the slots it fills:
  // 0-2 and one per inherited handle.
  const int low = 3 + l.inherit_n;
  int err = fcntl(l.err_w, F_DUPFD_CLOEXEC, low);
  int gate = fcntl(l.gate_r, F_DUPFD_CLOEXEC, low);
  if (err < 0 || gate < 0) FailStart(err < 0 ? l.err_w : err);
  int moved[3];
  for (int k = 0; k < 3; k++) {
    int src = l.std_fd[k];
    if (src == -2) {
      int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) FailStart(err);
      moved[k] = fcntl(null_fd, F_DUPFD_CLOEXEC, low);
      close(null_fd);
    } else if (src >= 0) {
      moved[k] = fcntl(src, F_DUPFD_CLOEXEC, low);
    } else {
      moved[k] = -1;
    }
    if (src != -1 && moved[k] < 0) FailStart(err);
  }
  int inherited[kMaxInheritedHandles];
  for (int i = 0; i < l.inherit_n; i++) {
    inherited[i] = fcntl(l.inherit_fd[i], F_DUPFD_CLOEXEC, low);
    if (inherited[i] < 0) FailStart(err);
  }
  for (int k = 0; k < 3; k++) {
    if (moved[k] >= 0 && dup2(moved[k], k) < 0) FailStart(err);
  }
  for (int i = 0; i < l.inherit_n; i++) {
    if (dup2(inherited[i], 3 + i) < 0) FailStart(err);
  }
  int keep[kMaxInheritedHandles + 2];
  int kept = 0;
  for (int i = 0; i < l.inherit_n; i++) keep[kept++] = 3 + i;
  keep[kept++] = gate;
  keep[kept++] = err;
  CloseAllExcept(keep, kept);
  if (l.new_group) setpgid(0, 0);
  char go = 0;
  if (ReadAllRaw(gate, &go, 1) != 1 || go != 'g') _exit(127);
  close(gate);
  if (l.cwd && chdir(l.cwd) != 0) {
    int e = errno == ENOTDIR ? -ENOTDIR : errno;
    WriteAllRaw(err, &e, sizeof e);
    _exit(127);
  }
  execve(l.image, l.argv, l.envp ? l.envp : environ);
  FailStart(err);
}

[[noreturn]] void RunReaper(const Launch& l) {
  pid_t child = fork();
  if (child < 0) _exit(1);
  if (child == 0) RunChild(l);
  int keep[2] = {l.ctl_r, l.ids_w};
  CloseAllExcept(keep, 2);
  // The reaper holds none of its creator's files or pipes.
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int k = 0; k < 3; k++) {
    if (null_fd >= 0 && null_fd != k) dup2(null_fd, k);
  }
  if (null_fd > 2) close(null_fd);
  uint32_t ids[2] = {static_cast<uint32_t>(child), static_cast<uint32_t>(getpid())};
  WriteAllRaw(l.ids_w, ids, sizeof ids);
  close(l.ids_w);
  char record[PATH_MAX + 1];
  ssize_t n = ReadAllRaw(l.ctl_r, record, PATH_MAX);
  close(l.ctl_r);
  if (n <= 0) {
    // The creator gave up: the child never runs.
    kill(child, SIGKILL);
    int st;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  record[n] = '\0';
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  WriteExitRecord(record, ExitCodeOf(status, record));
  _exit(0);
}

[[noreturn]] void RunMiddle(const Launch& l) {
  close(l.ctl_w);
  close(l.ids_r);
  close(l.gate_w);
  close(l.err_r);
  // The reaper survives the session and terminal of its creator and only
  // dies by force.
  setsid();
  struct sigaction ign;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2}) sigaction(s, &ign, nullptr);
  // An ignored SIGCHLD of the creator would reap the child before the reaper
  // could read its status.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &dfl, nullptr);
  pid_t reaper = fork();
  if (reaper < 0) _exit(1);
  if (reaper == 0) RunReaper(l);
  _exit(0);
}

// ---------------------------------------------------------------------------

int PidfdOpen(uint32_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)); }

// Whether a pidfd's process has ended, waiting at most `ms` (-1: no limit).
bool PidfdEnded(int fd, int ms) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

// A pipe whose ends are above the standard descriptors.
Status MakePipe(int& r, int& w) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return PosixError(errno, "pipe");
  for (int& fd : fds) {
    if (fd < 3) {
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      close(fd);
      fd = moved;
    }
  }
  if (fds[0] < 0 || fds[1] < 0) {
    int e = errno;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return PosixError(e, "pipe");
  }
  r = fds[0];
  w = fds[1];
  return Status::Ok();
}

Status StartError(int err, const std::string& what) {
  if (err == -ENOTDIR) return Win32Error(win32::kDirectory, "CreateProcess: working directory " + what);
  switch (err) {
    case ENOENT:
      return Win32Error(win32::kFileNotFound, "CreateProcess " + what);
    case EACCES:
    case EPERM:
      return Win32Error(win32::kAccessDenied, "CreateProcess " + what);
    case ENOEXEC:
      return Win32Error(win32::kBadExeFormat, "CreateProcess " + what);
    default:
      return PosixError(err, "CreateProcess " + what);
  }
}

bool HasExtension(std::string_view path) {
  size_t sep = path.find_last_of("\\/:");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return last.find('.') != std::string_view::npos;
}

struct ResolvedImage {
  std::string windows_path;
  std::string host_path;
};

// Whether a file may run is the host's decision, not a mode bit of its
// backing file: files written through the seam (an extracted release) carry
// none, so the image gets its owner's execute bit before it is loaded.
Status MarkRunnable(const std::string& host_path) {
  struct stat st;
  if (stat(host_path.c_str(), &st) != 0) return PosixError(errno, "stat " + host_path);
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) != 0) return Status::Ok();
  if (chmod(host_path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0) return PosixError(errno, "chmod " + host_path);
  return Status::Ok();
}

Result<ResolvedImage> OpenImage(const std::string& path) {
  PEXO_ASSIGN_OR_RETURN(File f, CreateFile(path, kFileReadAttributes, kFileShareRead | kFileShareWrite | kFileShareDelete,
                                           nullptr, kOpenExisting, 0));
  ResolvedImage image{f.path(), HandleHostPath(f)};
  PEXO_RETURN_IF_ERROR(MarkRunnable(image.host_path));
  return image;
}

// The image of a startup: the application name as given, else the first
// word of the command line ("<name>.exe" when it has no extension), looked
// up in the creator's image directory, System32, the Windows directory and
// PATH when it holds no directory. The current directory is not searched.
Result<ResolvedImage> ResolveImage(const ProcessStartup& s) {
  if (s.application_name) return OpenImage(*s.application_name);
  std::vector<std::string> words = CommandLineToArgv(s.command_line);
  std::string name = words.empty() ? std::string() : words[0];
  if (name.empty()) return Win32Error(win32::kFileNotFound, "CreateProcess: no program name");
  if (!HasExtension(name)) name += ".exe";
  if (name.find_first_of("\\/:") != std::string::npos) return OpenImage(name);
  std::vector<std::string> dirs;
  if (auto self = GetModuleFileName(); self.ok()) dirs.push_back(winpath::Dir(*self));
  if (auto sys = GetKnownFolderPath(KnownFolder::kSystem); sys.ok()) dirs.push_back(*sys);
  if (auto windir = GetKnownFolderPath(KnownFolder::kWindows); windir.ok()) dirs.push_back(*windir);
  if (const char* path = getenv("PATH"); path && std::strchr(path, '\\')) {
    std::string_view rest(path);
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view d = rest.substr(0, semi);
      if (winpath::IsAbs(d)) dirs.emplace_back(d);
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  for (const std::string& d : dirs) {
    auto img = OpenImage(winpath::Join(d, name));
    if (img.ok()) return img;
  }
  return Win32Error(win32::kFileNotFound, "CreateProcess " + name);
}

Status CheckEnvironment(const std::vector<std::string>& env) {
  for (const std::string& e : env) {
    // "=C:=C:\dir" entries (drive directories) start with '='.
    size_t eq = e.find('=', e.size() > 0 && e[0] == '=' ? 1 : 0);
    if (eq == std::string::npos || eq == 0 || e.find('\0') != std::string::npos) {
      return Annotate("environment entry " + Quote(e), Win32Error(win32::kInvalidParameter, "CreateProcess"));
    }
  }
  return Status::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Pipes and standard handles.

PipeEnd::PipeEnd(PipeEnd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
PipeEnd& PipeEnd::operator=(PipeEnd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
PipeEnd::~PipeEnd() {
  if (fd_ >= 0) close(fd_);
}

Result<std::string> PipeEnd::Read(size_t max) {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "ReadFile");
  std::string buf(max, '\0');
  while (true) {
    ssize_t n = read(fd_, buf.data(), max);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PosixError(errno, "ReadFile");
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

namespace {

// write(2) on a pipe whose reader is gone answers EPIPE without the SIGPIPE
// that would end the process: Windows answers 109 and raises nothing.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipe_only, before, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    // This thread's SIGPIPE, raised by the write above, is taken back.
    const timespec now{};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

}  // namespace

Status PipeEnd::Write(std::string_view data) {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "WriteFile");
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = WriteWithoutSigpipe(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) return Win32Error(win32::kBrokenPipe, "WriteFile");
    if (n < 0) return PosixError(errno, "WriteFile");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status PipeEnd::Close() {
  if (fd_ < 0) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  int fd = std::exchange(fd_, -1);
  if (close(fd) != 0 && errno != EINTR) return PosixError(errno, "CloseHandle");
  return Status::Ok();
}

Result<AnonymousPipe> CreatePipe() {
  int r = -1, w = -1;
  PEXO_RETURN_IF_ERROR(MakePipe(r, w));
  return AnonymousPipe{PipeEnd(r), PipeEnd(w)};
}

StdHandle StdHandle::Of(const File& f) { return StdHandle(Kind::kFd, HandleFd(f)); }
InheritedHandle InheritedHandle::Of(const File& f) { return InheritedHandle(HandleFd(f)); }

// ---------------------------------------------------------------------------
// Process handles.

struct ProcessHandle::Impl {
  uint32_t pid = 0;
  uint64_t start = 0;
  uint32_t access = 0;
  std::optional<ProcessRecord> record;  // set for a process the host started
  int pidfd = -1;                       // -1 once known to have ended
  int reaper_pidfd = -1;

  ~Impl() {
    if (pidfd >= 0) close(pidfd);
    if (reaper_pidfd >= 0) close(reaper_pidfd);
  }
};

ProcessHandle::ProcessHandle() = default;
ProcessHandle::ProcessHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProcessHandle::ProcessHandle(ProcessHandle&&) noexcept = default;
ProcessHandle& ProcessHandle::operator=(ProcessHandle&&) noexcept = default;
ProcessHandle::~ProcessHandle() = default;
uint32_t ProcessHandle::pid() const { return impl_ ? impl_->pid : 0; }
uint32_t ProcessHandle::granted_access() const { return impl_ ? impl_->access : 0; }
Status ProcessHandle::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  impl_.reset();
  return Status::Ok();
}

namespace {

// A handle on exactly the process (pid, start): a pidfd taken while the
// process is known to be that one, so a later reuse of the id cannot fool it.
// `pidfd`, when given (owned), is known to be this process's already.
Result<std::unique_ptr<ProcessHandle::Impl>> OpenIdentity(uint32_t pid, uint64_t start, uint32_t access,
                                                          int pidfd = -1) {
  auto impl = std::make_unique<ProcessHandle::Impl>();
  impl->pid = pid;
  impl->start = start;
  impl->access = access;
  impl->pidfd = pidfd;
  PEXO_ASSIGN_OR_RETURN(impl->record, ReadRecord(pid, start));
  if (int fd = impl->pidfd < 0 ? PidfdOpen(pid) : -1; fd >= 0) {
    auto st = ReadProcStat(pid);
    if (st.ok() && st->start_time == start) {
      impl->pidfd = fd;
    } else {
      close(fd);
    }
  }
  if (impl->pidfd < 0 && !impl->record) {
    return Annotate("process " + std::to_string(pid), Win32Error(win32::kInvalidParameter, "OpenProcess"));
  }
  if (impl->record && impl->record->reaper_pid != 0) {
    int rfd = PidfdOpen(impl->record->reaper_pid);
    if (rfd >= 0) {
      auto st = ReadProcStat(impl->record->reaper_pid);
      if (st.ok() && st->start_time == impl->record->reaper_start) {
        impl->reaper_pidfd = rfd;
      } else {
        close(rfd);
      }
    }
  }
  return impl;
}

Status RequireAccess(const ProcessHandle& h, uint32_t need, const char* op) {
  if (!h.valid()) return Win32Error(win32::kInvalidHandle, op);
  uint32_t granted = h.granted_access();
  // PROCESS_QUERY_INFORMATION includes the limited form.
  if (granted & kProcessQueryInformation) granted |= kProcessQueryLimitedInformation;
  if ((granted & need) != need) return Win32Error(win32::kAccessDenied, op);
  return Status::Ok();
}

// The waiting of WaitForSingleObject; true when the process has ended and
// its exit has been recorded (or never will be).
bool WaitEnded(ProcessHandle::Impl& h, int ms) {
  if (h.record && ReadExitCode(h.pid, h.start)) return true;
  auto begin = std::chrono::steady_clock::now();
  auto remaining = [&]() -> int {
    if (ms < 0) return -1;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    return static_cast<int>(std::max<int64_t>(0, ms - spent.count()));
  };
  if (!PidfdEnded(h.pidfd, remaining())) return false;
  // The exit code is written by the reaper just before it ends.
  if (h.record && !PidfdEnded(h.reaper_pidfd, remaining())) return false;
  return true;
}

}  // namespace

Result<ProcessHandle> OpenProcess(uint32_t desired_access, uint32_t pid) {
  const std::string op = "OpenProcess " + std::to_string(pid);
  if (pid == 0) return Win32Error(win32::kInvalidParameter, op);
  uint32_t access = desired_access;
  if (access & kGenericAll) access |= kProcessAllAccess;
  // The pidfd first: while it has not ended, the id is still its process's,
  // so the start time read meanwhile is that process's too.
  int pidfd = PidfdOpen(pid);
  auto stat = ReadProcStat(pid);
  const bool running = stat.ok() && stat->state != 'Z' && stat->state != 'X';
  if (pidfd >= 0 && (!running || PidfdEnded(pidfd, 0))) {
    close(pidfd);
    pidfd = -1;
  }
  std::optional<uint64_t> start;
  if (running) {
    start = stat->start_time;
  } else {
    // An ended process the host started (its newest record, whose exit code
    // the reaper may still be writing); an ended one it did not start is gone.
    PEXO_ASSIGN_OR_RETURN(std::vector<ProcessRecord> records, ListRecords());
    for (const ProcessRecord& r : records) {
      if (r.pid == pid && (!start || r.start_time > *start)) start = r.start_time;
    }
    if (!start) return Win32Error(win32::kInvalidParameter, op);
  }
  UniqueFd taken(pidfd);
  constexpr uint32_t kOpenToAll = kProcessQueryLimitedInformation | kSynchronize;
  if ((access & ~kOpenToAll) != 0 && running) {
    PEXO_ASSIGN_OR_RETURN(Token caller, GetEffectiveToken());
    auto target = ResolveProcessToken(pid);
    bool allowed = caller.IsLocalSystem() || CheckTokenMembership(caller, sids::Administrators()) ||
                   (target.ok() && target->user == caller.user);
    if (!allowed) return Win32Error(win32::kAccessDenied, op);
  }
  PEXO_ASSIGN_OR_RETURN(auto impl, OpenIdentity(pid, *start, access, taken.release()));
  return ProcessHandle(std::move(impl));
}

Result<uint32_t> WaitForSingleObject(const ProcessHandle& h, uint32_t timeout_ms) {
  PEXO_RETURN_IF_ERROR(RequireAccess(h, kSynchronize, "WaitForSingleObject"));
  int ms = timeout_ms == wait::kInfinite ? -1 : static_cast<int>(std::min<uint32_t>(timeout_ms, INT_MAX));
  return WaitEnded(*h.impl(), ms) ? wait::kObject0 : wait::kTimeout;
}

Result<uint32_t> GetExitCodeProcess(const ProcessHandle& h) {
  PEXO_RETURN_IF_ERROR(RequireAccess(h, kProcessQueryLimitedInformation, "GetExitCodeProcess"));
  ProcessHandle::Impl& p = *h.impl();
  if (p.record) {
    if (auto code = ReadExitCode(p.pid, p.start)) return *code;
  }
  if (!PidfdEnded(p.pidfd, 0)) return kStillActive;
  if (p.record) {
    // Ended: the reaper is about to write the code.
    PidfdEnded(p.reaper_pidfd, 10000);
    if (auto code = ReadExitCode(p.pid, p.start)) return *code;
  }
  return Annotate("the exit code of process " + std::to_string(p.pid) + " was not recorded",
                  Win32Error(win32::kNotSupported, "GetExitCodeProcess"));
}

Result<ProcessTimes> GetProcessTimes(const ProcessHandle& h) {
  PEXO_RETURN_IF_ERROR(RequireAccess(h, kProcessQueryLimitedInformation, "GetProcessTimes"));
  ProcessHandle::Impl& p = *h.impl();
  ProcessTimes t;
  t.creation_time = StartTimeToFileTime(p.start);
  if (p.record) {
    auto dir = ProcessTableDir();
    struct stat st;
    if (dir.ok() && stat((RecordPath(*dir, p.pid, p.start) + ".exit").c_str(), &st) == 0) {
      constexpr uint64_t kEpochDelta = 11644473600ULL;
      t.exit_time = (static_cast<uint64_t>(st.st_mtim.tv_sec) + kEpochDelta) * 10000000ULL +
                    static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    }
  }
  return t;
}

Result<std::string> QueryFullProcessImageName(const ProcessHandle& h) {
  PEXO_RETURN_IF_ERROR(RequireAccess(h, kProcessQueryLimitedInformation, "QueryFullProcessImageName"));
  ProcessHandle::Impl& p = *h.impl();
  if (p.record) return p.record->image;
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0 || !IsLive(p.pid, p.start)) return Win32Error(win32::kInvalidHandle, "QueryFullProcessImageName");
  return WindowsPathOfHostPath(std::string(buf, static_cast<size_t>(n)));
}

Result<std::string> GetProcessCommandLine(const ProcessHandle& h) {
  PEXO_RETURN_IF_ERROR(RequireAccess(h, kProcessQueryLimitedInformation, "NtQueryInformationProcess"));
  ProcessHandle::Impl& p = *h.impl();
  if (p.record) return p.record->command_line;
  auto text = ReadWholeFile("/proc/" + std::to_string(p.pid) + "/cmdline");
  if (!text.ok() || !IsLive(p.pid, p.start)) return Win32Error(win32::kInvalidHandle, "NtQueryInformationProcess");
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nul = text->find('\0', pos);
    if (nul == std::string::npos) nul = text->size();
    args.push_back(text->substr(pos, nul - pos));
    pos = nul + 1;
  }
  if (args.empty()) return std::string();
  // A program of the host's drives is named as Windows names its image.
  char real[PATH_MAX];
  if (!args[0].empty() && args[0][0] == '/' && realpath(args[0].c_str(), real) != nullptr) {
    if (Result<std::string> mapped = WindowsPathOfHostPath(real); mapped.ok()) args[0] = *mapped;
  }
  std::replace(args[0].begin(), args[0].end(), '"', '\'');
  return BuildCommandLine(args);
}

Status TerminateProcess(const ProcessHandle& h, uint32_t exit_code) {
  PEXO_RETURN_IF_ERROR(RequireAccess(h, kProcessTerminate, "TerminateProcess"));
  ProcessHandle::Impl& p = *h.impl();
  if (PidfdEnded(p.pidfd, 0)) return Win32Error(win32::kAccessDenied, "TerminateProcess: the process has ended");
  if (p.record) {
    PEXO_ASSIGN_OR_RETURN(std::string dir, ProcessTableDir());
    PEXO_RETURN_IF_ERROR(WriteFileAtomically(RecordPath(dir, p.pid, p.start) + ".kill", std::to_string(exit_code) + "\n"));
  }
  if (syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return PosixError(errno, "TerminateProcess");
  }
  return Status::Ok();
}

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(CurrentPid()); }

std::string GetCommandLine() {
  uint32_t self = GetCurrentProcessId();
  auto st = ReadProcStat(self);
  if (st.ok()) {
    auto r = ReadRecord(self, st->start_time);
    if (r.ok() && r->has_value()) return (*r)->command_line;
  }
  auto h = OpenProcess(kProcessQueryLimitedInformation, self);
  if (!h.ok()) return std::string();
  auto line = GetProcessCommandLine(*h);
  return line.ok() ? *line : std::string();
}

void ExitProcess(uint32_t exit_code) {
  auto st = ReadProcStat(GetCurrentProcessId());
  auto dir = ProcessTableDir();
  if (st.ok() && dir.ok() && exit_code > 0xFF) {
    (void)WriteFileAtomically(RecordPath(*dir, GetCurrentProcessId(), st->start_time) + ".code",
                              std::to_string(exit_code) + "\n");
  }
  std::fflush(nullptr);
  _exit(static_cast<int>(exit_code & 0xFF));
}

// ---------------------------------------------------------------------------
// Creation.

Result<ProcessInformation> CreateProcess(const ProcessStartup& s) {
  const std::string op = "CreateProcess";
  std::string command_line = s.command_line;
  if (command_line.empty()) {
    if (!s.application_name) return Win32Error(win32::kInvalidParameter, op + ": no command line");
    PEXO_ASSIGN_OR_RETURN(command_line, BuildCommandLine({*s.application_name}));
  }
  if (command_line.find('\0') != std::string::npos) return Win32Error(win32::kInvalidParameter, op);
  if ((s.creation_flags & kDetachedProcess) && (s.creation_flags & kCreateNewConsole)) {
    return Annotate("DETACHED_PROCESS with CREATE_NEW_CONSOLE", Win32Error(win32::kInvalidParameter, op));
  }
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  PEXO_ASSIGN_OR_RETURN(ResolvedImage image, ResolveImage(s));

  std::string cwd;
  if (s.current_directory) {
    PEXO_ASSIGN_OR_RETURN(File dir, CreateFile(*s.current_directory, kFileReadAttributes,
                                               kFileShareRead | kFileShareWrite | kFileShareDelete, nullptr,
                                               kOpenExisting, kFileFlagBackupSemantics));
    PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(dir));
    if (!info.IsDirectory()) return Win32Error(win32::kDirectory, op + ": " + *s.current_directory);
    cwd = HandleHostPath(dir);
  }

  std::vector<std::string> env_store;
  if (s.environment) {
    PEXO_RETURN_IF_ERROR(CheckEnvironment(*s.environment));
    env_store = *s.environment;
    // The child must find its host; nothing else is added.
    const std::string prefix = std::string(kRootEnv) + "=";
    std::erase_if(env_store, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    env_store.push_back(prefix + root);
  }
  PEXO_ASSIGN_OR_RETURN(Token token, TokenForChild(s.token));
  PruneEndedRecords();

  // The child's argv: the words of the command line; argv[0] as written.
  std::vector<std::string> words = CommandLineToArgv(command_line);
  std::vector<char*> argv, envp;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const bool detached = (s.creation_flags & kDetachedProcess) != 0;
  Launch l;
  l.image = image.host_path.c_str();
  l.argv = argv.data();
  l.envp = s.environment ? envp.data() : nullptr;
  l.cwd = cwd.empty() ? nullptr : cwd.c_str();
  l.new_group = (s.creation_flags & kCreateNewProcessGroup) != 0;
  const StdHandle* std_handles[3] = {&s.std_input, &s.std_output, &s.std_error};
  for (int k = 0; k < 3; k++) {
    switch (std_handles[k]->kind()) {
      case StdHandle::Kind::kInherit:
        l.std_fd[k] = detached ? -2 : -1;
        break;
      case StdHandle::Kind::kNull:
        l.std_fd[k] = -2;
        break;
      case StdHandle::Kind::kFd:
        if (std_handles[k]->fd() < 0) return Win32Error(win32::kInvalidHandle, op + ": standard handle");
        l.std_fd[k] = std_handles[k]->fd();
        break;
    }
  }

  if (s.inherited_handles.size() > kMaxInheritedHandles) {
    return Win32Error(win32::kInvalidParameter, op + ": inherited handle list");
  }
  for (const InheritedHandle& h : s.inherited_handles) {
    if (h.fd() < 0) return Win32Error(win32::kInvalidHandle, op + ": inherited handle");
    l.inherit_fd[l.inherit_n++] = h.fd();
  }

  // Console and group of the child, from its creator's.
  uint32_t self = GetCurrentProcessId();
  PEXO_ASSIGN_OR_RETURN(ProcStat self_stat, ReadProcStat(self));
  ConsoleMembership creator = ConsoleOf(self, self_stat.start_time);

  UniqueFd ctl_r, ctl_w, ids_r, ids_w, gate_r, gate_w, err_r, err_w;
  {
    int a, b;
    PEXO_RETURN_IF_ERROR(MakePipe(a, b));
    ctl_r = UniqueFd(a), ctl_w = UniqueFd(b);
    PEXO_RETURN_IF_ERROR(MakePipe(a, b));
    ids_r = UniqueFd(a), ids_w = UniqueFd(b);
    PEXO_RETURN_IF_ERROR(MakePipe(a, b));
    gate_r = UniqueFd(a), gate_w = UniqueFd(b);
    PEXO_RETURN_IF_ERROR(MakePipe(a, b));
    err_r = UniqueFd(a), err_w = UniqueFd(b);
  }
  l.ctl_r = ctl_r.get(), l.ids_w = ids_w.get(), l.gate_r = gate_r.get(), l.err_w = err_w.get();
  l.ctl_w = ctl_w.get(), l.ids_r = ids_r.get(), l.gate_w = gate_w.get(), l.err_r = err_r.get();

  // Until the child has run (its exec closed the copies), a handle this
  // process closes meanwhile must not seem open to its own share checks.
  ForkInFlight forking;
  pid_t middle = fork();
  if (middle < 0) return PosixError(errno, "fork");
  if (middle == 0) RunMiddle(l);
  ctl_r.Reset();
  ids_w.Reset();
  gate_r.Reset();
  err_w.Reset();
  int st = 0;
  while (waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  uint32_t ids[2] = {0, 0};
  if (ReadAllRaw(ids_r.get(), reinterpret_cast<char*>(ids), sizeof ids) != sizeof ids) {
    return Error(op + ": the reaper did not start");
  }
  // From here on, closing ctl_w and gate_w without a word stops the child.
  auto child = ReadProcStat(ids[0]);
  auto reaper = ReadProcStat(ids[1]);
  if (!child.ok()) return Annotate(op + ": child", child.status());
  ProcessRecord rec;
  rec.pid = ids[0];
  rec.start_time = child->start_time;
  rec.parent_pid = self;
  rec.parent_start = self_stat.start_time;
  rec.reaper_pid = ids[1];
  rec.reaper_start = reaper.ok() ? reaper->start_time : 0;
  rec.image = image.windows_path;
  rec.command_line = command_line;
  if (detached) {
    rec.console = 0;
  } else if (s.creation_flags & kCreateNewConsole) {
    rec.console = rec.pid;
  } else {
    rec.console = creator.console;
  }
  rec.group = (l.new_group || rec.console != creator.console) ? rec.pid : creator.group;
  PEXO_RETURN_IF_ERROR(RecordProcessToken(rec.pid, token));
  PEXO_RETURN_IF_ERROR(WriteRecord(rec));
  PEXO_ASSIGN_OR_RETURN(std::string dir, ProcessTableDir());
  const std::string record_path = RecordPath(dir, rec.pid, rec.start_time);
  // The handle is taken before the child may run, so it cannot miss it.
  auto handle = OpenIdentity(rec.pid, rec.start_time, kProcessAllAccess);
  if (!handle.ok()) {
    unlink(record_path.c_str());
    return handle.status();
  }
  if (!WriteAllRaw(ctl_w.get(), record_path.data(), record_path.size())) {
    unlink(record_path.c_str());
    return PosixError(errno, op + ": reaper");
  }
  ctl_w.Reset();
  char go = 'g';
  bool sent = WriteAllRaw(gate_w.get(), &go, 1);
  gate_w.Reset();
  int err = 0;
  ssize_t n = ReadAllRaw(err_r.get(), reinterpret_cast<char*>(&err), sizeof err);
  if (!sent || n != 0) {
    unlink(record_path.c_str());
    if (n == static_cast<ssize_t>(sizeof err)) return StartError(err, image.windows_path);
    return Error(op + ": the child did not start");
  }
  ProcessInformation info;
  info.process = ProcessHandle(std::move(handle).value());
  info.process_id = rec.pid;
  info.thread_id = rec.pid;
  return info;
}

// ---------------------------------------------------------------------------
// Snapshots.

Result<std::vector<ProcessEntry>> CreateProcessSnapshot() {
  PEXO_ASSIGN_OR_RETURN(std::vector<ProcessRecord> records, ListRecords());
  std::map<uint32_t, ProcessEntry> out;
  std::set<uint32_t> members;
  for (const ProcessRecord& r : records) {
    if (!IsLive(r.pid, r.start_time)) continue;
    ProcessEntry e;
    e.pid = r.pid;
    e.parent_pid = r.parent_pid;
    e.exe_file = winpath::Base(r.image);
    out[r.pid] = e;
  }
  // The caller, the holders of token entries and the descendants of host
  // processes without a record of their own appear by their images.
  std::map<uint32_t, ProcStat> stats;
  for (uint32_t pid : ListProcIds()) {
    auto st = ReadProcStat(pid);
    if (st.ok() && st->state != 'Z' && st->state != 'X') stats[pid] = *st;
  }
  auto add_plain = [&](uint32_t pid) {
    if (out.count(pid)) return;
    ProcessEntry e;
    e.pid = pid;
    e.parent_pid = stats.count(pid) ? stats[pid].parent_pid : 0;
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      std::string path(buf, static_cast<size_t>(n));
      auto win = WindowsPathOfHostPath(path);
      e.exe_file = win.ok() ? winpath::Base(*win) : path.substr(path.rfind('/') + 1);
    }
    out[pid] = e;
  };
  add_plain(GetCurrentProcessId());
  for (const auto& [pid, start] : LiveTokenHolders()) {
    if (stats.count(pid)) add_plain(pid);
  }
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [pid, st] : stats) {
      if (!out.count(pid) && out.count(st.parent_pid) && st.parent_pid != GetCurrentProcessId()) {
        add_plain(pid);
        grew = true;
      }
    }
  }
  std::vector<ProcessEntry> list;
  for (auto& [pid, e] : out) list.push_back(std::move(e));
  return list;
}

}  // namespace pexo::win
