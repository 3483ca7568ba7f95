/*
 * Decodes, checks and compares IPv4 configurations and Windows adapter snapshots. JSON text is
 * parsed, then a record's FromJson fills a local copy and assigns it only once its checks pass, so
 * a failed decode leaves the target unchanged. Configurations are trimmed and may hold unknown
 * members, while the Windows records demand each listed member and refuse unknown ones. Addresses
 * are held as canonical text, which lets the duplicate checks and the two snapshot comparisons at
 * the end work on plain strings.
 */
#include "core/engine/network.h"

#include <algorithm>
#include <set>

#include "core/base/text.h"
#include "core/base/uuid.h"

namespace pexo::engine {

// An ok cause, the default in NetworkError, stands for no cause, so the list stays empty instead
// of holding a success status.
std::vector<Status> NetworkErrorNode::Causes() const {
  if (cause_.ok()) return {};
  return {cause_};
}

Status NetworkError(std::string code, std::string message, Status cause) {
  return Status(std::make_shared<NetworkErrorNode>(std::move(code), std::move(message), std::move(cause)));
}

const NetworkErrorNode* FindNetworkError(const Status& status) { return FindIn<NetworkErrorNode>(status); }

namespace {

constexpr std::string_view kInvalidConfiguration = "Configurazione IPv4 non valida";

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends at U+200A, so the zero width space U+200B does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The rune that ends at `end` (exclusive), walking back over continuation bytes.
Rune LastRune(std::string_view s) {
  // The view must not be empty, or size() - 1 wraps around; callers check this first. The walk
  // back covers at most four bytes, the longest UTF-8 sequence.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  Rune r = DecodeRune(s, start);
  // The decoded rune has to end exactly at the end of the text. For 'a' followed by a stray 0x80
  // the walk stops at 'a', whose length of 1 leaves a byte over, so the result is marked invalid.
  if (start + r.length != s.size()) return Rune{0xFFFD, 1, false};
  return r;
}

// Unicode white space trimmed at both ends.
std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s, 0);
    // An invalid byte ends the trimming, so malformed text is kept for later checks instead of
    // being cut away.
    if (!r.valid || !IsUnicodeSpace(r.value)) break;
    s.remove_prefix(r.length);
  }
  while (!s.empty()) {
    Rune r = LastRune(s);
    if (!r.valid || !IsUnicodeSpace(r.value)) break;
    s.remove_suffix(r.length);
  }
  return std::string(s);
}

bool ParseIPv4(std::string_view text, uint32_t& out) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
    size_t n = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') ++n;
    // "0" passes but "01" does not, so an address has just one spelling. Code that compares
    // addresses as strings depends on this.
    if (n == 0 || n > 3 || (n > 1 && text[0] == '0')) return false;
    uint32_t octet = 0;
    for (size_t i = 0; i < n; ++i) octet = octet * 10 + static_cast<uint32_t>(text[i] - '0');
    // Three digits give at most 999, so the octet cannot overflow before this test.
    if (octet > 255) return false;
    value = (value << 8) | octet;
    text.remove_prefix(n);
  }
  if (!text.empty()) return false;
  out = value;
  return true;
}

// "a.b.c.d/n" exactly as the canonical form prints it (the address is not masked).
bool ValidIPv4Prefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  uint32_t addr = 0;
  if (!ParseIPv4(text.substr(0, slash), addr)) return false;
  std::string_view bits = text.substr(slash + 1);
  // "/0" and "/24" pass this test; "/", "/08" and "/024" do not.
  if (bits.empty() || bits.size() > 2 || (bits.size() > 1 && bits[0] == '0')) return false;
  int n = 0;
  return ParseDecimal(bits, n) && n >= 0 && n <= 32;
}

