#include "core/remoteweb/setup.h"

#include <set>

namespace pexo::remoteweb {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Canonical decimal 1024..65535: no sign, no leading zero.
bool UnprivilegedPort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return false;
  int v = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1024 && v <= 65535;
}

// "host:port" or "[v6]:port"; `bracketed` tells which.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port, bool& bracketed) {
  bracketed = !text.empty() && text[0] == '[';
  if (bracketed) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return host.find(':') == std::string_view::npos;
}

// Characters a URL host name may hold (letters of any case: the case rule
// comes after).
bool HostNameChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_' ||
         c == '~';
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

Result<std::vector<Authority>> Authorities(const Setup& setup) {
  std::string_view host, port;
  bool bracketed = false;
  if (setup.formatVersion != 1 || !SplitHostPort(setup.address, host, port, bracketed) ||
      !(bracketed ? IsLiteralIPv6(host) : IsLiteralIPv4(host)) || !UnprivilegedPort(port) ||
      setup.origins.empty() || setup.origins.size() > kMaxOrigins) {
    return Error(kSchemaRequired);
  }
  constexpr std::string_view kScheme = "https://";
  std::vector<Authority> out;
  std::set<std::string_view> seen;
  for (const std::string& origin : setup.origins) {
    std::string_view text(origin);
    if (text.size() > kMaxOriginBytes || text.substr(0, kScheme.size()) != kScheme) {
      return Error(kExactOriginsRequired);
    }
    std::string_view host_port = text.substr(kScheme.size());
    std::string_view oh, op;
    bool ob = false;
    if (host_port.find_first_of("/?#@*%\\\r\n") != std::string_view::npos ||
        !SplitHostPort(host_port, oh, op, ob) || oh.empty() || op != port || !seen.insert(host_port).second) {
      return Error(kExactOriginsRequired);
    }
    bool valid_host = true;
    if (ob) {
      valid_host = IsLiteralIPv6(oh);
    } else {
      for (char c : oh) valid_host = valid_host && HostNameChar(c);
    }
    if (!valid_host) return Error(kExactOriginsRequired);
    for (char c : host_port) {
      if (c >= 'A' && c <= 'Z') return Error(kLowercaseOrigin);
    }
    out.push_back(Authority{std::string(host_port), std::string(oh)});
  }
  return out;
}

Result<Setup> DecodeSetup(std::string_view bytes) { return json::strictJSON<Setup>(bytes); }

}  // namespace pexo::remoteweb
