// Every text the shape test accepts is a SID the platform reads to the same
// value; decimal text of that value prints back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/platform/sid.h"
#include "rozoriz/manager/access/trusted_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!pexo::manager::access::windowsSIDShape(text)) return 0;
  pexo::Result<pexo::win::Sid> sid = pexo::win::Sid::Parse(text);
  if (!sid.ok()) abort();
  std::string back = "S-1-" + std::to_string(sid->authority());
  for (uint32_t s : sid->sub_authorities()) back += "-" + std::to_string(s);
  if (back != text) abort();
  return 0;
}
