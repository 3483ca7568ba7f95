// Arbitrary bytes as a presentation pointer, presentation journal and
// transfer record: nothing may crash, and what is accepted must be accepted
// again after re-encoding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/compiled/records.h"

namespace {

constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

template <class T, class Decode>
void roundTrip(const T& record, Decode decode) {
  auto text = pexo::json::EncodeFile(record);
  if (!text.ok() || !decode(*text).ok()) {
    std::fprintf(stderr, "accepted record not accepted after re-encoding\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = pexo::manager::compiled;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto p = c::decodePresentationPointer(bytes); p.ok()) {
    roundTrip(*p, [](std::string_view b) { return c::decodePresentationPointer(b); });
  }
  if (auto j = c::decodePresentationJournal(bytes); j.ok()) {
    roundTrip(*j, [](std::string_view b) { return c::decodePresentationJournal(b); });
  }
  auto transfer = [](std::string_view b) { return c::decodeTransfer(b, kTransfer, "plant-1", "line.a"); };
  if (auto t = transfer(bytes); t.ok()) roundTrip(*t, transfer);
  return 0;
}
