// Process identity for the pipe checks: the peer's token and this process's id.
#pragma once

#include <cstdint>

#include "core/base/status.h"
#include "core/platform/token.h"

namespace pexo::control {

// The access token of a process, opened with limited query access.
Result<win::Token> controlPeerToken(uint32_t pid);
// This process's id.
uint32_t CurrentProcessId();

}  // namespace pexo::control
