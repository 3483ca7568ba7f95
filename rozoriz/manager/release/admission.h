// Project admissions: the other project identities this enrollment accepted
// (".project-admissions.json" in the release root).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::release {

inline constexpr std::string_view kAdmissionsFile = ".project-admissions.json";
inline constexpr uint64_t kAdmissionsReadLimit = 131072;
inline constexpr size_t kMaxAdmittedProjects = 256;
inline constexpr std::string_view kAdmissionReplacementCode = "rozoriz_project_replacement_required";

struct ProjectIdentity {
  std::string projectId;
  std::string profileId;

  bool operator==(const ProjectIdentity&) const = default;
  auto operator<=>(const ProjectIdentity&) const = default;
  static constexpr auto kJsonFields = json::Fields(json::Field("projectId", &ProjectIdentity::projectId),
                                                   json::Field("profileId", &ProjectIdentity::profileId));
};

struct projectAdmissions {
  int64_t formatVersion = 1;
  ProjectIdentity enrollment;
  std::vector<ProjectIdentity> projects;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &projectAdmissions::formatVersion),
                   json::Field("enrollment", &projectAdmissions::enrollment),
                   json::Field("projects", &projectAdmissions::projects));
};

// The record; a missing file is the empty record of the enrollment.
Result<projectAdmissions> readProjectAdmissions(const config::PathCheck& pathCheck, const config::Config& config);

// Success for the enrollment identity or an admitted one; otherwise
// rozoriz_project_replacement_required.
Status projectAdmitted(std::string_view projectId, std::string_view profileId, const config::PathCheck& pathCheck,
                       const config::Config& config);

// Records another identity as admitted (atomic write, mode 0644). The
// enrollment identity and an identity already listed write nothing.
Status admitProjectIdentity(std::string_view projectId, std::string_view profileId, const config::PathCheck& pathCheck,
                            const config::Config& config);

}  // namespace pexo::manager::release
