/*
 * Reads and writes tar archives as a forward-only sequence of 512-byte blocks. On the reading
 * side, Next skips what is left of the current entry, folds any pax or GNU long-name headers into
 * the real header behind them, and sets the byte counts that bound Read. On the writing side,
 * WriteHeader pads the previous entry and starts a new one, Write must supply exactly its data,
 * and Close adds the end marker. Both sides track the data bytes still owed, and that count keeps
 * the stream aligned to blocks. A failure in the reader is final for later calls.
 */
#include "core/archive/tar.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace pexo::archive {
namespace {

constexpr int64_t kMaxSpecialSize = 1 << 20;  // pax and GNU long-name data

const Status& fieldTooLong() {
  static const Status s = Error("archive/tar: header field too long");
  return s;
}

bool allZero(const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

std::string cString(const char* b, size_t n) {
  const void* nul = std::memchr(b, 0, n);
  // A field filled to its last byte has no NUL, so its full width is then the text.
  return std::string(b, nul ? static_cast<const char*>(nul) - b : n);
}

// Octal with optional leading/trailing spaces and NULs, or GNU base-256.
std::optional<int64_t> parseNumeric(const char* b, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  if (n > 0 && (u[0] & 0x80)) {
    if (u[0] & 0x40) return std::nullopt;  // negative
    // The top bit marks base-256; the rest is big-endian. A 12-byte field holding 80, six 00
    // bytes, then 02 00 00 00 00 gives 2 * 2^32, or 8 GiB.
    uint64_t v = u[0] & 0x3F;
    for (size_t i = 1; i < n; ++i) {
      // With v below 2^55, the shift by 8 stays below 2^63, so the value cannot overflow.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | u[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  // Trims both ends, after which only octal digits may remain: "0000644" and a NUL give 420. A
  // field of nothing but spaces and NULs yields 0.
  size_t s = 0, e = n;
  while (s < e && (b[s] == ' ' || b[s] == 0)) ++s;
  while (e > s && (b[e - 1] == ' ' || b[e - 1] == 0)) --e;
  uint64_t v = 0;
  for (size_t i = s; i < e; ++i) {
    if (b[i] < '0' || b[i] > '7') return std::nullopt;
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<uint64_t>(b[i] - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool checksumOk(const char* blk) {
  std::optional<int64_t> want = parseNumeric(blk + 148, 8);
  if (!want) return false;
  int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    // The checksum was computed with its own field taken as eight spaces, so the stored digits
    // must not be summed.
    bool inField = i >= 148 && i < 156;
    unsignedSum += inField ? ' ' : static_cast<unsigned char>(blk[i]);
    signedSum += inField ? ' ' : static_cast<signed char>(blk[i]);
  }
  // Some old writers summed signed chars. The two sums differ only when a byte of 0x80 or above is
  // present, so either is accepted.
  return *want == unsignedSum || *want == signedSum;
}

bool headerOnly(char t) {
  return t == kTypeHardLink || t == kTypeSymlink || t == kTypeChar || t == kTypeBlock || t == kTypeDirectory ||
         t == kTypeFifo;
}

// Values gathered from the pax headers before one entry. An unset optional means the header
// block's own field stands.
struct Pax {
  std::optional<std::string> path, linkPath;
  std::optional<int64_t> size;
  bool sparse = false;
};

// "%d %s=%s\n" records.
bool parsePax(std::string_view data, Pax& pax) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    // At most 19 digits fit in uint64_t without overflow, so len needs no check while it is built.
    if (sp == std::string_view::npos || sp == 0 || sp > 19) return false;
    uint64_t len = 0;
    for (size_t i = 0; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9') return false;
      len = len * 10 + static_cast<uint64_t>(data[i] - '0');
    }
    // len counts the whole record, its own digits and newline included: "11 size=42\n" is 11
    // bytes, and with sp = 2 the record body is the 8 bytes "size=42\n". A len of sp + 1 or less
    // would leave no body or wrap the subtraction below.
    if (len <= sp + 1 || len > data.size()) return false;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    data.remove_prefix(len);
    if (rec.empty() || rec.back() != '\n') return false;
    rec.remove_suffix(1);
    // Splits at the first '=', so a value may itself contain more of them.
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key.find('\0') != std::string_view::npos) return false;
    // Keys other than those handled here are accepted without effect; a pax mtime, for one, does
    // not replace the header's.
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) return false;
      (key == "path" ? pax.path : pax.linkPath) = std::string(value);
    } else if (key == "size") {
      if (value.empty() || value.size() > 19) return false;
      int64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      pax.size = v;
    } else if (key.substr(0, 11) == "GNU.sparse.") {
      pax.sparse = true;
    }
  }
  return true;
}

}  // namespace

