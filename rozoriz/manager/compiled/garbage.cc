/*
 * Empties the compiled garbage area and collects the leftovers of crashed requests into it.
 * openCompiledGarbage proves by the owner marker that the area belongs to this enrollment.
 * finishCompiledGarbage then goes over the area three times: it walks and bounds the whole
 * content, makes the directories writable, and lastly deletes, so that unexpected content stops it
 * before the first change to an entry. sweepCompiledDebris moves leftovers into a new holder
 * directory and hands over to the same emptying.
 */
#include "rozoriz/manager/compiled/garbage.h"

#include <algorithm>
#include <vector>

#include "core/base/uuid.h"
#include "core/platform/dirhandle.h"
#include "core/platform/winpath.h"
#include "core/presentation/manifest.h"
#include "rozoriz/manager/compiled/promote.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::compiled {
namespace {

constexpr uint32_t kListAccess =
    win::kFileListDirectory | win::kFileTraverse | win::kFileReadAttributes | win::kSynchronize;
// Without delete sharing, an open handle on a directory would make a rename or delete of it by
// someone else fail with a sharing violation.
constexpr uint32_t kShareAll = win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete;

// Resolves `name` from the open handle and not from a full path, so renaming a directory above
// `root` does not lead elsewhere. It opens existing directories and creates none, and a link as
// last element is opened itself instead of its target. `extra` adds rights such as the attribute
// write that Fchmod needs.
Result<win::File> openBeneath(const win::File& root, std::string_view name, uint32_t extra) {
  win::NtCreateOptions o;
  o.desired_access = kListAccess | extra;
  o.share_access = kShareAll;
  o.disposition = win::kFileOpen;
  o.create_options = win::kFileDirectoryFile | win::kFileOpenReparsePointOption;
  return win::NtCreateFile(&root, name, o);
}

// A directory by path whose last element is no reparse point.
Result<win::File> openPlainDirectory(std::string_view path) {
  // Backup semantics is what lets CreateFile open a directory at all. The reparse flag makes the
  // check below see a link itself; without it the target's attributes would be tested.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, kListAccess, kShareAll, nullptr, win::kOpenExisting,
                                                     win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
  if (!info.IsDirectory() || info.IsReparsePoint()) return Error("plain compiled directory required: " + std::string(path));
  return f;
}

// A fixed order makes the walk, the deletion and the first error reported independent of how the
// file system lists names.
std::vector<win::DirEntry> byName(std::vector<win::DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const win::DirEntry& a, const win::DirEntry& b) { return a.name < b.name; });
  return entries;
}

Status writeMarker(const activation::Manager& m, const std::string& area) {
  CompiledGarbageMarker marker{1, m.config().projectId, m.config().profileId};
  PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(marker));
  return m.write(winpath::Join(area, kGarbageMarker), text, 0600);
}

// One Walk is shared by the entries of the area, so both limits hold for their sum and not for
// each release.
struct Walk {
  std::vector<std::string> dirs;  // relative to the area, parents first
  int64_t items = 0;
  int64_t bytes = 0;
};

Status countItem(const Context& ctx, Walk& w) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  // Counted before the comparison: item 2097152 still passes and item 2097153 is refused.
  // Directories count as well as files.
  if (++w.items > kGarbageItemLimit) return Error("unexpected compiled garbage content");
  return Status();
}

// Reads without changing anything, and adds to the totals that the caller passes down through the
// recursion.
Status walkBelow(const Context& ctx, const win::File& dir, const std::string& rel, Walk& w) {
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectoryByHandle(dir));
  for (const win::DirEntry& e : byName(std::move(entries))) {
    PEXO_RETURN_IF_ERROR(countItem(ctx, w));
    if (e.stat.IsDir()) {
      const std::string sub = rel + "\\" + e.name;
      // Recorded before the descent, which keeps a parent ahead of its children for the later pass
      // that makes them writable.
      w.dirs.push_back(sub);
      PEXO_ASSIGN_OR_RETURN(win::File child, openBeneath(dir, e.name, 0));
      PEXO_RETURN_IF_ERROR(walkBelow(ctx, child, sub, w));
    } else if (e.stat.IsRegular()) {
      w.bytes += static_cast<int64_t>(e.stat.size);
      // Checked after each file, so a total of exactly 16 GiB passes and one byte more ends the
      // walk.
      if (w.bytes > kGarbageByteLimit) return Error("compiled garbage byte bound exceeded");
    } else {
      // Links and other special entries end the walk, so the deletion does not begin on a tree
      // that holds one.
      return Error("unexpected compiled garbage content");
    }
  }
  return Status();
}

