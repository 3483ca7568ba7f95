// Console control events and the console process list. A console event
// delivered to a process ends the context of its ConsoleControl; a process
// without one ends, as under the default handler.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"

namespace pexo::win {

inline constexpr uint32_t kCtrlCEvent = 0;
inline constexpr uint32_t kCtrlBreakEvent = 1;
inline constexpr uint32_t kCtrlCloseEvent = 2;
inline constexpr uint32_t kCtrlLogoffEvent = 5;
inline constexpr uint32_t kCtrlShutdownEvent = 6;

// GetConsoleProcessList: the processes attached to the caller's console
// (the caller included); 6 when the caller has no console.
Result<std::vector<uint32_t>> GetConsoleProcessList();
// FreeConsole: detaches the caller from its console (6 when it has none).
Status FreeConsole();
// GenerateConsoleCtrlEvent: sends `event` to the processes of the caller's
// console in process group `group` (0: all of them, the caller included);
// 87 for an unknown event or a group with no process on the console.
Status GenerateConsoleCtrlEvent(uint32_t event, uint32_t group);

// A HandlerRoutine: true when it handled the event. It runs on a thread of
// its own, as on Windows, so it may take locks and cancel contexts.
using ConsoleCtrlHandler = bool (*)(uint32_t ctrl_type);
// SetConsoleCtrlHandler: adds `handler` (again: once more) or removes its
// last registration (87 when it has none). An event goes to the handlers,
// the last added first, until one handles it; when none does, or none is
// registered, the process ends as under the default handler.
Status SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add);

// SetConsoleCtrlHandler as cancellation: once installed, every console event
// delivered to this process ends context() instead of the process.
class ConsoleControl {
 public:
  // The one instance of the process (installed on first use); its context
  // is a child of Background.
  static ConsoleControl& Install();
  const Context& context() const { return ctx_; }
  // The first event delivered, if any.
  std::optional<uint32_t> event() const;

 private:
  ConsoleControl();
  Context ctx_;
};

}  // namespace pexo::win
