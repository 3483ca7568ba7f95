// Named pipes of the platform seam, Win32-shaped, in message mode.
//
// Names are "\\.\pipe\<name>" (the prefix and the name compare without
// letter case; the name is 1 to 256 bytes of UTF-8 without '\'; error 123
// otherwise). A server makes instances with CreateNamedPipe and waits for a
// client on each with ConnectNamedPipe; a client opens a free instance with
// OpenPipe. The pipe's security descriptor is checked against the client
// process's token before the server sees the client: a client it does not
// grant the asked access gets error 5 and never reaches ConnectNamedPipe.
//
// A handle keeps the access it got: a client what the descriptor granted
// (reads need FILE_READ_DATA, writes FILE_WRITE_DATA: error 5), a server
// instance the data direction of its open mode.
//
// Errors carry Win32 numbers: 2 no such pipe, 5 access denied, 109 the
// other end closed (broken pipe), 121 WaitNamedPipe timed out, 123 bad name,
// 231 all instances busy, 232 writing to a closed pipe, 233 no client
// connected, 234 more data, 535 a client is already connected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/security.h"
#include "core/platform/token.h"

namespace pexo::win {

// CreateNamedPipe open mode.
inline constexpr uint32_t kPipeAccessInbound = 0x00000001;
inline constexpr uint32_t kPipeAccessOutbound = 0x00000002;
inline constexpr uint32_t kPipeAccessDuplex = 0x00000003;
inline constexpr uint32_t kFileFlagFirstPipeInstance = 0x00080000;

// CreateNamedPipe pipe mode.
inline constexpr uint32_t kPipeTypeByte = 0x00000000;
inline constexpr uint32_t kPipeTypeMessage = 0x00000004;
inline constexpr uint32_t kPipeReadmodeByte = 0x00000000;
inline constexpr uint32_t kPipeReadmodeMessage = 0x00000002;
inline constexpr uint32_t kPipeWait = 0x00000000;
inline constexpr uint32_t kPipeNowait = 0x00000001;
inline constexpr uint32_t kPipeAcceptRemoteClients = 0x00000000;
inline constexpr uint32_t kPipeRejectRemoteClients = 0x00000008;

// An instance limit of 255 means no limit.
inline constexpr uint32_t kPipeUnlimitedInstances = 255;

// WaitNamedPipe timeouts.
inline constexpr uint32_t kNmpwaitUseDefaultWait = 0x00000000;
inline constexpr uint32_t kNmpwaitWaitForever = 0xFFFFFFFF;

// The right that lets a caller add an instance to an existing pipe.
inline constexpr uint32_t kFileCreatePipeInstance = 0x00000004;

// One end of a named pipe: a server instance or a client connection.
// Closes itself when destroyed; moving transfers it.
class Pipe {
 public:
  struct Impl;  // defined by the implementation

  Pipe();
  explicit Pipe(std::unique_ptr<Impl> impl);
  Pipe(Pipe&&) noexcept;
  Pipe& operator=(Pipe&&) noexcept;
  ~Pipe();

