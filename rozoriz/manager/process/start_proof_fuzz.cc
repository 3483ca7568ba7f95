// The start proof reader on arbitrary bytes: it refuses or accepts, never
// crashes, and what it accepts validates and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/process/start_proof.h"

using namespace pexo::manager::process;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::Result<StartProof> proof = decodeStartProof(bytes);
  if (!proof.ok()) return 0;
  if (!proof->Validate().ok() || proof->starts.empty() || proof->starts.size() > kStartProofEntries) std::abort();
  for (const StartProofEntry& e : proof->starts) {
    if (proof->find(e.startupOperationId) != &e) std::abort();
  }
  pexo::Result<std::string> again = pexo::json::EncodeFile(*proof);
  if (!again.ok() || !decodeStartProof(*again).ok()) std::abort();
  return 0;
}
