// Named pipes of the emulated host. A pipe is the directory
// <root>/pipes/<hash of the upper-cased name> holding:
//   - the pipe's security descriptor in the directory's "user.winhost.sd"
//     extended attribute, and "params" (instance limit, default timeout);
//   - "lock", whose byte 0 serialises instance creation;
//   - per instance "<id>.live", locked (OFD, byte 0) while the server's
//     handle lives, and, while the instance is free, the listening
//     SOCK_SEQPACKET socket "<id>.s".
// Sockets are reached through "/proc/self/fd/<dir fd>/<id>.s", so the host
// root's length never meets the 108-byte socket path limit.
//
// On a connection every packet starts with one kind byte:
//   'O' + access (4 bytes, little endian)   client -> server, the open
//   'A' + granted / 'D' + Win32 number      server -> client, the answer
//   'C' + bytes   a fragment with more of the message to follow
//   'M' + bytes   the last fragment of a message (an empty message is 'M')
#include "core/platform/pipe.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/base/text.h"
#include "core/platform/emulated/pipe_mutex_common.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/emulated/security_store.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/sddl.h"
#include "core/platform/security_api.h"

namespace pexo::win {

using emulated::PosixError;
using emulated::UniqueFd;

namespace {

// A message goes as one packet of up to kWholePacket bytes when the socket
// buffer takes it, else in fragments of kFragment bytes.
constexpr size_t kFragment = 32 * 1024;
constexpr size_t kWholePacket = 1024 * 1024;
constexpr auto kSlice = std::chrono::milliseconds(20);
// How long the server waits for a connected client's open packet.
constexpr auto kOpenPacketWait = std::chrono::seconds(5);
constexpr uint32_t kDefaultWaitMs = 50;
constexpr uint32_t kErrorNotSupported = 50;

}  // namespace

struct Pipe::Impl {
  std::string name;
  bool is_server = false;
  UniqueFd dir;  // the pipe's directory (server)

  // Server instance.
  std::string id;
  UniqueFd live;    // "<id>.live", locked while the instance lives
  UniqueFd listen;  // while free
  uint32_t client_pid = 0;
  std::optional<Token> client_token;

  // Both ends.
  std::mutex state_mu;  // conn, pids, listen
  UniqueFd conn;
  uint32_t server_pid = 0;
  uint32_t granted = 0;

  std::mutex read_mu;  // the rest of a partly read fragment: `packet` from `offset` to `length`
  std::unique_ptr<char[]> packet;  // kWholePacket bytes once the first read needs it
  size_t length = 0;
  size_t offset = 0;
  bool have_fragment = false;
  bool fragment_final = false;

