/*
 * Implements the stream helpers on top of a pull model in which a read may come back short and 0
 * means the end. ReadFull and Copy loop over such reads, while the adapters pass a request on to
 * the reader they wrap, after bounding, checking or buffering it. The wrapped readers are held by
 * reference and must outlive the adapters.
 */
#include "core/archive/io.h"

#include <algorithm>
#include <cstring>

namespace pexo::archive {

const Status& UnexpectedEof() {
  static const Status s = Error("unexpected EOF");
  return s;
}

const Status& Eof() {
  static const Status s = Error("EOF");
  return s;
}

Result<bool> ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  // Short reads are joined until n is reached. With n = 512, a source ending after 200 bytes gives
  // UnexpectedEof, and one with none gives false. With n = 0 the source is not touched and the
  // result is true.
  while (got < n) {
    Result<size_t> k = r.Read(buf + got, n - got);
    if (!k.ok()) return k.status();
    if (*k == 0) {
      if (got == 0) return false;
      return UnexpectedEof();
    }
    got += *k;
  }
  return true;
}

Result<int64_t> Copy(Writer& w, Reader& r, int64_t* copied) {
  constexpr size_t kChunk = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t total = 0;
  auto fail = [&](Status s) -> Result<int64_t> {
    if (copied) *copied = total;
    return s;
  };
  while (true) {
    Result<size_t> n = r.Read(buf.get(), kChunk);
    if (!n.ok()) return fail(n.status());
    if (*n == 0) break;
    Status st = w.Write(std::string_view(buf.get(), *n));
    if (!st.ok()) return fail(st);
    // Counted after the write succeeded, so a chunk whose Write failed is left out of the total.
    total += static_cast<int64_t>(*n);
  }
  if (copied) *copied = total;
  return total;
}

Result<size_t> MemoryReader::Read(char* buf, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap; at the end k is 0, the end signal.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> LimitReader::Read(char* buf, size_t n) {
  if (remaining_ <= 0) return size_t{0};
  // remaining_ is positive here, so both casts keep their values and the narrowed n fits.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(remaining_)) n = static_cast<size_t>(remaining_);
  Result<size_t> k = r_.Read(buf, n);
  if (k.ok()) remaining_ -= static_cast<int64_t>(*k);
  return k;
}

Result<size_t> ContextReader::Read(char* buf, size_t n) {
  Status err = ctx_.Err();
  if (!err.ok()) return err;
  return r_.Read(buf, n);
}

BufferedReader::BufferedReader(Reader& r, size_t size) : r_(r), buf_(new char[size]), size_(size) {}

Result<std::string_view> BufferedReader::Fill() {
  // The source is asked only when nothing is buffered, and never again once it has returned 0. A
  // failed read is not remembered, so the next call tries again.
  if (start_ == end_ && !eof_) {
    start_ = end_ = 0;
    Result<size_t> k = r_.Read(buf_.get(), size_);
    if (!k.ok()) return k.status();
    if (*k == 0) eof_ = true;
    end_ = *k;
  }
  return std::string_view(buf_.get() + start_, end_ - start_);
}

Result<std::string_view> BufferedReader::Peek(size_t n) {
  n = std::min(n, size_);
  // Moves the unread bytes to the front to make room, which invalidates views returned earlier.
  // With size 4096, start_ 4000 and n = 200, the last 96 bytes move and up to 4000 more can be
  // read behind them.
  if (end_ - start_ < n && start_ > 0) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n && !eof_) {
    // end_ is below n here, and n is at most size_, so the request is never empty and a 0 really
    // means the end.
    Result<size_t> k = r_.Read(buf_.get() + end_, size_ - end_);
    if (!k.ok()) return k.status();
    if (*k == 0) eof_ = true;
    end_ += *k;
  }
  return std::string_view(buf_.get() + start_, std::min(n, end_ - start_));
}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (start_ == end_) {
    if (eof_) return size_t{0};
    // Bypassing is possible only with an empty buffer; otherwise buffered bytes would be overtaken
    // by later ones.
    if (n >= size_) return r_.Read(buf, n);
  }
  Result<std::string_view> avail = Fill();
  if (!avail.ok()) return avail.status();
  size_t k = std::min(n, avail->size());
  std::memcpy(buf, avail->data(), k);
  start_ += k;
  return k;
}

}  // namespace pexo::archive
