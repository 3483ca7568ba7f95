#include "rozoriz/cmd/pexo-runtime-manager/remote_web.h"

#include <set>
#include <string>

#include "core/base/text.h"
#include "core/json/value.h"
#include "rozoriz/cmd/pexo-runtime-manager/flags.h"

namespace pexo::cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Canonical decimal 1024..65535.
bool ParsePort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  int v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1024 || v > 65535) return false;
  port = v;
  return true;
}

// "host:port" or "[v6]:port".
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return IsLiteralIPv6(host);
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return host.find(':') == std::string_view::npos;
}

// A lower-case DNS name or literal address of an origin.
bool IsOriginHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (IsLiteralIPv4(host)) return true;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || c == '-')) return false;
    if (c == '-' && label == 0) return false;
    if (++label > 63) return false;
  }
  return label > 0 && host.back() != '-';
}

}  // namespace

bool IsLiteralIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int v = 0;
    while (i < text.size() && IsDigit(text[i])) {
      v = v * 10 + (text[i] - '0');
      if (i - start >= 3 || v > 255) return false;
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || (len > 1 && text[start] == '0')) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool IsLiteralIPv6(std::string_view text) {
  if (text.size() < 2 || text.size() > 45) return false;
  int groups = 0;
  bool gap = false;
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = true;
    i = 2;
    if (i == text.size()) return true;
  } else if (text[0] == ':') {
    return false;
  }
  while (i < text.size()) {
    // An embedded IPv4 address ends the text.
    size_t next = text.find(':', i);
    std::string_view piece = text.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (next == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      if (!IsLiteralIPv4(piece)) return false;
      groups += 2;
      break;
    }
    if (piece.empty() || piece.size() > 4) return false;
    for (char c : piece) {
      if (!IsHex(c)) return false;
    }
    ++groups;
    if (next == std::string_view::npos) break;
    i = next + 1;
    if (i < text.size() && text[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;
    }
  }
  return gap ? groups < 8 : groups == 8;
}

Result<RemoteWebSetup> DecodeRemoteWebSetup(std::string_view bytes) {
  PEXO_ASSIGN_OR_RETURN(json::Value v, json::Parse(bytes));
  if (!v.is_object()) return Error("remote Web setup must be an object");
  RemoteWebSetup setup;
  std::set<std::string> seen;
  for (const auto& m : v.members()) {
    if (!seen.insert(m.name).second) return Error("repeated remote Web setup member " + Quote(m.name));
    if (m.name == "formatVersion") {
      if (m.value.is_null()) continue;
      const std::string& t = m.value.text();
      if (!m.value.is_number() || t.find_first_of(".eE") != std::string::npos) {
        return Error("remote Web formatVersion must be an integer");
      }
      Result<int64_t> n = ParseOptionInteger(t);
      if (!n.ok()) return Error("remote Web formatVersion must be an integer");
      setup.formatVersion = *n;
    } else if (m.name == "address") {
      if (m.value.is_null()) continue;
      if (!m.value.is_string()) return Error("remote Web address must be a string");
      setup.address = m.value.text();
    } else if (m.name == "origins") {
      if (m.value.is_null()) continue;
      if (!m.value.is_array()) return Error("remote Web origins must be a list");
      setup.origins.clear();
      for (const auto& item : m.value.items()) {
        if (!item.is_string()) return Error("remote Web origin must be a string");
        setup.origins.push_back(item.text());
      }
    } else {
      return Error("unknown remote Web setup member " + Quote(m.name));
    }
  }
  return setup;
}

Status ValidateRemoteWebSetup(const RemoteWebSetup& setup) {
  if (setup.formatVersion != 1) return Error("remote Web setup formatVersion 1 required");
  std::string_view host, port_text;
  int port = 0;
  if (!SplitHostPort(setup.address, host, port_text) || !ParsePort(port_text, port) ||
      !(IsLiteralIPv4(host) || IsLiteralIPv6(host))) {
    return Error("remote Web listener requires a literal IP address and a port of 1024-65535");
  }
  if (setup.origins.empty() || setup.origins.size() > 16) return Error("remote Web requires 1 to 16 origins");
  std::set<std::string> distinct;
  for (const std::string& origin : setup.origins) {
    constexpr std::string_view kScheme = "https://";
    std::string_view rest(origin);
    std::string_view oh, op;
    int origin_port = 0;
    if (rest.substr(0, kScheme.size()) != kScheme) return Error("remote Web origin must be https");
    rest.remove_prefix(kScheme.size());
    bool bracketed = !rest.empty() && rest[0] == '[';
    if (!SplitHostPort(rest, oh, op) || !ParsePort(op, origin_port) || origin_port != port) {
      return Error("remote Web origin must name the listener's port");
    }
    bool lower_v6 = bracketed && oh.find_first_of("ABCDEF") == std::string_view::npos;
    if (!(bracketed ? lower_v6 : IsOriginHost(oh))) return Error("remote Web origin host must be lower-case");
    if (!distinct.insert(origin).second) return Error("remote Web origins must differ");
  }
  return Status();
}

}  // namespace pexo::cli
