// Parse and check of the largest native metadata document the bounds allow,
// against a plain nlohmann::json parse of the same bytes, in one run.
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/native/metadata.h"
#include "core/native/testing/metadata_builder.h"

namespace {

// Times two callables over one generated document, keeping the best of 15 runs each, and prints
// milliseconds, throughput and their ratio. main parses the document once before any timing, so a
// refused document ends with its message and exit code 1.
template <class F>
double BestSeconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The minimum is kept because interruptions only add time; with zero runs the starting 1e9
    // comes back.
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const std::string doc = pexo::native::testing::LargestDocument();
  pexo::native::Metadata m;
  pexo::Status s = pexo::native::ParseMetadata(doc, m);
  if (!s.ok()) {
    std::fprintf(stderr, "the generated document is refused: %s\n", s.text().c_str());
    return 1;
  }
  const int runs = 15;
  // Each run builds and destroys its own record, so allocation and release are part of the time.
  const double ours = BestSeconds(runs, [&] {
    pexo::native::Metadata out;
    if (!pexo::native::ParseMetadata(doc, out).ok()) std::abort();
  });
  const double plain = BestSeconds(runs, [&] {
    nlohmann::json j = nlohmann::json::parse(doc);
    if (!j.is_object()) std::abort();
  });
  std::printf("document: %zu bytes, %zu signals, %zu alarms, %zu widget layouts\n", doc.size(), m.signals.size(),
              m.alarms.size(), m.widgetLayouts ? m.widgetLayouts->size() : 0);
  std::printf("ParseMetadata (decode + every check): %8.2f ms  %7.1f MB/s\n", ours * 1e3, doc.size() / ours / 1e6);
  std::printf("nlohmann::json::parse (syntax only):  %8.2f ms  %7.1f MB/s\n", plain * 1e3, doc.size() / plain / 1e6);
  // Above 1 means ParseMetadata took longer.
  std::printf("ratio ParseMetadata / nlohmann: %.2f\n", ours / plain);
  return 0;
}
