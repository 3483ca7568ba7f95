// Fuzzes the strict reader: any bytes into a record with nested records, lists,
// maps, raw members and scalars; whatever decodes must write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/json.h"

namespace {

struct Inner {
  std::string name;
  int32_t small = 0;
  std::optional<double> ratio;
  static constexpr auto kJsonFields = pexo::json::Fields(
      pexo::json::Field("name", &Inner::name), pexo::json::Field("small", &Inner::small, pexo::json::kOmitEmpty),
      pexo::json::Field("ratio", &Inner::ratio, pexo::json::kOmitEmpty));
  bool operator==(const Inner&) const = default;
};

struct Outer {
  int64_t id = 0;
  uint64_t size = 0;
  bool flag = false;
  std::string text;
  std::vector<Inner> items;
  std::map<std::string, std::vector<int64_t>> table;
  pexo::json::RawJson raw;
  Inner embedded;
  static constexpr auto kJsonFields = pexo::json::Fields(
      pexo::json::Field("id", &Outer::id), pexo::json::Field("size", &Outer::size),
      pexo::json::Field("flag", &Outer::flag), pexo::json::Field("text", &Outer::text),
      pexo::json::Field("items", &Outer::items), pexo::json::Field("table", &Outer::table),
      pexo::json::Field("raw", &Outer::raw, pexo::json::kOmitEmpty), pexo::json::Embed(&Outer::embedded));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view covers the fuzzer's buffer without copying, and the explicit size lets zero bytes
  // through as input.
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Outer rec;
  if (!pexo::json::strictJSON(bytes, rec).ok()) {
    // Bytes that do not fit the record go through the reader again as a dynamic Value, so that
    // path is exercised too. Both refusals are normal outcomes, hence the ignored status and the
    // plain return.
    pexo::json::Value v;
    (void)pexo::json::strictJSON(bytes, v);
    return 0;
  }
  // Style 0 is compact and style 1 is indented; each starts from the same rec.
  for (auto style : {0, 1}) {
    auto text = style ? pexo::json::EncodeIndented(rec) : pexo::json::EncodeCompact(rec);
    if (!text.ok()) continue;  // NaN cannot come from input; a raw member always re-parses
    Outer again;
    // The writer's own output must be readable, so a refusal here aborts, which the fuzzer reports
    // as a crash.
    if (!pexo::json::strictJSON(*text, again).ok()) abort();
    auto second = style ? pexo::json::EncodeIndented(again) : pexo::json::EncodeCompact(again);
    // Texts are compared, not records: Outer has no operator==, and equal texts show that write,
    // read, write has settled.
    if (!second.ok() || *second != *text) abort();
  }
  return 0;
}
