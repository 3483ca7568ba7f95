// Boot, shutdown, reboot and power loss of the emulated host's services.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/base/status.h"

namespace pexo::win::emulated {

// Starts the automatic services: first those without delayed start, then the
// delayed ones, each after its dependencies, in name order otherwise. Every
// failure is reported (joined); the other services still start. Services
// marked for deletion are removed first. `started`, when given, receives the
// automatic services started, in order (not the dependencies started for
// them).
Status BootHost(std::vector<std::string>* started = nullptr);

struct ShutdownOptions {
  // Power loss: nothing is told; every process dies at once.
  bool power_loss = false;
  // With power_loss: the disk also loses what its volatile write cache held
  // (core/platform/emulated/write_cache.h); the cache must be on.
  bool lossy = false;
  // How long services have to stop after the shutdown control.
  std::chrono::milliseconds shutdown_wait{5000};
};
// An orderly shutdown sends pre-shutdown to the running services that accept
// it and waits for them (up to each one's pre-shutdown time-out), then sends
// shutdown to those that accept it and waits `shutdown_wait`. Then every
// process the host started is killed and the run table is cleared; the disk
// is kept, or for a lossy power loss keeps only what was made durable.
Status ShutdownHost(const ShutdownOptions& options = {});
// ShutdownHost and BootHost.
Status RebootHost(const ShutdownOptions& options = {}, std::vector<std::string>* started = nullptr);

}  // namespace pexo::win::emulated