const Status& InvalidTarHeader() {
  static const Status s = Error("archive/tar: invalid tar header");
  return s;
}

Status TarReader::skipRest() {
  // The source can only be read forward, so data and padding are read into scratch and dropped.
  // The counters are cleared first, so a failure does not leave them stale.
  int64_t left = remaining_ + padding_;
  remaining_ = padding_ = 0;
  char scratch[16384];
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof scratch));
    Result<bool> got = ReadFull(src_, scratch, want);
    if (!got.ok()) return got.status();
    // These bytes were promised by a header, so even an end before the first one is a truncation.
    if (!*got) return UnexpectedEof();
    left -= static_cast<int64_t>(want);
  }
  return Status::Ok();
}

Result<std::string> TarReader::readSpecial(int64_t size) {
  // Checked before the allocation, so a header cannot demand more than 1 MiB of memory.
  if (size > kMaxSpecialSize) return fieldTooLong();
  std::string data(static_cast<size_t>(size), '\0');
  Result<bool> got = ReadFull(src_, data.data(), data.size());
  if (!got.ok()) return got.status();
  if (!*got && size > 0) return UnexpectedEof();
  // Padding to the next block: size 1000 leaves 488 in its last block and needs 24, while size
  // 1024 needs 0 thanks to the outer modulo.
  padding_ = (kTarBlock - size % kTarBlock) % kTarBlock;
  PEXO_RETURN_IF_ERROR(skipRest());
  return data;
}

Result<std::optional<TarHeader>> TarReader::Next() {
  if (!err_.ok()) return err_;
  if (end_) return std::optional<TarHeader>();
  auto fail = [&](Status s) -> Result<std::optional<TarHeader>> {
    err_ = s;
    return s;
  };
  Status st = skipRest();
  if (!st.ok()) return fail(st);

  // Local to one call, so overrides apply to the next real entry and do not leak into later ones.
  // Several extension headers in a row add up, with a later value replacing an earlier one.
  Pax pax;
  std::optional<std::string> longName, longLink;
  char blk[kTarBlock];
  while (true) {
    Result<bool> got = ReadFull(src_, blk, kTarBlock);
    if (!got.ok()) return fail(got.status());
    if (!*got) return fail(UnexpectedEof());  // no end-of-archive marker
    // Must precede the checksum test: a zero block sums to 256 because of the eight spaces, but
    // its field reads 0.
    if (allZero(blk, kTarBlock)) {
      Result<bool> second = ReadFull(src_, blk, kTarBlock);
      if (!second.ok()) return fail(second.status());
      // A source that ends after a single zero block is accepted, while a second block with
      // content is an error. Anything behind the marker stays unread in the source.
      if (*second && !allZero(blk, kTarBlock)) return fail(InvalidTarHeader());
      end_ = true;
      return std::optional<TarHeader>();
    }
    if (!checksumOk(blk)) return fail(InvalidTarHeader());

    TarHeader h;
    h.typeflag = blk[156];
    std::optional<int64_t> size = parseNumeric(blk + 124, 12);
    std::optional<int64_t> mode = parseNumeric(blk + 100, 8);
    std::optional<int64_t> mtime = parseNumeric(blk + 136, 12);
    if (!size || !mode || !mtime) return fail(InvalidTarHeader());
    h.size = *size;
    h.mode = *mode;
    h.mtime = *mtime;
    h.name = cString(blk, 100);
    h.linkName = cString(blk + 157, 100);
    // The literal is split because "\000" would be read as one octal escape instead of a NUL and
    // two zeros.
    const bool ustar = std::memcmp(blk + 257, "ustar\0" "00", 8) == 0;
    const bool gnu = std::memcmp(blk + 257, "ustar  \0", 8) == 0;
    if (ustar) {
      // The star variant uses the tail of the prefix area for other fields, so just 131 bytes of
      // it are text. GNU headers have no prefix at all and skip this branch.
      const bool star = std::memcmp(blk + 508, "tar\0", 4) == 0;
      std::string prefix = cString(blk + 345, star ? 131 : 155);
      // Prefix "usr/share" with name "doc" becomes "usr/share/doc".
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }

    if (h.typeflag == 'x' || h.typeflag == 'L' || h.typeflag == 'K') {
      Result<std::string> data = readSpecial(h.size);
      if (!data.ok()) return fail(data.status());
      if (h.typeflag == 'x') {
        if (!parsePax(*data, pax)) return fail(InvalidTarHeader());
      } else {
        (h.typeflag == 'L' ? longName : longLink) = cString(data->data(), data->size());
      }
      continue;
    }

    if (gnu && h.typeflag == kTypeGnuSparse && blk[482] != 0) {
      // Extension blocks of the sparse map precede the data.
      char ext[kTarBlock];
      // Byte 504 of each block tells whether another follows. These blocks are not counted in the
      // entry's size, so they must be passed here for Read to start at the data.
      do {
        Result<bool> e = ReadFull(src_, ext, kTarBlock);
        if (!e.ok()) return fail(e.status());
        if (!*e) return fail(UnexpectedEof());
      } while (ext[504] != 0);
    }
    // Later assignments win: pax values override GNU long names, which override the header block.
    if (longName) h.name = *longName;
    if (longLink) h.linkName = *longLink;
    if (pax.path) h.name = *pax.path;
    if (pax.linkPath) h.linkName = *pax.linkPath;
    if (pax.size) h.size = *pax.size;
    h.sparse = pax.sparse;
    // Old archives mark a directory by a trailing slash. This runs after the overrides so that it
    // judges the final name, and before remaining_ is set so that the entry gets no data.
    if (h.typeflag == kTypeRegularOld && !h.name.empty() && h.name.back() == '/') h.typeflag = kTypeDirectory;
    if (h.size < 0) return fail(InvalidTarHeader());

    // Uses the size after any pax override. Types without data get 0 even when the header states a
    // size, so the next header is expected right away.
    remaining_ = headerOnly(h.typeflag) ? 0 : h.size;
    padding_ = (kTarBlock - remaining_ % kTarBlock) % kTarBlock;
    return std::optional<TarHeader>(std::move(h));
  }
}

