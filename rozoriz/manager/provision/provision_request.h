// The managed Windows installation request: the administrator's one private
// JSON file that, with the Manager's version and executable digest, decides
// everything an installation creates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/remoteweb/setup.h"

namespace pexo::manager::provision {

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

struct MySQLProvision {
  std::string rozorizUrl;  // the backend's
  std::string adminUrl;    // the Manager's own administration account

  static constexpr auto kJsonFields = json::Fields(json::Field("rozorizUrl", &MySQLProvision::rozorizUrl),
                                                   json::Field("adminUrl", &MySQLProvision::adminUrl));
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
  std::optional<remoteweb::Setup> remoteWeb;  // omitted when absent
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

  // The rules in order; the first failure is returned. The remote Web setup
  // is judged by its own rules, the MySQL pair by the state's URL check.
  Status Validate() const;
};

// 1..kProvisionRequestLimit bytes of exactly one strict request, then Validate.
Result<WindowsProvisionRequest> DecodeWindowsProvisionRequest(std::string_view bytes);

// The setup's own rules, then its listener port (as written) differs from
// the local control port.
Status validateInitialRemoteWeb(const remoteweb::Setup& setup, int64_t port);

// Lower-case hex SHA-256 of the decoded request's compact encoding: the same
// for every spelling of the same request.
std::string windowsProvisionRequestDigest(const WindowsProvisionRequest& request);

}  // namespace pexo::manager::provision
