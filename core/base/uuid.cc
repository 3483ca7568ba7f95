/*
 * Converts between UUID text and 16 raw bytes, and makes random UUIDs. Every text goes through
 * ParseAny, which picks a parser by length; Uuid::Parse, IsUuid and CanonicalUuid all rest on it
 * and so accept the same forms. ToString writes the bytes back as canonical text, which
 * CanonicalUuid and NewUuidString return.
 */
#include "core/base/uuid.h"

#include <openssl/rand.h>

#if defined(__linux__)
#include <errno.h>
#include <sys/random.h>
#endif

#include "core/base/text.h"

namespace pexo {
namespace {

// Bytes from the system's secure generator. The kernel's source costs one
// call, where the library's generator first starts its provider machinery
// (a few milliseconds for a process that asks once).
bool SystemRandom(uint8_t* out, size_t n) {
#if defined(__linux__)
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
#else
  return RAND_bytes(out, static_cast<int>(n)) == 1;
#endif
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the 36-character hyphenated form.
bool ParseHyphenated(std::string_view s, std::array<uint8_t, 16>& out) {
  // The length must be checked first, since the indexing below has no bounds checks.
  if (s.size() != 36) return false;
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Steps over a hyphen before a byte is read: after four bytes `pos` is 8, so the fifth is read
    // from 9 and 10.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
    int hi = HexValue(s[pos]), lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return true;
}

// On failure `out` may be partly written, here as in ParseHyphenated; the callers then ignore it.
bool ParseBare(std::string_view s, std::array<uint8_t, 16>& out) {
  if (s.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool ParseAny(std::string_view s, std::array<uint8_t, 16>& out) {
  // Each accepted form has its own length, so the size alone selects the parser, and the fixed
  // substr offsets below are in range.
  switch (s.size()) {
    case 36:
      return ParseHyphenated(s, out);
    case 38:
      return s.front() == '{' && s.back() == '}' && ParseHyphenated(s.substr(1, 36), out);
    case 45:
      return EqualFoldAscii(s.substr(0, 9), "urn:uuid:") && ParseHyphenated(s.substr(9), out);
    case 32:
      return ParseBare(s, out);
    default:
      return false;
  }
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view text) {
  std::array<uint8_t, 16> b{};
  // At most 64 bytes are quoted, which keeps the message short for huge input.
  if (!ParseAny(text, b)) return Error("invalid UUID text: " + Quote(text.substr(0, 64)));
  return Uuid(b);
}

Result<Uuid> Uuid::NewRandom() {
  std::array<uint8_t, 16> b{};
  if (!SystemRandom(b.data(), b.size())) return Error("random UUID generation failed");
  // Six bits are fixed and 122 stay random: AB in byte 6 becomes 4B, and FF in byte 8 becomes BF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

bool Uuid::IsNil() const {
  for (uint8_t v : bytes_)
    if (v != 0) return false;
  return true;
}

std::string Uuid::ToString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

bool IsUuid(std::string_view text) {
  std::array<uint8_t, 16> b{};
  return ParseAny(text, b);
}

Result<std::string> CanonicalUuid(std::string_view text) {
  PEXO_ASSIGN_OR_RETURN(Uuid u, Uuid::Parse(text));
  return u.ToString();
}

Result<std::string> NewUuidString() {
  PEXO_ASSIGN_OR_RETURN(Uuid u, Uuid::NewRandom());
  return u.ToString();
}

}  // namespace pexo