  std::mutex write_mu;
};

namespace {

std::string ProcPath(int dir_fd, const std::string& leaf) {
  return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + leaf;
}

Result<sockaddr_un> SocketAddress(int dir_fd, const std::string& leaf) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = ProcPath(dir_fd, leaf);
  if (path.size() >= sizeof(addr.sun_path)) return Win32Error(win32::kInvalidName, "pipe socket path too long");
  memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Opens the directory of a pipe; `create` makes it.
Result<UniqueFd> OpenPipeDirectory(const std::string& key, bool create) {
  PEXO_ASSIGN_OR_RETURN(std::string base, emulated::ObjectDirectory("pipes"));
  std::string dir = base + "/" + emulated::ObjectHash(key);
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PosixError(errno, "mkdir " + dir);
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) {
    if (errno == ENOENT) return Win32Error(win32::kFileNotFound, "named pipe");
    return PosixError(errno, "open " + dir);
  }
  return fd;
}

struct InstanceInfo {
  std::string id;
  bool live = false;
  bool free = false;  // its listening socket is present
};

// The instances found in a pipe directory.
Result<std::vector<InstanceInfo>> ListInstances(int dir_fd) {
  int dup_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return PosixError(errno, "dup");
  DIR* d = fdopendir(dup_fd);
  if (!d) {
    int e = errno;
    close(dup_fd);
    return PosixError(e, "fdopendir");
  }
  rewinddir(d);
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  std::vector<InstanceInfo> out;
  for (const std::string& n : names) {
    if (!n.ends_with(".live")) continue;
    InstanceInfo info;
    info.id = n.substr(0, n.size() - 5);
    UniqueFd lf(openat(dir_fd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!lf.ok()) continue;  // removed meanwhile
    PEXO_ASSIGN_OR_RETURN(info.live, emulated::OfdHeldByOthers(lf.get(), 0));
    struct stat st;
    info.free = fstatat(dir_fd, (info.id + ".s").c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode);
    out.push_back(std::move(info));
  }
  return out;
}

struct PipeParams {
  uint32_t max_instances = kPipeUnlimitedInstances;
  uint32_t default_timeout_ms = kDefaultWaitMs;
};

Result<PipeParams> ReadParams(int dir_fd) {
  UniqueFd fd(openat(dir_fd, "params", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return PosixError(errno, "open pipe params");
  char buf[64] = {};
  ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
  if (n < 0) return PosixError(errno, "read pipe params");
  PipeParams p;
  unsigned long max = 0, timeout = 0;
  if (sscanf(buf, "%lu %lu", &max, &timeout) != 2 || max == 0 || max > kPipeUnlimitedInstances ||
      timeout > 0xFFFFFFFFul) {
    return Win32Error(win32::kInvalidData, "pipe params");
  }
  p.max_instances = static_cast<uint32_t>(max);
  p.default_timeout_ms = static_cast<uint32_t>(timeout);
  return p;
}

Status WriteParams(int dir_fd, const PipeParams& p) {
  std::string text = std::to_string(p.max_instances) + " " + std::to_string(p.default_timeout_ms) + "\n";
  UniqueFd fd(openat(dir_fd, "params.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return PosixError(errno, "write pipe params");
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return PosixError(errno, "write pipe params");
  }
  if (renameat(dir_fd, "params.tmp", dir_fd, "params") != 0) return PosixError(errno, "rename pipe params");
  return Status::Ok();
}

// Binds and listens on "<id>.s"; one client may queue until accepted.
Result<UniqueFd> ListenInstance(int dir_fd, const std::string& id) {
  UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.ok()) return PosixError(errno, "socket");
  std::string leaf = id + ".s";
  unlinkat(dir_fd, leaf.c_str(), 0);
  PEXO_ASSIGN_OR_RETURN(sockaddr_un addr, SocketAddress(dir_fd, leaf));
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return PosixError(errno, "bind pipe");
  if (listen(s.get(), 0) != 0) return PosixError(errno, "listen pipe");
  return s;
}

std::string NewInstanceId() {
  static std::atomic<uint32_t> seq{0};
  std::random_device rd;
  char buf[64];
  snprintf(buf, sizeof(buf), "%d-%u-%08x", static_cast<int>(getpid()), seq.fetch_add(1), rd());
  return buf;
}

uint32_t PeerPid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid > 0 ? static_cast<uint32_t>(cred.pid) : 0;
}

// Waits until `fd` is ready for `events`, `ctx` ends or `deadline` passes.
// True when ready (or hung up); false at the deadline.
Result<bool> WaitReady(int fd, short events, const Context& ctx, std::optional<Clock::time_point> deadline) {
  for (;;) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    auto now = Clock::now();
    auto until = now + kSlice;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    if (deadline && *deadline < until) until = *deadline;
    if (deadline && now >= *deadline) return false;
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
    struct pollfd p {fd, events, 0};
    int r = poll(&p, 1, ms < 0 ? 0 : ms);
    if (r < 0 && errno != EINTR) return PosixError(errno, "poll");
    if (r > 0) return true;
  }
}

// A connection carries data in blocking calls that wake every kSlice to look
// at the caller's context: one system call per packet while data flows.
void BlockInSlices(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  struct timeval tv {};
  tv.tv_usec = std::chrono::duration_cast<std::chrono::microseconds>(kSlice).count();
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Room for a whole packet where the system allows it (it may cap this).
  int sndbuf = 2 * kWholePacket;
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
}

// Without a deadline a call may block (in slices); with one it polls.
int WaitFlag(const Context& ctx, std::optional<Clock::time_point> deadline) {
  return deadline || ctx.Deadline() ? MSG_DONTWAIT : 0;
}

void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// Sends one packet (`kind` then `n` bytes), waiting while the peer's queue
// is full. With `too_big`, a packet the socket cannot take sets it instead of
// failing.
Status SendPacket(int fd, char kind, const char* data, size_t n, const Context& ctx, const char* op,
                  bool* too_big = nullptr) {
  struct iovec iov[2] = {{&kind, 1}, {const_cast<char*>(data), n}};
  struct msghdr msg {};
  msg.msg_iov = iov;
  msg.msg_iovlen = n ? 2 : 1;
  for (;;) {
    ssize_t sent = sendmsg(fd, &msg, WaitFlag(ctx, std::nullopt) | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(n + 1)) return Status::Ok();
    if (sent >= 0) return Win32Error(win32::kInvalidData, std::string(op) + ": short packet");
    if (errno == EINTR) continue;
    if (errno == EMSGSIZE && too_big != nullptr) {
      *too_big = true;
      return Status::Ok();
    }
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) return Win32Error(win32::kNoData, op);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PosixError(errno, op);
    PEXO_RETURN_IF_ERROR(WaitReady(fd, POLLOUT, ctx, std::nullopt).status());
  }
}
Status SendPacket(int fd, const std::string& packet, const Context& ctx, const char* op) {
  return SendPacket(fd, packet[0], packet.data() + 1, packet.size() - 1, ctx, op);
}

// Receives one packet scattered over `iov` (their sizes together are the
// most accepted; a longer packet is refused): its length, or nullopt at the
// end of the connection.
Result<std::optional<size_t>> ReceiveScattered(int fd, struct iovec* iov, size_t iov_count, const Context& ctx,
                                               std::optional<Clock::time_point> deadline, const char* op) {
  for (;;) {
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = iov_count;
    ssize_t n = recvmsg(fd, &msg, WaitFlag(ctx, deadline));
    if (n > 0) {
      if (msg.msg_flags & MSG_TRUNC) return Win32Error(win32::kInvalidData, std::string(op) + ": oversized packet");
      return std::optional<size_t>(static_cast<size_t>(n));
    }
    if (n == 0) return std::optional<size_t>();
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == ENOTCONN) return std::optional<size_t>();
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PosixError(errno, op);
    PEXO_ASSIGN_OR_RETURN(bool ready, WaitReady(fd, POLLIN, ctx, deadline));
    if (!ready) return Win32Error(win32::kWaitTimeout, op);
  }
}

