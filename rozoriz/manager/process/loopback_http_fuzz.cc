// The loopback HTTP answer parser on arbitrary bytes, fed whole and in
// pieces: it accepts or refuses, never crashes, never keeps more than the
// body limit, and both feedings end the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/process/loopback_http.h"

using namespace pexo::manager::process;

namespace {

constexpr size_t kLimit = 4096;

struct Outcome {
  bool ok;
  int status;
  std::string body;
};

Outcome Run(std::string_view bytes, size_t piece) {
  HttpAnswerParser p(kLimit);
  pexo::Status st;
  while (!bytes.empty() && st.ok()) {
    const size_t n = std::min(piece, bytes.size());
    st = p.Feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (st.ok()) st = p.Finish();
  if (p.body().size() > kLimit) std::abort();
  if (st.ok() != p.complete()) std::abort();
  if (st.ok() && (p.status() < 200 || p.status() > 599)) std::abort();
  if (!st.ok() && pexo::FindOperationError(st) == nullptr) std::abort();
  return {st.ok(), p.status(), p.body()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size of the second feeding.
  const size_t piece = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Run(bytes, bytes.size() + 1);
  const Outcome pieces = Run(bytes, piece);
  if (whole.ok != pieces.ok || whole.status != pieces.status || (whole.ok && whole.body != pieces.body)) std::abort();
  return 0;
}
