// The task script's answer, its standard error and the task's security
// descriptor on arbitrary bytes: nothing fails hard, and an accepted answer
// encodes and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/desktop/desktop_task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::desktop;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)windowsViewerTaskFailure("inspect", bytes);
  (void)windowsViewerTaskACL(bytes, "S-1-5-21-1-2-3-1001");
  auto answer = decodeWindowsViewerTaskAnswer(bytes);
  if (!answer.ok()) return 0;
  auto text = pexo::json::EncodeCompact(*answer);
  if (!text.ok()) return 0;
  auto again = decodeWindowsViewerTaskAnswer(*text);
  if (!again.ok() || pexo::json::EncodeCompact(*again).value() != *text) std::abort();
  return 0;
}
