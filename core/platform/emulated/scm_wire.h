// The local socket between the service control manager's callers, its
// monitors and service processes: one abstract SOCK_SEQPACKET socket per
// running monitor, each message a list of fields ("<length>:<bytes>" each).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/emulated/posix.h"

namespace pexo::win::emulated {

using Message = std::vector<std::string>;

inline constexpr size_t kMaxMessage = 64 * 1024;

std::string EncodeMessage(const Message& fields);
// Strict: a bad length, trailing bytes or more than 1024 fields: error 13.
Result<Message> DecodeMessage(std::string_view bytes);

// A listening socket bound to an abstract name; error 183 when taken.
Result<UniqueFd> ListenAbstract(const std::string& name);
// nullopt when nobody listens on the name.
Result<std::optional<UniqueFd>> ConnectAbstract(const std::string& name);

Status SendMessage(int fd, const Message& fields);
// Waits up to `timeout_ms` (negative: forever); nullopt when the peer
// closed. Error 258 on time-out.
Result<std::optional<Message>> ReceiveMessage(int fd, int timeout_ms);

// The process id of the peer of a connected socket.
Result<uint32_t> PeerPid(int fd);

// Numbers carried in fields.
Result<uint32_t> FieldNumber(const Message& m, size_t index);

}  // namespace pexo::win::emulated