// Six pairs of lower-case hex digits and five colons make 17 characters, with a colon at each
// index where i % 3 is 2. Upper-case digits are refused, which keeps one spelling per address.
bool ValidMac(std::string_view text) {
  if (text.size() != 17) return false;
  bool all_zero = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') all_zero = false;
  }
  // Correct only for 0-9 and a-f, which the loop above has already ensured.
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  const int first = hex(text[0]) * 16 + hex(text[1]);
  // The low bit of the first octet marks a group address: 01:... is refused, 02:... is accepted.
  return !all_zero && (first & 1) == 0;
}

// Fills the record from its declared fields. Going through the record's own FromJson would lead
// back here without end. A false return from DecodeDeclaredMember means an undeclared name, while
// true with `err` set means a declared member that failed. On error `out` may be partly filled, so
// callers pass a scratch record.
template <class R>
Status DecodePlain(const json::Value& v, R& out) {
  if (!v.is_object()) return Error("json: cannot decode " + std::string(json::Value::KindName(v.kind())) + " into object");
  json::DecodeState st;
  for (const json::Value::Member& m : v.members()) {
    Status err;
    if (!json::DecodeDeclaredMember(out, m.name, m.value, st, err)) return st.UnknownMember(m.name);
    if (!err.ok()) return err;
  }
  return Status::Ok();
}

// The Windows record rule: required members, then a strict plain decode of
// bounded bytes.
template <class R>
Status DecodeWindowsRecord(const json::Value& v, R& out, const std::vector<std::string_view>& names) {
  // Presence is checked first because the plain decode would leave an absent member at its
  // default; a missing `dhcp` would then read as false.
  PEXO_RETURN_IF_ERROR(windowsObjectFields(v, names));
  if (!v.raw().empty()) PEXO_RETURN_IF_ERROR(detail::BoundedReply(v.raw()));
  R plain;
  Status st = DecodePlain(v, plain);
  if (!st.ok()) return detail::StrictReplyError(std::move(st));
  out = std::move(plain);
  return Status::Ok();
}

// These lists have to match the kJsonFields of their records. A name found only here would be
// required and then refused as unknown; a field declared only there would become optional.
const std::vector<std::string_view> kAddressMembers = {"address", "prefix", "skipAsSource", "persistent"};
const std::vector<std::string_view> kRouteMembers = {"gateway", "metric", "persistent"};
const std::vector<std::string_view> kSnapshotMembers = {
    "adapter", "physicalEthernet", "carrier",   "dhcp",      "ignoreDefaultRoutes", "dnsAutomatic",
    "dns",     "manualAddresses",  "manualDefaultRoutes", "addresses", "activeDns", "activeGateway"};

template <class T>
Result<T> UnmarshalWindows(std::string_view bytes) {
  Result<json::Value> v = json::Parse(bytes);
  // Only parse failures are wrapped here, since FromJson words its own errors.
  if (!v.ok()) return Wrap(v.status(), "complete Windows IPv4 snapshot required");
  T out;
  PEXO_RETURN_IF_ERROR(out.FromJson(*v));
  return out;
}

}  // namespace

