// The host's token records and accounts file: whatever parses must format to
// text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/emulated/accounts.h"
#include "core/platform/token.h"

using namespace pexo::win;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = ParseToken(text);
  if (token.ok()) {
    auto back = ParseToken(FormatToken(*token));
    if (!back.ok() || !(*back == *token)) abort();
  }
  auto db = emulated::ParseAccounts(text);
  if (db.ok()) {
    std::string again = emulated::FormatAccounts(*db);
    auto back = emulated::ParseAccounts(again);
    if (!back.ok() || emulated::FormatAccounts(*back) != again) abort();
  }
  return 0;
}
