/*
 * Keeps processes apart through Windows file sharing: a lock is an open handle whose share mode
 * refuses the others, so it ends when the handle closes, even if the holder is killed.
 * CreateLockFile does this with one file that is made anew each time. LockRozorizStateRoot first
 * makes sure the root directory exists, is the directory it looked at and is private, and only
 * then opens a guard file inside it. The guard and a handle on the root are kept together in the
 * returned object until it is closed.
 */
#include "core/lockfile/lockfile.h"

#include <mutex>
#include <string>

#include "core/base/uuid.h"
#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/sddl.h"
#include "core/platform/security.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"

namespace pexo::lockfile {
namespace {

using namespace pexo::win;

class RootLock final : public Held {
 public:
  RootLock(File guard, File root) : guard_(std::move(guard)), root_(std::move(root)) {}
  ~RootLock() override { (void)Close(); }
  Status Close() override {
    // call_once closes both handles a single time and keeps the joined result, so the destructor
    // can run after an explicit Close without closing them again.
    std::call_once(once_, [this] { err_ = Join(guard_.Close(), root_.Close()); });
    return err_;
  }

 private:
  File guard_;
  File root_;
  std::once_flag once_;
  Status err_;
};

// Accepts only a cleaned absolute path below a drive letter. C:\x, with four characters, is the
// shortest that passes; network paths, a bare drive, a trailing backslash and .. parts are
// refused.
bool CanonicalLocal(std::string_view root) {
  if (root.size() < 4 || root.substr(0, 2) == "\\\\") return false;
  if (!winpath::IsAbs(root) || winpath::Clean(root) != root) return false;
  const std::string volume(winpath::VolumeName(root));
  return volume.size() == 2 && volume[1] == ':' && root != volume + "\\";
}

Status MkdirAll(const std::string& dir) {
  Result<FileStat> st = Lstat(dir);
  if (st.ok()) return st->IsDir() ? Status() : Win32Error(win32::kAlreadyExists, "CreateDirectory " + dir);
  if (!IsNotFound(st.status())) return st.status();
  const std::string parent = winpath::Dir(dir);
  // Creates the ancestors first; the recursion ends at an existing directory or where Dir returns
  // its own argument.
  if (parent != dir) PEXO_RETURN_IF_ERROR(MkdirAll(parent));
  Status made = CreateDirectory(dir, nullptr);
  // Another process may have made the directory since the Lstat above, which counts as success.
  if (made.ok() || IsWin32(made, win32::kAlreadyExists) || IsWin32(made, win32::kFileExists)) return Status();
  return made;
}

Status ProtectRoot(const std::string& dir) {
  PEXO_RETURN_IF_ERROR(ProtectPrivateDirectory(dir));
  // An elevated creator's objects belong to Administrators; the root must
  // belong to the current account to pass its own private check.
  PEXO_ASSIGN_OR_RETURN(Sid me, CurrentAccountSid());
  SecurityDescriptor owner;
  owner.owner = me;
  return SetNamedSecurityInfo(dir, secinfo::kOwner, owner);
}

// The root appears only whole: it is made and protected under a temporary
// name and then moved into place, so a taker that dies half-way never
// leaves a root that its own private check refuses for good.
Status CreateRoot(const std::string& root) {
  PEXO_RETURN_IF_ERROR(MkdirAll(winpath::Dir(root)));
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  // The temporary name lies beside the root, so the move is a rename within one parent, and the
  // fresh id keeps simultaneous takers from colliding.
  const std::string temp = root + ".new-" + id;
  PEXO_RETURN_IF_ERROR(CreateDirectory(temp, nullptr));
  Status made = ProtectRoot(temp);
  // No replace flag is given, so an existing root makes the move fail instead of being
  // overwritten.
  if (made.ok()) made = MoveFileEx(temp, root, kMoveFileWriteThrough);
  if (made.ok()) return Status();
  (void)RemoveDirectory(temp);
  // Another taker created it at the same time.
  if (IsWin32(made, win32::kAlreadyExists) || IsWin32(made, win32::kFileExists)) return Status();
  return made;
}

}  // namespace

Result<File> CreateLockFile(std::string_view path) {
  Result<FileStat> st = Stat(path);
  if (!st.ok() && !IsNotFound(st.status())) return st.status();
  // This is where a live holder is noticed: its handle does not share deletion, so the delete
  // fails with a sharing violation and that status is returned.
  if (st.ok()) PEXO_RETURN_IF_ERROR(DeleteFile(path));
  // kCreateNew fails if another taker made the file after the delete, so two takers cannot both
  // succeed.
  return CreateFile(path, kFileWriteData | kFileAppendData, kFileShareRead | kFileShareWrite, nullptr, kCreateNew,
                    kFileAttributeNormal | kFileFlagOpenReparsePoint);
}

Result<std::unique_ptr<Held>> LockRozorizStateRoot(std::string_view root_path, bool writer) {
  if (!CanonicalLocal(root_path)) return Error(std::string(kRootNotCanonical));
  const std::string root(root_path);
  Result<FileStat> st = Lstat(root);
  if (!st.ok()) {
    if (!IsNotFound(st.status())) return st.status();
    PEXO_RETURN_IF_ERROR(CreateRoot(root));
  }
  // Looked up again because the root may have just been created; the identity in this result is
  // compared with the opened handle below.
  st = Lstat(root);
  if (!st.ok()) return st.status();
  if (!st->IsDir() || st->IsLink()) return Error(std::string(kRootNotDirectory));

  // Delete sharing is left out, so the root cannot be renamed or removed while this handle is
  // open. Backup semantics are what lets CreateFile open a directory.
  PEXO_ASSIGN_OR_RETURN(File dir, CreateFile(root, kFileListDirectory | kReadControl, kFileShareRead | kFileShareWrite,
                                             nullptr, kOpenExisting, kFileFlagBackupSemantics));
  NtCreateOptions self;
  self.desired_access = kFileListDirectory | kReadControl | kSynchronize;
  self.share_access = kFileShareRead | kFileShareWrite | kFileShareDelete;
  self.create_options = kFileDirectoryFile | kFileOpenReparsePointOption | kFileSynchronousIoNonalert;
  PEXO_ASSIGN_OR_RETURN(File opened, NtCreateFile(&dir, ".", self));
  PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(opened));
  // If the root was replaced by a junction after the Lstat, the handle leads to the target, whose
  // file index differs, and the call stops here.
  if (info.volume_serial != st->volume_serial || info.file_index != st->file_index) {
    return Error(std::string(kRootChanged));
  }
  if (!info.IsDirectory() || info.IsReparsePoint()) return Error(std::string(kRootReparse));
  PEXO_RETURN_IF_ERROR(CheckPrivateHandle(opened, true));

