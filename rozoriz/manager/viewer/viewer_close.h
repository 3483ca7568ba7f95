// The graceful close of a renderer: WM_CLOSE posted to each of its
// top-level windows, never a termination.
#pragma once

#include <cstdint>

#include "core/base/status.h"
#include "core/platform/process.h"

namespace pexo::manager::viewer {

// The working state of one close.
struct ViewerWindowClose {
  const win::ProcessHandle* process = nullptr;
  uint32_t processId = 0;
  int posted = 0;
  Status firstError;
};

// Posts the close to the renderer `process` started as `processId`. A
// handle that names another process (a reused id) is never touched. The
// result tells whether at least one close message was posted.
ViewerWindowClose terminateViewer(const win::ProcessHandle& process, uint32_t processId);

}  // namespace pexo::manager::viewer
