#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rozoriz/hostcontrol/network_transaction.h"

// Feeds arbitrary bytes to the checkpoint decoder. An accepted checkpoint
// encodes and decodes again to the same record, and its times compare with
// the clock without overflow.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo;
  using namespace pexo::hostcontrol;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto state = DecodeWindowsNetworkState(bytes);
  if (!state.ok()) return 0;
  auto text = json::EncodeFile(*state);
  if (!text.ok()) abort();
  auto again = DecodeWindowsNetworkState(*text);
  if (!again.ok()) abort();
  auto text2 = json::EncodeFile(*again);
  if (!text2.ok() || *text2 != *text) abort();
  if (state->transaction) {
    (void)windowsTimeReached(state->transaction->expiresAt, std::chrono::system_clock::now());
    (void)publicTransaction(*state->transaction);
  }
  return 0;
}