  bool valid() const { return impl_ != nullptr; }
  // Closes the handle; error 6 when it is not open. Closing a server
  // instance ends its connection (the client reads 109) and the instance.
  Status Close();
  // The pipe name as given.
  const std::string& name() const;
  // Whether this is the server end.
  bool server() const;

  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// CreateNamedPipe: a new instance of the pipe `name`. The first instance
// sets the pipe's descriptor (the one of `sa`, else the caller's default
// owner and DACL), its instance limit and default timeout; a further
// instance needs FILE_CREATE_PIPE_INSTANCE from that descriptor (error 5),
// fails with 5 under kFileFlagFirstPipeInstance, and with 231 beyond the
// limit (kPipeUnlimitedInstances sets none). Only message mode with blocking calls is served (PIPE_TYPE_BYTE
// and PIPE_NOWAIT: error 50); remote clients never exist here, so
// kPipeRejectRemoteClients is accepted and has nothing to refuse. The
// buffer sizes are advisory. Error 87 for bad modes or an instance limit
// outside 1..255.
Result<Pipe> CreateNamedPipe(std::string_view name, uint32_t open_mode, uint32_t pipe_mode, uint32_t max_instances,
                             uint32_t out_buffer_size, uint32_t in_buffer_size, uint32_t default_timeout_ms,
                             const SecurityAttributes* sa);
// The same with the descriptor given as SDDL text (error 1338 when bad).
Result<Pipe> CreateNamedPipeWithSddl(std::string_view name, uint32_t open_mode, uint32_t pipe_mode,
                                     uint32_t max_instances, uint32_t out_buffer_size, uint32_t in_buffer_size,
                                     uint32_t default_timeout_ms, std::string_view sddl);

// ConnectNamedPipe: waits until a client the descriptor admits connects to
// this instance, or until `ctx` ends (its error is returned). Error 535 when
// a client is already connected. Cancel the context of a waiting
// ConnectNamedPipe before closing its instance.
Status ConnectNamedPipe(const Pipe& server, const Context& ctx);
// DisconnectNamedPipe: ends the connection (the client reads 109) and makes
// the instance free for the next client. Error 233 when none is connected.
Status DisconnectNamedPipe(const Pipe& server);

// The client's CreateFile of "\\.\pipe\<name>" with `desired_access`
// (GENERIC_READ | GENERIC_WRITE usually): connects to a free instance.
// Error 2 when no instance exists, 231 when all are busy, 5 when the
// descriptor refuses the caller's process token. Waits for the server's
// answer until `ctx` ends.
Result<Pipe> OpenPipe(std::string_view name, uint32_t desired_access, const Context& ctx);

// WaitNamedPipe: succeeds once an instance is free; error 2 when no
// instance exists, 121 when none became free within `timeout_ms`
// (kNmpwaitUseDefaultWait: the pipe's default timeout; kNmpwaitWaitForever:
// no limit), or the error of `ctx` when it ends first.
Status WaitNamedPipe(std::string_view name, uint32_t timeout_ms, const Context& ctx = Context::Background());

// ReadFile of one message into `buf`: the number of bytes of a message that
// fits (0 for an empty message). When the message is longer than `n`, the
// buffer holds its first `n` bytes, the error is 234 (ERROR_MORE_DATA) and
// the following reads return the rest. 109 when the other end closed.
Result<size_t> ReadFile(const Pipe& p, void* buf, size_t n, const Context& ctx = Context::Background());
// A whole message, at most `limit` bytes (error 234 beyond: the rest of the
// message stays for the following reads).
Result<std::string> ReadMessage(const Pipe& p, size_t limit, const Context& ctx = Context::Background());
// WriteFile of `n` bytes as one message (an empty one too). 232 when the
// other end has closed.
Result<size_t> WriteFile(const Pipe& p, const void* buf, size_t n, const Context& ctx = Context::Background());
// FlushFileBuffers: waits until the other end has read every message this
// end wrote; 109 when it closed first.
Status FlushFileBuffers(const Pipe& p, const Context& ctx = Context::Background());

// The process ids of the two ends, asked from either end (233 on a server
// instance without a client).
Result<uint32_t> GetNamedPipeClientProcessId(const Pipe& p);
Result<uint32_t> GetNamedPipeServerProcessId(const Pipe& p);
// Server side: the token of the connected client's process, as checked
// against the descriptor when it connected (233 without a client).
Result<Token> GetNamedPipeClientToken(const Pipe& server);

// GetSecurityInfo of a pipe: the parts `info` names. A server instance holds
// READ_CONTROL; a client holds what it was granted.
Result<SecurityDescriptor> GetSecurityInfo(const Pipe& p, uint32_t info);

}  // namespace pexo::win
