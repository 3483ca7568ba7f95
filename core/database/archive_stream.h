// Byte streams the archive, the container and the importers read and write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::database {

// The clean end of a source ("EOF") and an end in the middle of a unit that
// had begun ("unexpected EOF").
const Status& EndOfInput();
const Status& UnexpectedEnd();

// A source of bytes. Read returns how many bytes it placed in `buf` (at
// least one when `n` > 0) or an error; EndOfInput() marks the clean end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes; Write takes all of `data` or fails.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Reads exactly `n` bytes. A source that ends before the first byte gives
// EndOfInput(); one that ends after some bytes gives UnexpectedEnd().
Status ReadFull(ByteSource& src, char* buf, size_t n);

// A source over bytes held in memory (the bytes must outlive it).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// A sink that appends to a string.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Status Write(std::string_view data) override {
    out_->append(data);
    return Status();
  }

 private:
  std::string* out_;
};

// Passes at most `limit` bytes of `src` through and counts them; once the
// limit is used up it reports EndOfInput().
class LimitedSource final : public ByteSource {
 public:
  LimitedSource(ByteSource* src, uint64_t limit) : src_(src), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;
  // No bytes of the allowance are left.
  bool exhausted() const { return left_ == 0; }
  uint64_t taken() const { return taken_; }

 private:
  ByteSource* src_;
  uint64_t left_;
  uint64_t taken_ = 0;
};

}  // namespace pexo::database
