#include "core/platform/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/platform/emulated/posix.h"

namespace pexo::win {

Status ShutdownSocket(Socket s) {
  if (s == kInvalidSocket || s > static_cast<Socket>(INT32_MAX)) return Win32Error(win32::kInvalidHandle, "shutdown");
  if (::shutdown(static_cast<int>(s), SHUT_RDWR) != 0) return emulated::PosixError(errno, "shutdown");
  return Status::Ok();
}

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
    st = emulated::PosixError(errno, "bind 127.0.0.1:0");
  }
  ::close(fd);
  if (!st.ok()) return st;
  return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace pexo::win
