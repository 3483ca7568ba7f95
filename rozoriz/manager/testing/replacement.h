// The operator's confirmation of a project replacement, as tests send it.
#pragma once

#include "core/managerwire/deployment.h"

namespace pexo::manager::testing {

// Confirms replacing the deployment `d`, keeping the device's access.
inline managerwire::ProjectReplacement ConfirmedReplacement(const managerwire::ProjectDeployment& d) {
  managerwire::ProjectReplacement r;
  r.expectedRevision = d.revision;
  r.expectedProjectId = d.projectId;
  r.expectedProfileId = d.profileId;
  r.expectedBuildId = d.buildId;
  r.expectedManifestSha256 = d.manifestSha256;
  r.dataPolicy = "new-project-keep-device-access";
  r.confirmed = true;
  return r;
}

}  // namespace pexo::manager::testing
