// Host network records: the IPv4 configuration the backend asks for, the
// identity and IPv4 snapshot of one physical Ethernet adapter, the list entry
// shown to the backend, the coded error of every network operation, and the
// two comparisons (candidate and restored). Decoding, validation and
// comparison only; a value that cannot be represented exactly is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::engine {

// The coded error meant for the backend: snake_case code, Italian message.
// Its text is the message.
class NetworkErrorNode final : public ErrorNode {
 public:
  static constexpr ErrorKind kKind{"network"};
  NetworkErrorNode(std::string code, std::string message, Status cause)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Text() const override { return message_; }
  const ErrorKind* Kind() const override { return &kKind; }
  std::vector<Status> Causes() const override;
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
  Status cause_;
};

Status NetworkError(std::string code, std::string message, Status cause = Status());
// The first coded network error in the chain, or null.
const NetworkErrorNode* FindNetworkError(const Status& status);

// Bounds of the records and of a script reply.
inline constexpr size_t kMaxConfigurationDns = 4;
inline constexpr size_t kMaxSnapshotDns = 4;
inline constexpr size_t kMaxManualAddresses = 32;
inline constexpr size_t kMaxManualDefaultRoutes = 8;
inline constexpr size_t kMaxObservedAddresses = 64;
inline constexpr size_t kMaxActiveDns = 16;
inline constexpr size_t kMaxWindowsReply = 1 << 20;

// The IPv4 configuration of one interface. Decoding starts from the
// defaults below, demands `method`, trims and checks every member and
// ignores members it does not know.
struct NetworkConfiguration {
  std::string method;  // "auto" (DHCP) or "manual"
  std::string address;
  int64_t prefix = 24;
  std::string gateway;
  std::vector<std::string> dns;
  bool defaultRoute = true;
  bool autoconnect = true;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("method", &NetworkConfiguration::method), json::Field("address", &NetworkConfiguration::address),
      json::Field("prefix", &NetworkConfiguration::prefix), json::Field("gateway", &NetworkConfiguration::gateway),
      json::Field("dns", &NetworkConfiguration::dns),
      json::Field("defaultRoute", &NetworkConfiguration::defaultRoute),
      json::Field("autoconnect", &NetworkConfiguration::autoconnect));
  Status FromJson(const json::Value& v);
  friend bool operator==(const NetworkConfiguration&, const NetworkConfiguration&) = default;
};

// Decodes a configuration from its JSON text.
Result<NetworkConfiguration> DecodeNetworkConfiguration(std::string_view bytes);

// Whether `name` is a valid interface name on `platform` ("windows" or
// "linux"; any other platform has none).
bool ValidNetworkInterfaceName(std::string_view name, std::string_view platform);

using JSONMembers = std::map<std::string, json::Value>;
// The members of a JSON object; each name must be present ("Campo
// richiesto: <name>"), and for the non-null form not null ("Campo non
// valido: <name>"). A value that is not an object fails as decoding does.
Result<JSONMembers> requireJSONMembers(const json::Value& v, const std::vector<std::string_view>& names);
Result<JSONMembers> requireJSONNonNullMembers(const json::Value& v, const std::vector<std::string_view>& names);

// Canonical UUID text: lower-case, hyphenated, not all zeros.
bool validUUID(std::string_view text);
// Canonical dotted-decimal IPv4 text (no leading zeros, no ':').
bool ValidIPv4(std::string_view text);
// A unicast IPv4 address: canonical, not 0.0.0.0, not multicast, and not
// loopback unless allowed.
bool windowsUnicastIPv4(std::string_view text, bool loopback_allowed);

// Serialises and decodes again; any failure is the coded error
// invalid_network_configuration.
Result<NetworkConfiguration> normalizeConfiguration(const NetworkConfiguration& configuration);
// normalizeConfiguration plus the Windows address rules.
Result<NetworkConfiguration> normalizeWindowsConfiguration(const NetworkConfiguration& configuration);

// The identity of one physical Ethernet adapter.
struct WindowsAdapter {
  std::string guid;
  std::string macAddress;
  std::string name;
  uint32_t index = 0;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("guid", &WindowsAdapter::guid), json::Field("macAddress", &WindowsAdapter::macAddress),
                   json::Field("name", &WindowsAdapter::name), json::Field("index", &WindowsAdapter::index));
  Status Validate() const;
  friend bool operator==(const WindowsAdapter&, const WindowsAdapter&) = default;
};

// A manually configured active address.
struct WindowsAddress {
  std::string address;
  int64_t prefix = 0;
  bool skipAsSource = false;
  bool persistent = false;  // also in the persistent store

  static constexpr auto kJsonFields = json::Fields(
      json::Field("address", &WindowsAddress::address), json::Field("prefix", &WindowsAddress::prefix),
      json::Field("skipAsSource", &WindowsAddress::skipAsSource),
      json::Field("persistent", &WindowsAddress::persistent));
  // Every member must be present and not null.
  Status FromJson(const json::Value& v);
  friend bool operator==(const WindowsAddress&, const WindowsAddress&) = default;
};

