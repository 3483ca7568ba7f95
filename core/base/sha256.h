// SHA-256, streamed or over one buffer, with lower-case hex output.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pexo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  void Update(const char* p, size_t n) { Update(std::string_view(p, n)); }
  // The 32-byte digest; ends the stream.
  std::string Digest();
  // The digest as 64 lower-case hex digits; ends the stream.
  std::string HexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// 64 lower-case hex digits of the SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// 64 lower-case hex digits of the HMAC-SHA-256 of `bytes` under `key`.
std::string HmacSha256Hex(std::string_view key, std::string_view bytes);

}  // namespace pexo
