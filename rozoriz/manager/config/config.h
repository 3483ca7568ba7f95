// The enrollment: one device bound to one project, its four directory roots,
// platform, company signing keys, protocols and backup retention. Loaded
// once per process, validated, and copied into every component unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::manager::config {

inline constexpr std::string_view kModeProduction = "production";
inline constexpr std::string_view kModeDevelopment = "development";
// The platform this executable serves.
inline constexpr std::string_view kExecutablePlatform = "windows-amd64";
inline constexpr int64_t kEnrollmentReadLimit = 1048576;

struct Config {
  int64_t formatVersion = 0;
  std::string mode;
  std::string projectId;
  std::string profileId;
  std::string stateRoot;
  std::string releaseRoot;
  std::string rozorizDataRoot;
  std::string inbox;
  std::string platform;
  std::map<std::string, std::string> trustedKeys;  // key id -> PEM public key
  std::vector<std::string> backendProtocols;
  std::vector<int64_t> nativeProtocols;
  int64_t backupDays = 0;
  uint32_t operatorUid = 0;  // omitted when 0
  bool hostControl = false;  // omitted when false

  bool production() const { return mode == kModeProduction; }

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Config::formatVersion), json::Field("mode", &Config::mode),
      json::Field("projectId", &Config::projectId), json::Field("profileId", &Config::profileId),
      json::Field("stateRoot", &Config::stateRoot), json::Field("releaseRoot", &Config::releaseRoot),
      json::Field("rozorizDataRoot", &Config::rozorizDataRoot), json::Field("inbox", &Config::inbox),
      json::Field("platform", &Config::platform), json::Field("trustedKeys", &Config::trustedKeys),
      json::Field("backendProtocols", &Config::backendProtocols),
      json::Field("nativeProtocols", &Config::nativeProtocols), json::Field("backupDays", &Config::backupDays),
      json::Field("operatorUid", &Config::operatorUid, json::kOmitEmpty),
      json::Field("hostControl", &Config::hostControl, json::kOmitEmpty));

  // The rules of the record, in order; the first failure is returned.
  Status Validate() const;
};

// The private settings (`private.json`): how the Manager authenticates and
// opens the backend and its state. Never logged or shown.
struct PrivateSettings {
  int64_t port = 0;
  std::map<std::string, std::string> environment;
  std::string backupPassphrase;
  std::string mysqlAdminUrl;          // omitted when empty
  uint32_t uid = 0;                   // omitted when 0
  uint32_t gid = 0;                   // omitted when 0
  std::string nativeSocketDirectory;  // omitted when empty
  uint32_t rendererUid = 0;           // omitted when 0
  uint32_t rendererGid = 0;           // omitted when 0
  std::string windowsRendererSid;     // omitted when empty

  static constexpr auto kJsonFields = json::Fields(
      json::Field("port", &PrivateSettings::port), json::Field("environment", &PrivateSettings::environment),
      json::Field("backupPassphrase", &PrivateSettings::backupPassphrase),
      json::Field("mysqlAdminUrl", &PrivateSettings::mysqlAdminUrl, json::kOmitEmpty),
      json::Field("uid", &PrivateSettings::uid, json::kOmitEmpty),
      json::Field("gid", &PrivateSettings::gid, json::kOmitEmpty),
      json::Field("nativeSocketDirectory", &PrivateSettings::nativeSocketDirectory, json::kOmitEmpty),
      json::Field("rendererUid", &PrivateSettings::rendererUid, json::kOmitEmpty),
      json::Field("rendererGid", &PrivateSettings::rendererGid, json::kOmitEmpty),
      json::Field("windowsRendererSid", &PrivateSettings::windowsRendererSid, json::kOmitEmpty));
};

// `^[A-Za-z0-9][A-Za-z0-9_.-]{0,200}$`
bool IsEnrollmentIdentifier(std::string_view text);

// Directories derived from the enrollment.
std::string StateDataDir(const Config& config);     // <stateRoot>\data
std::string StateCacheDir(const Config& config);    // <stateRoot>\cache
std::string StateBackupsDir(const Config& config);  // <stateRoot>\backups
// The directory "host-control" beside the Rozoriz data root.
std::string hostControlRoot(const Config& config);
// Below it, in the order they are prepared: the root, its system, network
// and private directories, then the queues system\requests,
// network\requests and network\responses.
std::vector<std::string> hostControlDirectories(const Config& config);
// The host-control root shares the volume of the state, release, Rozoriz
// data and inbox roots and neither holds nor lies in any of them.
Status validateHostControlBoundaries(const Config& config);
// Nothing unless hostControl is set; then a Linux or Windows amd64 platform
// and the boundaries above.
Status validateHostControlRoot(const Config& config);

// Judges one path: checkTrustedPath(path, production) or what stands in for it.
using PathCheck = std::function<Status(std::string_view path, bool production)>;

// The access rules the enrollment's paths are judged by.
class PathRules {
 public:
  virtual ~PathRules() = default;
  // checkTrustedPath(path, production)
  virtual Status trustedPath(std::string_view path, bool production) const = 0;
  // ProtectPrivateDirectory(path): SYSTEM and the current account only.
  virtual Status protectPrivateDirectory(std::string_view path) const = 0;
  // trustedPath as a check; valid while these rules live.
  PathCheck trustedPathCheck() const;
};
// checkTrustedPath and ProtectPrivateDirectory.
std::shared_ptr<const PathRules> DefaultPathRules();

Result<Config> LoadConfig(std::string_view path);
Result<Config> LoadConfig(std::string_view path, const PathRules& rules);

// Creates the state root with data, cache and backups (0700) and the release
// root (0755), checking each; idempotent.
Status PrepareLayout(const Config& config);
Status PrepareLayout(const Config& config, const PathRules& rules);

// Checks the path of the private settings file before it is read.
Status CheckPrivateSettings(std::string_view path, const Config& config);
Status CheckPrivateSettings(std::string_view path, const Config& config, const PathRules& rules);

}  // namespace pexo::manager::config