// Receives one packet into `buf` (its size is the most accepted).
Result<std::optional<size_t>> ReceivePacket(int fd, std::vector<char>& buf, const Context& ctx,
                                            std::optional<Clock::time_point> deadline, const char* op) {
  struct iovec iov {buf.data(), buf.size()};
  return ReceiveScattered(fd, &iov, 1, ctx, deadline, op);
}

// A handshake packet: kind and a 32-bit value.
Result<std::optional<std::pair<char, uint32_t>>> ReceiveHandshake(int fd, const Context& ctx,
                                                                  std::optional<Clock::time_point> deadline,
                                                                  const char* op) {
  std::vector<char> buf(16);
  PEXO_ASSIGN_OR_RETURN(std::optional<size_t> n, ReceivePacket(fd, buf, ctx, deadline, op));
  if (!n || *n != 5) return std::optional<std::pair<char, uint32_t>>();
  return std::optional<std::pair<char, uint32_t>>(std::make_pair(buf[0], GetU32(buf.data() + 1)));
}

Result<std::optional<SecurityDescriptor>> PipeSecurity(int dir_fd) { return emulated::ReadStoredSecurity(dir_fd); }

// Server: admits or refuses one accepted connection. True when admitted.
Result<bool> Admit(Pipe::Impl& impl, int conn, const Context& ctx, uint32_t* pid, Token* token, uint32_t* granted) {
  auto open = ReceiveHandshake(conn, ctx, Clock::now() + kOpenPacketWait, "open");
  PEXO_RETURN_IF_ERROR(ctx.Err());
  if (!open.ok() || !open->has_value() || (*open)->first != 'O') return false;
  uint32_t desired = (*open)->second;
  *pid = PeerPid(conn);
  uint32_t refusal = win32::kAccessDenied;
  if (*pid != 0) {
    Result<Token> t = emulated::ResolveProcessToken(*pid);
    Result<std::optional<SecurityDescriptor>> sd = PipeSecurity(impl.dir.get());
    if (t.ok() && sd.ok() && sd->has_value()) {
      Result<uint32_t> g = AccessCheck(**sd, *t, desired);
      if (g.ok()) {
        *token = *t;
        *granted = *g;
        return true;
      }
      if (auto code = Win32Code(g.status())) refusal = *code;
    }
  }
  std::string answer("D");
  PutU32(answer, refusal);
  (void)send(conn, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return false;
}

Status NotConnected(const char* op) { return Win32Error(win32::kPipeNotConnected, op); }

// The connection of a handle, or 233.
Result<int> Connection(const Pipe& p, const char* op) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, op);
  std::lock_guard<std::mutex> l(p.impl()->state_mu);
  if (!p.impl()->conn.ok()) return NotConnected(op);
  return p.impl()->conn.get();
}

}  // namespace

