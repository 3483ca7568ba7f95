// Pipe and mutex names: a name either gets a key that keeps the rules the
// host relies on (no separator, bounded, upper case for pipes) or a Win32
// error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/emulated/pipe_mutex_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  auto pipe = pexo::win::emulated::PipeNameKey(name);
  if (pipe.ok()) {
    if (pipe->empty() || pipe->size() > 256 || pipe->find('\\') != std::string::npos) abort();
    for (char c : *pipe) {
      if (c >= 'a' && c <= 'z') abort();
    }
    // Letter case of the name never changes the key.
    auto again = pexo::win::emulated::PipeNameKey(std::string("\\\\.\\PIPE\\") + *pipe);
    if (!again.ok() || *again != *pipe) abort();
  } else if (!pexo::Win32Code(pipe.status())) {
    abort();
  }
  auto mutex = pexo::win::emulated::MutexNameKey(name, 1);
  if (mutex.ok()) {
    size_t sep = mutex->find('\\');
    if (sep == std::string::npos || mutex->find('\\', sep + 1) != std::string::npos || sep + 1 == mutex->size()) {
      abort();
    }
  } else if (!pexo::Win32Code(mutex.status())) {
    abort();
  }
  return 0;
}
