// Streaming SHA-256 for release files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/archive/io.h"
#include "core/base/sha256.h"

namespace pexo::manager::releasedetail {

using pexo::Sha256;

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