namespace detail {

Status BoundedReply(std::string_view bytes) {
  // The upper bound is inclusive: 1048576 bytes pass, one more does not.
  if (bytes.empty() || bytes.size() > kMaxWindowsReply) return Error("bounded Windows network result required");
  return Status::Ok();
}

Status StrictReplyError(Status cause) { return Wrap(std::move(cause), "strict Windows network result required"); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Configuration.

bool ValidIPv4(std::string_view text) {
  uint32_t addr = 0;
  return ParseIPv4(text, addr);
}

bool windowsUnicastIPv4(std::string_view text, bool loopback_allowed) {
  uint32_t addr = 0;
  if (!ParseIPv4(text, addr)) return false;
  if (addr == 0) return false;
  if ((addr >> 28) == 0xE) return false;  // 224.0.0.0/4
  if (!loopback_allowed && (addr >> 24) == 127) return false;
  return true;
}

Result<JSONMembers> requireJSONMembers(const json::Value& v, const std::vector<std::string_view>& names) {
  JSONMembers members;
  PEXO_RETURN_IF_ERROR(json::DecodeValue(v, members));  // null: no members
  // A null value therefore fails on the first name asked for, and passes if no names are given.
  for (std::string_view name : names) {
    if (members.find(std::string(name)) == members.end()) return Error("Campo richiesto: " + std::string(name));
  }
  return members;
}

Result<JSONMembers> requireJSONNonNullMembers(const json::Value& v, const std::vector<std::string_view>& names) {
  PEXO_ASSIGN_OR_RETURN(JSONMembers members, requireJSONMembers(v, names));
  for (std::string_view name : names) {
    // at() finds each name because requireJSONMembers has already confirmed it.
    if (members.at(std::string(name)).is_null()) return Error("Campo non valido: " + std::string(name));
  }
  return members;
}

Status NetworkConfiguration::FromJson(const json::Value& v) {
  NetworkConfiguration c;
  // Called only for its checks: it stops a missing or null method, and a value that is no object,
  // before the members are walked.
  PEXO_ASSIGN_OR_RETURN(JSONMembers members, requireJSONNonNullMembers(v, {"method"}));
  (void)members;
  json::DecodeState st;
  for (const json::Value::Member& m : v.members()) {
    Status err;
    // An unknown name returns false and is skipped, unlike in DecodePlain; only a declared member
    // that fails to decode ends the loop.
    if (json::DecodeDeclaredMember(c, m.name, m.value, st, err) && !err.ok()) return err;
  }
  // Trimming comes before the checks below, so an address of blanks counts as empty and the stored
  // text is canonical.
  c.address = TrimSpace(c.address);
  c.gateway = TrimSpace(c.gateway);
  if ((c.method != "auto" && c.method != "manual") || c.prefix < 0 || c.prefix > 32 ||
      c.dns.size() > kMaxConfigurationDns) {
    return Error(std::string(kInvalidConfiguration));
  }
  const bool address_ok = c.address.empty() || ValidIPv4(c.address);
  const bool gateway_ok = c.gateway.empty() || ValidIPv4(c.gateway);
  // Manual mode needs an address and auto mode must have none. The gateway is not tied to the mode
  // here.
  const bool mode_ok = c.method == "manual" ? !c.address.empty() : c.address.empty();
  if (!address_ok || !gateway_ok || !mode_ok) return Error("Indirizzo IPv4 non valido per la modalita scelta");
  for (std::string& server : c.dns) {
    server = TrimSpace(server);
    if (server.empty() || !ValidIPv4(server)) return Error("DNS IPv4 non valido");
  }
  *this = std::move(c);
  return Status::Ok();
}

Result<NetworkConfiguration> DecodeNetworkConfiguration(std::string_view bytes) {
  PEXO_ASSIGN_OR_RETURN(json::Value v, json::Parse(bytes));
  NetworkConfiguration c;
  PEXO_RETURN_IF_ERROR(c.FromJson(v));
  return c;
}

bool ValidNetworkInterfaceName(std::string_view name, std::string_view platform) {
  if (platform == "windows") {
    // The limit of 128 counts UTF-8 bytes, not characters. The checks below rely on this line:
    // LastRune needs a non-empty name.
    if (name.empty() || name.size() > 128 || !ValidUtf8(name)) return false;
    if (IsUnicodeSpace(DecodeRune(name, 0).value) || IsUnicodeSpace(LastRune(name).value)) return false;
    for (size_t i = 0; i < name.size();) {
      Rune r = DecodeRune(name, i);
      if (std::u32string_view(U"/\\:*?\"<>|").find(r.value) != std::u32string_view::npos) return false;
      // Refuses the control characters U+0000 to U+001F and U+007F to U+009F.
      if (r.value <= 0x1F || (r.value >= 0x7F && r.value <= 0x9F)) return false;
      i += r.length;
    }
    return true;
  }
  if (platform == "linux") {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
             c == '-';
    });
  }
  return false;
}

