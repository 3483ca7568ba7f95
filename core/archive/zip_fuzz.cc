// Arbitrary bytes as a ZIP archive: the directory, then every entry read to
// its end.
#include <cstddef>
#include <cstdint>

#include "core/archive/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::archive;
  MemoryReaderAt src(std::string_view(reinterpret_cast<const char*>(data), size));
  auto zip = ZipReader::Open(src, size, ZipLimits{.maxEntries = 100});
  if (!zip.ok()) return 0;
  char buf[4096];
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    const ZipEntry& e = zip->entries()[i];
    (void)e.IsRegular();
    auto r = zip->OpenEntry(i);
    if (!r.ok()) continue;
    // Never more than the declared size plus the one byte that shows excess.
    uint64_t total = 0;
    while (true) {
      auto n = (*r)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      total += *n;
      if (total > e.size + 1) __builtin_trap();
    }
  }
  return 0;
}
