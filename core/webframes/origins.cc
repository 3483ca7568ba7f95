/*
 * Turns a white-space separated list of frame origins into canonical strings, or into the error of
 * the first bad entry. Parse bounds the text, splits it with Fields and hands each entry to
 * CanonicalOrigin, which separates scheme, host and port and sends the host down one of three
 * paths: bracketed IPv6, dotted IPv4 or host name. Spellings of one origin have to end in the same
 * string, because duplicates are found by comparing the results. Nothing is kept between calls.
 */
#include "core/webframes/origins.h"

#include <array>
#include <cstdint>
#include <optional>

#include "core/base/text.h"

namespace pexo::webframes {

bool IsSpace(char32_t r) { return UnicodeSpace(r); }

// Walks whole runes, so a stray byte inside invalid UTF-8 is not taken for a space. DecodeRune
// must report a length of at least 1 even for invalid input, or the loop would not advance.
bool ContainsSpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.valid && IsSpace(r.value)) return true;
    i += r.length;
  }
  return false;
}

std::string_view TrimSpace(std::string_view s) { return pexo::TrimSpace(s); }

namespace {

// Splits at runs of white space; invalid UTF-8 bytes are never white space.
std::vector<std::string_view> Fields(std::string_view s) {
  // The returned views point into s and must not outlive it. start is npos between fields and
  // otherwise the offset where the current field began.
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    bool space = r.valid && IsSpace(r.value);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.length;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns -1 for anything that is not a hex digit; callers test for >= 0.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL host may hold as written (unreserved and sub-delims);
// bytes of 0x80 and above pass here and are judged as host-name labels.
bool HostChar(char c) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // fail the comparison.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  // What is missing here is refused as a malformed origin, as with "a|b". What passes may still
  // fail ValidLabel with the host-name error, as "my_host" does.
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&':
    case '(': case ')': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Dotted-decimal IPv4: four parts of 0..255 without leading zeros.
std::optional<std::array<uint8_t, 4>> ParseIpv4(std::string_view s) {
  // Reads at most three digits per part. A fourth digit is left standing where a dot or the end is
  // expected, so it is refused there and value never exceeds 999.
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t begin = pos;
    int value = 0;
    while (pos < s.size() && IsDigit(s[pos]) && pos - begin < 3) value = value * 10 + (s[pos++] - '0');
    size_t len = pos - begin;
    // "0" is a fine part but "04" is not, since some readers take a leading zero as octal.
    if (len == 0 || value > 255 || (len > 1 && s[begin] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// IPv6 text (hex groups, one "::", an optional trailing dotted IPv4).
std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view s) {
  // Groups are collected from left to right without regard to "::", whose place is kept in gap.
  // Once the text ends, the groups after the gap are moved to the right end and the hole is filled
  // with zeros.
  std::array<uint16_t, 8> groups{};
  int count = 0;
  int gap = -1;  // index where "::" stands
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    gap = 0;
    pos = 2;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  while (pos < s.size()) {
    if (count == 8) return std::nullopt;
    // An embedded IPv4 address ends the text.
    size_t next_colon = s.find(':', pos);
    std::string_view rest = s.substr(pos, next_colon == std::string_view::npos ? s.size() - pos : next_colon - pos);
    if (rest.find('.') != std::string_view::npos) {
      if (next_colon != std::string_view::npos || count > 6) return std::nullopt;
      auto v4 = ParseIpv4(rest);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      pos = s.size();
      break;
    }
    size_t begin = pos;
    uint32_t value = 0;
    while (pos < s.size() && HexValue(s[pos]) >= 0 && pos - begin < 4) value = value << 4 | HexValue(s[pos++]);
    if (pos == begin) return std::nullopt;
    groups[count++] = static_cast<uint16_t>(value);
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    // A second colon straight after the first is the "::", allowed once. It may end the text, as
    // in "1::", where the loop then simply stops.
    if (pos < s.size() && s[pos] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = count;
      ++pos;
    } else if (pos == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (gap < 0) {
    if (count != 8) return std::nullopt;
  } else {
    // With eight groups written out, "::" would stand for nothing, so it must replace at least
    // one.
    if (count > 7) return std::nullopt;
    int fill = 8 - count;
    // Moves from the last group down, so that no group is overwritten before it is moved.
    // "2001:db8::1" has count 3, gap 2 and fill 5: group 2 goes to index 7 and indexes 2 to 6 are
    // zeroed, which also clears the old copy.
    for (int i = count - 1; i >= gap; --i) groups[i + fill] = groups[i];
    for (int i = gap; i < gap + fill; ++i) groups[i] = 0;
  }
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return out;
}

// Matches ::ffff:a.b.c.d, an IPv4 address in IPv6 form. CanonicalOrigin refuses it, so an IPv4
// host has only its dotted spelling.
bool Ipv4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xFF && a[11] == 0xFF;
}

// Compressed lower-case text: the longest run of two or more zero groups
// (the first on a tie) becomes "::".
std::string Ipv6Text(const std::array<uint8_t, 16>& a) {
  std::array<uint16_t, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly greater, so the first of equal runs wins: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group stays "0"; only longer runs are shortened.
  if (best_len < 2) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int nibble = (g[i] >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit, so a zero group gives "0" and 0x0db8
      // gives "db8".
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

// Whether a host-name label would be read as an unsigned number: decimal
// digits, or a 0x / 0o / 0b prefix with digits of that base, or a leading
// zero with octal digits (all decimal already). Numbers too large for 64 bits
// count as numbers too.
bool NumericLabel(std::string_view label) {
  if (label.empty()) return false;
  bool all_digits = true;
  for (char c : label) all_digits = all_digits && IsDigit(c);
  if (all_digits) return true;
  // A bare prefix such as "0x" or "0b" has no digits after it and counts as a name. The label must
  // already be lower case, since only the small prefix letters are recognized.
  if (label.size() < 3 || label[0] != '0') return false;
  std::string_view digits = label.substr(2);
  auto all = [&](auto pred) {
    for (char c : digits)
      if (!pred(c)) return false;
    return true;
  };
  switch (label[1]) {
    case 'x': return all([](char c) { return HexValue(c) >= 0; });
    case 'o': return all([](char c) { return c >= '0' && c <= '7'; });
    case 'b': return all([](char c) { return c == '0' || c == '1'; });
    default: return false;
  }
}

// Expects lower-cased input; capitals would be refused. Non-ASCII bytes fail here, so
// international names must arrive in their "xn--" form.
bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-')) return false;
  return true;
}

Result<std::string> CanonicalOrigin(std::string_view entry) {
  const Status exact = Error(kExactOriginRequired);
  if (entry.size() > kMaxEntryBytes) return exact;
  for (char c : entry) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return exact;
    switch (c) {
      case '*': case '%': case '\\': case '?': case '#': case '"': case '\'': case '<': case '>':
        return exact;
      default:
        break;
    }
  }
  // scheme "://" authority, and nothing after the authority.
  size_t sep = entry.find("://");
  if (sep == std::string_view::npos) return exact;
  std::string scheme = AsciiLower(entry.substr(0, sep));
  if (scheme != "http" && scheme != "https") return exact;
  std::string_view authority = entry.substr(sep + 3);
  // Even a lone trailing slash is refused, because an origin has no path.
  if (authority.find('/') != std::string_view::npos) return exact;
  if (authority.find('@') != std::string_view::npos) return exact;
  if (authority.empty()) return exact;

  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;
  // An IPv6 address contains colons itself, so the port is looked for only after the closing
  // bracket.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return exact;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return exact;
      port = after.substr(1);
    }
    bracketed = true;
  } else {
    size_t colon = authority.find(':');
    // Without a colon, npos makes substr take the whole authority.
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port->find(':') != std::string_view::npos) return exact;
    }
    for (char c : host)
      if (!HostChar(c)) return exact;
  }
  if (host.empty()) return exact;
  if (port) {
    if (port->empty()) return exact;
    for (char c : *port)
      if (!IsDigit(c)) return exact;
  }

  std::string lower = AsciiLower(host);
  std::string canonical_host;
  if (bracketed) {
    if (lower.find('%') != std::string::npos) return Error(kScopedAddress);
    auto v6 = ParseIpv6(lower);
    if (!v6) return Error(kInvalidIpv6);
    if (Ipv4Mapped(*v6)) return Error(kScopedAddress);
    canonical_host = "[" + Ipv6Text(*v6) + "]";
  } else if (ParseIpv4(lower)) {
    canonical_host = lower;
  } else {
    if (lower.size() > kMaxHostnameBytes) return Error(kHostnameTooLong);
    std::string_view rest = lower;
    std::string_view last;
    // Checks the labels from left to right and remembers the last one. A trailing dot leaves an
    // empty last label, which ValidLabel refuses.
    while (true) {
      size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      if (!ValidLabel(label)) return Error(kInvalidHostname);
      last = label;
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    if (NumericLabel(last)) return Error(kAmbiguousAddress);
    canonical_host = lower;
  }

  std::string out = scheme + "://" + canonical_host;
  if (port) {
    // Leading zeros are dropped; a value past 65535 is refused before it can overflow.
    uint32_t value = 0;
    // value is at most 65535 before each step, so the product stays far within 32 bits however
    // many digits follow.
    for (char c : *port) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return Error(kInvalidPort);
    }
    if (value == 0) return Error(kInvalidPort);
    uint32_t default_port = scheme == "https" ? 443 : 80;
    if (value != default_port) out += ":" + std::to_string(value);
  }
  return out;
}

}  // namespace

// Both bounds are checked before any entry is examined, and the entry count includes duplicates.
// Since at most 32 entries remain, a linear search for repeats is enough, and it keeps the input
// order.
Result<std::vector<std::string>> Parse(std::string_view text) {
  if (text.size() > kMaxPolicyBytes) return Error(kPolicyTooLong);
  std::vector<std::string_view> entries = Fields(text);
  if (entries.size() > kMaxEntries) return Error(kTooManyOrigins);
  std::vector<std::string> out;
  for (std::string_view entry : entries) {
    PEXO_ASSIGN_OR_RETURN(std::string origin, CanonicalOrigin(entry));
    bool seen = false;
    for (const std::string& o : out) seen = seen || o == origin;
    if (!seen) out.push_back(std::move(origin));
  }
  return out;
}

}  // namespace pexo::webframes
