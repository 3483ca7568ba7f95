/*
 * Decodes one gzip member from a buffered source and encodes one into a sink, with zlib doing the
 * deflate work. When reading, Open parses the header by hand and starts a raw inflate, so Read
 * must keep its own CRC and length and compare them with the eight trailer bytes. Read consumes
 * from the buffer just what inflate used, which leaves whatever follows the member in place. When
 * writing, zlib makes the header and trailer, and the member is complete once Close has succeeded.
 * A decoding or encoding failure is kept in the state and returned again by later calls.
 */
#include "core/archive/gzip.h"

#include <zlib.h>

#include <cstring>

namespace pexo::archive {
namespace {

const Status& invalidHeader() {
  static const Status s = Error("gzip: invalid header");
  return s;
}

constexpr unsigned char kFlagHcrc = 0x02, kFlagExtra = 0x04, kFlagName = 0x08, kFlagComment = 0x10;

// Reads `n` header bytes and adds them to the header CRC.
Status headerBytes(BufferedReader& in, char* buf, size_t n, uLong& crc) {
  Result<bool> got = ReadFull(in, buf, n);
  if (!got.ok()) return got.status();
  // ReadFull gives false when not even one byte was left; inside a header that is still a
  // truncation.
  if (!*got) return UnexpectedEof();
  crc = crc32(crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(n));
  return Status::Ok();
}

// Skips a zero-terminated header field without keeping it.
Status skipString(BufferedReader& in, uLong& crc) {
  while (true) {
    Result<std::string_view> avail = in.Fill();
    if (!avail.ok()) return avail.status();
    if (avail->empty()) return UnexpectedEof();
    const void* nul = std::memchr(avail->data(), 0, avail->size());
    // The terminator is taken along with the text because the header CRC covers it too. With no
    // NUL in view, the whole view is consumed and the loop refills.
    size_t take = nul ? static_cast<size_t>(static_cast<const char*>(nul) - avail->data()) + 1 : avail->size();
    crc = crc32(crc, reinterpret_cast<const Bytef*>(avail->data()), static_cast<uInt>(take));
    in.Consume(take);
    if (nul) return Status::Ok();
  }
}

}  // namespace

struct GzipMemberReader::State {
  z_stream z{};
  bool initialized = false;
  bool done = false;
  Status err;
  uLong crc = crc32(0L, Z_NULL, 0);
  // Wraps at 2^32, as the trailer's length field does: 5 GiB of output is recorded as 1073741824.
  uint32_t size = 0;
};

GzipMemberReader::GzipMemberReader(BufferedReader& in) : in_(in), s_(new State) {}

GzipMemberReader::~GzipMemberReader() { (void)Close(); }

Result<std::unique_ptr<GzipMemberReader>> GzipMemberReader::Open(BufferedReader& in) {
  uLong hcrc = crc32(0L, Z_NULL, 0);
  unsigned char h[10];
  PEXO_RETURN_IF_ERROR(headerBytes(in, reinterpret_cast<char*>(h), sizeof h, hcrc));
  // Beyond the magic bytes and the deflate method, a set reserved flag bit is refused, since it
  // could announce a field this parser would not know to skip.
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 8 || (h[3] & 0xE0) != 0) return invalidHeader();
  const unsigned char flags = h[3];
  if (flags & kFlagExtra) {
    unsigned char len[2];
    PEXO_RETURN_IF_ERROR(headerBytes(in, reinterpret_cast<char*>(len), 2, hcrc));
    // Little-endian: bytes 04 01 give 4 + 256 = 260. Two bytes reach at most 65535, exactly the
    // size of the array below.
    size_t xlen = len[0] | (size_t(len[1]) << 8);
    char extra[65535];
    PEXO_RETURN_IF_ERROR(headerBytes(in, extra, xlen, hcrc));
  }
  if (flags & kFlagName) PEXO_RETURN_IF_ERROR(skipString(in, hcrc));
  if (flags & kFlagComment) PEXO_RETURN_IF_ERROR(skipString(in, hcrc));
  if (flags & kFlagHcrc) {
    unsigned char c[2];
    // The stored CRC does not cover itself, so its two bytes go into a throwaway sum and hcrc
    // stays fit for the comparison.
    uLong ignored = 0;
    PEXO_RETURN_IF_ERROR(headerBytes(in, reinterpret_cast<char*>(c), 2, ignored));
    if ((c[0] | (uLong(c[1]) << 8)) != (hcrc & 0xFFFF)) return invalidHeader();
  }
  std::unique_ptr<GzipMemberReader> r(new GzipMemberReader(in));
  // Negative window bits select raw deflate, as the gzip header is already consumed. On failure
  // initialized is still false, so the destructor skips inflateEnd.
  if (inflateInit2(&r->s_->z, -MAX_WBITS) != Z_OK) return Error("gzip: decompressor unavailable");
  r->s_->initialized = true;
  return r;
}

