/*
 * Decodes, checks, escapes, trims and cuts text held as UTF-8 bytes, and converts ASCII case and
 * hex. DecodeRune is the base: ValidUtf8, Quote and TrimSpace walk a string by calling it at an
 * index and stepping on by the length it returns. That length is at least 1 even for a bad byte,
 * so those loops always end. TrimSpace and CutUtf8 return views into their argument, whose bytes
 * must outlive the result.
 */
#include "core/base/text.h"

#include <cstdint>

namespace pexo {

// The lead byte picks the sequence length and its payload bits, then each continuation byte adds
// six more. For E2 82 AC that is 0x2 << 12 | 0x02 << 6 | 0x2C = 0x20AC, length 3.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  // Gives the six payload bits of the byte at i + k, or -1 when the text ends before it or it is
  // no continuation byte, so a sequence cut off at the end of `s` is never read past.
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Length 1 makes the caller resume at the very next byte, so E2 82 without its third byte comes
  // out as two invalid runes.
  const Rune bad{0xFFFD, 1, false};
  // C0 and C1 are left out because they could only spell values below 0x80, which need a single
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return bad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return bad;
    char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses overlong forms such as E0 80 80 and the surrogates, e.g. ED A0 80 = U+D800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return bad;
    char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // F0 also allows overlong forms, and F4 reaches past the last code point: F4 90 80 80 would be
    // 0x110000.
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4, true};
  }
  return bad;
}

// The inverse of DecodeRune. `r` must be a Unicode scalar value; the range is not checked here.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.length;
  }
  return true;
}

namespace {
// Printable in the sense of Go's strconv.IsPrint, approximated: controls,
// surrogates, private use, noncharacters and format/separator runes are not.
bool Printable(char32_t r) {
  // Surrogates need no test of their own, since Quote passes on only runes that DecodeRune
  // accepted.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return true;
}
const char kHex[] = "0123456789abcdef";
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    // Must come before the switch, whose cases go straight to the next round with `continue`.
    i += r.length;
    switch (r.value) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (Printable(r.value)) {
      AppendUtf8(out, r.value);
    } else if (r.value < 0x80) {
      out += "\\x";
      out += kHex[r.value >> 4];
      out += kHex[r.value & 15];
    } else if (r.value < 0x10000) {
      out += "\\u";
      // Four digits from the highest down: U+2028 gives 2, 0, 2, 8.
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(r.value >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(r.value >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

std::string_view CutUtf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] can be read because the text is longer than `limit` here. For "ab" C3 A8 and limit 3,
  // s[3] is a continuation byte and s[2] is not, so "ab" is returned.
  size_t end = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps `b >> 4` within 0 to 15; a negative char would index before the table.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Bytes outside A to Z pass unchanged whatever the locale, so multi-byte UTF-8 text survives.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool UnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// An invalid byte counts as text and stops the trimming. For " a b " `begin` is 1 and `end` moves
// to 2 and then 4, giving "a b"; text of white space alone leaves both at its end and gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    Rune r = DecodeRune(s, begin);
    if (!r.valid || !UnicodeSpace(r.value)) break;
    begin += r.length;
  }
  // Scan forward, remembering where the last non-space rune ends.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    Rune r = DecodeRune(s, i);
    i += r.length;
    if (!r.valid || !UnicodeSpace(r.value)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace pexo
