/*
 * Parses a ZIP archive starting from its end and streams entries out with their declared size and
 * checksum enforced. ZipReader::Open finds the end record, checks its counts and offsets against
 * the file size, then turns the central directory into a list of ZipEntry values. OpenEntry works
 * from that list, reads the entry's local header to locate the data, and returns an EntryReader
 * that copies or inflates it piece by piece. The source is held by pointer or reference
 * throughout, so it must outlive both readers.
 */
#include "core/archive/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pexo::archive {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// These sizes cover only the fixed part of each record; names, extra fields and comments follow
// it.
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
constexpr size_t kMaxComment = 65535;

// ZIP numbers are little-endian. The uint8_t casts matter where char is signed: a 0xff byte would
// otherwise extend to a negative value and spoil the high bits.
uint16_t Get16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t Get32(const char* p) { return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }

Status Format(std::string_view detail) { return Wrap(ZipFormatError(), ZipFormatError().text() + ": " + std::string(detail)); }

// ReadAt may return fewer bytes than asked, so this loops until n have arrived. With n of 0 it
// succeeds without touching the source, as for an empty directory.
Status ReadExact(ReaderAt& src, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    PEXO_ASSIGN_OR_RETURN(size_t k, src.ReadAt(buf + got, n - got, offset + got));
    if (k == 0) return UnexpectedEof();
    got += k;
  }
  return Status();
}

// The data of one entry, decompressed, bounded by its declared size.
class EntryReader final : public Reader {
 public:
  EntryReader(ReaderAt& src, const ZipEntry& e, uint64_t dataOffset)
      : src_(src), entry_(e), pos_(dataOffset), left_(e.compressedSize) {}
  ~EntryReader() override {
    // Only a stream that inflateInit2 set up may be passed to inflateEnd.
    if (inflating_) inflateEnd(&z_);
  }

  Status Init() {
    if (entry_.method == 8) {
      // Negative window bits select raw deflate, since ZIP data carries no zlib header or trailer;
      // the checksum is verified in Read instead.
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Error("zip: decompressor unavailable");
      inflating_ = true;
    }
    return Status();
  }

  // A zero result is taken as the end of the data, so n must be at least 1. The length and CRC-32
  // are settled only on the read that returns 0, so a caller that stops earlier has unchecked
  // data.
  Result<size_t> Read(char* buf, size_t n) override {
    // Failures stick. This also keeps produced_ at or below entry_.size here, so the subtraction
    // below cannot wrap.
    if (!failed_.ok()) return failed_;
    if (done_) return size_t{0};
    // One byte more than declared is asked for, so a longer stream is seen.
    const uint64_t room = entry_.size - produced_ + 1;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, room));
    Result<size_t> k = Produce(buf, want);
    if (!k.ok()) return failed_ = k.status();
    produced_ += *k;
    crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(*k)));
    if (produced_ > entry_.size) return failed_ = Error("zip: entry holds more than its declared size");
    if (*k == 0) {
      if (produced_ < entry_.size) return failed_ = UnexpectedEof();
      if (crc_ != entry_.crc32) return failed_ = Error("zip: checksum error");
      done_ = true;
    }
    return *k;
  }

 private:
  // For a nonzero n, returns 0 only when all compressed bytes are used up; a source that runs dry
  // before that is an error.
  Result<size_t> Raw(char* buf, size_t n) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (want == 0) return size_t{0};
    PEXO_ASSIGN_OR_RETURN(size_t k, src_.ReadAt(buf, want, pos_));
    if (k == 0) return UnexpectedEof();
    pos_ += k;
    left_ -= k;
    return k;
  }

  Result<size_t> Produce(char* buf, size_t n) {
    if (!inflating_) return Raw(buf, n);
    if (ended_) return size_t{0};
    // zlib counts in uInt, so one call is capped at 1 GiB to keep the cast exact.
    const uInt asked = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = asked;
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        PEXO_ASSIGN_OR_RETURN(size_t k, Raw(in_, sizeof in_));
        if (k == 0) {
          // Compressed data ended before the deflate stream did.
          if (z_.avail_out == asked) return UnexpectedEof();
          // Output already made is handed over first; the next call arrives here with none and
          // reports the early end.
          break;
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_);
        z_.avail_in = static_cast<uInt>(k);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Error("zip: flate: corrupt input");
      // Z_BUF_ERROR means no progress was possible. With the input used up, the loop just fetches
      // more; with input still waiting and room for output, the stream is treated as corrupt.
      if (rc == Z_BUF_ERROR && z_.avail_in != 0) return Error("zip: flate: corrupt input");
    }
    return static_cast<size_t>(z_.next_out - reinterpret_cast<Bytef*>(buf));
  }

  ReaderAt& src_;
  // A copy, so the reader does not depend on the ZipReader's list staying alive.
  ZipEntry entry_;
  uint64_t pos_;
  uint64_t left_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
  // ended_ marks the end of the deflate stream, while done_ is set only after the size and
  // checksum have matched.
  bool ended_ = false;
  bool inflating_ = false;
  Status failed_;
  z_stream z_{};
  char in_[16384];
};

}  // namespace

