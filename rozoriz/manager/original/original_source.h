// The reviewed policies of an original installation's conversion: the
// legacy owner, the MySQL source and the capture, and their cross-checks.
#pragma once

#include <array>
#include <map>
#include <memory>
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

// "original-source.json": the three policies bound by one digest.
struct OriginalSourceEnrollment {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string reviewSha256;
  std::string policiesSha256;
  OriginalSourcePolicies policies;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &OriginalSourceEnrollment::formatVersion),
      json::Field("projectId", &OriginalSourceEnrollment::projectId),
      json::Field("profileId", &OriginalSourceEnrollment::profileId),
      json::Field("reviewSha256", &OriginalSourceEnrollment::reviewSha256),
      json::Field("policiesSha256", &OriginalSourceEnrollment::policiesSha256),
      json::Field("policies", &OriginalSourceEnrollment::policies));
};

inline constexpr std::string_view kLegacyPolicyPath = "/etc/pexo-runtime-manager/legacy.json";
inline constexpr std::string_view kSourcePolicyPath = "/etc/pexo-runtime-manager/migration.json";
inline constexpr std::string_view kCapturePolicyPath = "/etc/pexo-runtime-manager/original-capture.json";
inline constexpr std::string_view kEnrollmentPath = "/etc/pexo-runtime-manager/original-source.json";
inline constexpr uint64_t kEnrollmentLimit = 131072;
inline constexpr std::string_view kMigrationFileAbsolute = "absolute normalized root-private migration file required";
inline constexpr std::string_view kEnrollmentProtected = "protected regular original source enrollment required";
inline constexpr std::string_view kEnrollmentDamaged = "original source enrollment is incomplete or damaged";
inline constexpr std::string_view kEnrollmentChecksum = "original source policy set checksum differs";
inline constexpr std::string_view kSplitPolicies =
    "existing separate original policies require explicit administrator review; they cannot be shadowed";

// A record's digest: its canonical compact JSON through the manifest digest.
template <class T>
Result<std::string> recordDigest(const T& record);

// The paths sorted, each absolute, clean, distinct and apart from the others.
Result<std::vector<std::string>> validateOriginalPathInventory(const std::vector<std::string>& paths, size_t max,
                                                               PathRules rules = PathRules::kHost);
Status validateOriginalTools(const config::Config& config, const OriginalInstallationPolicy& capture,
                             PathRules rules = PathRules::kHost);

// Checks enrollment bytes against the enrollment configuration.
Result<OriginalSourceEnrollment> decodeOriginalSourceEnrollment(std::string_view bytes, const config::Config& config,
                                                                PathRules rules = PathRules::kHost);
// The enrollment; none when its file is absent. No Windows file is
// owner-only, so there every present enrollment is refused.
Result<std::optional<OriginalSourceEnrollment>> loadOriginalSourceEnrollment(const config::Config& config);
// The separate legacy, source and capture policy files.
std::array<std::string, 3> originalPolicyPaths(const config::Config& config);
Status requireNoSplitOriginalPolicies(const config::Config& config);
// A root-private file at an absolute, clean path.
Result<std::string> privateMigrationFile(std::string_view path, uint64_t limit);
// One policy's JSON from the enrollment, or from its own file without one.
Result<std::string> readOriginalSourcePolicy(std::string_view path, uint64_t limit, const config::Config& config);
// A controller that can read the cutover journal and act on nothing.
Result<std::unique_ptr<LegacyController>> loadLegacyControllerForStatus(const config::Config& config);

}  // namespace pexo::manager::original
