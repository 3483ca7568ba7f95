// The unmanaged Docker Compose deployment an earlier installation may be:
// its source record and the match against the reviewed owner.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/original/legacy_cutover.h"

namespace pexo::manager::original {

inline constexpr std::string_view kUnmanagedKind = "pexo-unmanaged-compose-source";

struct UnmanagedComposeSource {
  int64_t formatVersion = 0;
  std::string kind;
  std::string projectId;
  std::string profileId;
  std::string buildId;
  std::string protocolVersion;
  std::string composeProject;
  std::string rozorizRoot;
  std::map<std::string, LegacyPin> containers;
  std::map<std::string, std::string> imageReferences;
  std::map<std::string, std::string> deploymentFiles;
  std::vector<std::string> transientDirectories;

  Status validate() const;
  // Valid, and the deployment the reviewed owner describes.
  bool matches(std::string_view projectId, std::string_view profileId, std::string_view buildId,
               std::string_view protocolVersion, std::string_view composeProject,
               const std::map<std::string, LegacyPin>& pins) const;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &UnmanagedComposeSource::formatVersion),
      json::Field("kind", &UnmanagedComposeSource::kind),
      json::Field("projectId", &UnmanagedComposeSource::projectId),
      json::Field("profileId", &UnmanagedComposeSource::profileId),
      json::Field("buildId", &UnmanagedComposeSource::buildId),
      json::Field("protocolVersion", &UnmanagedComposeSource::protocolVersion),
      json::Field("composeProject", &UnmanagedComposeSource::composeProject),
      json::Field("rozorizRoot", &UnmanagedComposeSource::rozorizRoot),
      json::Field("containers", &UnmanagedComposeSource::containers),
      json::Field("imageReferences", &UnmanagedComposeSource::imageReferences),
      json::Field("deploymentFiles", &UnmanagedComposeSource::deploymentFiles),
      json::Field("transientDirectories", &UnmanagedComposeSource::transientDirectories, json::kOmitEmpty));
};

// Whether `p` is its own clean form under "/"-separated rules: no empty, "."
// or ".." element and no trailing "/" (a leading "/" is allowed).
bool cleanSlashPath(std::string_view p);

}  // namespace pexo::manager::original
