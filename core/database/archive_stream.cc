/*
 * Implements the byte sources and the loop that fills a whole buffer from one, since a single Read
 * may place fewer bytes than asked. The end of input travels as a status, which ReadFull replaces
 * with another when some bytes had already arrived.
 */
#include "core/database/archive_stream.h"

#include <algorithm>
#include <cstring>

namespace pexo::database {

const Status& EndOfInput() {
  static const Status s = Error("EOF");
  return s;
}

const Status& UnexpectedEnd() {
  static const Status s = Error("unexpected EOF");
  return s;
}

Status ReadFull(ByteSource& src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = src.Read(buf + got, n - got);
    if (!r.ok()) {
      if (r.status().same(EndOfInput())) return got == 0 ? EndOfInput() : UnexpectedEnd();
      return r.status();
    }
    got += *r;
  }
  return Status();
}

Result<size_t> MemorySource::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ >= data_.size()) return EndOfInput();
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> LimitedSource::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (left_ == 0) return EndOfInput();
  // The minimum is taken in 64 bits, so a large allowance is not cut to size_t first.
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
  Result<size_t> r = src_->Read(buf, want);
  if (!r.ok()) return r;
  left_ -= *r;
  taken_ += *r;
  return r;
}

}  // namespace pexo::database
