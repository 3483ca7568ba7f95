#include "core/base/sha256.h"

// The digest calls below need no provider: a short hash (a pipe's name, a
// request's digest) costs no start-up of the library's provider machinery.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/base/text.h"

namespace pexo {

struct Sha256::Ctx {
  SHA256_CTX state;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { SHA256_Init(&ctx_->state); }
Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) { SHA256_Update(&ctx_->state, data.data(), data.size()); }

std::string Sha256::Digest() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &ctx_->state);
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string Sha256::HexDigest() { return HexLower(Digest()); }

std::string Sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

std::string HmacSha256Hex(std::string_view key, std::string_view bytes) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), mac, &len) == nullptr) {
    return std::string();
  }
  return HexLower(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace pexo
