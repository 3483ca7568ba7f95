// Sockets that libraries hand to the product (a database client's
// connection), as far as the product acts on them itself, and the few
// Winsock calls of the product's own loopback TCP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Winsock error numbers the loopback client tells apart.
inline constexpr uint32_t kWsaeWouldBlock = 10035;   // WSAEWOULDBLOCK
inline constexpr uint32_t kWsaeConnReset = 10054;    // WSAECONNRESET
inline constexpr uint32_t kWsaeConnRefused = 10061;  // WSAECONNREFUSED

// socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), then ioctlsocket(FIONBIO, 1):
// a non-blocking stream socket, not inherited by child processes.
Result<Socket> OpenStreamSocket();
// connect() to 127.0.0.1:port. On a non-blocking socket a connection still
// in progress gives kWsaeWouldBlock; SelectSocket(write) then waits for it
// and SocketError tells how it ended.
Status ConnectLoopback(Socket s, int port);
// select() on one socket: true when it is readable (or writable with
// `write`) within `timeout`, false when the time ran out.
Result<bool> SelectSocket(Socket s, bool write, std::chrono::microseconds timeout);
// getsockopt(SO_ERROR): success, or the pending error of the socket.
Status SocketError(Socket s);
// send(): the bytes taken (kWsaeWouldBlock when none fit now).
Result<size_t> SendSocket(Socket s, std::string_view data);
// recv(): the bytes read into `buffer`, 0 once the peer closed its side
// (kWsaeWouldBlock when none are there now).
Result<size_t> RecvSocket(Socket s, char* buffer, size_t size);
// closesocket().
Status CloseSocket(Socket s);

}  // namespace pexo::win
