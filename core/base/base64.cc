/*
 * Converts bytes to Base64 and back, three bytes to four digits at a time, through a 24-bit word.
 * Decoding is strict about padding and reports the offset where the text goes wrong, while
 * Base64Rules decides on line breaks and on leftover bits in the last digit.
 */
#include "core/base/base64.h"

#include <cstdint>

namespace pexo {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Status Illegal(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    // Missing bytes stay zero in the word. A last group of "b" (0x62) gives 0x620000, digits 24
    // and 32, hence "Yg==".
    uint32_t v = uint32_t{p[i]} << 16;
    if (n > 1) v |= uint32_t{p[i + 1]} << 8;
    if (n > 2) v |= p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Rules rules) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  auto skip = [&] {
    while (rules.skip_line_breaks && i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  for (;;) {
    uint32_t digits[4] = {0, 0, 0, 0};
    size_t have = 0;
    for (; have < 4; ++have) {
      skip();
      if (i == text.size()) {
        // Text may end only between groups of four, so empty input decodes to an empty string.
        if (have == 0) return out;
        return Illegal(text.size());
      }
      if (text[i] == '=') break;
      int d = DigitValue(text[i]);
      if (d < 0) return Illegal(i);
      digits[have] = static_cast<uint32_t>(d);
      ++i;
    }
    uint32_t w = digits[0] << 18 | digits[1] << 12 | digits[2] << 6 | digits[3];
    if (have == 4) {
      out += static_cast<char>(w >> 16);
      out += static_cast<char>(w >> 8);
      out += static_cast<char>(w);
      continue;
    }
    // Padding: "xx==" or "xxx=", and nothing after it but line breaks.
    if (have < 2) return Illegal(i);
    const size_t first_pad = i;
    ++i;
    if (have == 2) {
      skip();
      if (i == text.size()) return Illegal(text.size());
      if (text[i] != '=') return Illegal(i);
      ++i;
    }
    skip();
    if (i != text.size()) return Illegal(i);
    // Two digits hold 12 bits, of which 8 are used. "Zh==" gives 0x661000, whose low 16 bits are
    // not zero, so the canonical rule refuses it at offset 1; without that rule it decodes to "f".
    uint32_t dropped = have == 2 ? (w & 0xFFFF) : (w & 0xFF);
    if (rules.canonical && dropped != 0) return Illegal(first_pad - 1);
    out += static_cast<char>(w >> 16);
    if (have == 3) out += static_cast<char>(w >> 8);
    return out;
  }
}

}  // namespace pexo
