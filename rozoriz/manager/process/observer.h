// Watches one process by its id without being its parent: whether it has
// ended, waiting for its end and how it ended. It proves nothing about which
// program the process is; callers check identity separately.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"

namespace pexo::manager::process {

inline constexpr std::string_view kUnknownObservation = "process observation returned an unknown state";
inline constexpr std::string_view kUncleanExit = "backend process did not exit cleanly";

class ProcessObserver {
 public:
  virtual ~ProcessObserver() = default;
  // Releases the handle; the close error.
  virtual Status Close() = 0;
  // Whether the process has ended, tested without waiting.
  virtual Result<bool> Exited() = 0;
  // Tests every 50 ms (the first test at once) until the process ends: a
  // zero exit code is success, any other kUncleanExit; the context's error
  // when it ends first.
  virtual Status Wait(const Context& ctx) = 0;
  // The exit code of the ended process (259 while it runs).
  virtual Result<uint32_t> ExitCode() = 0;
};

// Opens the process for waiting and limited queries, not inheritable. The
// open error is returned unchanged (87 when there is no such process).
Result<std::unique_ptr<ProcessObserver>> observeProcess(uint32_t pid);

}  // namespace pexo::manager::process
