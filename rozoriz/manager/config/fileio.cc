/*
 * Reads small files under a size bound, and replaces them through a flushed temporary file that is
 * moved into place. The remaining helpers publish finished trees, compare free space, and create
 * or remove directory trees. No state is kept between calls, and platform errors pass through
 * unchanged, so a caller can tell a missing file from a refused one. The tree helpers look at
 * names with Lstat, so a link is judged as itself and not as its target.
 */
#include "rozoriz/manager/config/fileio.h"

#include <algorithm>

#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"

namespace pexo::manager::config {

Result<std::string> readBoundedFile(std::string_view path, uint64_t limit) {
  auto refuse = [&] { return Error("regular bounded file required: " + winpath::Base(path)); };
  // Judge the object itself: a link at the name is opened, not followed, and
  // every check below is made on this handle.
  Result<win::File> opened =
      win::CreateFile(path, win::kGenericRead, win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete,
                      nullptr, win::kOpenExisting, win::kFileFlagOpenReparsePoint | win::kFileFlagBackupSemantics);
  if (!opened.ok()) return opened.status();
  win::File file = std::move(opened).value();

  Result<uint32_t> type = win::GetFileType(file);
  if (!type.ok()) return type.status();
  // Pipes and character devices have no meaningful size, so they are refused before the size is
  // asked for.
  if (*type != win::kFileTypeDisk) return refuse();
  Result<win::FileInformation> info = win::GetFileInformationByHandle(file);
  if (!info.ok()) return info.status();
  // Backup semantics let the open succeed on a directory, so directories have to be turned away
  // here.
  if (info->IsDirectory() || info->IsReparsePoint() || (info->attributes & win::kFileAttributeDevice) != 0) {
    return refuse();
  }
  if (info->size == 0 || info->size > limit) return refuse();

  // Read one byte past the limit at most: a file grown since the check shows.
  const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
  std::string data;
  data.reserve(static_cast<size_t>(info->size) + 1);
  char buf[64 * 1024];
  // Stops at the cap or at the end of the file. A limit of 16 gives a cap of 17; UINT64_MAX stays
  // as it is, because adding one would wrap to zero and nothing would be read.
  while (data.size() < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap - data.size()));
    Result<size_t> n = win::ReadFile(file, buf, want);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    data.append(buf, *n);
  }
  // Judges what was really read: a file checked at 14 bytes that grows to 18 under a limit of 16
  // yields 17 bytes and is refused.
  if (data.empty() || data.size() > limit) return refuse();
  return data;
}

Status atomicWriteDurable(std::string_view path, std::string_view bytes, uint32_t mode) {
  // The temporary file shares the target's directory, hence its volume, which the final move
  // needs.
  const std::string dir = winpath::Dir(path);
  std::string temp;
  Result<win::File> created = win::atomic::CreateTemporary(dir, ".state-", &temp);
  if (!created.ok()) return created.status();
  // Removes the temporary file on each early return below. Declared before the file, it is
  // destroyed after it.
  win::atomic::TemporaryGuard guard(temp);
  win::File file = std::move(created).value();

  // Set before the move, so the record does not appear under its final name with another mode.
  Status st = win::Fchmod(file, mode);
  if (!st.ok()) {
    (void)file.Close();
    return st;
  }

  Result<size_t> n = win::WriteFile(file, bytes.data(), bytes.size());
  if (!n.ok()) {
    st = n.status();
  } else if (*n != bytes.size()) {
    // A short write without an error is reported as a full disk.
    st = Win32Error(win32::kDiskFull, "WriteFile " + temp);
  }
  // The bytes must be stable before the move; otherwise a power loss could leave the new name with
  // incomplete content.
  if (st.ok()) st = win::FlushFileBuffers(file);
  // Closed even after a failure, but an earlier error is the one returned.
  Status closed = file.Close();
  if (!st.ok()) return st;
  if (!closed.ok()) return closed;

  // replaceDurable, also over a read-only target left by an earlier 0444 write.
  PEXO_RETURN_IF_ERROR(win::atomic::ReplaceWithTemporary(temp, path, win::kMoveFileWriteThrough));
  // The move has used up the temporary name, so nothing is left to remove.
  guard.Release();
  return Status();
}

Status replaceDurable(std::string_view source, std::string_view target) {
  return win::MoveFileEx(source, target, win::kMoveFileReplaceExisting | win::kMoveFileWriteThrough);
}

Status publishDirectory(std::string_view source, std::string_view target) {
  // Without the replace flag, an existing target makes the move fail.
  return win::MoveFileEx(source, target, win::kMoveFileWriteThrough);
}

Status checkSpace(std::string_view path, uint64_t bytes) {
  Result<win::DiskFreeSpace> space = win::GetDiskFreeSpaceEx(path);
  if (!space.ok()) return space.status();
  if (space->free_bytes_available < bytes) {
    return Error("insufficient space for verified release and recovery reserve");
  }
  return Status();
}

Status mkdirAllExact(std::string_view path, uint32_t mode) {
  Result<win::FileStat> st = win::Lstat(path);
  if (st.ok()) {
    if (st->IsDir()) return Status();
    return Error("directory required: " + std::string(path));
  }
  if (!IsNotFound(st.status())) return st.status();
  const std::string parent = winpath::Dir(path);
  // A volume root is its own parent; stopping here ends the recursion when the root itself is
  // missing.
  if (parent == path) return st.status();
  PEXO_RETURN_IF_ERROR(mkdirAllExact(parent, mode));
  Status made = win::CreateDirectory(path, nullptr);
  if (!made.ok()) {
    // A concurrent creator may have won; its directory is accepted as it is.
    Result<win::FileStat> again = win::Lstat(path);
    if (again.ok() && again->IsDir()) return Status();
    return made;
  }
  return win::Chmod(path, mode);
}

Status removeAll(std::string_view path) {
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) return IsNotFound(st.status()) ? Status() : st.status();
  if (!st->IsDir()) {
    // A directory link or junction is removed as a directory entry, leaving its target alone;
    // DeleteFile does not take one.
    if (st->IsLink() && (st->attributes & win::kFileAttributeDirectory) != 0) return win::RemoveDirectory(path);
    // Windows refuses to delete a read-only file. A failure to clear the attribute is ignored
    // because DeleteFile then reports it.
    if (st->attributes & win::kFileAttributeReadonly) {
      (void)win::SetFileAttributes(path, st->attributes & ~win::kFileAttributeReadonly);
    }
    return win::DeleteFile(path);
  }
  PEXO_ASSIGN_OR_RETURN(std::vector<win::DirEntry> entries, win::ReadDirectory(path));
  // The first failure ends the removal, and entries already removed stay removed.
  for (const win::DirEntry& e : entries) PEXO_RETURN_IF_ERROR(removeAll(winpath::Join(path, e.name)));
  return win::RemoveDirectory(path);
}

}  // namespace pexo::manager::config
