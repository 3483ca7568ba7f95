// Arbitrary bytes as a candidate check receipt: nothing may crash, and a
// receipt that is accepted must be accepted again after re-encoding.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/release/candidate_receipt.h"

namespace {

constexpr char kOp[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

const pexo::manager::config::Config& enrollment() {
  static const pexo::manager::config::Config c = [] {
    pexo::manager::config::Config c;
    c.projectId = "plant-1";
    c.profileId = "line.a";
    return c;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto r = pexo::manager::release::decodeCandidateReceipt(bytes, kOp, enrollment());
  if (!r.ok()) return 0;
  auto text = pexo::json::EncodeIndented(*r);
  if (!text.ok() || !pexo::manager::release::decodeCandidateReceipt(*text, kOp, enrollment()).ok()) {
    std::fprintf(stderr, "candidate receipt fuzz: accepted receipt does not survive re-encoding\n");
    std::abort();
  }
  return 0;
}
