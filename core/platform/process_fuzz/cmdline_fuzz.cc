// Splits any command line, re-quotes the words and checks that splitting the
// result gives them back; parses the same bytes as a process record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/platform/emulated/process_table.h"
#include "core/platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  if (line.empty() || line.find('\0') != std::string::npos) return 0;
  std::vector<std::string> words = pexo::win::CommandLineToArgv(line);
  if (words.empty()) std::abort();
  auto rebuilt = pexo::win::BuildCommandLine(words);
  if (rebuilt.ok()) {
    if (pexo::win::CommandLineToArgv(*rebuilt) != words) std::abort();
  } else if (words[0].find('"') == std::string::npos) {
    std::abort();
  }
  (void)pexo::win::emulated::ParseRecord(line);
  return 0;
}
