// The reviewed policies of an original installation's conversion: the
// legacy owner, the MySQL source and the capture, and their cross-checks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/original/legacy_cutover.h"
#include "rozoriz/manager/original/unmanaged_source.h"

namespace pexo::manager::original {

struct InitialMigrationPolicy {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string legacyPolicySha256;
  LegacyPin mysqlContainer;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &InitialMigrationPolicy::formatVersion),
      json::Field("projectId", &InitialMigrationPolicy::projectId),
      json::Field("profileId", &InitialMigrationPolicy::profileId),
      json::Field("legacyPolicySha256", &InitialMigrationPolicy::legacyPolicySha256),
      json::Field("mysqlContainer", &InitialMigrationPolicy::mysqlContainer));
};

struct OriginalInstallationPolicy {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string legacyPolicySha256;
  std::string sourcePolicySha256;
  std::string package;
  std::string packageSha256;
  std::string protocolVersion;
  std::map<std::string, LegacyPin> containers;
  std::string approvedWebOverride;
  std::vector<std::string> hostPaths;
  std::map<std::string, std::string> tools;
  std::optional<UnmanagedComposeSource> unmanaged;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &OriginalInstallationPolicy::formatVersion),
      json::Field("projectId", &OriginalInstallationPolicy::projectId),
      json::Field("profileId", &OriginalInstallationPolicy::profileId),
      json::Field("legacyPolicySha256", &OriginalInstallationPolicy::legacyPolicySha256),
      json::Field("sourcePolicySha256", &OriginalInstallationPolicy::sourcePolicySha256),
      json::Field("package", &OriginalInstallationPolicy::package),
      json::Field("packageSha256", &OriginalInstallationPolicy::packageSha256),
      json::Field("protocolVersion", &OriginalInstallationPolicy::protocolVersion),
      json::Field("containers", &OriginalInstallationPolicy::containers),
      json::Field("approvedWebOverride", &OriginalInstallationPolicy::approvedWebOverride, json::kOmitEmpty),
      json::Field("hostPaths", &OriginalInstallationPolicy::hostPaths),
      json::Field("tools", &OriginalInstallationPolicy::tools),
      json::Field("unmanaged", &OriginalInstallationPolicy::unmanaged, json::kOmitEmpty));
};

// The path rules host paths and tool paths are judged by: this build's own
// host (Windows, where no "/"-rooted path is absolute) or the Linux host the
// policies describe.
enum class PathRules { kHost, kLinux };

struct OriginalSourcePolicies {
  LegacyPolicy legacy;
  InitialMigrationPolicy source;
  OriginalInstallationPolicy capture;

  Status validate(const config::Config& config, PathRules rules = PathRules::kHost) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("legacy", &OriginalSourcePolicies::legacy),
      json::Field("source", &OriginalSourcePolicies::source),
      json::Field("capture", &OriginalSourcePolicies::capture));
};

// A record's digest: its canonical compact JSON through the manifest digest.
template <class T>
Result<std::string> recordDigest(const T& record);

// The paths sorted, each absolute, clean, distinct and apart from the others.
Result<std::vector<std::string>> validateOriginalPathInventory(const std::vector<std::string>& paths, size_t max,
                                                               PathRules rules = PathRules::kHost);
Status validateOriginalTools(const config::Config& config, const OriginalInstallationPolicy& capture,
                             PathRules rules = PathRules::kHost);

}  // namespace pexo::manager::original
