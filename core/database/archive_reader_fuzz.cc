// Fuzzes the archive reader through Verify. Input that is not gzip is
// compressed first, so the JSON-lines checks get most of the work.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/database/archive_reader.h"

using namespace pexo::database;

namespace {

std::string Compress(const uint8_t* data, size_t size) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, size) + 64, '\0');
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  } else {
    bytes = Compress(data, size);
  }
  // Small limits keep a decompression bomb from filling the memory.
  ArchiveLimits limits{uint64_t{1} << 20, uint64_t{8} << 20, size_t{1} << 20};
  pexo::archive::MemoryReader src(bytes);
  auto sum = Verify(pexo::Context::Background(), &src, limits);
  (void)sum;
  return 0;
}
