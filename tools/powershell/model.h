// The network adapters of an emulated host, as the Windows PowerShell
// stand-in sees and changes them: physical and virtual adapters with their
// IPv4 interface, active and persistent stores, DHCP lease, DNS client and
// the NameServer registry value, plus the other hosts of the LAN (duplicate
// address detection) and fault switches for the next calls.
//
// Kept in <host root>/network/model.json; every start of the stand-in is
// recorded as one line (its process id) in <host root>/network/invocations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::powershell {

struct ModelAddress {
  std::string address;
  int64_t prefix = 24;
  std::string origin = "Manual";  // PrefixOrigin: Manual, Dhcp, WellKnown, RouterAdvertisement
  bool skipAsSource = false;
  std::string state = "Preferred";  // AddressState (active store): Preferred, Tentative, Duplicate
  static constexpr auto kJsonFields = json::Fields(
      json::Field("address", &ModelAddress::address), json::Field("prefix", &ModelAddress::prefix),
      json::Field("origin", &ModelAddress::origin), json::Field("skipAsSource", &ModelAddress::skipAsSource),
      json::Field("state", &ModelAddress::state));
  friend bool operator==(const ModelAddress&, const ModelAddress&) = default;
};

struct ModelRoute {
  std::string nextHop;
  uint32_t metric = 0;
  std::string protocol = "NetMgmt";  // NetMgmt, Dhcp, Local, ...
  static constexpr auto kJsonFields =
      json::Fields(json::Field("nextHop", &ModelRoute::nextHop), json::Field("metric", &ModelRoute::metric),
                   json::Field("protocol", &ModelRoute::protocol));
  friend bool operator==(const ModelRoute&, const ModelRoute&) = default;
};

// One policy store of the IPv4 interface (default routes only).
struct ModelStore {
  std::vector<ModelAddress> addresses;
  std::vector<ModelRoute> routes;
  static constexpr auto kJsonFields = json::Fields(json::Field("addresses", &ModelStore::addresses),
                                                   json::Field("routes", &ModelStore::routes));
  friend bool operator==(const ModelStore&, const ModelStore&) = default;
};

// What the LAN's DHCP server hands out.
struct ModelLease {
  std::string address;
  int64_t prefix = 24;
  std::string gateway;
  std::vector<std::string> dns;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("address", &ModelLease::address), json::Field("prefix", &ModelLease::prefix),
                   json::Field("gateway", &ModelLease::gateway), json::Field("dns", &ModelLease::dns));
};

struct ModelAdapter {
  std::string guid;        // lower-case hyphenated
  std::string mac;         // as Windows prints it: "00-15-5D-01-02-03"
  std::string name;        // the alias
  uint32_t index = 0;
  bool physical = true;
  bool hidden = false;
  uint32_t medium = 14;    // NdisPhysicalMedium: 14 is 802.3
  bool connected = true;   // MediaConnectState 1
  int64_t ipInterfaces = 1;  // IPv4 interfaces for the index
  bool dhcp = true;
  bool ignoreDefaultRoutes = false;
  ModelStore active;
  ModelStore persistent;
  std::optional<ModelLease> lease;
  int64_t dnsClients = 1;  // IPv4 DNS client entries
  bool registryKey = true;
  json::RawJson nameServer;  // the NameServer value: absent, text, or another type
  static constexpr auto kJsonFields = json::Fields(
      json::Field("guid", &ModelAdapter::guid), json::Field("mac", &ModelAdapter::mac),
      json::Field("name", &ModelAdapter::name), json::Field("index", &ModelAdapter::index),
      json::Field("physical", &ModelAdapter::physical), json::Field("hidden", &ModelAdapter::hidden),
      json::Field("medium", &ModelAdapter::medium), json::Field("connected", &ModelAdapter::connected),
      json::Field("ipInterfaces", &ModelAdapter::ipInterfaces), json::Field("dhcp", &ModelAdapter::dhcp),
      json::Field("ignoreDefaultRoutes", &ModelAdapter::ignoreDefaultRoutes),
      json::Field("active", &ModelAdapter::active), json::Field("persistent", &ModelAdapter::persistent),
      json::Field("lease", &ModelAdapter::lease, json::kOmitEmpty),
      json::Field("dnsClients", &ModelAdapter::dnsClients), json::Field("registryKey", &ModelAdapter::registryKey),
      json::Field("nameServer", &ModelAdapter::nameServer, json::kOmitEmpty));
};

// Fault switches, applied to every call while set.
struct ModelFaults {
  int64_t delayMs = 0;          // sleep before answering
  bool hang = false;            // never answer
  bool crash = false;           // die of an access violation
  int64_t stdoutBytes = 0;      // write this many bytes to standard output, exit 0
  int64_t stderrBytes = 0;      // write this many bytes to standard error, exit 1
  std::string fail;             // exit 1 with this text on standard error ("" none)
  bool failSilently = false;    // exit 1 with nothing on standard error
  // A malformed reply: "empty", "extra-member", "version", "no-snapshot",
  // "other-adapter", "other-alias", "invalid-snapshot", "not-json", "trailing".
  std::string reply;
  bool failAfterClear = false;  // apply/restore stop after the clearing step
  bool dadPending = false;      // new addresses stay Tentative
  static constexpr auto kJsonFields = json::Fields(
      json::Field("delayMs", &ModelFaults::delayMs, json::kOmitEmpty),
      json::Field("hang", &ModelFaults::hang, json::kOmitEmpty),
      json::Field("crash", &ModelFaults::crash, json::kOmitEmpty),
      json::Field("stdoutBytes", &ModelFaults::stdoutBytes, json::kOmitEmpty),
      json::Field("stderrBytes", &ModelFaults::stderrBytes, json::kOmitEmpty),
      json::Field("fail", &ModelFaults::fail, json::kOmitEmpty),
      json::Field("failSilently", &ModelFaults::failSilently, json::kOmitEmpty),
      json::Field("reply", &ModelFaults::reply, json::kOmitEmpty),
      json::Field("failAfterClear", &ModelFaults::failAfterClear, json::kOmitEmpty),
      json::Field("dadPending", &ModelFaults::dadPending, json::kOmitEmpty));
};

struct Model {
  std::vector<ModelAdapter> adapters;
  std::vector<std::string> lanAddresses;  // IPv4 addresses other hosts use
  ModelFaults faults;
  static constexpr auto kJsonFields = json::Fields(json::Field("adapters", &Model::adapters),
                                                   json::Field("lanAddresses", &Model::lanAddresses),
                                                   json::Field("faults", &Model::faults));

  ModelAdapter* Find(std::string_view guid);
};

// The model of the current host (an empty one when none was saved).
Result<Model> LoadModel();
Status SaveModel(const Model& model);
// The process ids of the stand-in's starts, oldest first.
Result<std::vector<uint32_t>> Invocations();
Status RecordInvocation(uint32_t pid);

// A Linux file of the host's own records: its text ("" and `missing` set
// when it cannot be opened), and its replacement through a renamed copy.
Result<std::string> ReadText(const std::string& path, bool* missing);
Status ReplaceText(const std::string& path, const std::string& text);

// Copies the stand-in program to the current host as
// C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe.
Status InstallStandIn(const std::string& program);

}  // namespace pexo::powershell
