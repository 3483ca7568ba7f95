// The viewer's readers of outside records on arbitrary bytes: the launch
// pointer and the close request never fail hard, and an accepted pointer
// encodes and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/view/close_request.h"
#include "rozoriz/manager/view/view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::view;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)validateViewerClose(bytes, "demo-project", "panel-1");
  auto p = DecodeViewerLaunchPointer(bytes);
  if (!p.ok()) return 0;
  auto text = pexo::json::EncodeCompact(*p);
  if (!text.ok()) return 0;
  auto again = DecodeViewerLaunchPointer(*text);
  if (!again.ok() || pexo::json::EncodeCompact(*again).value() != *text) std::abort();
  return 0;
}