bool validUUID(std::string_view text) {
  Result<Uuid> u = Uuid::Parse(text);
  // Printing the parsed value and comparing it with the input refuses any other spelling that the
  // parser may accept.
  return u.ok() && !u->IsNil() && u->ToString() == text;
}

// The JSON round trip puts a configuration built in memory through the same trimming and checks as
// one that arrives as text. The input stays untouched; the returned copy is the normalized one.
Result<NetworkConfiguration> normalizeConfiguration(const NetworkConfiguration& configuration) {
  Result<std::string> bytes = json::EncodeCompact(configuration);
  // An encoding failure is carried into `again`, so the branch below gives both kinds of failure
  // the same code.
  Result<NetworkConfiguration> again =
      bytes.ok() ? DecodeNetworkConfiguration(*bytes) : Result<NetworkConfiguration>(bytes.status());
  if (!again.ok()) {
    return NetworkError("invalid_network_configuration", std::string(kInvalidConfiguration), again.status());
  }
  return again;
}

Result<NetworkConfiguration> normalizeWindowsConfiguration(const NetworkConfiguration& configuration) {
  PEXO_ASSIGN_OR_RETURN(NetworkConfiguration c, normalizeConfiguration(configuration));
  // Address and gateway face the unicast rule only in manual mode; the DNS servers below are
  // checked in both modes.
  if (c.method == "manual" &&
      (!windowsUnicastIPv4(c.address, false) || (!c.gateway.empty() && !windowsUnicastIPv4(c.gateway, false)))) {
    return NetworkError("invalid_network_configuration", "Indirizzo unicast IPv4 Windows non valido");
  }
  for (const std::string& server : c.dns) {
    if (!windowsUnicastIPv4(server, true)) {
      return NetworkError("invalid_network_configuration", "DNS unicast IPv4 Windows non valido");
    }
  }
  return c;
}

// ---------------------------------------------------------------------------
// Adapter and snapshot.

Status WindowsAdapter::Validate() const {
  // The index is unsigned but must also fit a signed 32-bit integer. Zero is refused, so an
  // adapter left at its defaults does not pass.
  if (!validUUID(guid) || !ValidNetworkInterfaceName(name, "windows") || index < 1 || index > 2147483647u ||
      !ValidMac(macAddress)) {
    return Error("canonical physical Windows adapter identity required");
  }
  return Status::Ok();
}

Status windowsObjectFields(const json::Value& v, const std::vector<std::string_view>& names) {
  if (!v.is_object()) return Error("complete Windows IPv4 snapshot required");
  for (std::string_view name : names) {
    const json::Value* m = v.Find(name);
    // Absent and null members get the same error, which names the first one found in list order.
    if (m == nullptr || m->is_null()) return Error("missing or null Windows IPv4 snapshot member: " + std::string(name));
  }
  return Status::Ok();
}

Status WindowsAddress::FromJson(const json::Value& v) { return DecodeWindowsRecord(v, *this, kAddressMembers); }

Status WindowsDefaultRoute::FromJson(const json::Value& v) { return DecodeWindowsRecord(v, *this, kRouteMembers); }

Status WindowsSnapshot::FromJson(const json::Value& v) {
  WindowsSnapshot s;
  PEXO_RETURN_IF_ERROR(DecodeWindowsRecord(v, s, kSnapshotMembers));
  // Address and route records check only their shape when decoded; their ranges and duplicates are
  // checked here, as part of the snapshot.
  PEXO_RETURN_IF_ERROR(s.Validate());
  *this = std::move(s);
  return Status::Ok();
}