// A manually configured active default route.
struct WindowsDefaultRoute {
  std::string gateway;
  uint32_t metric = 0;
  bool persistent = false;

  static constexpr auto kJsonFields = json::Fields(json::Field("gateway", &WindowsDefaultRoute::gateway),
                                                   json::Field("metric", &WindowsDefaultRoute::metric),
                                                   json::Field("persistent", &WindowsDefaultRoute::persistent));
  Status FromJson(const json::Value& v);
  friend bool operator==(const WindowsDefaultRoute&, const WindowsDefaultRoute&) = default;
};

// The list entry the backend sees for one adapter.
struct Interface {
  std::string name;
  std::string macAddress;
  std::string state;  // "connected" or "disconnected"
  bool carrier = false;
  std::string connectionName;
  std::string connectionUuid;
  std::vector<std::string> addresses;
  std::string gateway;
  std::vector<std::string> dns;
  NetworkConfiguration configuration;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("name", &Interface::name), json::Field("macAddress", &Interface::macAddress),
      json::Field("state", &Interface::state), json::Field("carrier", &Interface::carrier),
      json::Field("connectionName", &Interface::connectionName),
      json::Field("connectionUuid", &Interface::connectionUuid), json::Field("addresses", &Interface::addresses),
      json::Field("gateway", &Interface::gateway), json::Field("dns", &Interface::dns),
      json::Field("configuration", &Interface::configuration));
  friend bool operator==(const Interface&, const Interface&) = default;
};

// The complete IPv4 state of one physical Ethernet adapter.
struct WindowsSnapshot {
  WindowsAdapter adapter;
  bool physicalEthernet = false;
  bool carrier = false;
  bool dhcp = false;
  bool ignoreDefaultRoutes = false;
  bool dnsAutomatic = false;
  std::vector<std::string> dns;
  std::vector<WindowsAddress> manualAddresses;
  std::vector<WindowsDefaultRoute> manualDefaultRoutes;
  std::vector<std::string> addresses;  // a.b.c.d/n
  std::vector<std::string> activeDns;
  std::string activeGateway;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("adapter", &WindowsSnapshot::adapter),
      json::Field("physicalEthernet", &WindowsSnapshot::physicalEthernet),
      json::Field("carrier", &WindowsSnapshot::carrier), json::Field("dhcp", &WindowsSnapshot::dhcp),
      json::Field("ignoreDefaultRoutes", &WindowsSnapshot::ignoreDefaultRoutes),
      json::Field("dnsAutomatic", &WindowsSnapshot::dnsAutomatic), json::Field("dns", &WindowsSnapshot::dns),
      json::Field("manualAddresses", &WindowsSnapshot::manualAddresses),
      json::Field("manualDefaultRoutes", &WindowsSnapshot::manualDefaultRoutes),
      json::Field("addresses", &WindowsSnapshot::addresses), json::Field("activeDns", &WindowsSnapshot::activeDns),
      json::Field("activeGateway", &WindowsSnapshot::activeGateway));
  // Every member must be present and not null; the result is checked.
  Status FromJson(const json::Value& v);
  Status Validate() const;
  Interface publicInterface() const;
  friend bool operator==(const WindowsSnapshot&, const WindowsSnapshot&) = default;
};

// Decodes one snapshot, address or route from its JSON text with the
// required-member rule (and, for a snapshot, the snapshot check).
Result<WindowsSnapshot> UnmarshalWindowsSnapshot(std::string_view bytes);
Result<WindowsAddress> UnmarshalWindowsAddress(std::string_view bytes);
Result<WindowsDefaultRoute> UnmarshalWindowsDefaultRoute(std::string_view bytes);

// The required-member rule of the Windows records: `v` must be an object
// holding each name with a value other than null.
Status windowsObjectFields(const json::Value& v, const std::vector<std::string_view>& names);

// Strict reply decoding: 1 to 1 MiB, exactly one JSON value, no member the
// record lacks.
template <class T>
Status decodeWindowsReply(std::string_view bytes, T& target);

// Whether an observed snapshot carries `configuration` (with persistent
// entries when `persistent`).
bool windowsCandidate(bool persistent, const NetworkConfiguration& configuration, const WindowsSnapshot& observed);
// Whether a restore brought back the before-snapshot.
bool windowsSnapshotRestored(const WindowsSnapshot& before, const WindowsSnapshot& restored);

// ---------------------------------------------------------------------------

namespace detail {
Status BoundedReply(std::string_view bytes);
Status StrictReplyError(Status cause);
}  // namespace detail

template <class T>
Status decodeWindowsReply(std::string_view bytes, T& target) {
  PEXO_RETURN_IF_ERROR(detail::BoundedReply(bytes));
  Status st = json::strictJSON(bytes, target);
  if (!st.ok()) return detail::StrictReplyError(std::move(st));
  return Status::Ok();
}

}  // namespace pexo::engine