Result<size_t> GzipMemberReader::Read(char* buf, size_t n) {
  State& s = *s_;
  if (!s.err.ok()) return s.err;
  // Tested before initialized, so a reader that finished keeps reporting the end even after Close.
  if (s.done || n == 0) return size_t{0};
  if (!s.initialized) return Error("gzip: read after close");
  // zlib counts in uInt. The cap makes the cast of n below lossless; a larger request just comes
  // back short.
  if (n > (1u << 30)) n = 1u << 30;
  auto fail = [&](Status st) -> Result<size_t> {
    s.err = st;
    return st;
  };
  while (true) {
    Result<std::string_view> avail = in_.Fill();
    if (!avail.ok()) return fail(avail.status());
    // The trailer must still follow the deflate data, so running dry here means a truncated
    // member.
    if (avail->empty()) return fail(UnexpectedEof());
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(avail->data()));
    s.z.avail_in = static_cast<uInt>(avail->size());
    s.z.next_out = reinterpret_cast<Bytef*>(buf);
    s.z.avail_out = static_cast<uInt>(n);
    int rc = inflate(&s.z, Z_NO_FLUSH);
    // avail_in now holds what inflate left over. Consuming only the difference keeps the trailer
    // in in_ for the ReadFull below.
    in_.Consume(avail->size() - s.z.avail_in);
    size_t produced = n - s.z.avail_out;
    s.crc = crc32(s.crc, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(produced));
    s.size += static_cast<uint32_t>(produced);
    if (rc == Z_STREAM_END) {
      unsigned char t[8];
      Result<bool> got = ReadFull(in_, reinterpret_cast<char*>(t), sizeof t);
      if (!got.ok()) return fail(got.status());
      if (!*got) return fail(UnexpectedEof());
      uint32_t crc = t[0] | (uint32_t(t[1]) << 8) | (uint32_t(t[2]) << 16) | (uint32_t(t[3]) << 24);
      uint32_t size = t[4] | (uint32_t(t[5]) << 8) | (uint32_t(t[6]) << 16) | (uint32_t(t[7]) << 24);
      // On a mismatch the bytes of this last call are withheld, but those of earlier calls are
      // already with the caller.
      if (crc != static_cast<uint32_t>(s.crc) || size != s.size) return fail(Error("gzip: invalid checksum"));
      s.done = true;
      return produced;
    }
    // Z_BUF_ERROR only says this call could make no progress, so the loop goes on with more input.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(Error(std::string("flate: corrupt input: ") + (s.z.msg ? s.z.msg : "invalid data")));
    }
    // A return of 0 would signal the end, so a round that merely took in input is followed by
    // another.
    if (produced > 0) return produced;
  }
}

Status GzipMemberReader::Close() {
  if (s_->initialized) {
    inflateEnd(&s_->z);
    // Makes a second Close, such as the destructor's, skip inflateEnd.
    s_->initialized = false;
  }
  return s_->err;
}

struct GzipWriter::State {
  z_stream z{};
  bool open = false;
  Status err;
};

GzipWriter::GzipWriter(Writer& out, int level) : out_(out), s_(new State) {
  // Adding 16 to the window bits makes zlib produce gzip framing, including the CRC and length.
  if (deflateInit2(&s_->z, level, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    s_->open = true;
  } else {
    s_->err = Error("gzip: compressor unavailable");
  }
}

GzipWriter::~GzipWriter() {
  // Frees zlib's memory without finishing the stream; the trailer is written by Close.
  if (s_->open) deflateEnd(&s_->z);
}

namespace {
Status pump(z_stream& z, Writer& out, int flush) {
  char chunk[1 << 16];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return Error("gzip: compression failed");
    size_t have = sizeof chunk - z.avail_out;
    if (have) PEXO_RETURN_IF_ERROR(out.Write(std::string_view(chunk, have)));
    // A full chunk may hide more pending output, so without Z_FINISH the loop ends only when input
    // is used up and room is left. If nothing was pending after all, deflate returns Z_BUF_ERROR
    // with no output, which is why that code is not treated as a failure above.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0) return Status::Ok();
  }
}
}  // namespace

Status GzipWriter::Write(std::string_view data) {
  if (!s_->err.ok()) return s_->err;
  if (!s_->open) return Error("gzip: write after close");
  while (!data.empty()) {
    // avail_in is a uInt, so larger data is fed in pieces of at most 1 GiB.
    size_t take = std::min<size_t>(data.size(), 1u << 30);
    s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s_->z.avail_in = static_cast<uInt>(take);
    Status st = pump(s_->z, out_, Z_NO_FLUSH);
    if (!st.ok()) return s_->err = st;
    data.remove_prefix(take);
  }
  return Status::Ok();
}

Status GzipWriter::Close() {
  // After a failed Write the stream is not finished; open stays true and the destructor releases
  // it.
  if (!s_->err.ok()) return s_->err;
  if (!s_->open) return Status::Ok();
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  Status st = pump(s_->z, out_, Z_FINISH);
  deflateEnd(&s_->z);
  s_->open = false;
  if (!st.ok()) s_->err = st;
  return st;
}

}  // namespace pexo::archive
