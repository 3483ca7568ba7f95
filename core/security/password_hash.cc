// The managed password hash on libxcrypt.
#include <crypt.h>

#include <algorithm>
#include <memory>

#include "core/security/auth.h"

namespace pexo::security {
namespace {

constexpr int kBcryptCost = 10;
constexpr size_t kBcryptInputLimit = 72;

}  // namespace

Result<std::string> HashManagedPassword(std::string_view password) {
  std::string_view input = password.substr(0, std::min(password.size(), kBcryptInputLimit));
  // The C interface ends the input at a NUL, which would weaken the hash.
  if (input.find('\0') != std::string_view::npos) return Error("password must not contain NUL characters");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error("password salt unavailable");
  }
  auto data = std::make_unique<crypt_data>();
  std::string plain(input);
  const char* hash = crypt_rn(plain.c_str(), setting, data.get(), sizeof(crypt_data));
  std::fill(plain.begin(), plain.end(), '\0');
  if (hash == nullptr || hash[0] == '*') return Error("password hashing failed");
  std::string out(hash);
  std::fill(std::begin(data->input), std::end(data->input), '\0');
  return out;
}

}  // namespace pexo::security