Pipe::Pipe() = default;
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::Pipe(Pipe&&) noexcept = default;
Pipe& Pipe::operator=(Pipe&& o) noexcept {
  if (this != &o) {
    if (impl_) (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Pipe::~Pipe() {
  if (impl_) (void)Close();
}

Status Pipe::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  std::unique_ptr<Impl> impl = std::move(impl_);
  impl->conn.Reset();
  if (impl->is_server && impl->dir.ok()) {
    if (impl->listen.ok()) {
      unlinkat(impl->dir.get(), (impl->id + ".s").c_str(), 0);
      impl->listen.Reset();
    }
    unlinkat(impl->dir.get(), (impl->id + ".live").c_str(), 0);
  }
  impl->live.Reset();
  return Status::Ok();
}

const std::string& Pipe::name() const {
  static const std::string empty;
  return impl_ ? impl_->name : empty;
}

bool Pipe::server() const { return impl_ && impl_->is_server; }

Result<Pipe> CreateNamedPipe(std::string_view name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                             uint32_t out_buffer_size, uint32_t in_buffer_size, uint32_t default_timeout_ms,
                             const SecurityAttributes* sa) {
  PEXO_ASSIGN_OR_RETURN(std::string key, emulated::PipeNameKey(name));
  constexpr uint32_t kKnownOpen = kPipeAccessDuplex | kFileFlagFirstPipeInstance | kFileFlagOverlapped |
                                  kFileFlagWriteThrough | kWriteDac | kWriteOwner | kAccessSystemSecurity;
  if ((open_mode & kPipeAccessDuplex) == 0 || (open_mode & ~kKnownOpen) != 0) {
    return Win32Error(win32::kInvalidParameter, "CreateNamedPipe open mode");
  }
  constexpr uint32_t kKnownMode = kPipeTypeMessage | kPipeReadmodeMessage | kPipeNowait | kPipeRejectRemoteClients;
  if ((pipe_mode & ~kKnownMode) != 0 ||
      ((pipe_mode & kPipeReadmodeMessage) && !(pipe_mode & kPipeTypeMessage))) {
    return Win32Error(win32::kInvalidParameter, "CreateNamedPipe pipe mode");
  }
  if (!(pipe_mode & kPipeTypeMessage) || (pipe_mode & kPipeNowait)) {
    return Win32Error(kErrorNotSupported, "CreateNamedPipe: only blocking message-mode pipes are served");
  }
  if (max_instances == 0 || max_instances > kPipeUnlimitedInstances) {
    return Win32Error(win32::kInvalidParameter, "CreateNamedPipe instance limit");
  }
  PEXO_ASSIGN_OR_RETURN(Token token, GetEffectiveToken());

  auto impl = std::make_unique<Pipe::Impl>();
  impl->name = std::string(name);
  impl->is_server = true;
  impl->server_pid = static_cast<uint32_t>(getpid());
  // The server's data direction follows the open mode.
  impl->granted = kReadControl | kWriteDac | kWriteOwner | kSynchronize | kFileReadAttributes |
                  kFileWriteAttributes | ((open_mode & kPipeAccessInbound) ? kFileReadData : 0) |
                  ((open_mode & kPipeAccessOutbound) ? kFileWriteData : 0);
  PEXO_ASSIGN_OR_RETURN(impl->dir, OpenPipeDirectory(key, true));
  const int dir = impl->dir.get();

  UniqueFd lock(openat(dir, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.ok()) return PosixError(errno, "open pipe lock");
  PEXO_RETURN_IF_ERROR(emulated::OfdWaitLock(lock.get(), F_WRLCK, 0));  // released with the descriptor

  PEXO_ASSIGN_OR_RETURN(std::vector<InstanceInfo> instances, ListInstances(dir));
  size_t live = 0;
  for (const InstanceInfo& i : instances) {
    if (i.live) {
      live++;
      continue;
    }
    unlinkat(dir, (i.id + ".s").c_str(), 0);  // left by an ended server
    unlinkat(dir, (i.id + ".live").c_str(), 0);
  }
  if (live > 0) {
    if (open_mode & kFileFlagFirstPipeInstance) {
      return Win32Error(win32::kAccessDenied, "CreateNamedPipe: the name is taken");
    }
    PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> sd, PipeSecurity(dir));
    if (!sd) return Win32Error(win32::kAccessDenied, "CreateNamedPipe: pipe without a descriptor");
    PEXO_RETURN_IF_ERROR(emulated::CheckObjectAccess(*sd, token, kFileCreatePipeInstance,
                                                     "CreateNamedPipe " + Quote(name))
                             .status());
    PEXO_ASSIGN_OR_RETURN(PipeParams params, ReadParams(dir));
    // PIPE_UNLIMITED_INSTANCES is no limit at all, as on Windows.
    if (params.max_instances != kPipeUnlimitedInstances && live >= params.max_instances) {
      return Win32Error(win32::kPipeBusy, "CreateNamedPipe: all instances exist");
    }
  } else {
    PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, emulated::NewObjectSecurity(sa ? sa->descriptor : nullptr, token));
    PEXO_RETURN_IF_ERROR(emulated::WriteStoredSecurity(dir, sd));
    PEXO_RETURN_IF_ERROR(WriteParams(dir, PipeParams{max_instances, default_timeout_ms}));
  }

  impl->id = NewInstanceId();
  impl->live = UniqueFd(openat(dir, (impl->id + ".live").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!impl->live.ok()) return PosixError(errno, "create pipe instance");
  PEXO_ASSIGN_OR_RETURN(bool locked, emulated::OfdTryLock(impl->live.get(), F_WRLCK, 0));
  if (!locked) return Win32Error(win32::kPipeBusy, "CreateNamedPipe: instance lock");
  Result<UniqueFd> listening = ListenInstance(dir, impl->id);
  if (!listening.ok()) {
    unlinkat(dir, (impl->id + ".live").c_str(), 0);
    return listening.status();
  }
  impl->listen = std::move(listening).value();
  return Pipe(std::move(impl));
}

Result<Pipe> CreateNamedPipeWithSddl(std::string_view name, uint32_t open_mode, uint32_t pipe_mode,
                                     uint32_t max_instances, uint32_t out_buffer_size, uint32_t in_buffer_size,
                                     uint32_t default_timeout_ms, std::string_view sddl) {
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd, SddlToSecurityDescriptor(sddl));
  SecurityAttributes sa{&sd, false};
  return CreateNamedPipe(name, open_mode, pipe_mode, max_instances, out_buffer_size, in_buffer_size,
                         default_timeout_ms, &sa);
}

Status ConnectNamedPipe(const Pipe& server, const Context& ctx) {
  if (!server.valid() || !server.server()) return Win32Error(win32::kInvalidHandle, "ConnectNamedPipe");
  Pipe::Impl& impl = *server.impl();
  int listen_fd;
  {
    std::lock_guard<std::mutex> l(impl.state_mu);
    if (impl.conn.ok()) return Win32Error(win32::kPipeConnected, "ConnectNamedPipe");
    if (!impl.listen.ok()) return Win32Error(win32::kNoData, "ConnectNamedPipe: instance not listening");
    listen_fd = impl.listen.get();
  }
  for (;;) {
    PEXO_RETURN_IF_ERROR(WaitReady(listen_fd, POLLIN, ctx, std::nullopt).status());
    UniqueFd conn(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!conn.ok()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      return PosixError(errno, "accept pipe client");
    }
    uint32_t pid = 0;
    Token token;
    uint32_t granted = 0;
    PEXO_ASSIGN_OR_RETURN(bool admitted, Admit(impl, conn.get(), ctx, &pid, &token, &granted));
    if (!admitted) continue;

    // Busy from now on: the listening socket goes, so other clients see it
    // taken (one already queued behind is cut off and tries elsewhere).
    {
      std::lock_guard<std::mutex> l(impl.state_mu);
      unlinkat(impl.dir.get(), (impl.id + ".s").c_str(), 0);
      impl.listen.Reset();
    }
    std::string answer("A");
    PutU32(answer, granted);
    Status sent = SendPacket(conn.get(), answer, ctx, "ConnectNamedPipe");
    std::lock_guard<std::mutex> l(impl.state_mu);
    if (!sent.ok()) {
      PEXO_ASSIGN_OR_RETURN(impl.listen, ListenInstance(impl.dir.get(), impl.id));
      listen_fd = impl.listen.get();
      PEXO_RETURN_IF_ERROR(ctx.Err());
      continue;
    }
    BlockInSlices(conn.get());
    impl.conn = std::move(conn);
    impl.client_pid = pid;
    impl.client_token = std::move(token);
    return Status::Ok();
  }
}

Status DisconnectNamedPipe(const Pipe& server) {
  if (!server.valid() || !server.server()) return Win32Error(win32::kInvalidHandle, "DisconnectNamedPipe");
  Pipe::Impl& impl = *server.impl();
  {
    // Wakes this end's own blocked reads and writes before the descriptor goes.
    std::lock_guard<std::mutex> l(impl.state_mu);
    if (!impl.conn.ok()) return NotConnected("DisconnectNamedPipe");
    shutdown(impl.conn.get(), SHUT_RDWR);
  }
  std::scoped_lock io(impl.read_mu, impl.write_mu);
  impl.have_fragment = false;
  std::lock_guard<std::mutex> l(impl.state_mu);
  if (!impl.conn.ok()) return NotConnected("DisconnectNamedPipe");
  impl.conn.Reset();
  impl.client_pid = 0;
  impl.client_token.reset();
  PEXO_ASSIGN_OR_RETURN(impl.listen, ListenInstance(impl.dir.get(), impl.id));
  return Status::Ok();
}

Result<Pipe> OpenPipe(std::string_view name, uint32_t desired_access, const Context& ctx) {
  PEXO_ASSIGN_OR_RETURN(std::string key, emulated::PipeNameKey(name));
  PEXO_ASSIGN_OR_RETURN(UniqueFd dir, OpenPipeDirectory(key, false));
  PEXO_ASSIGN_OR_RETURN(std::vector<InstanceInfo> instances, ListInstances(dir.get()));
  bool any_live = false;
  for (const InstanceInfo& inst : instances) {
    if (!inst.live) continue;
    any_live = true;
    if (!inst.free) continue;
    UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.ok()) return PosixError(errno, "socket");
    PEXO_ASSIGN_OR_RETURN(sockaddr_un addr, SocketAddress(dir.get(), inst.id + ".s"));
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) continue;  // busy or gone
    std::string open_packet("O");
    PutU32(open_packet, desired_access);
    if (!SendPacket(s.get(), open_packet, ctx, "open pipe").ok()) {
      PEXO_RETURN_IF_ERROR(ctx.Err());
      continue;
    }
    auto answer = ReceiveHandshake(s.get(), ctx, std::nullopt, "open pipe");
    if (!answer.ok()) {
      PEXO_RETURN_IF_ERROR(ctx.Err());
      continue;
    }
    if (!answer->has_value()) continue;  // the instance went busy or away
    if ((*answer)->first == 'D') {
      uint32_t code = (*answer)->second;
      return Win32Error(code ? code : win32::kAccessDenied, "open pipe " + Quote(name));
    }
    if ((*answer)->first != 'A') continue;
    auto impl = std::make_unique<Pipe::Impl>();
    impl->name = std::string(name);
    impl->granted = (*answer)->second;
    impl->server_pid = PeerPid(s.get());
    impl->client_pid = static_cast<uint32_t>(getpid());
    BlockInSlices(s.get());
    impl->conn = std::move(s);
    return Pipe(std::move(impl));
  }
  if (!any_live) return Win32Error(win32::kFileNotFound, "open pipe " + Quote(name));
  return Win32Error(win32::kPipeBusy, "open pipe " + Quote(name));
}