// Removes the directory `name` of `parent` (at `parentPath`) with its tree;
// files go through the directory's handle, read-only ones too.
Status removeBeneath(const win::File& parent, const std::string& parentPath, const std::string& name) {
  const std::string path = winpath::Join(parentPath, name);
  {
    // The inner block closes this handle before RemoveDirectory runs. On Windows a directory that
    // is still open can linger after its deletion, and its parent would then not be empty.
    PEXO_ASSIGN_OR_RETURN(win::File dir, openBeneath(parent, name, 0));
    PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectoryByHandle(dir));
    for (const win::DirEntry& e : byName(std::move(entries))) {
      if (e.stat.IsDir()) {
        PEXO_RETURN_IF_ERROR(removeBeneath(dir, path, e.name));
      } else {
        PEXO_RETURN_IF_ERROR(win::DeleteFileAt(dir, e.name, win::kDispositionIgnoreReadonly));
      }
    }
  }
  return win::RemoveDirectory(path);
}

}  // namespace

std::string GarbagePath(const config::Config& config) { return winpath::Join(config.releaseRoot, kGarbageDir); }

Result<win::File> openCompiledGarbage(const activation::Manager& m, bool create) {
  const std::string area = GarbagePath(m.config());
  if (create) {
    // CreateDirectory fails on an existing name, so the marker is written at once just for a
    // directory this call made; one that was already there has to show its own.
    Status made = win::CreateDirectory(area, nullptr);
    if (made.ok()) {
      PEXO_RETURN_IF_ERROR(win::Chmod(area, 0700));
      PEXO_RETURN_IF_ERROR(writeMarker(m, area));
    } else if (!IsWin32(made, win32::kAlreadyExists) && !IsWin32(made, win32::kFileExists)) {
      return made;
    }
  }
  PEXO_RETURN_IF_ERROR(m.trustedPath(area, m.config().mode == "production"));
  const std::string markerPath = winpath::Join(area, kGarbageMarker);
  Result<std::string> bytes = config::readBoundedFile(markerPath, kGarbageMarkerLimit);
  // A crash between creating the area and writing its marker leaves an empty unmarked directory.
  // With `create` it is adopted; content without a marker, or a listing that fails, is refused.
  if (!bytes.ok() && create && IsNotFound(bytes.status())) {
    Result<std::vector<std::string>> names = win::ReadDirectoryNames(area);
    if (!names.ok() || !names->empty()) return Error("unmarked nonempty compiled garbage area");
    PEXO_RETURN_IF_ERROR(writeMarker(m, area));
    bytes = config::readBoundedFile(markerPath, kGarbageMarkerLimit);
  }
  if (!bytes.ok()) return bytes.status();
  // Strict parsing refuses a marker with unknown members, and both ids must match this enrollment.
  Result<CompiledGarbageMarker> marker = json::strictJSON<CompiledGarbageMarker>(*bytes);
  if (!marker.ok() || marker->formatVersion != 1 || marker->projectId != m.config().projectId ||
      marker->profileId != m.config().profileId) {
    return Error("compiled garbage ownership differs");
  }
  return openPlainDirectory(area);
}

Status finishCompiledGarbage(const Context& ctx, const activation::Manager& m, int64_t* removed) {
  if (removed != nullptr) *removed = 0;
  const std::string area = GarbagePath(m.config());
  Result<win::FileStat> st = win::Lstat(area);
  // Returns before the open below, which would otherwise create the area. Other Lstat errors go on
  // and are left to that open to judge.
  if (!st.ok() && IsNotFound(st.status())) return Status();
  PEXO_ASSIGN_OR_RETURN(win::File handle, openCompiledGarbage(m, true));
  Result<std::vector<win::DirEntry>> listed = win::ReadDirectoryByHandle(handle);
  // The listing includes owner.json, so the limit of 4097 leaves room for 4096 entries beside the
  // marker.
  if (!listed.ok() || listed->size() > kGarbageEntryLimit) return Error("bounded compiled garbage inventory required");
  std::vector<std::string> entries;
  Walk w;
  for (const win::DirEntry& e : byName(std::move(*listed))) {
    if (e.name == kGarbageMarker && e.stat.IsRegular()) continue;
    if (!e.stat.IsDir() || !presentation::IsIdentifier(e.name)) return Error("unknown compiled garbage entry");
    PEXO_RETURN_IF_ERROR(countItem(ctx, w));
    w.dirs.push_back(e.name);
    PEXO_ASSIGN_OR_RETURN(win::File dir, openBeneath(handle, e.name, 0));
    PEXO_RETURN_IF_ERROR(walkBelow(ctx, dir, e.name, w));
    // Top-level names for the deletion, while w.dirs also holds the directories below them.
    entries.push_back(e.name);
  }
  // Every directory writable first, so that its content can go.
  for (const std::string& rel : w.dirs) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    // Sealed releases have directories at mode 0555; `rel` may be several levels deep and is
    // opened from the area's handle.
    PEXO_ASSIGN_OR_RETURN(win::File dir, openBeneath(handle, rel, win::kFileWriteAttributes));
    PEXO_RETURN_IF_ERROR(win::Fchmod(dir, 0700));
  }
  for (const std::string& name : entries) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    PEXO_RETURN_IF_ERROR(removeBeneath(handle, area, name));
    // Raised after an entry is completely gone, so the count is right when a later one fails.
    if (removed != nullptr) *removed += 1;
  }
  return Status();
}

