// Arbitrary bytes as the records retention reads back: a transfer's
// recorded plan (checked against a small graph), the garbage area's marker
// and the list of expired transfers. Nothing may crash; an accepted plan
// is judged the same after re-encoding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/compiled/garbage.h"
#include "rozoriz/manager/compiled/retention.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = pexo::manager::compiled;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::presentation::Manifest graph;
  graph.artifacts = {{"bin/backend", "backend", 5, std::string(64, 'a'), {}},
                     {"web/index.html", "web-entry", 7, std::string(64, 'b'), {}}};
  if (auto plan = pexo::json::strictJSON<c::RecordedPlan>(bytes); plan.ok()) {
    const bool valid = c::validateRetainedCompiledPlan(*plan, graph).ok();
    auto text = pexo::json::EncodeFile(*plan);
    auto again = text.ok() ? pexo::json::strictJSON<c::RecordedPlan>(*text) : pexo::Result<c::RecordedPlan>(text.status());
    if (!again.ok() || c::validateRetainedCompiledPlan(*again, graph).ok() != valid) {
      std::fprintf(stderr, "recorded plan judged differently after re-encoding\n");
      std::abort();
    }
  }
  (void)pexo::json::strictJSON<c::CompiledGarbageMarker>(bytes);
  (void)pexo::json::strictJSON<c::ExpiredTransfers>(bytes);
  return 0;
}
