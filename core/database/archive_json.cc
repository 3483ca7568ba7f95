/*
 * Produces text whose exact bytes matter to its readers: JSON strings, floats and base64. The JSON
 * writer copies runs of plain bytes whole and breaks them only for an escape; the float writer
 * takes the shortest digits from std::to_chars and lays them out itself. The base64 functions
 * forward to the shared ones in the outer namespace.
 */
#include "core/database/archive_json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/base64.h"
#include "core/base/text.h"

namespace pexo::database {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  size_t i = 0;
  // Copies the pending run from `start` up to `end`. After each escape `start` must move past the
  // escaped input, or those bytes would be written twice.
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (!r.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.length;
      start = i;
      continue;
    }
    i += r.length;
  }
  flush(i);
  out += '"';
}

// 1500 arrives as 1.5e+03, so the digits are "15" and the exponent 3; four integer digits are
// needed and two zeros are added. 0.00012 has exponent -4 and becomes "0." with three zeros and
// "12". 1234567 has exponent 6 and stays 1.234567e+06.
std::string FormatFloatShortest(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is skipped first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") exp = 0;

  std::string out;
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // The point falls after exp + 1 digits: "125" with exponent 1 gives 12.5.
  size_t intDigits = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
  return out;
}

// The call needs its namespace; unqualified, it would find this same function and recurse without
// end.
std::string Base64Encode(std::string_view bytes) { return pexo::Base64Encode(bytes); }

Result<std::string> Base64Decode(std::string_view text) {
  return pexo::Base64Decode(text, {.skip_line_breaks = false, .canonical = false});
}

}  // namespace pexo::database
