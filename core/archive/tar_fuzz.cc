// Arbitrary bytes through the archive opener, the tar reader and the end checks.
#include <cstddef>
#include <cstdint>

#include "core/archive/tar_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::archive;
  MemoryReader raw(std::string_view(reinterpret_cast<const char*>(data), size));
  auto in = openTar(pexo::Context::Background(), raw, 1 << 20, 4 << 20);
  if (!in.ok()) return 0;
  char buf[4096];
  for (int entries = 0; entries < 64; ++entries) {
    auto h = (*in)->tar().Next();
    if (!h.ok() || !*h) break;
    while (true) {
      auto n = (*in)->tar().Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
  }
  (void)(*in)->Finish();
  return 0;
}