  PEXO_ASSIGN_OR_RETURN(Sid me, CurrentAccountSid());
  // Owner is the current account, and the protected access list inherits nothing and grants full
  // access to Local System and that account alone. It takes effect only when the guard is created.
  PEXO_ASSIGN_OR_RETURN(SecurityDescriptor sd,
                        SddlToSecurityDescriptor("O:" + me.ToString() + "D:P(A;;FA;;;SY)(A;;FA;;;" + me.ToString() + ")"));
  SecurityAttributes sa{&sd, false};
  NtCreateOptions guard_opts;
  guard_opts.desired_access =
      (writer ? kFileReadData | kFileWriteData : kFileReadData) | kReadControl | kFileReadAttributes | kSynchronize;
  guard_opts.object_attributes = kObjCaseInsensitive | kObjDontReparse;
  // A writer shares nothing, so it conflicts with any other holder. Readers share reading only, so
  // they coexist while a writer's request for write access is refused.
  guard_opts.share_access = writer ? 0 : kFileShareRead;
  guard_opts.disposition = kFileOpenIf;
  guard_opts.create_options = kFileNonDirectoryFile | kFileOpenReparsePointOption | kFileSynchronousIoNonalert;
  guard_opts.sa = &sa;
  // Opened relative to the checked handle, not by path, so the guard is in the very directory that
  // was verified.
  PEXO_ASSIGN_OR_RETURN(File guard, NtCreateFile(&opened, kGuardName, guard_opts));
  Result<FileInformation> g = GetFileInformationByHandle(guard);
  if (!g.ok() || g->IsDirectory() || g->IsReparsePoint() || g->links != 1 || g->size != 0) {
    (void)guard.Close();
    return Error(std::string(kGuardShape));
  }
  if (Status priv = CheckPrivateHandle(guard, false); !priv.ok()) {
    (void)guard.Close();
    return priv;
  }
  // Keeps dir as well as the guard, so the root stays pinned in place for as long as the lock is
  // held.
  return std::unique_ptr<Held>(std::make_unique<RootLock>(std::move(guard), std::move(dir)));
}

}  // namespace pexo::lockfile
