// Name operations of the emulated file system: moves, deletes, directories,
// links, attributes, status queries and listings.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/base/text.h"
#include "core/platform/emulated/calls.h"
#include "core/platform/emulated/fs_internal.h"
#include "core/platform/emulated/security_hooks.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/winpath.h"

namespace pexo::win::emulated {
namespace {

// A marker rather than an error for callers: it says that a name no longer leads to the object
// that was located. WithRetry compares against this one static value and runs the operation again,
// so code outside WithRetry that returns it hands the marker to its own caller.
const Status& NameChanged() {
  static const Status s = Error("emulated name operation: name changed, retry");
  return s;
}

// A link counts as a directory when its own record says so; the target is not looked at. This is
// why DeleteFile refuses directory links and junctions while RemoveDirectory takes them.
bool IsDirLike(const Located& loc) {
  return loc.exists && (S_ISDIR(loc.st.st_mode) || (S_ISLNK(loc.st.st_mode) && loc.link.directory()));
}

// A regular file keeps the read-only attribute in its mode: 0444 & 0200 is 0, so it is read-only;
// 0644 & 0200 is not 0, so it is writable.
bool IsReadOnlyFile(const Located& loc) {
  return loc.exists && S_ISREG(loc.st.st_mode) && (loc.st.st_mode & S_IWUSR) == 0;
}

// A directory's read-only attribute is not taken from its mode bits but from the attributes kept
// with it, where SetFileAttributes puts it. An object located by its own descriptor is queried
// with an empty name, any other by parent and name.
bool IsReadOnlyDir(const Located& loc) {
  if (!loc.exists || !S_ISDIR(loc.st.st_mode)) return false;
  int dir = loc.self_fd >= 0 ? loc.self_fd : loc.parent.get();
  std::string name = loc.self_fd >= 0 ? "" : loc.name;
  return (AttributesAt(dir, name, loc.st, loc.link) & kFileAttributeReadonly) != 0;
}

// A descriptor of the located object for the security hooks.
Result<UniqueFd> OpenObject(const Located& loc) {
  int flags = O_NOFOLLOW | O_CLOEXEC;
  // Opening "." gives the caller a descriptor of its own to close, and the one inside `loc` stays
  // open. There is no name to check again in this case.
  if (loc.self_fd >= 0) return UniqueFd(openat(loc.self_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (S_ISDIR(loc.st.st_mode)) {
    flags |= O_RDONLY | O_DIRECTORY;
  } else if (S_ISREG(loc.st.st_mode)) {
    flags |= O_RDONLY;
  } else {
    // O_PATH together with O_NOFOLLOW opens a link itself, where a plain open with O_NOFOLLOW
    // would fail with ELOOP.
    flags |= O_PATH;
  }
  UniqueFd fd(openat(loc.parent.get(), loc.name.c_str(), flags));
  if (!fd.ok()) {
    // Each of these means the entry is gone or has another type than when it was located, for
    // example a directory that became a link. Locating again gives the right answer, so this is no
    // error yet.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return NameChanged();
    return PosixError(errno, "open " + loc.WindowsPath());
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PosixError(errno, "stat " + loc.WindowsPath());
  // The name can also lead to another object of the same type by now. Without this comparison an
  // access check would be made on one object and the operation done on another.
  if (st.st_ino != loc.st.st_ino || st.st_dev != loc.st.st_dev) return NameChanged();
  return fd;
}

SecurityObject HookObject(const Located& loc, int fd) {
  SecurityObject obj;
  obj.fd = fd;
  // Both descriptors are only borrowed, so the result must not be used after `loc` or the owner of
  // `fd` is gone.
  obj.parent_fd = loc.parent.ok() ? loc.parent.get() : -1;
  obj.directory = IsDirLike(loc);
  obj.reparse_point = loc.exists && S_ISLNK(loc.st.st_mode);
  obj.windows_path = loc.WindowsPath();
  return obj;  // the host path is read from the descriptor if needed
}

Status CheckHookAccess(const Located& loc, uint32_t access) {
  // The descriptor lives only for the check and is closed on return, so a caller that goes on to
  // change the name has to verify it again, as GuardDelete does.
  PEXO_ASSIGN_OR_RETURN(UniqueFd fd, OpenObject(loc));
  return CheckAccess(HookObject(loc, fd.get()), access, false).status();
}

// Takes the share guard of the located object and checks that a delete (or
// rename) may happen now; the guard stays held in the returned lock.
Result<ShareLock> GuardDelete(const Located& loc, uint32_t conflict_code, const std::string& op) {
  PEXO_ASSIGN_OR_RETURN(ShareLock lock, ShareLock::Open(loc.st));
  PEXO_RETURN_IF_ERROR(lock.Guard());
  // The name is compared only once the guard is held. Compared earlier, it could change between
  // the comparison and the guard, and the guard would then belong to an object that the name no
  // longer leads to.
  if (!NameStillIs(loc.parent.get(), loc.name, loc.st)) {
    lock.Unguard();
    return NameChanged();
  }
  // Asks as an opener that wants DELETE and shares everything, so the answer depends on what the
  // existing handles allow, not on any limit set by this request.
  if (lock.Conflicts(kDelete, kFileShareRead | kFileShareWrite | kFileShareDelete)) {
    lock.Unguard();
    // The code depends on the role of the object: callers pass a sharing violation for what is
    // deleted or moved, and access denied for a target about to be replaced.
    return Win32Error(conflict_code, op);
  }
  return lock;
}

// Runs `fn` until it returns something other than NameChanged. `fn` must locate its paths anew on
// each call, since a retry with the old Located would fail the same way, and must release its
// guards before it returns the marker.
template <class Fn>
Status WithRetry(Fn fn) {
  for (int attempt = 0;; ++attempt) {
    Status st = fn();
    if (!st.same(NameChanged())) return st;
    // Attempts count from 0, so `fn` runs at most 17 times before a name that keeps changing is
    // reported as a sharing violation.
    if (attempt >= 16) return Win32Error(win32::kSharingViolation, "name keeps changing");
  }
}

// Inode numbers are unique only within one file system, so the device has to match too. A failed
// fstat reads as "not the same", which costs MoveFileEx no more than an extra flush.
bool SameDirectory(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

Status SyncDir(int dir_fd) {
  // Opened anew for reading, so that this also works for a directory descriptor made with O_PATH,
  // which fsync refuses.
  UniqueFd d(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok() || fsync(d.get()) != 0) return PosixError(errno, "flush directory");
  return Status::Ok();
}

// The last element of a Win32 path as the caller wrote it (for new names).
Result<std::string> RequestedName(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(DrivePath dp, ParseWin32Path(path));
  // A path such as "C:\" has no last element, so there is no name that a new entry could take.
  if (dp.elems.empty()) return Win32Error(win32::kAccessDenied, "volume root " + std::string(path));
  return dp.elems.back();
}

// A name that ValidateName refuses still passes here if it ends in a dot or space or is a reserved
// name; any other refused name fails with `op` put before the reason.
Status CheckNewName(const std::string& name, const std::string& op) {
  Status st = winpath::ValidateName(name);
  if (st.ok() || winpath::HasTrailingDotOrSpace(name) || winpath::IsReservedName(name)) return Status::Ok();
  return Wrap(st, op + ": " + st.text());
}

// The names in `dir_fd`, without "." and "..", ordered without letter case.
Result<std::vector<std::string>> ListNames(int dir_fd) {
  // The stream takes over its descriptor and closedir closes it, so it gets a separate one.
  // Opening "." instead of using dup also gives it its own read position: the listing starts at
  // the first entry and leaves the caller's position alone.
  int copy = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return PosixError(errno, "list directory");
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    // A failed fdopendir leaves the descriptor with us, and close may overwrite errno, so the
    // error is saved first.
    int err = errno;
    close(copy);
    return PosixError(err, "list directory");
  }
  std::vector<std::string> out;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  }
  closedir(d);
  // Names that differ only in letter case, such as "a" and "A", compare equal here, and std::sort
  // promises no order between them.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return winpath::FoldCase(a) < winpath::FoldCase(b); });
  return out;
}

Result<std::vector<DirEntry>> ListDirectory(int dir_fd, uint32_t serial) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(dir_fd));
  std::vector<DirEntry> out;
  for (std::string& name : names) {
    std::optional<StatxAnswer> q = StatxAt(dir_fd, name);
    if (!q) continue;  // removed meanwhile
    const struct stat& st = q->st;
    // Stays empty for an entry that is no link, and for a link that could not be read; such a link
    // is still listed.
    LinkInfo link;
    if (S_ISLNK(st.st_mode)) {
      auto l = ReadHostLink(dir_fd, name);
      if (l.ok()) link = *l;
    }
    DirEntry entry;
    // `name` is moved from here on, so the calls below must use entry.name.
    entry.name = std::move(name);
    entry.stat = MakeStat(entry.name, st, link, AttributesAt(dir_fd, entry.name, st, link), serial);
    // The creation time came with the same statx answer, which spares the second query that
    // StatLocated makes.
    entry.stat.creation_time = q->birth;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<FileStat> StatLocated(const Located& loc) {
  // The null device has nothing on the host to query, so its answer is made up here, before
  // `exists` and the descriptors are looked at.
  if (loc.device_null) {
    FileStat s;
    s.name = "NUL";
    s.type = FileType::kDevice;
    s.mode = 0666;
    s.attributes = kFileAttributeDevice;
    return s;
  }
  if (!loc.exists) return Win32Error(win32::kFileNotFound, "stat " + loc.WindowsPath());
  if (loc.self_fd >= 0) {
    FileStat s = MakeStat("\\", loc.st, loc.link, AttributesOf(loc.self_fd, loc.st, loc.link), loc.volume.serial);
    s.creation_time = CreationTimeAt(loc.self_fd, "", loc.st);
    return s;
  }
  FileStat s = MakeStat(loc.name, loc.st, loc.link, AttributesAt(loc.parent.get(), loc.name, loc.st, loc.link),
                        loc.volume.serial);
  s.creation_time = CreationTimeAt(loc.parent.get(), loc.name, loc.st);
  return s;
}

// Copies from the current position of `from` to its end. Both descriptors must be at their start
// for a whole copy, and `to` must be empty, since nothing is truncated here.
Status CopyFileData(int from, int to, bool sync) {
  char buf[65536];
  while (true) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError(errno, "copy");
    }
    if (n == 0) break;
    // write may take less than it was given. With 65536 bytes read and 40000 written, the next
    // turn writes the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return PosixError(errno, "copy");
      }
      off += w;
    }
  }
  // Flushed once after the last write, and so before MoveFileEx renames the copy over the target
  // name.
  if (sync && fsync(to) != 0) return PosixError(errno, "copy");
  return Status::Ok();
}

}  // namespace

