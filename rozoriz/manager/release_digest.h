// Streaming SHA-256 for release files.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/archive/io.h"
#include "core/base/text.h"

namespace pexo::manager::releasedetail {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const char* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string HexDigest() {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return HexLower(std::string_view(reinterpret_cast<const char*>(md), len));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Feeds every byte read through it into a SHA-256.
class HashingReader final : public archive::Reader {
 public:
  explicit HashingReader(archive::Reader& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> k = r_.Read(buf, n);
    if (k.ok() && *k > 0) sha_.Update(buf, *k);
    return k;
  }
  std::string HexDigest() { return sha_.HexDigest(); }

 private:
  archive::Reader& r_;
  Sha256 sha_;
};

}  // namespace pexo::manager::releasedetail
