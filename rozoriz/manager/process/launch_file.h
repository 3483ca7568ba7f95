// The one-start launch file the SYSTEM Manager hands the backend service, and
// the service-child receipt the backend host writes back. The receipt is
// bound to the launch bytes and both process ids and authenticated with the
// start's secret; the launch file is readable by the backend account only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/sid.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/process/process_services.h"

namespace pexo::manager::process {

inline constexpr std::string_view kLaunchStrictRequired = "strict enrolled Windows backend launch required";
inline constexpr std::string_view kLaunchSecretRequired = "private random backend launch secret required";
inline constexpr std::string_view kLaunchNativeIdentities =
    "separate Windows native identities and explicit protocol 31 required";
inline constexpr std::string_view kLaunchRendererDiffers =
    "signed renderer selection and private Windows native enrollment differ";
inline constexpr std::string_view kLaunchOnlySystem = "only the SYSTEM Manager may issue backend launches";
inline constexpr std::string_view kLaunchExists = "backend launch identity already exists or cannot be verified";
inline constexpr std::string_view kLaunchOwner = "backend launch must be owned by SYSTEM";
inline constexpr std::string_view kLaunchDaclRequired = "private backend launch DACL required";
inline constexpr std::string_view kLaunchAclUnsupported = "unsupported backend launch ACL";
inline constexpr std::string_view kLaunchAclIdentity = "invalid backend launch ACL identity";
inline constexpr std::string_view kLaunchAclGrants = "backend launch may grant only SYSTEM and read-only backend access";
inline constexpr std::string_view kLaunchPathRequired = "absolute protected backend launch required";
inline constexpr std::string_view kLaunchPathDiffers = "backend launch path differs from enrolled operation";
inline constexpr std::string_view kLaunchAncestorDacl = "protected backend launch ancestor DACL required";
inline constexpr std::string_view kLaunchNamespace = "fixed shared company namespace required";
inline constexpr std::string_view kReceiptIdentities = "exact backend service/child process identities required";
inline constexpr std::string_view kReceiptMismatch = "backend service receipt identity mismatch";
inline constexpr std::string_view kReceiptUnauthenticated = "backend service receipt authentication failed";

inline constexpr uint64_t kLaunchFileLimit = 1048576;
inline constexpr uint64_t kReceiptFileLimit = 65536;
// Rights the backend account may never hold on a launch file: generic write
// and all, write owner and DAC, delete, write attributes and extended
// attributes, append and write data.
inline constexpr uint32_t kLaunchBackendForbidden = 0x500D0116;
// READ_CONTROL, FILE_READ_ATTRIBUTES and FILE_TRAVERSE.
inline constexpr uint32_t kLaunchTraversalRights = 0x200A0;

struct BackendServiceLaunch {
  int64_t formatVersion = 1;
  config::Config config;
  std::string requestId;
  std::string releaseName;
  std::string buildId;
  std::string manifestSha256;
  int64_t port = 0;
  std::string startupOperationId;
  std::string managerSecret;
  std::map<std::string, std::string> environment;
  std::optional<WindowsViewerIdentity> windowsNative;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &BackendServiceLaunch::formatVersion),
      json::Field("config", &BackendServiceLaunch::config),
      json::Field("requestId", &BackendServiceLaunch::requestId),
      json::Field("releaseName", &BackendServiceLaunch::releaseName),
      json::Field("buildId", &BackendServiceLaunch::buildId),
      json::Field("manifestSha256", &BackendServiceLaunch::manifestSha256),
      json::Field("port", &BackendServiceLaunch::port),
      json::Field("startupOperationId", &BackendServiceLaunch::startupOperationId),
      json::Field("managerSecret", &BackendServiceLaunch::managerSecret),
      json::Field("environment", &BackendServiceLaunch::environment),
      json::Field("windowsNative", &BackendServiceLaunch::windowsNative, json::kOmitEmpty));

  Status validateShape() const;
  // `windowsNative` present exactly when the signed renderers hold "native".
  Status validateNativeRenderer(const std::vector<std::string>& renderers) const;
};

