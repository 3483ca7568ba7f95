// The state backup file's manifest and a verified extraction of a backup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/database/fingerprint.h"
#include "core/json/json.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::state {

inline constexpr std::string_view kBackupSuffix = ".pexostate";
inline constexpr std::string_view kStateKind = "pexo-managed-state";

struct StateManifest {
  int64_t formatVersion = 0;
  std::string kind;
  std::string projectId;
  std::string profileId;
  std::string snapshotId;
  std::string sourceBuildId;
  std::string createdAt;
  int64_t schemaVersion = 0;
  std::string storageProvider;  // omitted for SQLite
  std::map<std::string, StateFile> files;
  std::vector<database::TableDigest> tables;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &StateManifest::formatVersion), json::Field("kind", &StateManifest::kind),
      json::Field("projectId", &StateManifest::projectId), json::Field("profileId", &StateManifest::profileId),
      json::Field("snapshotId", &StateManifest::snapshotId),
      json::Field("sourceBuildId", &StateManifest::sourceBuildId), json::Field("createdAt", &StateManifest::createdAt),
      json::Field("schemaVersion", &StateManifest::schemaVersion),
      json::Field("storageProvider", &StateManifest::storageProvider, json::kOmitEmpty),
      json::Field("files", &StateManifest::files), json::Field("tables", &StateManifest::tables));
};

// A backup read back in full: its content extracted under `scratch`
// (database.gz, private-environment.json, state/data/...) and its manifest.
// The caller owns `scratch` and removes it.
struct VerifiedBackup {
  std::string scratch;
  StateManifest manifest;
};

}  // namespace pexo::manager::state
