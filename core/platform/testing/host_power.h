// Test helpers for crash tests on the current emulated host (a TempHost):
// power loss, the disk's volatile write cache, crash points and volume size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/base/status.h"

namespace pexo::win::testing {

// Gives the disk a volatile write cache (on) or settles it (off).
Status SetWriteCache(bool on);
// Power loss: every process of the host dies at once (never this one or its
// ancestors); lossy also drops what the write cache held. No boot follows.
Status PowerLoss(bool lossy);
// Runs `op` in a forked child of this process that is killed right after
// the `n`th durable step (a flush or a write-through move) of the host.
// True when `op` finished before that step: every crash point was tried.
// Then cut the power (PowerLoss) and look at what the next start finds.
Result<bool> RunUntilDurableStep(uint32_t n, const std::function<void()>& op);
// Any process of the host (a child program too) that makes the `n`th durable
// step from now on stops itself (SIGSTOP) right after it; 0 clears. Needs the
// write cache on.
Status StopAtDurableStep(uint32_t n);
// The process that creates the `n`th new name of the host from now on stops
// itself right after the creation; 0 clears. Needs the write cache on.
Status StopAtCreation(uint32_t n);
// `drive` becomes a volume of `bytes`: its free space is what the files on it
// leave (nullopt clears).
Status SetCapacity(char drive, std::optional<uint64_t> bytes);

}  // namespace pexo::win::testing