Result<size_t> MemoryReaderAt::ReadAt(char* buf, size_t n, uint64_t offset) {
  if (offset >= data_.size()) return size_t{0};
  size_t k = std::min<size_t>(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

const Status& TooManyZipEntries() {
  static const Status s = Error("zip: too many entries");
  return s;
}

const Status& ZipFormatError() {
  static const Status s = Error("zip: not a valid zip file");
  return s;
}

// Host number 3 in the high byte of madeBy means Unix, and the mode then sits in the upper 16
// bits: 0x81A40000 gives 0100644.
uint32_t ZipEntry::UnixMode() const { return (madeBy >> 8) == 3 ? externalAttributes >> 16 : 0; }

// Any one sign is enough: a trailing slash, the Unix directory type, or the DOS directory bit 0x10
// when the entry was not made on Unix.
bool ZipEntry::IsDirectory() const {
  return (!name.empty() && name.back() == '/') || (UnixMode() & 0170000) == 0040000 ||
         ((madeBy >> 8) != 3 && (externalAttributes & 0x10) != 0);
}

bool ZipEntry::IsSymlink() const { return (UnixMode() & 0170000) == 0120000; }

bool ZipEntry::IsRegular() const {
  const uint32_t type = UnixMode() & 0170000;
  // Type 0 counts as regular because entries from other hosts have no Unix mode.
  return !IsDirectory() && (type == 0 || type == 0100000);
}

Result<ZipReader> ZipReader::Open(ReaderAt& src, uint64_t size, const ZipLimits& limits) {
  if (size < kEndSize) return Format("too short");
  // The end record lies in the last 22 + 65535 bytes.
  const uint64_t tailSize = std::min<uint64_t>(size, kEndSize + kMaxComment);
  std::string tail(static_cast<size_t>(tailSize), '\0');
  PEXO_RETURN_IF_ERROR(ReadExact(src, tail.data(), tail.size(), size - tailSize));
  size_t at = std::string::npos;
  // Searches backwards from the last place a record fits. The comment length must reach exactly to
  // the end of the file, so a stray signature inside a comment is normally passed over and
  // trailing bytes are refused.
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    if (Get32(tail.data() + i) == kEndSignature && i + kEndSize + Get16(tail.data() + i + 20) == tail.size()) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return Format("no end of central directory");
  const char* end = tail.data() + at;
  const uint64_t endOffset = size - tailSize + at;
  const uint16_t disk = Get16(end + 4), cdDisk = Get16(end + 6);
  const uint16_t onDisk = Get16(end + 8), total = Get16(end + 10);
  const uint32_t cdSize = Get32(end + 12), cdOffset = Get32(end + 16);
  if (disk != 0 || cdDisk != 0 || onDisk != total) return Format("multiple disks");
  // All-ones values are the markers that send a reader to ZIP64 records, so 65534 is the highest
  // count accepted.
  if (total == 0xffff || cdSize == 0xffffffff || cdOffset == 0xffffffff) return Format("ZIP64 not supported");
  if (total > limits.maxEntries) return TooManyZipEntries();
  // The sum is taken in 64 bits so it cannot wrap. Passing it also bounds cdSize by the file size
  // before the directory buffer is allocated.
  if (uint64_t{cdOffset} + cdSize > endOffset) return Format("central directory outside the archive");
  if (uint64_t{cdSize} < uint64_t{total} * kCentralSize) return Format("central directory too small");

  ZipReader zip(src, size);
  std::string cd(cdSize, '\0');
  PEXO_RETURN_IF_ERROR(ReadExact(src, cd.data(), cd.size(), cdOffset));
  size_t p = 0;
  for (uint32_t i = 0; i < total; ++i) {
    if (cd.size() - p < kCentralSize || Get32(cd.data() + p) != kCentralSignature) {
      return Format("bad central directory header");
    }
    const char* h = cd.data() + p;
    ZipEntry e;
    e.madeBy = Get16(h + 4);
    const uint16_t flags = Get16(h + 8);
    e.method = Get16(h + 10);
    e.crc32 = Get32(h + 16);
    e.compressedSize = Get32(h + 20);
    e.size = Get32(h + 24);
    const size_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
    e.externalAttributes = Get32(h + 38);
    e.headerOffset = Get32(h + 42);
    // This keeps p within cd.size(), which the unsigned subtraction at the top of the next round
    // relies on.
    if (cd.size() - p - kCentralSize < nameLen + extraLen + commentLen) return Format("bad central directory header");
    e.name.assign(h + kCentralSize, nameLen);
    if ((flags & 0x1) != 0) return Format("encrypted entry");
    if (e.method != 0 && e.method != 8) return Format("unsupported compression method");
    if (e.compressedSize == 0xffffffff || e.size == 0xffffffff || e.headerOffset == 0xffffffff) {
      return Format("ZIP64 not supported");
    }
    // A first bound only, since the local name and extra lengths are not known yet; OpenEntry
    // checks again with the real data offset.
    if (e.headerOffset + kLocalSize + e.compressedSize > cdOffset) return Format("entry outside the archive");
    p += kCentralSize + nameLen + extraLen + commentLen;
    zip.entries_.push_back(std::move(e));
  }
  if (p != cd.size()) return Format("central directory size mismatch");
  return zip;
}

Result<std::unique_ptr<Reader>> ZipReader::OpenEntry(size_t index) const {
  if (index >= entries_.size()) return Error("zip: no such entry");
  const ZipEntry& e = entries_[index];
  char h[kLocalSize];
  PEXO_RETURN_IF_ERROR(ReadExact(*src_, h, sizeof h, e.headerOffset));
  if (Get32(h) != kLocalSignature) return Format("bad local file header");
  // The local extra field may differ in length from the central one, so the data offset must be
  // worked out from these values.
  const uint16_t nameLen = Get16(h + 26), extraLen = Get16(h + 28);
  std::string name(nameLen, '\0');
  PEXO_RETURN_IF_ERROR(ReadExact(*src_, name.data(), name.size(), e.headerOffset + kLocalSize));
  if (name != e.name || Get16(h + 8) != e.method) {
    return Format("local header differs from the central directory");
  }
  const uint64_t data = e.headerOffset + kLocalSize + nameLen + extraLen;
  if (data + e.compressedSize > size_) return Format("entry outside the archive");
  auto r = std::make_unique<EntryReader>(*src_, e, data);
  PEXO_RETURN_IF_ERROR(r->Init());
  return std::unique_ptr<Reader>(std::move(r));
}

}  // namespace pexo::archive
