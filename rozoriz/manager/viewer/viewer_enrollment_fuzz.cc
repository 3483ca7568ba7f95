// The viewer policy reader on arbitrary bytes: it never fails hard, and an
// accepted policy encodes and reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/viewer/viewer_enrollment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::viewer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)viewerWindowsPath(bytes);
  (void)canonicalViewerSID(bytes);
  auto e = DecodeViewerEnrollment(bytes);
  if (!e.ok()) return 0;
  auto text = pexo::json::EncodeFile(*e);
  if (!text.ok()) return 0;
  auto again = DecodeViewerEnrollment(*text);
  if (!again.ok() || pexo::json::EncodeFile(*again).value() != *text) std::abort();
  return 0;
}