Status WaitNamedPipe(std::string_view name, uint32_t timeout_ms, const Context& ctx) {
  PEXO_ASSIGN_OR_RETURN(std::string key, emulated::PipeNameKey(name));
  PEXO_ASSIGN_OR_RETURN(UniqueFd dir, OpenPipeDirectory(key, false));
  std::optional<Clock::time_point> deadline;
  Clock::time_point start = Clock::now();
  for (;;) {
    PEXO_ASSIGN_OR_RETURN(std::vector<InstanceInfo> instances, ListInstances(dir.get()));
    bool any_live = false;
    for (const InstanceInfo& inst : instances) {
      if (inst.live && inst.free) return Status::Ok();
      any_live = any_live || inst.live;
    }
    if (!any_live) return Win32Error(win32::kFileNotFound, "WaitNamedPipe " + Quote(name));
    if (!deadline && timeout_ms != kNmpwaitWaitForever) {
      uint32_t ms = timeout_ms;
      if (ms == kNmpwaitUseDefaultWait) {
        Result<PipeParams> params = ReadParams(dir.get());
        ms = params.ok() ? params->default_timeout_ms : kDefaultWaitMs;
        if (ms == 0) ms = kDefaultWaitMs;
      }
      deadline = start + std::chrono::milliseconds(ms);
    }
    if (deadline && Clock::now() >= *deadline) return Win32Error(win32::kSemTimeout, "WaitNamedPipe " + Quote(name));
    auto nap = std::chrono::milliseconds(5);
    if (deadline) nap = std::min(nap, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()));
    PEXO_RETURN_IF_ERROR(ctx.Sleep(std::max(nap, std::chrono::milliseconds(0))));
  }
}

