// Byte streams for archive readers and writers, and the small adapters that
// bound, buffer and cancel them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/sha256.h"
#include "core/base/status.h"

namespace pexo::archive {

// A source of bytes. Read places at most `n` (> 0) bytes in `buf` and returns
// how many; 0 means the clean end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A sink of bytes; Write takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// "unexpected EOF": a stream ended inside a unit that had begun.
const Status& UnexpectedEof();

// "EOF": a stream ended cleanly where the caller required another unit.
const Status& Eof();

// Reads exactly `n` bytes. Returns false when the stream ended before the
// first byte; an end after some bytes is UnexpectedEof().
Result<bool> ReadFull(Reader& r, char* buf, size_t n);

// Copies `r` to `w` until the end of `r`; returns the number of bytes copied.
// On failure `copied` (when given) still holds what was written.
Result<int64_t> Copy(Writer& w, Reader& r, int64_t* copied = nullptr);

class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  Status Write(std::string_view data) override {
    out.append(data);
    return Status::Ok();
  }
  std::string out;
};

// A LimitReader limit from an unsigned count; 2^63 and above mean unbounded.
inline int64_t LimitFromCount(uint64_t n) { return n > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(n); }

// Ends the stream after `limit` bytes, as if the source had ended there.
class LimitReader final : public Reader {
 public:
  LimitReader(Reader& r, int64_t limit) : r_(r), limit_(limit), remaining_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int64_t remaining() const { return remaining_; }
  // The bytes passed through so far.
  int64_t taken() const { return limit_ - remaining_; }

 private:
  Reader& r_;
  int64_t limit_;
  int64_t remaining_;
};

// Asks the context before every read; an ended context fails the read with
// its error and leaves the source untouched.
class ContextReader final : public Reader {
 public:
  ContextReader(Context ctx, Reader& r) : ctx_(std::move(ctx)), r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Context ctx_;
  Reader& r_;
};

// Feeds every byte read through it into a SHA-256.
class HashingReader final : public Reader {
 public:
  explicit HashingReader(Reader& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> k = r_.Read(buf, n);
    if (k.ok() && *k > 0) sha_.Update(buf, *k);
    return k;
  }
  std::string HexDigest() { return sha_.HexDigest(); }

 private:
  Reader& r_;
  Sha256 sha_;
};

// A read buffer of fixed size with peeking. Reads at least as large as the
// buffer bypass it while it is empty.
class BufferedReader final : public Reader {
 public:
  BufferedReader(Reader& r, size_t size = 4096);
  Result<size_t> Read(char* buf, size_t n) override;
  // Up to `n` (<= buffer size) bytes ahead without consuming them; fewer only
  // at the end of the stream.
  Result<std::string_view> Peek(size_t n);
  // The buffered bytes, filling the buffer first when it is empty; empty at
  // the end of the stream.
  Result<std::string_view> Fill();
  // Drops `n` bytes of what Fill or Peek returned.
  void Consume(size_t n) { start_ += n; }

 private:
  Reader& r_;
  std::unique_ptr<char[]> buf_;
  size_t size_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace pexo::archive