bool CompiledDebrisName(std::string_view name) {
  // The area's own name begins with ".compiled-" too; without this line the sweep would try to
  // move the area into itself.
  if (name == kGarbageDir) return false;
  return name.starts_with(".compiled-") || name.starts_with(".state-");
}

Status sweepCompiledDebris(const Context& ctx, const activation::Manager& m) {
  const std::string root = m.config().releaseRoot;
  std::vector<std::string> debris;
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, win::ReadDirectoryNames(root));
  for (const std::string& n : names) {
    if (CompiledDebrisName(n)) debris.push_back(winpath::Join(root, n));
  }
  // A preparation's temporary directory, and a record temporary inside a
  // transfer's directory.
  const std::string transfers = winpath::Join(config::StateDataDir(m.config()), kTransfersDir);
  Result<std::vector<win::DirEntry>> listed = win::ReadDirectory(transfers);
  // A missing transfers directory means there were no transfers; another failure stops the sweep
  // before anything is moved.
  if (!listed.ok() && !IsNotFound(listed.status())) return listed.status();
  if (listed.ok()) {
    for (const win::DirEntry& e : *listed) {
      const std::string path = winpath::Join(transfers, e.name);
      if (e.name.starts_with(".prepare-")) {
        debris.push_back(path);
      } else if (e.stat.IsDir() && IsUuid(e.name)) {
        // A transfer's directory stays where it is, and just its ".state-" temporaries are taken;
        // state.json does not match.
        PEXO_ASSIGN_OR_RETURN(std::vector<std::string> inner, win::ReadDirectoryNames(path));
        for (const std::string& n : inner) {
          if (n.starts_with(".state-")) debris.push_back(winpath::Join(path, n));
        }
      }
    }
  }
  // With nothing to move the area is not created, but the call at the end still empties one left
  // over from an earlier run.
  if (!debris.empty()) {
    // The area admits plainly named directories only: the debris goes into
    // one of its own.
    { PEXO_ASSIGN_OR_RETURN(win::File area, openCompiledGarbage(m, true)); }
    // A new id keeps this holder apart from one that an interrupted sweep left behind.
    PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
    const std::string holder = winpath::Join(GarbagePath(m.config()), "debris-" + id);
    PEXO_RETURN_IF_ERROR(win::CreateDirectory(holder, nullptr));
    for (size_t i = 0; i < debris.size(); ++i) {
      PEXO_RETURN_IF_ERROR(ctx.Err());
      const std::string& from = debris[i];
      const std::string name = winpath::Base(from);
      // The index keeps equal names apart: ".state-77" from two transfers becomes, say,
      // "0.state-77" and "1.state-77". With flags 0 the move neither replaces a file nor copies
      // across volumes, so another volume shows up as kNotSameDevice.
      Status moved = win::MoveFileEx(from, winpath::Join(holder, std::to_string(i) + name), 0);
      if (moved.ok()) continue;
      // A record temporary still open elsewhere is being written, not debris.
      if (name.starts_with(".state-") && IsWin32(moved, win32::kSharingViolation)) continue;
      // The state root on another volume than the release root.
      if (!IsWin32(moved, win32::kNotSameDevice)) return moved;
      removeCompiledWorkspace(from);
      // Whether the direct removal worked is judged by looking for the path again; if it is still
      // there, the error of the move is returned.
      if (win::Lstat(from).ok()) return moved;
    }
  }
  return finishCompiledGarbage(ctx, m);
}

}  // namespace pexo::manager::compiled
