// The managed Windows installation request: the administrator's one private
// JSON file that, with the Manager's version and executable digest, decides
// everything an installation creates.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::manager {

inline constexpr size_t kProvisionRequestLimit = 1048576;

inline constexpr std::string_view kProvisionRequestStrict = "strict bounded Windows provisioning request required";
inline constexpr std::string_view kProvisionIdentity =
    "explicit Windows project/profile and unprivileged control port required";
inline constexpr std::string_view kProvisionSecrets = "private authentication and recovery secrets required";
inline constexpr std::string_view kProvisionEnrollment = "explicit signing and backend protocol enrollment required";
inline constexpr std::string_view kProvisionKeyName = "invalid company signing key identity";
inline constexpr std::string_view kProvisionKeyValue = "invalid company public signing key";
inline constexpr std::string_view kProvisionProtocol = "invalid backend protocol enrollment";
inline constexpr std::string_view kProvisionNative = "Windows native protocol must be explicitly 31 or omitted";
inline constexpr std::string_view kProvisionRenderer =
    "explicit Windows desktop SID and native protocol must be enrolled together";
inline constexpr std::string_view kProvisionPortsDistinct = "remote HTTPS and local control ports must be distinct";
inline constexpr std::string_view kProvisionRuleMissing = "Windows provisioning rule not available";

// The remote HTTPS listener asked for at installation.
struct RemoteWebSetup {
  int64_t formatVersion = 0;
  std::string address;  // "host:port", an IPv6 host in brackets
  std::vector<std::string> origins;

  bool operator==(const RemoteWebSetup&) const = default;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &RemoteWebSetup::formatVersion),
                   json::Field("address", &RemoteWebSetup::address), json::Field("origins", &RemoteWebSetup::origins));
};

struct MySQLProvision {
  std::string rozorizUrl;  // the backend's
  std::string adminUrl;    // the Manager's own administration account

  static constexpr auto kJsonFields = json::Fields(json::Field("rozorizUrl", &MySQLProvision::rozorizUrl),
                                                   json::Field("adminUrl", &MySQLProvision::adminUrl));
};

// The checks an installation borrows from its neighbours: the remote Web
// setup and report rules and the state's MySQL URL rule. A rule left unset
// refuses whatever needs it.
struct ProvisionRules {
  // The setup's own rules (address, origins).
  std::function<Status(const RemoteWebSetup& setup)> remoteWebSetup;
  // A recorded remote Web report is valid for `setup` at `configuredAt`
  // (RFC 3339, up to nine fractional digits).
  std::function<Status(const RemoteWebSetup& setup, const json::RawJson& report, std::string_view configuredAt)>
      remoteWebReport;
  // The backend and administration MySQL URLs.
  std::function<Status(std::string_view rozorizUrl, std::string_view adminUrl)> mysqlURLs;
};

struct WindowsProvisionRequest {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  int64_t port = 0;
  std::map<std::string, std::string> trustedKeys;  // key name -> PEM public key
  std::vector<std::string> backendProtocols;
  std::vector<int64_t> nativeProtocols;  // omitted when empty
  std::string rendererSid;               // omitted when empty
  std::string authSecret;
  std::string backupPassphrase;
  std::optional<RemoteWebSetup> remoteWeb;  // omitted when absent
  bool hostControl = false;                 // omitted when false
  std::optional<MySQLProvision> mysql;      // omitted when absent

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &WindowsProvisionRequest::formatVersion),
      json::Field("projectId", &WindowsProvisionRequest::projectId),
      json::Field("profileId", &WindowsProvisionRequest::profileId),
      json::Field("port", &WindowsProvisionRequest::port),
      json::Field("trustedKeys", &WindowsProvisionRequest::trustedKeys),
      json::Field("backendProtocols", &WindowsProvisionRequest::backendProtocols),
      json::Field("nativeProtocols", &WindowsProvisionRequest::nativeProtocols, json::kOmitEmpty),
      json::Field("rendererSid", &WindowsProvisionRequest::rendererSid, json::kOmitEmpty),
      json::Field("authSecret", &WindowsProvisionRequest::authSecret),
      json::Field("backupPassphrase", &WindowsProvisionRequest::backupPassphrase),
      json::Field("remoteWeb", &WindowsProvisionRequest::remoteWeb, json::kOmitEmpty),
      json::Field("hostControl", &WindowsProvisionRequest::hostControl, json::kOmitEmpty),
      json::Field("mysql", &WindowsProvisionRequest::mysql, json::kOmitEmpty));

  // The rules in order; the first failure is returned.
  Status Validate(const ProvisionRules& rules) const;
};

// 1..kProvisionRequestLimit bytes of exactly one strict request, then Validate.
Result<WindowsProvisionRequest> DecodeWindowsProvisionRequest(std::string_view bytes, const ProvisionRules& rules);

// The setup's own rules, then its listener port (as written) differs from
// the local control port.
Status validateInitialRemoteWeb(const RemoteWebSetup& setup, int64_t port, const ProvisionRules& rules);

// Lower-case hex SHA-256 of the decoded request's compact encoding: the same
// for every spelling of the same request.
std::string windowsProvisionRequestDigest(const WindowsProvisionRequest& request);

}  // namespace pexo::manager
