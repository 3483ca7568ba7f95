// Top-level windows and their message queues, as much as the product uses:
// a process owns windows, anyone can enumerate them, learn their owner and
// post them messages (WM_CLOSE asks the owner to close).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"

namespace pexo::win {

using Hwnd = uint64_t;  // 0 is no window

inline constexpr uint32_t kWmClose = 0x0010;
inline constexpr uint32_t kWmQuit = 0x0012;

struct Message {
  Hwnd hwnd = 0;
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// A top-level window of the current process; destroyed with the object.
class Window {
 public:
  struct Impl;

  // CreateWindowEx of a top-level window with `title`.
  static Result<Window> Create(std::string_view title);

  Window();
  Window(Window&&) noexcept;
  Window& operator=(Window&&) noexcept;
  ~Window();

  bool valid() const { return impl_ != nullptr; }
  Hwnd hwnd() const;
  // GetMessage: the next message posted to the window; the context's error
  // when it ends first.
  Result<Message> GetMessage(const Context& ctx);
  // DestroyWindow; a second call fails with 1400.
  Status Destroy();

 private:
  std::unique_ptr<Impl> impl_;
};

// EnumWindows: every top-level window of the host; `callback` returns false
// to stop.
Status EnumWindows(const std::function<bool(Hwnd)>& callback);
// GetWindowThreadProcessId: the owning process; 1400 when there is no such
// window.
Result<uint32_t> GetWindowThreadProcessId(Hwnd hwnd);
Result<std::string> GetWindowText(Hwnd hwnd);
// PostMessage: queues the message and returns; 1400 when there is no such
// window, 5 when the sender's integrity is below the owner's.
Status PostMessage(Hwnd hwnd, uint32_t message, uint64_t wparam, int64_t lparam);

}  // namespace pexo::win
