/*
 * Keeps track on disk of what a snapshot run may leave behind, and takes the inventory of the live
 * state files. beginSnapshotWorkspace starts with clearSnapshotWorkspace, which relies on
 * loadSnapshotWorkspace, so a record that can't be accepted stops both before anything is removed.
 * The record is written before the things it names exist and deleted after they are gone. For the
 * inventory, Walk descends from one root handle and passes the files it doesn't skip to
 * liveFileHash, which reads them through openLiveStateFile.
 */
#include "rozoriz/manager/state/workspace.h"

#include <algorithm>

#include "core/base/sha256.h"
#include "core/base/uuid.h"
#include "core/platform/access_rights.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/config/record_file.h"
#include "rozoriz/manager/state/owner_lock.h"
#include "rozoriz/manager/state/sqlite_state.h"

namespace pexo::manager::state {
namespace {

constexpr uint64_t kWorkspaceRecordLimit = 65536;
constexpr size_t kHashChunk = 1 << 20;

// Names opened relative to a handle go to the NT layer, which takes only "\" as a separator.
std::string ntName(std::string_view rel) {
  std::string out(rel);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

size_t separators(std::string_view rel) { return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')); }

// State of one inventory run. It borrows the context, the root and the database path, so it must
// not outlive them; the result and the byte total are shared by all levels of the recursion.
struct Walk {
  const Context& ctx;
  const win::File& root;
  std::string_view liveSQLite;
  std::map<std::string, StateFile> out;
  uint64_t total = 0;

  Status dir(const std::string& rel) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    PEXO_ASSIGN_OR_RETURN(win::File d, openDirectoryAt(&root, rel.empty() ? "." : ntName(rel),
                                                       win::kFileListDirectory | win::kFileReadAttributes));
    // The listing is read in full and the handle closed before descending, so deep trees don't
    // hold one open handle per level.
    Result<std::vector<win::DirEntry>> entries = win::ReadDirectoryByHandle(d);
    (void)d.Close();
    if (!entries.ok()) return entries.status();
    // Directory order isn't fixed; sorting makes it predictable which entry is reported when
    // several would be refused.
    std::sort(entries->begin(), entries->end(),
              [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
    for (const win::DirEntry& e : *entries) {
      PEXO_RETURN_IF_ERROR(ctx.Err());
      const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      // Comes before the directory test, so a link to a directory is refused and not followed.
      if (e.stat.IsLink() || (e.stat.attributes & win::kFileAttributeReparsePoint) != 0) {
        return Error(std::string(kLiveSymlink));
      }
      if (e.stat.IsDir()) {
        PEXO_RETURN_IF_ERROR(dir(path));
        continue;
      }
      const std::string name = "state/data/" + path;
      // Volatile files, and the live database wherever the backend keeps it.
      if (rel.empty() && volatileStateName(e.name)) continue;
      if (isLiveDatabase(path)) continue;
      // Skipped files don't use up the count. With 4094 files already in the result the next one
      // is refused; a path with 32 separators passes and one with 33 doesn't.
      if (!validStateName(name, liveSQLite) || separators(path) > kMaxLiveSeparators || out.size() >= kMaxLiveFiles) {
        return Error(std::string(kLiveExcessive));
      }
      PEXO_ASSIGN_OR_RETURN(StateFile f, liveFileHash(ctx, root, path));
      // liveFileHash caps each file at kMaxLiveBytes, so the sum stays below twice that bound here
      // and can't wrap.
      total += f.bytes;
      if (total > kMaxLiveBytes) return Error(std::string(kLiveTotalTooLarge));
      out.emplace(name, std::move(f));
    }
    return Status();
  }

  // Compares the whole relative path: for "db/plant.sqlite" it also matches "db/plant.sqlite-wal"
  // and "db/plant.sqlite-shm", but not a "plant.sqlite" elsewhere.
  bool isLiveDatabase(std::string_view path) const {
    for (std::string_view suffix : {"", "-wal", "-shm"}) {
      if (path == std::string(liveSQLite) + std::string(suffix)) return true;
    }
    return false;
  }
};

}  // namespace

std::string WorkspaceRecordPath(const config::Config& config) {
  return winpath::Join(config::StateDataDir(config), kWorkspaceRecord);
}

std::string WorkspaceDirectory(const config::Config& config, std::string_view id) {
  return winpath::Join(config::StateCacheDir(config), ".snapshot-" + std::string(id));
}

std::string PendingBackupPath(const config::Config& config, std::string_view id) {
  return winpath::Join(config::StateBackupsDir(config), ".pending-" + std::string(id));
}

Result<std::optional<SnapshotWorkspace>> loadSnapshotWorkspace(const config::Config& config) {
  return config::readRecordFile(
      WorkspaceRecordPath(config), kWorkspaceRecordLimit, [&](std::string_view bytes) -> Result<SnapshotWorkspace> {
        PEXO_ASSIGN_OR_RETURN(SnapshotWorkspace w,
                              config::decodeEnrolledRecord<SnapshotWorkspace>(bytes, config, kWorkspaceInvalid));
        // The id becomes part of the paths that clearing deletes, so anything but a UUID must be
        // turned down before a path is built from it.
        if (!IsUuid(w.id)) return Error(std::string(kWorkspaceInvalid));
        return w;
      });
}

Status clearSnapshotWorkspace(const config::Config& config) {
  PEXO_ASSIGN_OR_RETURN(std::optional<SnapshotWorkspace> w, loadSnapshotWorkspace(config));
  if (!w) return Status();
  // The record goes last: if the process dies on the way, it still names what is left and the next
  // call repeats the removal.
  PEXO_RETURN_IF_ERROR(removeAll(WorkspaceDirectory(config, w->id)));
  Status pending = win::DeleteFile(PendingBackupPath(config, w->id));
  // A missing pending file is normal, either because the run never got that far or because the
  // backup was published under its final name.
  if (!pending.ok() && !IsNotFound(pending)) return pending;
  return win::DeleteFile(WorkspaceRecordPath(config));
}

Result<std::pair<std::string, std::string>> beginSnapshotWorkspace(const config::Config& config, bool live) {
  // The record holds one id only. Writing a new one over a leftover would lose the names of the
  // earlier directory and pending file.
  PEXO_RETURN_IF_ERROR(clearSnapshotWorkspace(config));
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  SnapshotWorkspace w;
  w.formatVersion = 1;
  w.projectId = config.projectId;
  w.profileId = config.profileId;
  w.id = id;
  w.live = live;
  // Written before the directory is created, so no directory exists that a later run couldn't
  // find.
  PEXO_RETURN_IF_ERROR(config::atomicJSON(WorkspaceRecordPath(config), w, 0600));
  const std::string dir = WorkspaceDirectory(config, id);
  Status made = win::CreateDirectory(dir, nullptr);
  if (made.ok()) made = win::Chmod(dir, 0700);
  if (!made.ok()) {
    (void)clearSnapshotWorkspace(config);
    // Reports why the directory failed, not how the clean-up went; a record that survives is
    // cleared by the next run.
    return made;
  }
  return std::make_pair(dir, id);
}

Result<win::File> openLiveRoot(std::string_view dir) {
  return openDirectoryAt(nullptr, dir, win::kFileListDirectory | win::kFileReadAttributes);
}

// Opens twice. The probe asks for attributes only, so something that isn't a regular file is
// refused before any data access is requested. The second open may meet another object under the
// same name, so its handle is checked again, and reading goes through that checked handle.
Result<win::File> openLiveStateFile(const win::File& root, std::string_view rel) {
  const std::string name = ntName(rel);
  win::NtCreateOptions o;
  o.desired_access = win::kFileReadAttributes | win::kSynchronize;
  o.object_attributes = win::kObjCaseInsensitive | win::kObjDontReparse;
  // Full sharing lets other processes go on writing, renaming or deleting the file while it is
  // open here.
  o.share_access = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;
  o.create_options = win::kFileOpenReparsePointOption | win::kFileSynchronousIoNonalert;
  {
    Result<win::File> probe = win::NtCreateFile(&root, name, o);
    // Any failure to open, a missing file included, is reported as not regular.
    if (!probe.ok()) return Error(std::string(kLiveNotRegular));
    Result<win::FileInformation> info = win::GetFileInformationByHandle(*probe);
    (void)probe->Close();
    if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() ||
        (info->attributes & win::kFileAttributeDevice) != 0) {
      return Error(std::string(kLiveNotRegular));
    }
  }
  o.desired_access = win::kFileReadData | win::kFileReadAttributes | win::kSynchronize;
  PEXO_ASSIGN_OR_RETURN(win::File f, win::NtCreateFile(&root, name, o));
  Result<win::FileInformation> info = win::GetFileInformationByHandle(f);
  if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() ||
      (info->attributes & win::kFileAttributeDevice) != 0) {
    (void)f.Close();
    return Error(std::string(kLiveChangedType));
  }
  return f;
}

Result<StateFile> liveFileHash(const Context& ctx, const win::File& root, std::string_view rel) {
  PEXO_ASSIGN_OR_RETURN(win::File f, openLiveStateFile(root, rel));
  Sha256 sha;
  uint64_t total = 0;
  std::string buf(kHashChunk, '\0');
  // Errors are collected here instead of returned, so the file is closed on one path.
  Status failed;
  while (failed.ok()) {
    if (Status c = ctx.Err(); !c.ok()) {
      failed = c;
      break;
    }
    // At most one byte beyond the bound is let through.
    const uint64_t room = kMaxLiveBytes + 1 - total;
    Result<size_t> n = win::ReadFile(f, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), room)));
    if (!n.ok()) {
      failed = n.status();
    } else if (*n == 0) {
      break;
    } else {
      sha.Update(buf.data(), *n);
      total += *n;
      if (total > kMaxLiveBytes) failed = Error(std::string(kLiveFileTooLarge));
    }
  }
  (void)f.Close();
  if (!failed.ok()) return failed;
  // The size is the count of bytes hashed, not the one from the file's metadata, so both values
  // describe the same content.
  return StateFile{total, sha.HexDigest()};
}

Result<std::map<std::string, StateFile>> liveStateFiles(const Context& ctx, const win::File& root,
                                                        std::string_view liveSQLite) {
  Walk w{ctx, root, liveSQLite, {}, 0};
  PEXO_RETURN_IF_ERROR(w.dir(""));
  return std::move(w.out);
}

}  // namespace pexo::manager::state
