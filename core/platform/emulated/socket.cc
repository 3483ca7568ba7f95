#include "core/platform/socket.h"

#include <errno.h>
#include <sys/socket.h>

#include "core/platform/emulated/posix.h"

namespace pexo::win {

Status ShutdownSocket(Socket s) {
  if (s == kInvalidSocket || s > static_cast<Socket>(INT32_MAX)) return Win32Error(win32::kInvalidHandle, "shutdown");
  if (::shutdown(static_cast<int>(s), SHUT_RDWR) != 0) return emulated::PosixError(errno, "shutdown");
  return Status::Ok();
}

}  // namespace pexo::win
