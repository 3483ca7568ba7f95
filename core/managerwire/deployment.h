// Project deployment report, confirmed replacement and frame-origin policy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"

namespace pexo::managerwire {

// Answer of "project-status": the project selected on the device.
struct ProjectDeployment {
  std::string feature;  // "project-replacement-v1"
  std::string revision;
  std::string projectId;
  std::string profileId;
  std::string projectName;
  std::string buildId;
  std::string manifestSha256;
  std::string state;

  Status Validate() const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("feature", &ProjectDeployment::feature),
      json::Field("revision", &ProjectDeployment::revision),
      json::Field("projectId", &ProjectDeployment::projectId),
      json::Field("profileId", &ProjectDeployment::profileId),
      json::Field("projectName", &ProjectDeployment::projectName, json::kOmitEmpty),
      json::Field("buildId", &ProjectDeployment::buildId, json::kOmitEmpty),
      json::Field("manifestSha256", &ProjectDeployment::manifestSha256, json::kOmitEmpty),
      json::Field("state", &ProjectDeployment::state));
};

// A client's confirmation that it replaces the deployment it read.
struct ProjectReplacement {
  std::string expectedRevision;
  std::string expectedProjectId;
  std::string expectedProfileId;
  std::string expectedBuildId;
  std::string expectedManifestSha256;
  std::string dataPolicy;  // "new-project-keep-device-access"
  bool confirmed = false;

  Status Validate() const;
  // True exactly when both records are valid and name the same deployment.
  bool Matches(const ProjectDeployment& deployment) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("expectedRevision", &ProjectReplacement::expectedRevision),
      json::Field("expectedProjectId", &ProjectReplacement::expectedProjectId),
      json::Field("expectedProfileId", &ProjectReplacement::expectedProfileId),
      json::Field("expectedBuildId", &ProjectReplacement::expectedBuildId, json::kOmitEmpty),
      json::Field("expectedManifestSha256", &ProjectReplacement::expectedManifestSha256, json::kOmitEmpty),
      json::Field("dataPolicy", &ProjectReplacement::dataPolicy),
      json::Field("confirmed", &ProjectReplacement::confirmed));
};

// The exact Web origins that may embed the Rozoriz's pages.
struct FramePolicy {
  int64_t formatVersion = 0;
  // Absent (nullopt) is refused; an empty list permits no origin.
  std::optional<std::vector<std::string>> origins;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &FramePolicy::formatVersion),
      json::Field("origins", &FramePolicy::origins));
};

// Canonical origins of a policy, sorted by bytes; an absent policy gives an empty list.
Result<std::vector<std::string>> CanonicalOrigins(const std::optional<FramePolicy>& policy);
Status ValidateFramePolicy(const std::optional<FramePolicy>& policy);
// Both absent, or both valid with the same canonical origins.
bool FramePoliciesEqual(const std::optional<FramePolicy>& a, const std::optional<FramePolicy>& b);

}  // namespace pexo::managerwire
