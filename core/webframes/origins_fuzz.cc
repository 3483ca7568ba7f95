/*
 * Aborts when a list that Parse accepted, joined with spaces and parsed again, is refused or comes
 * out different; input refused the first time is skipped.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/webframes/origins.h"

// A canonical list parses again to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = pexo::webframes::Parse(text);
  if (!first.ok()) return 0;
  std::string joined;
  for (const auto& o : *first) joined += o + " ";
  auto second = pexo::webframes::Parse(joined);
  if (!second.ok() || *second != *first) abort();
  return 0;
}
