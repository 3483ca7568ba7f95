// The snapshot workspace and the online state inventory.
//
// The workspace is the crash-safe scratch area of a snapshot or retention
// run: "snapshot-workspace.json" in the state root's data directory names
// the one directory (cache\.snapshot-<id>) and the one pending backup file
// (backups\.pending-<id>) the run may leave behind. The cycle is record ->
// directory -> (pending file) -> cleared; whoever comes next removes exactly
// what the record names, then the record.
//
// The online inventory lists, sizes and hashes the Rozoriz's private files
// through a handle of its data directory that no name can leave.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::state {

// The state library removes its workspaces with the one recursive removal.
using config::removeAll;

inline constexpr std::string_view kWorkspaceRecord = "snapshot-workspace.json";
inline constexpr std::string_view kWorkspaceInvalid = "invalid state backup workspace; investigation required";
inline constexpr std::string_view kLiveSymlink = "symlink in online Rozoriz state";
inline constexpr std::string_view kLiveExcessive = "invalid or excessive online state inventory";
inline constexpr std::string_view kLiveFileTooLarge = "online state file exceeds its bounded size";
inline constexpr std::string_view kLiveTotalTooLarge = "online state inventory exceeds its bounded size";
inline constexpr std::string_view kLiveNotRegular = "online state entry must be a regular file";
inline constexpr std::string_view kLiveChangedType = "online state entry changed type";

inline constexpr size_t kMaxLiveFiles = 4094;
inline constexpr size_t kMaxLiveSeparators = 32;
inline constexpr uint64_t kMaxLiveBytes = 2139095040;

struct SnapshotWorkspace {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;
  std::string id;
  bool live = false;  // omitted when false

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &SnapshotWorkspace::formatVersion),
      json::Field("projectId", &SnapshotWorkspace::projectId), json::Field("profileId", &SnapshotWorkspace::profileId),
      json::Field("id", &SnapshotWorkspace::id), json::Field("live", &SnapshotWorkspace::live, json::kOmitEmpty));
};

// Size and SHA-256 of one state file.
struct StateFile {
  uint64_t bytes = 0;
  std::string sha256;

  bool operator==(const StateFile&) const = default;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("bytes", &StateFile::bytes), json::Field("sha256", &StateFile::sha256));
};

std::string WorkspaceRecordPath(const config::Config& config);
std::string WorkspaceDirectory(const config::Config& config, std::string_view id);
std::string PendingBackupPath(const config::Config& config, std::string_view id);

// The record, none when there is none.
Result<std::optional<SnapshotWorkspace>> loadSnapshotWorkspace(const config::Config& config);
// Removes the directory, the pending file and the record, in this order.
Status clearSnapshotWorkspace(const config::Config& config);
// Clears a leftover, writes a new record, creates its directory (0700).
// Returns the directory and the new id.
Result<std::pair<std::string, std::string>> beginSnapshotWorkspace(const config::Config& config, bool live);


// Opens `dir` (a Win32 path) as a root for name operations.
Result<win::File> openLiveRoot(std::string_view dir);

// The inventory of the directory `root`: member name ("state/data/" + path
// with "/" separators) -> size and digest. `liveSQLite` is the live
// database's path relative to the directory ("/" separators), skipped with
// its companions.
Result<std::map<std::string, StateFile>> liveStateFiles(const Context& ctx, const win::File& root,
                                                        std::string_view liveSQLite = "archive.sqlite");
// A regular file inside `root`, opened for reading.
Result<win::File> openLiveStateFile(const win::File& root, std::string_view rel);
Result<StateFile> liveFileHash(const Context& ctx, const win::File& root, std::string_view rel);
}  // namespace pexo::manager::state