Result<size_t> TarReader::Read(char* buf, size_t n) {
  if (!err_.ok()) return err_;
  if (remaining_ == 0 || n == 0) return size_t{0};
  // Keeps the read inside the entry; the padding is left for Next to skip.
  if (static_cast<uint64_t>(n) > static_cast<uint64_t>(remaining_)) n = static_cast<size_t>(remaining_);
  Result<size_t> k = src_.Read(buf, n);
  if (!k.ok()) {
    err_ = k.status();
    return err_;
  }
  // remaining_ is not yet 0, so the source ended inside the entry's data.
  if (*k == 0) {
    err_ = UnexpectedEof();
    return err_;
  }
  remaining_ -= static_cast<int64_t>(*k);
  return *k;
}

namespace {

void putOctal(char* field, size_t width, int64_t v) {
  // width-1 digits and a NUL.
  std::memset(field, '0', width - 1);
  field[width - 1] = 0;
  // Fills digits from the right: 0644 in a width of 8 gives "0000644" and a NUL. Digits beyond the
  // width are dropped, so callers must pass a value that fits.
  for (size_t i = width - 1; i > 0 && v > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

void putNumeric(char* field, size_t width, int64_t v) {
  // Each octal digit holds 3 bits, so a 12-byte field with 11 digits reaches 2^33 - 1, one byte
  // short of 8 GiB.
  if (v >= 0 && (v >> (3 * (width - 1))) == 0) {
    putOctal(field, width, v);
    return;
  }
  // Base-256 for values octal cannot hold.
  std::memset(field, 0, width);
  uint64_t u = static_cast<uint64_t>(v);
  for (size_t i = width; i > 1; --i) {
    field[i - 1] = static_cast<char>(u & 0xFF);
    u >>= 8;
  }
  field[0] = static_cast<char>(0x80);
}

std::string paxRecord(std::string_view key, std::string_view value) {
  size_t body = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
  // The length includes its own digits, so it is raised until it agrees with itself. For "path"
  // with a 101-byte value, body is 108: the first try of 109 has three digits, giving 111, which
  // then holds.
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

}  // namespace

std::string UstarHeaderBlock(const TarHeader& h) {
  std::string blk(kTarBlock, '\0');
  std::memcpy(blk.data(), h.name.data(), std::min<size_t>(h.name.size(), 100));
  // The mask keeps 21 bits, the most that seven octal digits can hold.
  putOctal(blk.data() + 100, 8, h.mode & 07777777);
  putOctal(blk.data() + 108, 8, 0);
  putOctal(blk.data() + 116, 8, 0);
  putNumeric(blk.data() + 124, 12, h.size);
  putNumeric(blk.data() + 136, 12, h.mtime);
  blk[156] = h.typeflag;
  std::memcpy(blk.data() + 157, h.linkName.data(), std::min<size_t>(h.linkName.size(), 100));
  std::memcpy(blk.data() + 257, "ustar\0" "00", 8);
  // The sum must be taken with the field full of spaces and after every other field is set, or
  // readers will compute a different one.
  std::memset(blk.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : blk) sum += c;
  // Six digits, a NUL, then the space. The largest sum, 512 * 255 = 130560, stays below 8^6 =
  // 262144.
  putOctal(blk.data() + 148, 7, sum);
  blk[155] = ' ';
  return blk;
}

Status TarWriter::emit(std::string_view data) {
  PEXO_RETURN_IF_ERROR(out_.Write(data));
  // Counts headers, data and padding alike, because Close rounds the whole archive to the record
  // size.
  total_ += static_cast<int64_t>(data.size());
  return Status::Ok();
}

Status TarWriter::pad() {
  // An entry with data still owed cannot be closed, since the next header would be read as part of
  // it.
  if (remaining_ != 0) return Error("archive/tar: missed writing " + std::to_string(remaining_) + " bytes");
  size_t p = (kTarBlock - written_ % kTarBlock) % kTarBlock;
  written_ = 0;
  if (p) return emit(std::string(p, '\0'));
  return Status::Ok();
}

Status TarWriter::WriteHeader(const TarHeader& h) {
  PEXO_RETURN_IF_ERROR(pad());
  if (h.size < 0) return Error("archive/tar: negative size");
  std::string records;
  // A name of exactly 100 bytes still fits, as the field needs no NUL.
  if (h.name.size() > 100) records += paxRecord("path", h.name);
  if (h.linkName.size() > 100) records += paxRecord("linkpath", h.linkName);
  if (h.size >= (int64_t{1} << 33)) records += paxRecord("size", std::to_string(h.size));
  if (!records.empty()) {
    TarHeader x;
    x.typeflag = 'x';
    // The prefix and 80 bytes make at most 91, within the name field.
    x.name = "PaxHeaders/" + h.name.substr(0, 80);
    x.size = static_cast<int64_t>(records.size());
    PEXO_RETURN_IF_ERROR(emit(UstarHeaderBlock(x)));
    PEXO_RETURN_IF_ERROR(emit(records));
    // Makes pad fill up the records' last block: a single 111-byte record is followed by 401
    // zeros.
    written_ = x.size;
    PEXO_RETURN_IF_ERROR(pad());
  }
  // A long name is cut to 100 bytes in this block; the pax record before it carries the full one.
  PEXO_RETURN_IF_ERROR(emit(UstarHeaderBlock(h)));
  remaining_ = headerOnly(h.typeflag) ? 0 : h.size;
  written_ = 0;
  return Status::Ok();
}

Status TarWriter::Write(std::string_view data) {
  // Checked before anything is emitted, so a rejected write leaves the archive and the counters
  // unchanged.
  if (static_cast<int64_t>(data.size()) > remaining_) return Error("archive/tar: write too long");
  PEXO_RETURN_IF_ERROR(emit(data));
  remaining_ -= static_cast<int64_t>(data.size());
  written_ += static_cast<int64_t>(data.size());
  return Status::Ok();
}

Status TarWriter::Close(size_t recordSize) {
  PEXO_RETURN_IF_ERROR(pad());
  PEXO_RETURN_IF_ERROR(emit(std::string(2 * kTarBlock, '\0')));
  // One entry with 5 data bytes takes 512 + 512, and the marker 1024, so a record size of 10240
  // adds 8192 zeros. A recordSize of 0 turns this padding off.
  if (recordSize > 0 && total_ % static_cast<int64_t>(recordSize) != 0) {
    PEXO_RETURN_IF_ERROR(emit(std::string(recordSize - total_ % static_cast<int64_t>(recordSize), '\0')));
  }
  return Status::Ok();
}

}  // namespace pexo::archive
