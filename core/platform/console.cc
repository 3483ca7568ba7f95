/*
 * Turns console control events into cancellation of one process-wide context; the handler records
 * the first event before it cancels, so code woken by the context can already read which event
 * came.
 */
#include "core/platform/console.h"

#include <atomic>

namespace pexo::win {
namespace {

std::atomic<int64_t> g_first_event{-1};
ConsoleControl* g_control = nullptr;

bool OnControlEvent(uint32_t ctrl_type) {
  int64_t none = -1;
  g_first_event.compare_exchange_strong(none, ctrl_type);
  g_control->context().Cancel();
  return true;
}

}  // namespace

ConsoleControl::ConsoleControl() : ctx_(Context::WithCancel(Context::Background())) {}

ConsoleControl& ConsoleControl::Install() {
  static ConsoleControl* instance = [] {
    // Set before the handler is registered, because OnControlEvent dereferences g_control without
    // a check.
    g_control = new ConsoleControl();  // lives as long as the process
    (void)SetConsoleCtrlHandler(OnControlEvent, true);
    return g_control;
  }();
  return *instance;
}

std::optional<uint32_t> ConsoleControl::event() const {
  int64_t e = g_first_event.load();
  if (e < 0) return std::nullopt;
  return static_cast<uint32_t>(e);
}

}  // namespace pexo::win