Result<size_t> ReadFile(const Pipe& p, void* buf, size_t n, const Context& ctx) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, "ReadFile");
  Pipe::Impl& impl = *p.impl();
  // The connection stays open while read_mu is held (Disconnect takes it).
  std::lock_guard<std::mutex> l(impl.read_mu);
  PEXO_ASSIGN_OR_RETURN(int fd, Connection(p, "ReadFile"));
  if (!(impl.granted & kFileReadData)) {
    return Annotate("the handle may not read", Win32Error(win32::kAccessDenied, "ReadFile"));
  }
  char* out = static_cast<char*>(buf);
  size_t done = 0;
  if (impl.have_fragment) {
    size_t take = std::min(n, impl.length - impl.offset);
    if (take) memcpy(out, impl.packet.get() + impl.offset, take);
    done = take;
    impl.offset += take;
    if (impl.offset < impl.length) return Win32Error(win32::kMoreData, "ReadFile");
    impl.have_fragment = false;
    if (impl.fragment_final) return done;
    // Fragments before the last are never empty, so more bytes follow.
    if (done == n) return Win32Error(win32::kMoreData, "ReadFile");
  }
  // Left uninitialised: only what a packet spills over is ever touched.
  if (!impl.packet) impl.packet.reset(new char[kWholePacket]);
  for (;;) {
    // The payload lands in the caller's buffer; only what does not fit there
    // is kept for the next read.
    char kind = 0;
    const size_t room = n - done;
    struct iovec iov[3] = {{&kind, 1}, {out + done, room}, {impl.packet.get(), kWholePacket}};
    PEXO_ASSIGN_OR_RETURN(std::optional<size_t> got, ReceiveScattered(fd, iov, 3, ctx, std::nullopt, "ReadFile"));
    if (!got) return Win32Error(win32::kBrokenPipe, "ReadFile");
    if ((kind != 'M' && kind != 'C') || (kind == 'C' && *got == 1)) {
      return Win32Error(win32::kInvalidData, "ReadFile: malformed packet");
    }
    const size_t payload = *got - 1;
    if (payload > room) {
      impl.have_fragment = true;
      impl.fragment_final = kind == 'M';
      impl.offset = 0;
      impl.length = payload - room;
      return Win32Error(win32::kMoreData, "ReadFile");
    }
    done += payload;
    if (kind == 'M') return done;
    if (done == n) return Win32Error(win32::kMoreData, "ReadFile");
  }
}

