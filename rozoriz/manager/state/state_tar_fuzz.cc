// Arbitrary bytes through the state tar opener, the strict member reader and
// the end checks.
#include <cstddef>
#include <cstdint>

#include "rozoriz/manager/state/state_tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::state;
  pexo::archive::MemoryReader raw(std::string_view(reinterpret_cast<const char*>(data), size));
  auto in = openStateTar(pexo::Context::Background(), raw, 1 << 20, 4 << 20);
  if (!in.ok()) return 0;
  char buf[4096];
  for (int members = 0; members < 64; ++members) {
    auto m = (*in)->tar().Next();
    if (!m.ok() || !*m) break;
    (void)splitUstarName(m->value().name);
    while (true) {
      auto n = (*in)->tar().Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
  }
  (void)(*in)->Finish();
  return 0;
}
