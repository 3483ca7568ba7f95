// The provider-profile reader on arbitrary bytes: no crash, and whatever it
// accepts is written back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/compat/native34_profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::compat;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto [profile, st] = DecodeNative34ProviderProfile(bytes);
  (void)profile.validateContract();
  if (!st.ok()) return 0;
  pexo::Result<std::string> text = pexo::json::EncodeFile(profile);
  if (!text.ok()) abort();
  auto [again, st2] = DecodeNative34ProviderProfile(*text);
  if (!st2.ok() || !(again == profile)) abort();
  return 0;
}
