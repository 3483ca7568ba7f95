#include "core/managerwire/deployment.h"

#include <algorithm>

#include "core/managerwire/forms.h"
#include "core/webframes/origins.h"

namespace pexo::managerwire {

Status ProjectDeployment::Validate() const {
  bool state_ok = !state.empty() && state.size() <= 80 && !HasNulOrLineEnd(state);
  if (feature != "project-replacement-v1" || !Digest(revision) || !Identifier(projectId) ||
      !Identifier(profileId) || !ProjectDisplayNameValid(projectName) || !state_ok) {
    return Error("invalid selected Rozoriz project status");
  }
  bool no_build = buildId.empty() && manifestSha256.empty();
  if (!no_build && !(Identifier(buildId) && Digest(manifestSha256))) {
    return Error("selected Rozoriz project build/manifest mismatch");
  }
  return Status();
}

Status ProjectReplacement::Validate() const {
  if (!confirmed || dataPolicy != "new-project-keep-device-access") {
    return Error("explicit project replacement and data policy confirmation required");
  }
  ProjectDeployment expected;
  expected.feature = "project-replacement-v1";
  expected.revision = expectedRevision;
  expected.projectId = expectedProjectId;
  expected.profileId = expectedProfileId;
  expected.buildId = expectedBuildId;
  expected.manifestSha256 = expectedManifestSha256;
  expected.state = "reviewed";
  return expected.Validate();
}

bool ProjectReplacement::Matches(const ProjectDeployment& d) const {
  return Validate().ok() && d.Validate().ok() && expectedRevision == d.revision &&
         expectedProjectId == d.projectId && expectedProfileId == d.profileId && expectedBuildId == d.buildId &&
         expectedManifestSha256 == d.manifestSha256;
}

Result<std::vector<std::string>> CanonicalOrigins(const std::optional<FramePolicy>& policy) {
  if (!policy) return std::vector<std::string>{};
  if (policy->formatVersion != 1 || !policy->origins || policy->origins->size() > webframes::kMaxEntries) {
    return Error("frame policy format 1 with an explicit bounded origins list required");
  }
  std::string joined;
  for (const std::string& entry : *policy->origins) {
    if (entry.empty() || webframes::ContainsSpace(entry)) {
      return Error("each frame policy entry must be one exact origin");
    }
    if (!joined.empty()) joined += ' ';
    joined += entry;
  }
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> origins, webframes::Parse(joined));
  std::sort(origins.begin(), origins.end());
  return origins;
}

Status ValidateFramePolicy(const std::optional<FramePolicy>& policy) { return CanonicalOrigins(policy).status(); }

bool FramePoliciesEqual(const std::optional<FramePolicy>& a, const std::optional<FramePolicy>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  auto ca = CanonicalOrigins(a);
  auto cb = CanonicalOrigins(b);
  return ca.ok() && cb.ok() && *ca == *cb;
}

}  // namespace pexo::managerwire
