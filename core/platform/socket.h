// Sockets that libraries hand to the product (a database client's
// connection), as far as the product acts on them itself.
#pragma once

#include <cstdint>

#include "core/base/status.h"

namespace pexo::win {

using Socket = uint64_t;                          // SOCKET
inline constexpr Socket kInvalidSocket = ~Socket{0};  // INVALID_SOCKET

// shutdown(s, SD_BOTH): ends both directions, so that a call blocked on the
// socket returns. 6 for kInvalidSocket.
Status ShutdownSocket(Socket s);

// A port the system gives to a listener on 127.0.0.1:0 (socket, bind,
// listen, getsockname, closesocket); nothing listens on it afterwards.
Result<int> FreeLoopbackPort();

}  // namespace pexo::win