// How many bytes the next read takes at most from the current packet: the
// rest of a partly read one, else the payload of the next packet (waiting for
// it). Only a hint: another reader of the handle may come first.
Result<size_t> NextPacketBytes(const Pipe& p, const Context& ctx) {
  Pipe::Impl& impl = *p.impl();
  std::lock_guard<std::mutex> l(impl.read_mu);
  if (impl.have_fragment) return impl.length - impl.offset;
  PEXO_ASSIGN_OR_RETURN(int fd, Connection(p, "ReadFile"));
  for (;;) {
    char kind;
    ssize_t n = recv(fd, &kind, 1, MSG_PEEK | MSG_TRUNC | WaitFlag(ctx, std::nullopt));
    if (n > 0) return static_cast<size_t>(n) - 1;
    if (n == 0) return size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return size_t{kFragment};  // the read reports it
    PEXO_RETURN_IF_ERROR(WaitReady(fd, POLLIN, ctx, std::nullopt).status());
  }
}

Result<std::string> ReadMessage(const Pipe& p, size_t limit, const Context& ctx) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, "ReadFile");
  // Each packet is received straight into the message, sized to it.
  std::string out;
  size_t have = 0;
  for (;;) {
    PEXO_ASSIGN_OR_RETURN(size_t next, NextPacketBytes(p, ctx));
    size_t room = std::min(next, limit - have);
    out.resize(have + room);
    Result<size_t> n = ReadFile(p, out.data() + have, room, ctx);
    if (n.ok()) {
      out.resize(have + *n);
      return out;
    }
    if (!IsWin32(n.status(), win32::kMoreData)) return n.status();
    have += room;
    // 234 always means bytes remain: at the limit the rest stays unread.
    if (have == limit) return Win32Error(win32::kMoreData, "ReadMessage: message over the limit");
  }
}

Result<size_t> WriteFile(const Pipe& p, const void* buf, size_t n, const Context& ctx) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, "WriteFile");
  Pipe::Impl& impl = *p.impl();
  std::lock_guard<std::mutex> l(impl.write_mu);
  PEXO_ASSIGN_OR_RETURN(int fd, Connection(p, "WriteFile"));
  if (!(impl.granted & kFileWriteData)) {
    return Annotate("the handle may not write", Win32Error(win32::kAccessDenied, "WriteFile"));
  }
  const char* in = static_cast<const char*>(buf);
  if (n <= kWholePacket) {
    bool too_big = false;
    PEXO_RETURN_IF_ERROR(SendPacket(fd, 'M', in, n, ctx, "WriteFile", &too_big));
    if (!too_big) return n;
  }
  size_t sent = 0;
  do {
    size_t take = std::min(kFragment, n - sent);
    PEXO_RETURN_IF_ERROR(SendPacket(fd, sent + take == n ? 'M' : 'C', in + sent, take, ctx, "WriteFile"));
    sent += take;
  } while (sent < n);
  return n;
}

