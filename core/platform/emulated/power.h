// Power loss on the emulated host: every process the host started dies at
// once; the disk stays as it is. The reboot of the host tool builds on it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/status.h"

namespace pexo::win::emulated {

// Kills (SIGKILL) every live process of the current host: those in the
// process table and their reapers, those holding a token-table entry, those
// started with this host's root in their environment (as `pexo-winhost run`
// starts them), and every descendant of them, but never the caller or its ancestors. All are
// stopped first, then killed together; returns once each has ended, with the
// ids killed. The process table of the dead (kernel state) is cleared; files
// on the drives are untouched.
Result<std::vector<uint32_t>> KillAllHostProcesses();

}  // namespace pexo::win::emulated
