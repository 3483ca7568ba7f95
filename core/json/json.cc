/*
 * Holds the parts of the JSON decoder that need no templates: error texts that name the failing
 * place, and the number and white space checks. Codecs push and pop path elements as they descend,
 * so a message has to be built while the path still points at the failing value. ParseDouble leans
 * on LeadingExponent to tell a number too small for a double from one too large.
 */
#include "core/json/json.h"

#include <cmath>

#include "core/base/text.h"

namespace pexo::json {

std::string DecodeState::Path() const {
  std::string out;
  for (const Elem& e : path_) {
    if (e.is_index) {
      out += '[';
      out += std::to_string(e.index);
      out += ']';
    } else {
      // No dot comes first, so a list at the top gives [0].name.
      if (!out.empty()) out += '.';
      out.append(e.name);
    }
  }
  return out;
}

Status DecodeState::TypeError(const Value& v, std::string_view type) const {
  std::string what = Value::KindName(v.kind());
  if (v.is_number()) what += " " + v.text();
  std::string text = "json: cannot decode " + what + " into " + std::string(type);
  std::string path = Path();
  if (!path.empty()) text += " at " + path;
  return Error(std::move(text));
}

Status DecodeState::UnknownMember(std::string_view name) const {
  std::string text = "json: unknown member " + Quote(name);
  std::string path = Path();
  if (!path.empty()) text += " in " + path;
  return Error(std::move(text));
}

Status DecodeState::Wrap(Status cause) const {
  std::string path = Path();
  if (path.empty()) return cause;
  // Copies the cause's text before the cause itself is moved away.
  std::string text = "json: at " + path + ": " + cause.text();
  return pexo::Wrap(std::move(cause), std::move(text));
}

namespace detail {

bool OnlySpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

namespace {

// Decimal exponent of the leading significant digit of a JSON number text, or
// nullopt when every digit is zero.
std::optional<long> LeadingExponent(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long int_digits = 0;
  long lead = 0;
  bool found = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
    if (!found && t[i] != '0') {
      found = true;
      lead = 0;
    }
    if (found) ++int_digits;
    ++i;
  }
  long frac_zeros = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (!found) {
        if (t[i] != '0') {
          found = true;
          // 0.0025 has two zeros before the 2, so lead is -3.
          lead = -(frac_zeros + 1);
        } else {
          ++frac_zeros;
        }
      }
      ++i;
    }
  }
  if (!found) return std::nullopt;
  // Digits before the point decide: 1250 counts four and gives 3.
  if (int_digits > 0) lead = int_digits - 1;
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Digits past 100000 are skipped, so a very long exponent cannot overflow.
      if (exp < 100000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  return lead + exp;
}

}  // namespace

bool ParseDouble(std::string_view text, double& out) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Text left over is refused even when the number is out of range.
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc()) {
    out = d;
    return true;
  }
  if (ec != std::errc::result_out_of_range) return false;
  // Too small to hold reads as zero, as Go does; too large is refused.
  std::optional<long> lead = LeadingExponent(text);
  // 1e400 leads with 400 and is refused; 1e-400 leads with -400 and becomes zero, with its sign
  // kept.
  if (lead.has_value() && *lead >= 0) return false;
  out = !text.empty() && text[0] == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace detail
}  // namespace pexo::json