Status FlushFileBuffers(const Pipe& p, const Context& ctx) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, "FlushFileBuffers");
  std::lock_guard<std::mutex> l(p.impl()->write_mu);
  PEXO_ASSIGN_OR_RETURN(int fd, Connection(p, "FlushFileBuffers"));
  auto queued = [fd]() -> Result<int> {
    int bytes = 0;
    if (ioctl(fd, SIOCOUTQ, &bytes) != 0) return PosixError(errno, "SIOCOUTQ");
    return bytes;
  };
  PEXO_ASSIGN_OR_RETURN(int first, queued());
  if (first == 0) return Status::Ok();
  // Every packet the peer takes frees its bytes here and wakes this socket's
  // writers; an edge-triggered watch sees each such wake-up, so the queue is
  // looked at again exactly when it may have emptied. Wake-ups before the
  // watch began are seen by the look that follows it. The system drops the
  // last byte of a freed packet's charge just after the wake-up, so a look
  // that still finds bytes right after one is repeated within a millisecond.
  UniqueFd watch(epoll_create1(EPOLL_CLOEXEC));
  if (!watch.ok()) return PosixError(errno, "epoll_create1");
  struct epoll_event want {};
  want.events = EPOLLOUT | EPOLLET;
  if (epoll_ctl(watch.get(), EPOLL_CTL_ADD, fd, &want) != 0) return PosixError(errno, "epoll_ctl");
  bool looked = false;
  bool woken = false;
  for (;;) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    struct epoll_event got {};
    int timeout = 0;
    if (looked) {
      auto until = Clock::now() + (woken ? std::chrono::milliseconds(1) : kSlice);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
    }
    int r = epoll_wait(watch.get(), &got, 1, timeout);
    if (r < 0 && errno != EINTR) return PosixError(errno, "epoll_wait");
    if (r > 0 && (got.events & (EPOLLHUP | EPOLLERR))) {
      PEXO_ASSIGN_OR_RETURN(int left, queued());
      if (left == 0) return Status::Ok();
      return Win32Error(win32::kBrokenPipe, "FlushFileBuffers");
    }
    PEXO_ASSIGN_OR_RETURN(int left, queued());
    if (left == 0) return Status::Ok();
    woken = looked && r > 0;
    looked = true;
  }
}

Result<uint32_t> GetNamedPipeClientProcessId(const Pipe& p) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, "GetNamedPipeClientProcessId");
  std::lock_guard<std::mutex> l(p.impl()->state_mu);
  if (!p.impl()->conn.ok() || p.impl()->client_pid == 0) return NotConnected("GetNamedPipeClientProcessId");
  return p.impl()->client_pid;
}

Result<uint32_t> GetNamedPipeServerProcessId(const Pipe& p) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, "GetNamedPipeServerProcessId");
  std::lock_guard<std::mutex> l(p.impl()->state_mu);
  if (p.impl()->server_pid == 0) return NotConnected("GetNamedPipeServerProcessId");
  return p.impl()->server_pid;
}

Result<Token> GetNamedPipeClientToken(const Pipe& server) {
  if (!server.valid() || !server.server()) return Win32Error(win32::kInvalidHandle, "GetNamedPipeClientToken");
  std::lock_guard<std::mutex> l(server.impl()->state_mu);
  if (!server.impl()->conn.ok() || !server.impl()->client_token) return NotConnected("GetNamedPipeClientToken");
  return *server.impl()->client_token;
}

Result<SecurityDescriptor> GetSecurityInfo(const Pipe& p, uint32_t info) {
  if (!p.valid()) return Win32Error(win32::kInvalidHandle, "GetSecurityInfo");
  UniqueFd dir;
  if (p.server()) {
    dir = UniqueFd(fcntl(p.impl()->dir.get(), F_DUPFD_CLOEXEC, 0));
  } else {
    PEXO_ASSIGN_OR_RETURN(std::string key, emulated::PipeNameKey(p.name()));
    PEXO_ASSIGN_OR_RETURN(dir, OpenPipeDirectory(key, false));
  }
  if (!dir.ok()) return PosixError(errno, "GetSecurityInfo");
  PEXO_ASSIGN_OR_RETURN(std::optional<SecurityDescriptor> sd, PipeSecurity(dir.get()));
  if (!sd) return Win32Error(win32::kInvalidSecurityDescr, "pipe without a descriptor");
  return emulated::SelectSecurityParts(*sd, p.impl()->granted, info, "GetSecurityInfo");
}

}  // namespace pexo::win
