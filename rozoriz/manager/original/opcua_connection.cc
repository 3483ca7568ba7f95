/*
 * Holds the rules for OPC UA connections: limits and defaults of the communication settings, their
 * JSON form, a digest that identifies a connection, syntax checks for endpoint URLs and node ids,
 * and conversion of JSON values to typed scalars. One table drives validation, defaults and JSON
 * output of the settings. The getters do not check limits, so ValidateCommunication has to run
 * before their results are relied on. ScalarMatches adds stricter rules about JSON form on top of
 * ScalarTypeId and ConvertScalar. The functions keep no state between calls.
 */
#include "rozoriz/manager/original/opcua_connection.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/sha256.h"
#include "core/managerwire/pem.h"

namespace pexo::manager::original {
namespace {

using std::chrono::milliseconds;

// The member pointer lets one loop reach a setting by table row; min and max are inclusive, and
// fallback applies when the setting is absent.
struct Range {
  std::string_view key;
  std::optional<int64_t> Communication::*member;
  int64_t min, max, fallback;
};

// Row order is part of the contract. The getters select rows by position, and CommunicationJson
// writes in this order, which feeds the digest in Key. Moving a row would return the wrong setting
// and change existing keys.
constexpr Range kRanges[] = {
    {"pollIntervalMs", &Communication::pollIntervalMs, 50, 60000, 500},
    {"requestTimeoutMs", &Communication::requestTimeoutMs, 100, 60000, 8000},
    {"maxNodesPerRead", &Communication::maxNodesPerRead, 1, 4096, 256},
    {"maxNodesPerWrite", &Communication::maxNodesPerWrite, 1, 4096, 256},
    {"reconnectFailureThreshold", &Communication::reconnectFailureThreshold, 1, 100, 3},
    {"reconnectDelayMs", &Communication::reconnectDelayMs, 50, 60000, 250},
    {"writeRetryCount", &Communication::writeRetryCount, 0, 5, 1},
    {"writeRetryDelayMs", &Communication::writeRetryDelayMs, 0, 2000, 50},
};

// Returns the stored value without clamping it. With reconnectDelayMs unset, index 5 yields 250; a
// stored 10 would come back as 10 although the minimum is 50.
int64_t setting(const Connection& c, size_t index) {
  const Range& r = kRanges[index];
  if (c.communication && (*c.communication).*r.member) return *((*c.communication).*r.member);
  return r.fallback;
}

Status finiteRequired() { return Error("finite numeric value required"); }

// Go's ParseFloat for decimal text: an optional sign, then the number.
bool parseFloatText(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool negative = false;
  // from_chars takes a leading minus but no plus, so the sign is handled here. The second test is
  // needed because "+-5" would otherwise reach from_chars as "-5" and be accepted.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  }
  // General format excludes hexadecimal but still reads "inf" and "nan", so the caller has to test
  // for finiteness. Comparing p with the end refuses trailing text such as "1.5x".
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (negative) out = -out;
  return true;
}

// Parses integers without passing through double, so all 64 bits survive. The fn argument only
// names the function in the error, as in strconv.ParseInt: parsing "12x": invalid syntax. Unsigned
// types refuse any sign.
template <class T>
Result<T> parseDecimal(std::string_view s, std::string_view fn) {
  const auto bad = [&](std::string_view why) {
    return Error(std::string("strconv.") + std::string(fn) + ": parsing \"" + std::string(s) + "\": " +
                 std::string(why));
  };
  std::string_view digits = s;
  bool negative = false;
  if (std::is_signed_v<T> && !digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return bad("invalid syntax");
  // Checking the digits first means that a later from_chars failure can only be a range error,
  // which keeps the two messages apart.
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return bad("invalid syntax");
  }
  T v{};
  // The minus goes back in before parsing because the lowest int64_t, -9223372036854775808, has no
  // positive counterpart to negate. A plus is dropped, since from_chars would reject it.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return bad("value out of range");
  return v;
}

// Expects a finite number without a fraction. The range test must come before the cast, because
// converting an out-of-range double to an integer is undefined. The callers' limits stay within
// 2^53, so they are exact as doubles.
template <class T>
Result<Scalar> whole(double d, int64_t lo, int64_t hi, int typeId) {
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    return Error("value outside supported scalar range (" + std::to_string(typeId) + ")");
  }
  return Scalar(static_cast<T>(d));
}

bool hostChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Empty text counts as all digits. ValidEndpointUrl relies on this for a missing port, while
// decimalIn excludes it separately.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Leading zeros are allowed. Digits too many for 64 bits fail in from_chars instead of wrapping to
// a small value.
template <class T>
bool decimalIn(std::string_view s, T max) {
  if (s.empty() || !allDigits(s)) return false;
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v <= static_cast<uint64_t>(max);
}

// The length of 36 is 32 hex digits plus hyphens at 8, 13, 18 and 23, the 8-4-4-4-12 form without
// braces.
bool guidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Absent settings are valid, and the first bad row in table order is reported. A pollIntervalMs of
// 49 gives "connection communication.pollIntervalMs is outside 50..60000".
Status ValidateCommunication(const Connection& c) {
  if (!c.communication) return Status();
  for (const Range& r : kRanges) {
    const std::optional<int64_t>& v = (*c.communication).*r.member;
    if (v && (*v < r.min || *v > r.max)) {
      return Error("connection communication." + std::string(r.key) + " is outside " + std::to_string(r.min) +
                   ".." + std::to_string(r.max));
    }
  }
  return Status();
}

milliseconds PollInterval(const Connection& c) { return milliseconds(setting(c, 0)); }
milliseconds RequestTimeout(const Connection& c) { return milliseconds(setting(c, 1)); }
int64_t MaxNodesPerRead(const Connection& c) { return setting(c, 2); }
int64_t MaxNodesPerWrite(const Connection& c) { return setting(c, 3); }
int64_t ReconnectFailureThreshold(const Connection& c) { return setting(c, 4); }
milliseconds ReconnectDelay(const Connection& c) { return milliseconds(setting(c, 5)); }

// Upper bound for one write with its retries: r + 1 attempts at the full timeout and r pauses
// between them. With the defaults and no fallback this is 8000 * 2 + 50 * 1 = 16050 ms.
milliseconds WriteBudget(const Connection& c, milliseconds fallback) {
  milliseconds t(8000);
  // The timeout is read directly because setting() would replace an unset value with 8000, and the
  // caller's fallback would never be used.
  if (c.communication && c.communication->requestTimeoutMs) {
    t = milliseconds(*c.communication->requestTimeoutMs);
  } else if (fallback > milliseconds(0)) {
    t = fallback;
  }
  const int64_t r = setting(c, 6);
  const milliseconds d(setting(c, 7));
  return t * (r + 1) + d * r;
}

// Only settings that are present are written, so an explicit default differs from an unset one:
// {"pollIntervalMs":500} against {}.
std::string CommunicationJson(const Communication& c) {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  for (const Range& r : kRanges) {
    if (!(c.*r.member)) continue;
    w.Key(r.key);
    w.Int(*(c.*r.member));
  }
  w.EndObject();
  return w.Take();
}

// The first six fields are written even when empty, while credentialRef and communication are left
// out when there is nothing to say.
void WriteConnection(json::Writer& w, const Connection& c) {
  w.BeginObject();
  w.Key("id");
  w.String(c.id);
  w.Key("endpointUrl");
  w.String(c.endpointUrl);
  w.Key("securityMode");
  w.String(c.securityMode);
  w.Key("securityPolicy");
  w.String(c.securityPolicy);
  w.Key("username");
  w.String(c.username);
  w.Key("password");
  w.String(c.password);
  if (!c.credentialRef.empty()) {
    w.Key("credentialRef");
    w.String(c.credentialRef);
  }
  if (c.communication) {
    w.Key("communication");
    w.Raw(CommunicationJson(*c.communication));
  }
  w.EndObject();
}

// Leaves out id and credentialRef, so connections with equal endpoint, security, login and
// settings share a key. JSON quoting keeps field boundaries distinct, so "ab","c" and "a","bc"
// differ. Communication that is present but empty adds "{}" and thus gives another key than none
// at all.
std::string Key(const Connection& c) {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginArray();
  for (const std::string* s : {&c.endpointUrl, &c.securityMode, &c.securityPolicy, &c.username, &c.password}) {
    w.String(*s);
  }
  if (c.communication) w.String(CommunicationJson(*c.communication));
  w.EndArray();
  return Sha256Hex(w.text());
}

// Accepts an opc.tcp URL, its scheme in any letter case, with a host and an optional port and
// path. User info, query and fragment are refused, as are spaces and control characters anywhere.
bool ValidEndpointUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "opc.tcp") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  // Brackets must be handled before looking for a port, since an IPv6 address contains colons
  // itself. In "[::1]:4840" the host is "::1" and the port "4840".
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
    for (char c : host) {
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return false;
    }
  } else {
    // Splitting at the last colon leaves any earlier one in the host, where the loop refuses it; a
    // bare "::1" fails this way.
    const size_t last = host.rfind(':');
    if (last != std::string_view::npos) {
      port = host.substr(last + 1);
      host = host.substr(0, last);
    }
    for (char c : host) {
      if (!hostChar(c) || c == ':') return false;
    }
  }
  // An empty port passes, and only digits are checked, not the size of the number.
  if (!allDigits(port)) return false;
  return !host.empty();
}

