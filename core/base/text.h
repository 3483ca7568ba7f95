// Small text helpers shared by every package.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace pexo {

// Parses all of `s` as an unsigned or signed decimal number (no sign for
// unsigned types, no spaces); false for empty text, other bytes or overflow.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// A text in double quotes with escapes, as messages print it: Go-style
// quoting (\" \\ \n \r \t \a \b \f \v, \xNN for invalid UTF-8 bytes,
// \uNNNN / \UNNNNNNNN for non-printable runes; printable UTF-8 kept).
std::string Quote(std::string_view s);

// Whether `s` is valid UTF-8 (no surrogates, no overlongs, at most U+10FFFF).
bool ValidUtf8(std::string_view s);

// Decodes one UTF-8 rune at `s[i]`; returns the rune and its byte length, or
// U+FFFD with length 1 for an invalid sequence. `i` must be in range.
struct Rune {
  char32_t value;
  size_t length;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);
void AppendUtf8(std::string& out, char32_t r);

// White space in the Unicode sense.
bool UnicodeSpace(char32_t r);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// The first bytes of `s`, at most `limit`, never ending inside a UTF-8
// sequence.
std::string_view CutUtf8(std::string_view s, size_t limit);

// Lower-case hex of bytes.
std::string HexLower(std::string_view bytes);

// ASCII case folding.
char AsciiLower(char c);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace pexo