Result<WindowsSnapshot> UnmarshalWindowsSnapshot(std::string_view bytes) {
  return UnmarshalWindows<WindowsSnapshot>(bytes);
}
Result<WindowsAddress> UnmarshalWindowsAddress(std::string_view bytes) {
  return UnmarshalWindows<WindowsAddress>(bytes);
}
Result<WindowsDefaultRoute> UnmarshalWindowsDefaultRoute(std::string_view bytes) {
  return UnmarshalWindows<WindowsDefaultRoute>(bytes);
}

Status WindowsSnapshot::Validate() const {
  PEXO_RETURN_IF_ERROR(adapter.Validate());
  // An empty activeGateway is valid and means that none is active. The size limits come before the
  // loops, which bounds the work below.
  if (!physicalEthernet || dns.size() > kMaxSnapshotDns || manualAddresses.size() > kMaxManualAddresses ||
      manualDefaultRoutes.size() > kMaxManualDefaultRoutes || addresses.size() > kMaxObservedAddresses ||
      activeDns.size() > kMaxActiveDns || (!activeGateway.empty() && !windowsUnicastIPv4(activeGateway, false))) {
    return Error("bounded complete physical Ethernet snapshot required");
  }
  // Holds views into this snapshot's own strings, which do not change during the call. It is
  // cleared between lists because one address may appear in several, such as a router that is both
  // gateway and DNS server.
  std::set<std::string_view> seen;
  for (const WindowsAddress& a : manualAddresses) {
    if (!windowsUnicastIPv4(a.address, false) || a.prefix < 0 || a.prefix > 32 || !seen.insert(a.address).second) {
      return Error("invalid or duplicate manual Windows IPv4 address");
    }
  }
  seen.clear();
  for (const WindowsDefaultRoute& r : manualDefaultRoutes) {
    if (!windowsUnicastIPv4(r.gateway, false) || r.metric > 65535 || !seen.insert(r.gateway).second) {
      return Error("invalid or duplicate manual Windows default route");
    }
  }
  seen.clear();
  for (const std::string& server : dns) {
    if (!windowsUnicastIPv4(server, true) || !seen.insert(server).second) {
      return Error("invalid or duplicate Windows DNS server");
    }
  }
  // With automatic DNS the configured list must be empty; servers in use can still appear in
  // activeDns.
  if (dnsAutomatic && !dns.empty()) {
    return Error("automatic Windows DNS must not snapshot a dynamic lease as an override");
  }
  for (const std::string& a : addresses) {
    if (!ValidIPv4Prefix(a)) return Error("invalid observed Windows IPv4 address");
  }
  for (const std::string& server : activeDns) {
    if (!windowsUnicastIPv4(server, true)) return Error("invalid active Windows DNS server");
  }
  return Status::Ok();
}

// The top-level gateway, DNS and addresses show what is active on the adapter, while
// `configuration` shows what is set. Nothing is validated here.
Interface WindowsSnapshot::publicInterface() const {
  Interface i;
  i.name = adapter.name;
  i.macAddress = adapter.macAddress;
  i.state = carrier ? "connected" : "disconnected";
  i.carrier = carrier;
  i.connectionName = adapter.name;
  i.connectionUuid = adapter.guid;
  i.addresses = addresses;
  i.gateway = activeGateway;
  i.dns = activeDns;
  NetworkConfiguration& c = i.configuration;
  c.method = dhcp ? "auto" : "manual";
  // A configuration holds one address, so only the first manual entry is shown. Under DHCP the
  // address stays empty and the prefix keeps its default of 24.
  if (!dhcp && !manualAddresses.empty()) {
    c.address = manualAddresses[0].address;
    c.prefix = manualAddresses[0].prefix;
  }
  if (!dhcp && !manualDefaultRoutes.empty()) c.gateway = manualDefaultRoutes[0].gateway;
  c.dns = dns;
  c.defaultRoute = !ignoreDefaultRoutes;
  // The snapshot has no matching member, so this is a constant.
  c.autoconnect = true;
  return i;
}

// ---------------------------------------------------------------------------
// Comparisons.