// For "ns=2;s=Line.Temp" the semicolon is at 4, so the namespace is "2" and the rest
// "s=Line.Temp". The prefix may be missing; a namespace above 65535 is refused.
bool ValidNodeId(std::string_view text) {
  std::string_view id = text;
  if (id.starts_with("ns=")) {
    const size_t semi = id.find(';');
    if (semi == std::string_view::npos || !decimalIn(id.substr(3, semi - 3), uint16_t{65535})) return false;
    id.remove_prefix(semi + 1);
  }
  if (id.size() < 2 || id[1] != '=') return false;
  const std::string_view value = id.substr(2);
  switch (id[0]) {
    case 'i':
      return decimalIn(value, uint32_t{4294967295u});
    case 's':
      return !value.empty();
    case 'g':
      return guidText(value);
    case 'b': {
      // Line breaks are refused here, so the result does not depend on how the decoder treats
      // them.
      std::optional<std::string> bytes = managerwire::DecodeBase64(value);
      return !value.empty() && bytes && value.find_first_of("\r\n") == std::string_view::npos;
    }
    default:
      return false;
  }
}

// Names are matched with exact case, and Enum shares the Int32 id, so enum values get the Int32
// range.
std::optional<int> ScalarTypeId(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kTypes[] = {
      {"Boolean", kBoolean}, {"SByte", kSByte},   {"Byte", kByte},         {"Int16", kInt16},   {"UInt16", kUInt16},
      {"Int32", kInt32},     {"UInt32", kUInt32}, {"Int64", kInt64},       {"UInt64", kUInt64}, {"Float", kFloat},
      {"Double", kDouble},   {"String", kString}, {"DateTime", kDateTime}, {"Enum", kInt32},
  };
  for (const auto& [n, id] : kTypes) {
    if (n == name) return id;
  }
  return std::nullopt;
}

