// The remote Web readers on arbitrary bytes: the setup decoder and its rules,
// the PEM splitter and the report check never fail hard, and an accepted
// setup keeps the bounds the rules promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.h"
#include "core/remoteweb/setup.h"
#include "core/remoteweb/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::remoteweb;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 65536) return 0;
  bool stray = false;
  (void)SplitPem(bytes, stray);
  (void)IsLiteralIPv6(bytes);
  auto setup = DecodeSetup(bytes);
  if (setup.ok()) {
    auto authorities = Authorities(*setup);
    if (authorities.ok() && (authorities->size() != setup->origins.size() || setup->origins.size() > kMaxOrigins)) {
      std::abort();
    }
  }
  auto report = pexo::json::strictJSON<Report>(bytes);
  if (report.ok()) {
    Setup s{report->formatVersion, report->address, report->origins};
    (void)ValidateReport(*report, s);
  }
  return 0;
}