struct BackendServiceReceipt {
  int64_t formatVersion = 1;
  std::string projectId;
  std::string profileId;
  std::string requestId;
  std::string startupOperationId;
  std::string buildId;
  std::string launchSha256;
  int64_t hostProcessId = 0;
  int64_t processId = 0;
  // The child's creation time (FILETIME), read by the host through the
  // handle it holds, so that a reused process id cannot pass for the child.
  int64_t processCreationTime = 0;
  std::string mac;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &BackendServiceReceipt::formatVersion),
      json::Field("projectId", &BackendServiceReceipt::projectId),
      json::Field("profileId", &BackendServiceReceipt::profileId),
      json::Field("requestId", &BackendServiceReceipt::requestId),
      json::Field("startupOperationId", &BackendServiceReceipt::startupOperationId),
      json::Field("buildId", &BackendServiceReceipt::buildId),
      json::Field("launchSha256", &BackendServiceReceipt::launchSha256),
      json::Field("hostProcessId", &BackendServiceReceipt::hostProcessId),
      json::Field("processId", &BackendServiceReceipt::processId),
      json::Field("processCreationTime", &BackendServiceReceipt::processCreationTime),
      json::Field("mac", &BackendServiceReceipt::mac));

  // Run by the Manager: identity against the launch, the digest it wrote and
  // the host process id the SCM reports, then the code in constant time.
  Status validate(const BackendServiceLaunch& launch, std::string_view launchSha256,
                  int64_t hostProcessId) const;
};

// The backend account SID when the calling process runs under it.
Result<win::Sid> requireBackendServiceAccount();

// <stateRoot>\data\backend-launch
std::string BackendLaunchDir(const config::Config& config);
// <rozorizDataRoot>\cache\service-child-<requestId>.json
std::string BackendServiceReceiptPath(const config::Config& config, std::string_view requestId);

// HMAC-SHA-256 keyed with the launch's secret text over the compact receipt
// with an empty `mac`; 64 lower-case hex digits.
std::string backendServiceMAC(const BackendServiceLaunch& launch, const BackendServiceReceipt& receipt);
Result<BackendServiceReceipt> newBackendServiceReceipt(std::string_view launchSha256, int64_t hostProcessId,
                                                       int64_t processId, int64_t processCreationTime,
                                                       const BackendServiceLaunch& launch);

// Owner SYSTEM; allow entries only, SYSTEM with anything, the backend account
// read-only; nothing else.
Status checkBackendLaunchACL(std::string_view path, const win::Sid& backend);

struct WrittenLaunch {
  std::string path;
  std::string sha256;
};
Result<WrittenLaunch> writeWindowsBackendLaunch(const BackendServiceLaunch& launch);

struct ReadLaunch {
  BackendServiceLaunch launch;
  std::string sha256;
};
Result<ReadLaunch> readWindowsBackendLaunch(std::string_view path, const win::Sid& backend);

// Strict decoding of both records (no file or access checks): the launch
// with its shape rules and enrollment, the receipt as it stands.
Result<BackendServiceLaunch> decodeBackendServiceLaunch(std::string_view bytes);
Result<BackendServiceReceipt> decodeBackendServiceReceipt(std::string_view bytes);

// Gives `sid` READ_CONTROL, read attributes and traverse on `dir` (its other
// entries unchanged), between two runs of `check`.
Status backendLaunchTraversalChecked(std::string_view dir, const win::Sid& sid, const std::function<Status()>& check);
Status backendLaunchTraversal(std::string_view dir, const win::Sid& sid);
// The company directory under ProgramData only.
Status backendLaunchNamespaceTraversal(std::string_view dir, const win::Sid& sid);

}  // namespace pexo::manager::process
