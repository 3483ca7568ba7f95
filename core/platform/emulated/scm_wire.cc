// Framing and sockets of the service control manager's local channel.
#include "core/platform/emulated/scm_wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace pexo::win::emulated {
namespace {

// Packs lists of byte strings into single socket records and back, and opens the abstract Unix
// sockets that carry them. SendMessage encodes a list and sends it whole; SOCK_SEQPACKET preserves
// record boundaries, so ReceiveMessage takes one record per recv and hands it to DecodeMessage
// without reassembling a stream. Listening and connecting build their address through the same
// helper, so equal names meet. No state is kept between calls.
constexpr uint32_t kInvalidData = 13;

Status BadMessage(std::string_view what) {
  return Annotate(std::string(what), Win32Error(kInvalidData, "service channel message"));
}

Result<sockaddr_un> AbstractAddress(const std::string& name, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof addr.sun_path) return Win32Error(win32::kInvalidName, "socket name too long");
  addr.sun_path[0] = '\0';
  // No terminator is copied. The kernel delimits an abstract name by address length, so bind and
  // connect must get *len; with sizeof addr the trailing zeros would become part of the name.
  memcpy(addr.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

}  // namespace

// {"run", "", "a:b"} becomes "3:run0:3:a:b". Data needs no escaping because the reader skips by
// length.
std::string EncodeMessage(const Message& fields) {
  std::string out;
  for (const std::string& f : fields) {
    out += std::to_string(f.size());
    out += ':';
    out += f;
  }
  return out;
}

Result<Message> DecodeMessage(std::string_view bytes) {
  if (bytes.size() > kMaxMessage) return BadMessage("message too large");
  Message out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (out.size() >= 1024) return BadMessage("too many fields");
    size_t colon = bytes.find(':', pos);
    // Six digits are enough for any length within kMaxMessage (65536) and keep the parse from
    // overflowing.
    if (colon == std::string_view::npos || colon == pos || colon - pos > 6) return BadMessage("bad field length");
    size_t len = 0;
    auto [p, ec] = std::from_chars(bytes.data() + pos, bytes.data() + colon, len);
    // from_chars stops at the first non-digit, so "1x:" is caught by p falling short of the colon.
    if (ec != std::errc() || p != bytes.data() + colon) return BadMessage("bad field length");
    // Written as a subtraction so it cannot wrap, since colon is below bytes.size(). For "5:abc"
    // it compares 5 with 3 and refuses.
    if (len > bytes.size() - colon - 1) return BadMessage("field past the end");
    out.emplace_back(bytes.substr(colon + 1, len));
    pos = colon + 1 + len;
  }
  return out;
}

Result<UniqueFd> ListenAbstract(const std::string& name) {
  socklen_t len = 0;
  PEXO_ASSIGN_OR_RETURN(sockaddr_un addr, AbstractAddress(name, &len));
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return PosixError(errno, "socket");
  // An abstract name disappears with its socket, so there is no stale file to unlink before
  // binding.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) return Win32Error(win32::kAlreadyExists, "bind " + name);
    return PosixError(errno, "bind " + name);
  }
  if (listen(fd.get(), 64) != 0) return PosixError(errno, "listen " + name);
  return fd;
}

Result<std::optional<UniqueFd>> ConnectAbstract(const std::string& name) {
  socklen_t len = 0;
  PEXO_ASSIGN_OR_RETURN(sockaddr_un addr, AbstractAddress(name, &len));
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return PosixError(errno, "socket");
  while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED || errno == ENOENT) return std::optional<UniqueFd>();
    return PosixError(errno, "connect " + name);
  }
  return std::optional<UniqueFd>(std::move(fd));
}

Status SendMessage(int fd, const Message& fields) {
  std::string bytes = EncodeMessage(fields);
  if (bytes.size() > kMaxMessage) return Win32Error(win32::kInvalidParameter, "service channel message too large");
  while (true) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    // A record is sent whole or not at all, so there is no partial-write loop.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return Status::Ok();
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
      return Win32Error(win32::kBrokenPipe, "service channel send");
    }
    return PosixError(errno, "service channel send");
  }
}

Result<std::optional<Message>> ReceiveMessage(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return PosixError(errno, "poll");
    if (r == 0) return Win32Error(win32::kWaitTimeout, "service channel receive");
    break;
  }
  // The spare byte exposes oversized records: recv cuts them to the buffer, so n reaches 65537 and
  // fails the size check.
  std::string buf(kMaxMessage + 1, '\0');
  ssize_t n;
  do {
    n = recv(fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ECONNRESET) return std::optional<Message>();
    return PosixError(errno, "service channel receive");
  }
  if (n == 0) return std::optional<Message>();
  if (static_cast<size_t>(n) > kMaxMessage) return BadMessage("message too large");
  buf.resize(static_cast<size_t>(n));
  PEXO_ASSIGN_OR_RETURN(Message m, DecodeMessage(buf));
  if (m.empty()) return BadMessage("empty message");
  return std::optional<Message>(std::move(m));
}

// The kernel records these credentials when the connection is set up, so the process may have
// exited since.
Result<uint32_t> PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return PosixError(errno, "SO_PEERCRED");
  return static_cast<uint32_t>(cred.pid);
}

Result<uint32_t> FieldNumber(const Message& m, size_t index) {
  if (index >= m.size()) return BadMessage("missing field");
  const std::string& s = m[index];
  uint32_t n = 0;
  // Parsing as unsigned refuses signs and spaces, and "4294967296" fails as out of range.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return BadMessage("bad number field");
  return n;
}

}  // namespace pexo::win::emulated
