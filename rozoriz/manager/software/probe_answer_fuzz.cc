// A candidate's self-test output on arbitrary bytes, judged as the answer of
// each probe. An accepted catalog carries the asked version, and an accepted
// plain answer a valid word list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/software/feature_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kVersion = "1.2.0";
  if (auto v3 = software::catalogV3Answer(bytes, kVersion); v3.ok() && v3->managerVersion != kVersion) abort();
  if (auto v2 = software::catalogV2Answer(bytes, kVersion); v2.ok() && v2->managerVersion != kVersion) abort();
  if (auto plain = software::plainProbeAnswer(bytes, kVersion);
      plain.ok() && !compat::validateProjectFeatures(*plain).ok()) {
    abort();
  }
  return 0;
}
