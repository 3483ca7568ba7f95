/*
 * Maps Winsock-style stream socket calls onto POSIX descriptors, with the descriptor number itself
 * carried in the Socket value. A client opens a non-blocking socket, connects it to loopback,
 * waits for writability with SelectSocket when the connect would block, and then reads the outcome
 * with SocketError before sending or receiving. The caller owns the socket until CloseSocket.
 * Calls that take a socket reject an invalid value before touching the system, and most failures
 * pass through SocketFailure so that callers can test for Winsock codes.
 */
#include "core/platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/platform/emulated/posix.h"

namespace pexo::win {
namespace {

// The Winsock number of an errno where the client tells it apart, else the
// generic mapping of the emulation.
Status SocketFailure(int err, std::string_view op) {
  uint32_t code = 0;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since equal ones would be a duplicate case label.
    case EWOULDBLOCK:
#endif
    // A non-blocking connect under way is EINPROGRESS in POSIX but "would block" in Winsock, so
    // both share one code.
    case EINPROGRESS: code = kWsaeWouldBlock; break;
    case ECONNRESET:
    case EPIPE: code = kWsaeConnReset; break;
    case ECONNREFUSED: code = kWsaeConnRefused; break;
    case ETIMEDOUT: code = 10060; break;  // WSAETIMEDOUT
    case ENETUNREACH: code = 10051; break;  // WSAENETUNREACH
    case EADDRNOTAVAIL: code = 10049; break;  // WSAEADDRNOTAVAIL
    case EMFILE:
    case ENFILE: code = 10024; break;  // WSAEMFILE
    default: return emulated::PosixError(err, op);
  }
  Status base = Win32Error(code, op);
  return Wrap(base, base.text() + " (" + std::strerror(err) + ")");
}

// The upper bound matters because callers narrow the value to int, which could otherwise name a
// different descriptor. It does not tell whether the descriptor is open.
bool ValidFd(Socket s) { return s != kInvalidSocket && s <= static_cast<Socket>(INT32_MAX); }

}  // namespace

// Ends both directions but keeps the descriptor, so CloseSocket is still due.
Status ShutdownSocket(Socket s) {
  if (!ValidFd(s)) return Win32Error(win32::kInvalidHandle, "shutdown");
  if (::shutdown(static_cast<int>(s), SHUT_RDWR) != 0) return emulated::PosixError(errno, "shutdown");
  return Status::Ok();
}

// Binds with port 0, so the kernel picks a port, and reads the choice back with getsockname. The
// port is not reserved once this returns.
Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return emulated::PosixError(errno, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  Status st;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Taken before the close below, which may overwrite errno.
    st = emulated::PosixError(errno, "bind 127.0.0.1:0");
  }
  ::close(fd);
  if (!st.ok()) return st;
  return static_cast<int>(ntohs(a.sin_port));
}

Result<Socket> OpenStreamSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return SocketFailure(errno, "socket");
  return static_cast<Socket>(fd);
}

Status ConnectLoopback(Socket s, int port) {
  if (!ValidFd(s)) return Win32Error(win32::kInvalidHandle, "connect");
  // Without this check the 16-bit cast would wrap, turning 65536 into 0.
  if (port < 1 || port > 65535) return Win32Error(win32::kInvalidParameter, "connect");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  while (::connect(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINTR) return SocketFailure(errno, "connect 127.0.0.1");
  }
  return Status::Ok();
}

Result<bool> SelectSocket(Socket s, bool write, std::chrono::microseconds timeout) {
  if (!ValidFd(s)) return Win32Error(win32::kInvalidHandle, "select");
  // poll() in place of select(): descriptors past FD_SETSIZE work too.
  pollfd p{static_cast<int>(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
  // A negative timeout becomes an immediate check, as ppoll rejects negative times.
  const int64_t us = std::max<int64_t>(0, timeout.count());
  // For example, 1500000 microseconds become 1 second and 500000000 nanoseconds.
  const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  const int n = ::ppoll(&p, 1, &ts, nullptr);
  if (n < 0) {
    // A signal looks like a timeout, so false can come back early and callers that must wait
    // longer call again.
    if (errno == EINTR) return false;
    return SocketFailure(errno, "select");
  }
  // An error or hang-up counts as ready: the next call reports it.
  return n > 0;
}

// Reading SO_ERROR also clears it, so a failed connect is reported once and a second call can
// return Ok.
Status SocketError(Socket s) {
  if (!ValidFd(s)) return Win32Error(win32::kInvalidHandle, "getsockopt");
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return SocketFailure(errno, "getsockopt");
  }
  if (err != 0) return SocketFailure(err, "connect 127.0.0.1");
  return Status::Ok();
}

// May send only part of the data; the caller continues from the returned count. MSG_NOSIGNAL turns
// a broken connection into an error instead of a SIGPIPE that would end the process.
Result<size_t> SendSocket(Socket s, std::string_view data) {
  if (!ValidFd(s)) return Win32Error(win32::kInvalidHandle, "send");
  while (true) {
    const ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SocketFailure(errno, "send");
  }
}

// For a non-empty buffer, 0 means that the peer has finished sending; no data yet is a would-block
// failure.
Result<size_t> RecvSocket(Socket s, char* buffer, size_t size) {
  if (!ValidFd(s)) return Win32Error(win32::kInvalidHandle, "recv");
  while (true) {
    const ssize_t n = ::recv(static_cast<int>(s), buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SocketFailure(errno, "recv");
  }
}

Status CloseSocket(Socket s) {
  if (!ValidFd(s)) return Win32Error(win32::kInvalidHandle, "closesocket");
  // EINTR counts as closed: Linux has already released the descriptor, and a retry could close one
  // that another thread has just opened.
  if (::close(static_cast<int>(s)) != 0 && errno != EINTR) return SocketFailure(errno, "closesocket");
  return Status::Ok();
}

}  // namespace pexo::win
