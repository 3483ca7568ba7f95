// Console control events and the console process list on Win32.
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/platform/console.h"
#include "core/platform/windows/native.h"

namespace pexo::win {

using native::LastError;

namespace {

// State shared by SetConsoleCtrlHandler and Route; `mu` guards both other members. `routed` turns
// true once and stays so: removing the last handler leaves Route registered, which then answers
// FALSE and lets the system go on.
struct Handlers {
  std::mutex mu;
  std::vector<ConsoleCtrlHandler> list;  // in the order added
  bool routed = false;
};

Handlers& handlers() {
  static Handlers* h = new Handlers();  // lives as long as the process
  return *h;
}

// The one routine the system knows: the seam's handlers, the last added first.
BOOL WINAPI Route(DWORD ctrl_type) {
  // The handlers run on a copy, without the lock: one that calls SetConsoleCtrlHandler itself
  // would otherwise deadlock on `mu`.
  std::vector<ConsoleCtrlHandler> list;
  {
    std::lock_guard<std::mutex> lock(handlers().mu);
    list = handlers().list;
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if ((*it)(ctrl_type)) return TRUE;
  }
  return FALSE;
}

}  // namespace

Result<std::vector<uint32_t>> GetConsoleProcessList() {
  std::vector<DWORD> ids(64);
  for (;;) {
    DWORD n = ::GetConsoleProcessList(ids.data(), static_cast<DWORD>(ids.size()));
    if (n == 0) return LastError("GetConsoleProcessList");
    if (n <= ids.size()) return std::vector<uint32_t>(ids.begin(), ids.begin() + n);
    // A count beyond the buffer is the size needed; the loop asks again because more processes may
    // attach meanwhile.
    ids.resize(n);
  }
}

Status FreeConsole() {
  if (!::FreeConsole()) return LastError("FreeConsole");
  return Status::Ok();
}

Status GenerateConsoleCtrlEvent(uint32_t event, uint32_t group) {
  if (!::GenerateConsoleCtrlEvent(event, group)) return LastError("GenerateConsoleCtrlEvent");
  return Status::Ok();
}

Status SetConsoleCtrlHandler(ConsoleCtrlHandler handler, bool add) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mu);
  if (add) {
    if (!h.routed) {
      if (!::SetConsoleCtrlHandler(Route, TRUE)) return LastError("SetConsoleCtrlHandler");
      h.routed = true;
    }
    h.list.push_back(handler);
    return Status::Ok();
  }
  auto last = std::find(h.list.rbegin(), h.list.rend(), handler);
  if (last == h.list.rend()) return Win32Error(win32::kInvalidParameter, "SetConsoleCtrlHandler");
  // `base()` of a reverse iterator points one past its element, hence the step: with {A, B, A} and
  // A to remove, index 2 is erased and {A, B} remains.
  h.list.erase(std::next(last).base());
  return Status::Ok();
}

}  // namespace pexo::win
