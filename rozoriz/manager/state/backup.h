// The state backup file's manifest and a verified extraction of a backup.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/database/fingerprint.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/state/workspace.h"

namespace pexo::manager::state {

inline constexpr std::string_view kBackupSuffix = ".pexostate";
inline constexpr std::string_view kStateKind = "pexo-managed-state";
inline constexpr std::string_view kPendingPrefix = ".pending-";
inline constexpr std::string_view kScratchPrefix = ".restore-";
inline constexpr std::string_view kVerifiedDatabase = ".verified.sqlite";
inline constexpr std::string_view kDatabaseProviderRecord = "database-provider.json";

// Bounds of a backup file.
inline constexpr uint64_t kMaxBackupPlain = uint64_t{2} << 30;  // plaintext and tar content
inline constexpr uint64_t kMaxStateMember = uint64_t{2} << 30;
inline constexpr uint64_t kMaxStateTotal = 2139095040;  // all members
inline constexpr size_t kMaxStateMembers = 4096;       // besides the manifest
// Reads and writes of backup streams go through buffers of this size.
inline constexpr size_t kStreamBuffer = 1 << 20;
inline constexpr uint64_t kMaxArchivedEnvironment = 65536;

// Verification refusals.
inline constexpr std::string_view kInvalidReference = "invalid state snapshot reference";
inline constexpr std::string_view kChecksumMismatch = "state snapshot checksum mismatch";
inline constexpr std::string_view kScopeMismatch = "state snapshot scope/schema/inventory mismatch";
inline constexpr std::string_view kUnsafeMember = "unsafe state snapshot member";
inline constexpr std::string_view kArchiveLimit = "state archive limit exceeded";
inline constexpr std::string_view kMemberChecksum = "state member checksum mismatch";
inline constexpr std::string_view kIncompleteSnapshot = "incomplete state snapshot";
inline constexpr std::string_view kProviderDiffers = "snapshot database provider differs from its private environment";
inline constexpr std::string_view kMetadataFirst = "signed package metadata must be first, regular and bounded";

// Snapshot refusals.
inline constexpr std::string_view kSnapshotSymlink = "symlink in mutable Rozoriz state";
inline constexpr std::string_view kSnapshotName = "unexpected mutable state name/source inventory";
inline constexpr std::string_view kSnapshotLimit = "state backup size/member limit exceeded";
inline constexpr std::string_view kSnapshotChanged = "mutable state changed during backup";
inline constexpr std::string_view kLiveFilesChanged = "Rozoriz private files changed during online backup; retry later";
inline constexpr std::string_view kLiveEnvironmentChanged = "Rozoriz private environment changed during online backup";
inline constexpr std::string_view kDatabaseChanged = "database changed during state backup";

// Retention refusals.
inline constexpr std::string_view kRetentionInventory = "state retention inventory exceeds limit";
inline constexpr std::string_view kRetentionRefused = "state retention refused: a backup needs investigation";
inline constexpr std::string_view kRetentionTime = "backup retention creation time invalid";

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

// "database-provider.json": this installation's state has used MySQL.
struct DatabaseProviderRecord {
  int64_t formatVersion = 1;
  std::string projectId;
  std::string profileId;
  std::string provider;

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &DatabaseProviderRecord::formatVersion),
      json::Field("projectId", &DatabaseProviderRecord::projectId),
      json::Field("profileId", &DatabaseProviderRecord::profileId),
      json::Field("provider", &DatabaseProviderRecord::provider));
};

inline constexpr uint64_t kDatabaseProviderLimit = 4096;
inline constexpr std::string_view kDatabaseProviderInvalid = "invalid retained database provider feature record";

// Strict decoding of a provider record of this enrollment naming MySQL.
Result<DatabaseProviderRecord> decodeDatabaseProviderRecord(std::string_view bytes, const config::Config& config);
// The provider record of this enrollment; none when the file is absent.
Result<std::optional<DatabaseProviderRecord>> readDatabaseProviderRecord(const config::Config& config);

// Imports `scratch`\database.gz into a new scratch SQLite database of the
// current schema and compares its fingerprints with `expected`. The scratch
// database and its companions are removed on every way out.
Status verifyStateDatabase(const Context& ctx, std::string_view scratch,
                           const std::vector<database::TableDigest>& expected);

// A 64-digit lower-case hex SHA-256.
bool validDigestText(std::string_view s);

}  // namespace pexo::manager::state
