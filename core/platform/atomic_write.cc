/*
 * Replaces files by writing a temporary beside the target and moving it over the old name.
 * AtomicWrite runs the steps in a fixed order: make the directory, create the temporary, protect
 * it, write, flush and close it, then move it. A TemporaryGuard deletes the temporary if a step
 * after its creation fails. The helpers in `atomic` return the first failure that matters and do
 * not let a later close hide it.
 */
#include "core/platform/atomic_write.h"

#include <random>

#include "core/platform/winpath.h"

namespace pexo::win {

namespace atomic {

namespace {

// One engine per thread, seeded once, so callers need no lock. The cast keeps the low 32 bits,
// which gives at most ten decimal digits in a name.
uint32_t RandomNumber() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return static_cast<uint32_t>(engine());
}

bool IsExists(const Status& st) { return IsWin32(st, win32::kFileExists) || IsWin32(st, win32::kAlreadyExists); }

}  // namespace

Result<File> CreateTemporary(std::string_view dir, std::string_view prefix, std::string* name) {
  constexpr int kAttempts = 10000;
  for (int i = 0; i < kAttempts; ++i) {
    std::string candidate = winpath::Join(dir, std::string(prefix) + std::to_string(RandomNumber()));
    // kCreateNew makes the existence test and the creation one step, so two writers cannot get the
    // same file. Share mode 0 keeps others from opening it until it is closed.
    Result<File> f = CreateFile(candidate, kGenericRead | kGenericWrite | kDelete, 0, nullptr, kCreateNew,
                                kFileAttributeNormal);
    if (f.ok()) {
      *name = std::move(candidate);
      return f;
    }
    // Only a name collision is worth another draw; a missing directory or denied access would fail
    // the same way 10000 times.
    if (!IsExists(f.status())) return f.status();
  }
  return Win32Error(win32::kFileExists, "CreateFile " + winpath::Join(dir, std::string(prefix) + "*"));
}

Status WriteFlushClose(File& file, std::string_view bytes) {
  Status first;
  Result<size_t> n = WriteFile(file, bytes.data(), bytes.size());
  if (!n.ok()) {
    first = n.status();
  } else if (*n != bytes.size()) {
    // A short write that reports no error still counts as a failure, or a truncated file would be
    // moved over the target.
    first = Win32Error(win32::kDiskFull, "WriteFile " + file.path());
  }
  if (first.ok()) first = FlushFileBuffers(file);
  // Closes after a failed write or flush too, because the open handle would block the later delete
  // or move.
  Status closed = file.Close();
  return first.ok() ? closed : first;
}

Status FlushDirectory(std::string_view dir) {
  // A flush needs a handle that may write: on a directory, the right to add
  // a file or, failing that, a subdirectory (the same bits); without either,
  // Windows refuses the flush with 5.
  auto open = [&](uint32_t add) {
    // Windows opens a directory handle only with backup semantics; the reparse flag opens a link
    // itself and not what it points to.
    return CreateFile(dir, kFileListDirectory | kFileTraverse | kFileReadAttributes | add,
                      kFileShareRead | kFileShareWrite, nullptr, kOpenExisting,
                      kFileFlagBackupSemantics | kFileFlagOpenReparsePoint);
  };
  Result<File> opened = open(kFileAddFile);
  if (IsWin32(opened.status(), win32::kAccessDenied)) opened = open(kFileAddSubdirectory);
  PEXO_ASSIGN_OR_RETURN(File d, std::move(opened));
  Status flushed = FlushFileBuffers(d);
  Status closed = d.Close();
  return flushed.ok() ? closed : flushed;
}

Status ReplaceWithTemporary(const std::string& temporary, std::string_view target, uint32_t flags) {
  flags |= kMoveFileReplaceExisting;
  Status moved = MoveFileEx(temporary, target, flags);
  if (moved.ok() || !IsWin32(moved, win32::kAccessDenied)) return moved;
  Result<uint32_t> attrs = GetFileAttributes(target);
  // A retry makes sense only for a read-only file. In other cases the first error is returned, as
  // it describes the real cause.
  if (!attrs.ok() || (*attrs & kFileAttributeReadonly) == 0 || (*attrs & kFileAttributeDirectory) != 0) return moved;
  if (!SetFileAttributes(target, *attrs & ~kFileAttributeReadonly).ok()) return moved;
  return MoveFileEx(temporary, target, flags);
}

void RemoveTemporary(const std::string& name) {
  if (DeleteFile(name).ok()) return;
  // A read-only temporary (mode 0444) cannot be deleted until that is cleared.
  if (SetFileAttributes(name, kFileAttributeNormal).ok()) (void)DeleteFile(name);
}

}  // namespace atomic

Status MkdirAll(const std::string& dir) {
  Result<FileStat> st = Stat(dir);
  if (st.ok()) {
    if (st->IsDir()) return Status();
    return Win32Error(win32::kDirectory, "CreateDirectory " + dir);
  }
  if (!IsNotFound(st.status())) return st.status();
  std::string parent = winpath::Dir(dir);
  // At a root the parent equals the path itself, which ends the recursion.
  if (parent != dir) PEXO_RETURN_IF_ERROR(MkdirAll(parent));
  Status made = CreateDirectory(dir, nullptr);
  if (made.ok()) return Status();
  // Another writer may have made it in the meantime.
  Result<FileStat> again = Lstat(dir);
  if (again.ok() && again->IsDir()) return Status();
  return made;
}

Status AtomicWrite(std::string_view path, std::string_view bytes, uint32_t mode) {
  const std::string dir = winpath::Dir(path);
  PEXO_RETURN_IF_ERROR(MkdirAll(dir));

  std::string temp;
  Result<File> created = atomic::CreateTemporary(dir, ".pexo-write-", &temp);
  if (!created.ok()) return created.status();
  // Armed only after creation succeeded, since `temp` is not filled in before that.
  atomic::TemporaryGuard guard(temp);
  File file = std::move(created).value();

  // Protection comes before the content, so the bytes never sit in a file with the directory's
  // inherited access.
  Status protect = ProtectAtomicFile(file, mode);
  if (!protect.ok()) {
    (void)file.Close();
    return protect;
  }
  PEXO_RETURN_IF_ERROR(atomic::WriteFlushClose(file, bytes));
  PEXO_RETURN_IF_ERROR(atomic::ReplaceWithTemporary(temp, path, kMoveFileWriteThrough));
  // Released only after the move: earlier, a failed move would leave the temporary behind.
  guard.Release();
  return Status();
}

}  // namespace pexo::win
