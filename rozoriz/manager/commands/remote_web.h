// The remote Web setup read by `remote-web-enroll`: one strict JSON object
// of the three declared members, and the rules a setup must meet before the
// remote Web configuration is asked for.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/commands/neighbours.h"

namespace pexo::manager::commands {

inline constexpr size_t kRemoteWebSetupLimit = 16384;

// One strict JSON object of the declared members (core/remoteweb).
Result<RemoteWebSetup> DecodeRemoteWebSetup(std::string_view bytes);

// The remote Web's own setup rules (core/remoteweb).
Status ValidateRemoteWebSetup(const RemoteWebSetup& setup);

// A literal IPv4 (dotted decimal, no leading zeros) or IPv6 address.
bool IsLiteralIPv4(std::string_view text);
bool IsLiteralIPv6(std::string_view text);

}  // namespace pexo::manager::commands
