/*
 * Walks the top-level windows once and posts a close to those owned by one process, gathering the
 * count and the first error in a single state object.
 */
#include "rozoriz/manager/viewer/viewer_close.h"

#include "core/platform/wait.h"
#include "core/platform/window.h"

namespace pexo::manager::viewer {

ViewerWindowClose terminateViewer(const win::ProcessHandle& process, uint32_t processId) {
  ViewerWindowClose close;
  close.process = &process;
  close.processId = processId;
  if (!process.valid() || process.pid() != processId) return close;
  Status listed = win::EnumWindows([&close](win::Hwnd hwnd) {
    Result<uint32_t> owner = win::GetWindowThreadProcessId(hwnd);
    if (!owner.ok() || *owner != close.processId) return true;
    // A zero wait polls without blocking: a timeout means the process still runs, and any other
    // successful answer ends the walk.
    Result<uint32_t> ended = win::WaitForSingleObject(*close.process, 0);
    if (ended.ok() && *ended != win::wait::kTimeout) return false;
    Status posted = win::PostMessage(hwnd, win::kWmClose, 0, 0);
    if (!posted.ok()) {
      close.firstError = posted;
      return false;
    }
    ++close.posted;
    return true;
  });
  if (!listed.ok() && close.firstError.ok()) close.firstError = listed;
  return close;
}

}  // namespace pexo::manager::viewer