// Branch order matters. Text for Int64 and UInt64 is parsed as an integer before the double path,
// which would round "9007199254740993" to 9007199254740992. Other numeric types accept a JSON
// number or numeric text.
Result<Scalar> ConvertScalar(const json::Value& value, int typeId) {
  if (typeId == kDateTime) {
    if (value.is_string()) {
      if (std::optional<managerwire::Timestamp> t = managerwire::ParseRfc3339(value.text())) return Scalar(*t);
    }
    return Error("valid DateTime string required");
  }
  if (typeId == kInt64 && value.is_string()) {
    PEXO_ASSIGN_OR_RETURN(int64_t v, parseDecimal<int64_t>(value.text(), "ParseInt"));
    return Scalar(v);
  }
  if (typeId == kUInt64 && value.is_string()) {
    PEXO_ASSIGN_OR_RETURN(uint64_t v, parseDecimal<uint64_t>(value.text(), "ParseUint"));
    return Scalar(v);
  }
  if (typeId == kBoolean) {
    if (value.is_bool()) return Scalar(value.bool_value());
    return Error("Boolean value required");
  }
  if (typeId == kString) {
    if (value.is_string()) return Scalar(value.text());
    return Error("String value required");
  }
  double d = 0;
  if (!(value.is_number() || value.is_string()) || !parseFloatText(value.text(), d) || !std::isfinite(d)) {
    return finiteRequired();
  }
  switch (typeId) {
    case kFloat:
      // The limit is the largest finite float; testing it first keeps the narrowing cast within
      // range.
      if (std::fabs(d) > 3.4028234663852886e38) return Error("Float overflow");
      return Scalar(static_cast<float>(d));
    case kDouble:
      return Scalar(d);
    default:
      break;
  }
  // Judges the value and not its spelling: 2.0 and 1e3 pass as integers, 2.5 does not.
  if (d != std::trunc(d)) return Error("integer value required");
  switch (typeId) {
    case kSByte:
      return whole<int8_t>(d, -128, 127, typeId);
    case kByte:
      return whole<uint8_t>(d, 0, 255, typeId);
    case kInt16:
      return whole<int16_t>(d, -32768, 32767, typeId);
    case kUInt16:
      return whole<uint16_t>(d, 0, 65535, typeId);
    case kInt32:
      return whole<int32_t>(d, -2147483648LL, 2147483647LL, typeId);
    case kUInt32:
      return whole<uint32_t>(d, 0, 4294967295LL, typeId);
    case kInt64:
      // Only JSON numbers get here for the 64-bit types. They stop at 2^53 - 1, because beyond it
      // neighbouring integers can share one double; larger values must be sent as strings.
      return whole<int64_t>(d, -9007199254740991LL, 9007199254740991LL, typeId);
    case kUInt64:
      return whole<uint64_t>(d, 0, 9007199254740991LL, typeId);
    default:
      return Error("value outside supported scalar range (" + std::to_string(typeId) + ")");
  }
}

// Stricter than ConvertScalar about JSON form: the string "5" is refused for Int32 and the number
// 5 for Int64, although both would convert. An unknown type name matches nothing.
bool ScalarMatches(const json::Value& value, std::string_view typeName) {
  const bool wantsString = typeName == "Int64" || typeName == "UInt64" || typeName == "DateTime";
  if (wantsString && !value.is_string()) return false;
  if (!wantsString && typeName != "String" && value.is_string()) return false;
  const std::optional<int> id = ScalarTypeId(typeName);
  if (!id) return false;
  return ConvertScalar(value, *id).ok();
}

}  // namespace pexo::manager::original