bool windowsSnapshotRestored(const WindowsSnapshot& before, const WindowsSnapshot& restored) {
  // An invalid snapshot does not count as restored, even when both sides are identical.
  if (!before.Validate().ok() || !restored.Validate().ok()) return false;
  // The GUID and MAC address alone identify the adapter. A changed name, index, carrier or
  // observed address does not fail the comparison.
  if (before.adapter.guid != restored.adapter.guid || before.adapter.macAddress != restored.adapter.macAddress) {
    return false;
  }
  // DNS servers are compared in order, so the same two servers swapped count as a difference.
  if (before.dhcp != restored.dhcp || before.ignoreDefaultRoutes != restored.ignoreDefaultRoutes ||
      before.dnsAutomatic != restored.dnsAutomatic || before.dns != restored.dns) {
    return false;
  }
  // Manual addresses and routes may come back in another order, so copies are sorted before
  // comparing. Validate has ruled out duplicate keys, so sorting by the address or gateway alone
  // gives a single order.
  auto by_address = [](const WindowsAddress& a, const WindowsAddress& b) { return a.address < b.address; };
  auto by_gateway = [](const WindowsDefaultRoute& a, const WindowsDefaultRoute& b) { return a.gateway < b.gateway; };
  std::vector<WindowsAddress> a1 = before.manualAddresses, a2 = restored.manualAddresses;
  std::sort(a1.begin(), a1.end(), by_address);
  std::sort(a2.begin(), a2.end(), by_address);
  std::vector<WindowsDefaultRoute> r1 = before.manualDefaultRoutes, r2 = restored.manualDefaultRoutes;
  std::sort(r1.begin(), r1.end(), by_gateway);
  std::sort(r2.begin(), r2.end(), by_gateway);
  // Equality covers whole entries, including prefix, skipAsSource, metric and persistent.
  return a1 == a2 && r1 == r2;
}

// Text is compared exactly, so `configuration` should already be normalized: an address with a
// leading blank would not match.
bool windowsCandidate(bool persistent, const NetworkConfiguration& configuration, const WindowsSnapshot& observed) {
  const NetworkConfiguration& c = configuration;
  const WindowsSnapshot& s = observed;
  if (!s.Validate().ok()) return false;
  const bool automatic = c.method == "auto";
  // The two flags have opposite senses: defaultRoute true requires ignoreDefaultRoutes false.
  if (s.dhcp != automatic || s.ignoreDefaultRoutes != !c.defaultRoute) return false;
  // An empty DNS list in the configuration asks for automatic DNS; otherwise the servers must
  // match in order.
  if (s.dnsAutomatic != c.dns.empty() || s.dns != c.dns) return false;
  if (!c.defaultRoute && !s.activeGateway.empty()) return false;
  if (c.method == "manual") {
    if (s.manualAddresses.size() != 1) return false;
    const WindowsAddress& a = s.manualAddresses[0];
    // `persistent` only adds a demand: a persistent entry is still accepted when the caller did
    // not ask for one.
    if (a.address != c.address || a.prefix != c.prefix || a.skipAsSource || (persistent && !a.persistent)) {
      return false;
    }
  } else if (!s.manualAddresses.empty()) {
    return false;
  }
  const bool expect_gateway = c.method == "manual" && c.defaultRoute && !c.gateway.empty();
  // In auto mode, without a default route or without a gateway, any manual default route left on
  // the adapter fails the match.
  if (!expect_gateway) return s.manualDefaultRoutes.empty();
  if (s.manualDefaultRoutes.size() != 1) return false;
  const WindowsDefaultRoute& r = s.manualDefaultRoutes[0];
  if (r.gateway != c.gateway) return false;
  // The active gateway is compared only while the link is up; without carrier the configured route
  // is enough.
  if (s.carrier && s.activeGateway != c.gateway) return false;
  if (persistent && !r.persistent) return false;
  return true;
}

}  // namespace pexo::engine