Result<std::string> HostPathOf(std::string_view windows_path, bool follow_last) {
  LocateOptions lo;
  lo.follow_last = follow_last;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(windows_path, lo));
  if (!loc.exists) return Win32Error(win32::kFileNotFound, "host path of " + std::string(windows_path));
  // An object held by its own descriptor has no parent and name to join, so its path comes from
  // the descriptor alone. In either case the path is a snapshot that a later rename can make
  // stale.
  if (loc.self_fd >= 0) return FdPath(loc.self_fd);
  PEXO_ASSIGN_OR_RETURN(std::string dir, FdPath(loc.parent.get()));
  return dir + "/" + loc.name;
}

}  // namespace pexo::win::emulated

namespace pexo::win {

using namespace emulated;  // NOLINT

Status DeleteFile(std::string_view path) {
  ReportedCall reported("DeleteFile", path);
  const std::string op = "DeleteFile " + std::string(path);
  return WithRetry([&]() -> Status {
    LocateOptions lo;
    // The last element is not followed, so deleting a file link removes the link and leaves its
    // target.
    lo.follow_last = false;
    PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
    if (loc.device_null) return Win32Error(win32::kAccessDenied, op);
    if (!loc.exists) return Win32Error(win32::kFileNotFound, op);
    if (loc.is_root || IsDirLike(loc)) return Win32Error(win32::kAccessDenied, op);
    if (IsReadOnlyFile(loc)) return Win32Error(win32::kAccessDenied, op);
    PEXO_RETURN_IF_ERROR(CheckHookAccess(loc, kDelete));
    PEXO_ASSIGN_OR_RETURN(ShareLock lock, GuardDelete(loc, win32::kSharingViolation, op));
    int err = RemoveEntry(loc.parent.get(), loc.name, false);
    // RemoveEntry returns the errno as a value, so the guard can be released before the result is
    // looked at, on success and failure alike.
    lock.Unguard();
    if (err != 0) return PosixError(err, op);
    return Status::Ok();
  });
}

Status RemoveDirectory(std::string_view path) {
  ReportedCall reported("RemoveDirectory", path);
  const std::string op = "RemoveDirectory " + std::string(path);
  return WithRetry([&]() -> Status {
    LocateOptions lo;
    lo.follow_last = false;
    PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
    if (!loc.exists) return Win32Error(win32::kFileNotFound, op);
    if (loc.is_root) return Win32Error(win32::kAccessDenied, op);
    if (!IsDirLike(loc)) return Win32Error(win32::kDirectory, op);
    if (IsReadOnlyDir(loc)) return Win32Error(win32::kAccessDenied, op);
    PEXO_RETURN_IF_ERROR(CheckHookAccess(loc, kDelete));
    PEXO_ASSIGN_OR_RETURN(ShareLock lock, GuardDelete(loc, win32::kSharingViolation, op));
    // A directory link is a symlink on the host and has to be removed as a file; only a real
    // directory is removed as a directory.
    int err = RemoveEntry(loc.parent.get(), loc.name, S_ISDIR(loc.st.st_mode));
    lock.Unguard();
    // POSIX lets the removal of a directory that still has entries fail with either code, so both
    // are turned into one.
    if (err != 0) return PosixError(err == EEXIST ? ENOTEMPTY : err, op);
    return Status::Ok();
  });
}

Status CreateDirectory(std::string_view path, const SecurityAttributes* sa) {
  ReportedCall reported("CreateDirectory", path);
  const std::string op = "CreateDirectory " + std::string(path);
  LocateOptions lo;
  lo.follow_last = false;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
  if (loc.exists || loc.device_null) return Win32Error(win32::kAlreadyExists, op);
  PEXO_RETURN_IF_ERROR(CheckNewName(loc.name, op));
  if (mkdirat(loc.parent.get(), loc.name.c_str(), 0755) != 0) {
    // Another process may have made the name since it was located. mkdirat decides that race, so
    // the answer is the same as for a name found at the start and no retry is needed.
    if (errno == EEXIST) return Win32Error(win32::kAlreadyExists, op);
    return PosixError(errno, op);
  }
  UniqueFd fd(openat(loc.parent.get(), loc.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return PosixError(errno, op);
  // HookObject derives the directory flag from `exists` and `st`, which still describe a missing
  // entry until these two lines fill them in.
  loc.exists = true;
  fstat(fd.get(), &loc.st);
  Status applied = ApplyCreationSecurity(HookObject(loc, fd.get()), sa);
  if (!applied.ok()) {
    // A directory whose security could not be applied must not stay behind. The new directory is
    // still empty, so it can be removed directly.
    unlinkat(loc.parent.get(), loc.name.c_str(), AT_REMOVEDIR);
    return applied;
  }
  NoteCreated(loc.parent.get(), loc.name);
  return Status::Ok();
}

Status MoveFileEx(std::string_view existing, std::string_view target, uint32_t flags) {
  ReportedCall reported("MoveFileEx", target);
  const std::string op = "MoveFileEx " + std::string(existing) + " -> " + std::string(target);
  // One unknown bit fails the whole call before anything is located or changed.
  if (flags & ~(kMoveFileReplaceExisting | kMoveFileCopyAllowed | kMoveFileWriteThrough)) {
    return Win32Error(win32::kInvalidParameter, op);
  }
  const bool replace = (flags & kMoveFileReplaceExisting) != 0;
  return WithRetry([&]() -> Status {
    LocateOptions lo;
    lo.follow_last = false;
    PEXO_ASSIGN_OR_RETURN(Located src, LocateWin32(existing, lo));
    if (!src.exists || src.device_null) return Win32Error(win32::kFileNotFound, op);
    if (src.is_root) return Win32Error(win32::kAccessDenied, op);
    PEXO_ASSIGN_OR_RETURN(Located dst, LocateWin32(target, lo));
    if (dst.is_root || dst.device_null) return Win32Error(win32::kAccessDenied, op);
    // The caller's spelling is needed for a new name or a change of letter case. A target that is
    // replaced keeps its own: moving onto "report.txt" where "Report.TXT" exists leaves
    // "Report.TXT".
    PEXO_ASSIGN_OR_RETURN(std::string new_name, RequestedName(target));
    PEXO_RETURN_IF_ERROR(CheckNewName(new_name, op));
    // Compares the directories behind the volumes, not the devices, so two volumes count as
    // different even when one host file system holds both.
    bool same_volume = src.volume.host_dir == dst.volume.host_dir;
    bool same_object = dst.exists && dst.st.st_ino == src.st.st_ino && dst.st.st_dev == src.st.st_dev;
    if (same_object) {
      // Equal inodes alone are not enough, because two hard links share one. Only the same entry
      // in the same directory is a change of case: "a.txt" to "A.txt" finds itself as the target,
      // and without this branch would fail as already existing.
      if (SameDirectory(src.parent.get(), dst.parent.get()) && winpath::EqualFold(src.name, dst.name)) {
        // A change of letter case only (or nothing at all).
        if (src.name == new_name) return Status::Ok();
        PEXO_RETURN_IF_ERROR(CheckHookAccess(src, kDelete));
        PEXO_ASSIGN_OR_RETURN(ShareLock lock, GuardDelete(src, win32::kSharingViolation, op));
        int err = RenameEntry(src.parent.get(), src.name, dst.parent.get(), new_name, 0,
                              (flags & kMoveFileWriteThrough) != 0);
        lock.Unguard();
        if (err != 0) return PosixError(err, op);
        if (flags & kMoveFileWriteThrough) return SyncDir(src.parent.get());
        return Status::Ok();
      }
    }
    if (dst.exists && !replace && HostBreaks(kBreakNoReplace)) {
      // Told to break no-replace moves: a plain rename over the name.
      int err = RenameEntry(src.parent.get(), src.name, dst.parent.get(), dst.name, 0,
                            (flags & kMoveFileWriteThrough) != 0);
      return err == 0 ? Status::Ok() : PosixError(err, op);
    }
    if (dst.exists) {
      if (!replace) return Win32Error(win32::kAlreadyExists, op);
      if (IsDirLike(dst) || IsDirLike(src)) return Win32Error(win32::kAccessDenied, op);
      if (IsReadOnlyFile(dst)) return Win32Error(win32::kAccessDenied, op);
      if (!same_volume && !(flags & kMoveFileCopyAllowed)) return Win32Error(win32::kNotSameDevice, op);
      PEXO_RETURN_IF_ERROR(CheckHookAccess(dst, kDelete));
    }
    // A move takes the name away from the source, so it needs DELETE there, as it does on a target
    // that is replaced.
    PEXO_RETURN_IF_ERROR(CheckHookAccess(src, kDelete));
    if (!same_volume) {
      if (!(flags & kMoveFileCopyAllowed) || !S_ISREG(src.st.st_mode)) return Win32Error(win32::kNotSameDevice, op);
      // Copy, then delete the source.
      UniqueFd in(openat(src.parent.get(), src.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in.ok()) return PosixError(errno, op);
      std::string dst_name = dst.exists ? dst.name : new_name;
      // The copy is made under a temporary name in the target's directory, so the last step is a
      // rename within one directory. Anyone opening the target name finds the old file or the
      // complete new one, never a partial copy.
      std::string tmp = ".winhost-move-" + std::to_string(getpid());
      UniqueFd out(openat(dst.parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          src.st.st_mode & 0777));
      if (!out.ok()) return PosixError(errno, op);
      NoteCreated(dst.parent.get(), tmp);
      NoteDataChange(out.get());
      Status copied = CopyFileData(in.get(), out.get(), (flags & kMoveFileWriteThrough) != 0);
      // Noted as flushed only if write-through was asked for, since only then did CopyFileData
      // call fsync.
      if (copied.ok() && (flags & kMoveFileWriteThrough)) NoteFlushed(out.get());
      if (copied.ok()) {
        if (int err = RenameEntry(dst.parent.get(), tmp, dst.parent.get(), dst_name, 0,
                                  (flags & kMoveFileWriteThrough) != 0);
            err != 0) {
          copied = PosixError(err, op);
        }
      }
      // The target name has not been touched at this point, so removing the temporary file undoes
      // the move.
      if (!copied.ok()) {
        RemoveEntry(dst.parent.get(), tmp, false);
        return copied;
      }
      // The source goes last, once the copy stands under its final name. DeleteFile locates it
      // again and makes its own checks; if it fails, its error is returned and the copy remains.
      return DeleteFile(existing);
    }
    // Guards in inode order, so that two crossing moves cannot deadlock.
    std::vector<std::pair<const Located*, uint32_t>> guards = {{&src, win32::kSharingViolation}};
    if (dst.exists) guards.push_back({&dst, win32::kAccessDenied});
    // For inodes 7 and 9, a move from 7 to 9 and one from 9 to 7 both guard 7 first, so one waits
    // for the other while holding nothing that the other needs.
    std::sort(guards.begin(), guards.end(), [](const auto& a, const auto& b) { return a.first->st.st_ino < b.first->st.st_ino; });
    std::vector<ShareLock> held;
    for (auto& [loc, code] : guards) {
      auto lock = GuardDelete(*loc, code, op);
      if (!lock.ok()) {
        // Guards taken before the failing one are released here, as the operation may be started
        // again at once by WithRetry.
        for (ShareLock& h : held) h.Unguard();
        return lock.status();
      }
      held.push_back(std::move(lock).value());
    }
    std::string dst_name = dst.exists ? dst.name : new_name;
    // With no target found, RENAME_NOREPLACE makes the host refuse a name that appeared since,
    // which the EEXIST case below reports. With a target to replace, its guard is held and a plain
    // rename is used.
    int err = RenameEntry(src.parent.get(), src.name, dst.parent.get(), dst_name, dst.exists ? 0 : RENAME_NOREPLACE,
                          (flags & kMoveFileWriteThrough) != 0);
    for (ShareLock& h : held) h.Unguard();
    if (err != 0) {
      if (err == EEXIST) return Win32Error(win32::kAlreadyExists, op);
      // The source or a directory vanished after the checks. The next attempt locates both paths
      // again and reports what is really missing.
      if (err == ENOENT) return NameChanged();
      return PosixError(err, op);
    }
    if (flags & kMoveFileWriteThrough) {
      // The new name is flushed before the removal of the old one. A move within one directory
      // needs a single flush for both.
      PEXO_RETURN_IF_ERROR(SyncDir(dst.parent.get()));
      if (!SameDirectory(src.parent.get(), dst.parent.get())) PEXO_RETURN_IF_ERROR(SyncDir(src.parent.get()));
    }
    return Status::Ok();
  });
}

Status CreateHardLink(std::string_view new_path, std::string_view existing) {
  const std::string op = "CreateHardLink " + std::string(new_path) + " -> " + std::string(existing);
  LocateOptions lo;
  lo.follow_last = false;
  PEXO_ASSIGN_OR_RETURN(Located ex, LocateWin32(existing, lo));
  if (!ex.exists || ex.device_null) return Win32Error(win32::kFileNotFound, op);
  if (ex.is_root || IsDirLike(ex)) return Win32Error(win32::kAccessDenied, op);
  PEXO_ASSIGN_OR_RETURN(Located nw, LocateWin32(new_path, lo));
  if (nw.exists || nw.device_null) return Win32Error(win32::kAlreadyExists, op);
  if (nw.volume.host_dir != ex.volume.host_dir) return Win32Error(win32::kNotSameDevice, op);
  PEXO_RETURN_IF_ERROR(CheckNewName(nw.name, op));
  // Flag 0 means that a link is not followed: a hard link to a file symlink is a second name of
  // the symlink itself.
  if (linkat(ex.parent.get(), ex.name.c_str(), nw.parent.get(), nw.name.c_str(), 0) != 0) {
    if (errno == EEXIST) return Win32Error(win32::kAlreadyExists, op);
    return PosixError(errno, op);
  }
  NoteCreated(nw.parent.get(), nw.name);
  return Status::Ok();
}

namespace {

Status MakeLink(std::string_view link, LinkKind kind, const std::string& target, const std::string& op) {
  // The target is handed over as a C string, so a zero byte inside would silently cut it short.
  if (target.empty() || target.find('\0') != std::string::npos) return Win32Error(win32::kInvalidParameter, op);
  LocateOptions lo;
  lo.follow_last = false;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(link, lo));
  if (loc.exists || loc.device_null) return Win32Error(win32::kAlreadyExists, op);
  PEXO_RETURN_IF_ERROR(CheckNewName(loc.name, op));
  // The kind is stored along with the target in the host link's text, as a host symlink has no
  // field for it. The target is not checked, so a link may lead to nothing.
  if (symlinkat(EncodeLink(kind, target).c_str(), loc.parent.get(), loc.name.c_str()) != 0) {
    if (errno == EEXIST) return Win32Error(win32::kAlreadyExists, op);
    return PosixError(errno, op);
  }
  UniqueFd fd(openat(loc.parent.get(), loc.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return PosixError(errno, op);
  loc.exists = true;
  fstat(fd.get(), &loc.st);
  // Filled in as a lookup would have done, because HookObject asks the link's record whether it
  // counts as a directory.
  loc.link.kind = kind;
  loc.link.target = target;
  Status applied = ApplyCreationSecurity(HookObject(loc, fd.get()), nullptr);
  if (!applied.ok()) {
    unlinkat(loc.parent.get(), loc.name.c_str(), 0);
    return applied;
  }
  NoteCreated(loc.parent.get(), loc.name);
  return Status::Ok();
}

}  // namespace

Status CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t flags) {
  const std::string op = "CreateSymbolicLink " + std::string(link);
  std::string t(target);
  std::replace(t.begin(), t.end(), '/', '\\');
  // The kind follows the caller's flag alone, not what the target is. A relative target is
  // accepted here, unlike in CreateJunction.
  return MakeLink(link, (flags & kSymbolicLinkFlagDirectory) ? LinkKind::kDirSymlink : LinkKind::kFileSymlink, t, op);
}

Status CreateJunction(std::string_view link, std::string_view target) {
  const std::string op = "CreateJunction " + std::string(link);
  std::string_view t = target;
  if (t.size() > 4 && (t.substr(0, 4) == "\\??\\" || t.substr(0, 4) == "\\\\?\\")) t.remove_prefix(4);
  // Both parts are needed: "\data" has no drive, and "C:data" has one but is relative to that
  // drive's current directory.
  if (winpath::DriveLetter(t) == 0 || !winpath::IsAbs(t)) return Win32Error(win32::kInvalidParameter, op);
  return MakeLink(link, LinkKind::kJunction, winpath::Clean(t), op);
}

Result<ReparseTarget> ReadReparsePoint(std::string_view path) {
  const std::string op = "read reparse point " + std::string(path);
  LocateOptions lo;
  lo.follow_last = false;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
  if (!loc.exists) return Win32Error(win32::kFileNotFound, op);
  if (!S_ISLNK(loc.st.st_mode)) return Win32Error(win32::kNotAReparsePoint, op);
  ReparseTarget out;
  // File and directory symlinks share one tag; only junctions are reported as mount points.
  out.tag = loc.link.kind == LinkKind::kJunction ? kIoReparseTagMountPoint : kIoReparseTagSymlink;
  out.target = loc.link.target;
  return out;
}

Result<uint32_t> GetFileAttributes(std::string_view path) {
  LocateOptions lo;
  lo.follow_last = false;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
  PEXO_ASSIGN_OR_RETURN(FileStat st, StatLocated(loc));
  return st.attributes;
}

Status SetFileAttributes(std::string_view path, uint32_t attributes) {
  ReportedCall reported("SetFileAttributes", path);
  const std::string op = "SetFileAttributes " + std::string(path);
  return WithRetry([&]() -> Status {
    LocateOptions lo;
    lo.follow_last = false;
    PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
    if (loc.device_null) return Status::Ok();
    if (!loc.exists) return Win32Error(win32::kFileNotFound, op);
    // Links are accepted but left unchanged. Chmod therefore resolves the path before it calls
    // this function.
    if (S_ISLNK(loc.st.st_mode)) return Status::Ok();
    PEXO_ASSIGN_OR_RETURN(UniqueFd fd, OpenObject(loc));
    PEXO_RETURN_IF_ERROR(CheckAccess(HookObject(loc, fd.get()), kFileWriteAttributes, false).status());
    // Only these bits are kept. Others, such as the directory or normal attribute, are dropped
    // without an error.
    uint32_t extra = attributes & (kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive |
                                   kFileAttributeTemporary | kFileAttributeNotContentIndexed);
    if (S_ISDIR(loc.st.st_mode)) {
      extra |= attributes & kFileAttributeReadonly;
    } else if (S_ISREG(loc.st.st_mode)) {
      // Sets the whole mode instead of one bit: 0444 with the read-only attribute, 0644 without.
      // IsReadOnlyFile reads it back from the owner's write bit.
      if (fchmod(fd.get(), (attributes & kFileAttributeReadonly) ? 0444 : 0644) != 0) return PosixError(errno, op);
    } else {
      return Status::Ok();
    }
    return WriteExtraAttributes(fd.get(), false, extra);
  });
}

Status Chmod(std::string_view path, uint32_t mode) {
  ReportedCall reported("Chmod", path);
  PEXO_ASSIGN_OR_RETURN(FileStat st, Stat(path));
  // These bits say what the object is and cannot be set, so they are taken out before the rest is
  // written back.
  uint32_t a = st.attributes & ~(kFileAttributeDirectory | kFileAttributeNormal | kFileAttributeReparsePoint |
                                 kFileAttributeDevice);
  // Only the owner's write bit of `mode` counts: 0644 clears read-only and 0444 sets it, while
  // 0755 has the same effect as 0644.
  a = (mode & 0200) ? (a & ~kFileAttributeReadonly) : (a | kFileAttributeReadonly);
  // Apply to the object the path leads to.
  LocateOptions lo;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
  return SetFileAttributes(loc.WindowsPath(), a);
}

namespace {

// The directory at `path`, opened once the caller may list it; `serial` is
// its volume's.
Result<UniqueFd> OpenForListing(std::string_view path, uint32_t* serial) {
  const std::string op = "list directory " + std::string(path);
  LocateOptions lo;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
  if (!loc.exists) return Win32Error(win32::kPathNotFound, op);
  if (!S_ISDIR(loc.st.st_mode)) return Win32Error(win32::kDirectory, op);
  PEXO_ASSIGN_OR_RETURN(UniqueFd fd, OpenObject(loc));
  // Checked on the opened descriptor that is also returned, so the directory that was checked is
  // the one that gets listed, even if its name changes meanwhile.
  PEXO_RETURN_IF_ERROR(CheckAccess(HookObject(loc, fd.get()), kFileListDirectory, false).status());
  *serial = loc.volume.serial;
  return fd;
}

}  // namespace

Result<std::vector<DirEntry>> ReadDirectory(std::string_view path) {
  ReportedCall reported("ReadDirectory", path);
  uint32_t serial = 0;
  PEXO_ASSIGN_OR_RETURN(UniqueFd fd, OpenForListing(path, &serial));
  return ListDirectory(fd.get(), serial);
}

Result<std::vector<std::string>> ReadDirectoryNames(std::string_view path) {
  uint32_t serial = 0;
  PEXO_ASSIGN_OR_RETURN(UniqueFd fd, OpenForListing(path, &serial));
  // Leaves out the status query that ListDirectory makes for each entry, so a name removed during
  // the listing may still be in the result.
  return ListNames(fd.get());
}

Result<std::vector<DirEntry>> ReadDirectoryByHandle(const File& dir) {
  ReportedCall reported("ReadDirectory", dir.path());
  if (!dir.valid()) return Win32Error(win32::kInvalidHandle, "list directory");
  const File::Impl& h = *dir.impl();
  if (!h.directory || h.reparse) return Win32Error(win32::kDirectory, "list directory " + h.path);
  // Relies on the rights the handle got when it was opened; the directory's security is not
  // checked again.
  if (!(h.access & kFileListDirectory)) return Win32Error(win32::kAccessDenied, "list directory " + h.path);
  // ListNames opens its own stream, so the handle's position does not move and each call lists
  // from the start.
  return ListDirectory(h.fd.get(), h.volume_serial);
}

Result<FileStat> Lstat(std::string_view path) {
  ReportedCall reported("Lstat", path);
  LocateOptions lo;
  lo.follow_last = false;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
  return StatLocated(loc);
}

Result<FileStat> Stat(std::string_view path) {
  LocateOptions lo;
  PEXO_ASSIGN_OR_RETURN(Located loc, LocateWin32(path, lo));
  return StatLocated(loc);
}

Result<std::string> GetCurrentDirectory() { return GetCurrentDirectoryImpl(); }

Status SetCurrentDirectory(std::string_view path) {
  const std::string op = "SetCurrentDirectory " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(std::string full, FullPathImpl(path));
  // The full path is made first, so that the directory checked here is the same path that is
  // stored below. A failure leaves the current directory as it was.
  PEXO_ASSIGN_OR_RETURN(FileStat st, Stat(full));
  if (!st.IsDir()) return Win32Error(win32::kDirectory, op);
  SetCurrentDirectoryImpl(full);
  return Status::Ok();
}

Result<std::string> GetFullPathName(std::string_view path) { return FullPathImpl(path); }

// The Linux path of the file on the host.
Result<std::string> GetNativeFilePath(std::string_view path) { return emulated::HostPathOf(path, /*follow_last=*/false); }

}  // namespace pexo::win
