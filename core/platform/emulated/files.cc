// Handles of the emulated file system: opening (CreateFile, NtCreateFile),
// share modes across processes, reading and writing, byte-range locks and
// information by handle.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/base/text.h"
#include "core/platform/emulated/calls.h"
#include "core/platform/emulated/fs_internal.h"
#include "core/platform/emulated/security_hooks.h"
#include "core/platform/emulated/write_cache.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"

namespace pexo::win {

using emulated::UniqueFd;

// Replaces the generic bits with the file rights they stand for and keeps the others: kGenericRead
// | kDelete becomes kFileGenericRead | kDelete. The checks of this file test specific bits such as
// kFileReadData, so a mask must pass through here before it reaches them.
uint32_t MapGenericFileAccess(uint32_t a) {
  uint32_t out = a & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (a & kGenericRead) out |= kFileGenericRead;
  if (a & kGenericWrite) out |= kFileGenericWrite;
  if (a & kGenericExecute) out |= kFileGenericExecute;
  if (a & kGenericAll) out |= kFileAllAccess;
  return out;
}

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
// The file held so far is closed first and the outcome of that is dropped; a caller that needs it
// calls Close() beforehand. Without the self test, moving a File onto itself would close it.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (impl_) (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
File::~File() {
  if (impl_) (void)Close();
}

const std::string& File::path() const {
  // Static, because the function returns a reference and a File without an Impl has no string to
  // refer to.
  static const std::string empty;
  return impl_ ? impl_->path : empty;
}

uint32_t File::granted_access() const { return impl_ ? impl_->access : 0; }

Status File::Close() {
  emulated::ReportedCall reported("CloseHandle", path());
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  // Taking the Impl out first makes the File empty whatever follows: a second Close() gives
  // kInvalidHandle and the destructor does nothing more. path() was read before this for the
  // report, while the Impl was still in place.
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (impl->delete_on_close && impl->parent.ok()) {
    struct stat st;
    // Deletes by name, so the name must still be that of the file held. If the file was renamed
    // and another one created in its place, that other file stays.
    if (impl->fd.ok() && fstat(impl->fd.get(), &st) == 0 && emulated::NameStillIs(impl->parent.get(), impl->name, st)) {
      // The last argument says whether to remove a directory. A link to a directory has
      // `directory` set as well but is removed like a file, hence the test of `reparse`.
      emulated::RemoveEntry(impl->parent.get(), impl->name, impl->directory && !impl->reparse);
    }
  }
  // The share record goes first: once the last descriptor of an unlinked
  // file is closed, a new file may get its inode, and with it the same
  // share record, which must hold nothing of this handle by then.
  impl->lock_fd.Reset();
  int err = impl->fd.Close();
  if (err != 0) return emulated::PosixError(err, "CloseHandle " + impl->path);
  return Status::Ok();
}

}  // namespace pexo::win

namespace pexo::win::emulated {
namespace {

// A lock file carries two kinds of locks: Win32 byte ranges at their own offsets below 2^62, and
// the share-mode slots from 2^62 up. RangeOk keeps the first kind below this border, so the two
// cannot meet. Nothing needs to be stored at these offsets, since a lock may lie past the end of a
// file.
constexpr off_t kShareBase = off_t{1} << 62;
// Ordered so that the common opens take neighbouring slots, one lock call:
// reading that shares reading only (0-2), creating or writing alone (1-4).
enum ShareSlot : off_t { kHasRead = 0, kDenyWrite = 1, kDenyDelete = 2, kHasWrite = 3, kDenyRead = 4, kHasDelete = 5,
                         // Taken for writing while an open compares itself with the others and
                         // registers. It lies outside kFirstSlot to kLastSlot, so holding it does
                         // not look like a share record to Conflicts.
                         kGuardSlot = 8 };
constexpr off_t kFirstSlot = 0, kLastSlot = 5;

// Opening to execute counts as reading, so it is refused by a handle that does not share reading.
bool WantsRead(uint32_t a) { return (a & (kFileReadData | kFileExecute)) != 0; }
bool WantsWrite(uint32_t a) { return (a & (kFileWriteData | kFileAppendData)) != 0; }
bool WantsDelete(uint32_t a) { return (a & kDelete) != 0; }

// Returns 0 or the errno value. The locks are open file description locks: two handles of one
// process exclude each other like handles of two processes, and closing another descriptor of the
// same file does not drop them, as it would with plain fcntl locks. They require l_pid to be 0,
// which the memset sees to.
int SetLock(int fd, off_t off, off_t len, short type, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  while (true) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EINTR) continue;
    return errno;
  }
}

// Whether another open file description holds a lock that conflicts with a
// lock of `type` on the range.
bool OtherHolds(int fd, off_t off, off_t len, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  // The query leaves out locks of this same descriptor, so a handle does not meet its own. Asking
  // with F_WRLCK finds locks of both types, asking with F_RDLCK finds write locks only.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

namespace {

// The host's lock directory, held open per process so that a lock file opens
// with no walk from "/". A host removed and made again at the same root is
// seen when an open in the held directory fails with ENOENT. The open itself
// runs outside the mutex: a directory replaced meanwhile stays open until its
// last user is done.
std::mutex g_locks_mu;
std::string g_locks_root;                      // guarded by g_locks_mu
std::shared_ptr<const UniqueFd> g_locks_dir;  // guarded by g_locks_mu

// Returns a descriptor, or -1 with errno set. `fresh` drops the cached directory and opens it
// again, for a caller that has just had ENOENT from the cached one.
int OpenLockFile(const std::string& root, const char* name, bool fresh) {
  std::shared_ptr<const UniqueFd> dir;
  {
    std::lock_guard<std::mutex> l(g_locks_mu);
    if (fresh || g_locks_root != root || !g_locks_dir) {
      auto opened = std::make_shared<const UniqueFd>(open((root + "/locks").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!opened->ok()) return -1;
      g_locks_dir = std::move(opened);
      g_locks_root = root;
    }
    dir = g_locks_dir;
  }
  const int fd = openat(dir->get(), name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Releasing `dir` may close a directory that was replaced meanwhile, and that close could
  // overwrite errno. ShareLock::Open decides on errno whether to try again, so it is put back.
  const int err = errno;
  dir.reset();
  errno = err;
  return fd;
}

}  // namespace

// The lock file is named after device and inode in hex, so hard links and different spellings of
// one file all lead to the same records: device 0x801 and inode 255 give "801-ff". It is created
// on first use.
Result<ShareLock> ShareLock::Open(const struct stat& st) {
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  char name[64];
  std::snprintf(name, sizeof name, "%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  UniqueFd fd(OpenLockFile(root, name, false));
  if (!fd.ok() && errno == ENOENT) fd = UniqueFd(OpenLockFile(root, name, true));
  if (!fd.ok()) return PosixError(errno, "open lock file " + root + "/locks/" + name);
  ShareLock l;
  l.fd_ = std::move(fd);
  return l;
}

// Waits for its turn. Whoever calls Conflicts and then Register must hold the guard over both, or
// two opens could each find no conflict and then both register.
Status ShareLock::Guard() {
  int err = SetLock(fd_.get(), kShareBase + kGuardSlot, 1, F_WRLCK, true);
  if (err != 0) return PosixError(err, "share guard");
  return Status::Ok();
}

void ShareLock::Unguard() { SetLock(fd_.get(), kShareBase + kGuardSlot, 1, F_UNLCK, false); }

// Each side must permit the other: what this open wants is compared with what others deny, and
// what it does not share with what others have. With a handle open for reading that shares reading
// only, slots 0, 1 and 2 are held. A second reader that shares reading passes, while a writer
// meets kDenyWrite.
bool ShareLock::Conflicts(uint32_t access, uint32_t share) const {
  if (!HasDataAccess(access)) return false;
  auto conflicts = [&] {
    // Mostly no other handle is open: one query over all slots says so.
    if (!OtherHolds(fd_.get(), kShareBase + kFirstSlot, kLastSlot - kFirstSlot + 1, F_WRLCK)) return false;
    // The records are read locks, so the query has to be for a write lock to see them.
    auto held = [&](off_t slot) { return OtherHolds(fd_.get(), kShareBase + slot, 1, F_WRLCK); };
    return (WantsRead(access) && held(kDenyRead)) || (WantsWrite(access) && held(kDenyWrite)) ||
           (WantsDelete(access) && held(kDenyDelete)) || (!(share & kFileShareRead) && held(kHasRead)) ||
           (!(share & kFileShareWrite) && held(kHasWrite)) || (!(share & kFileShareDelete) && held(kHasDelete));
  };
  // A process start of this process holds copies of its descriptors for a
  // moment: a handle closed meanwhile would still seem open. Windows hands a
  // child only the handles it names.
  bool conflict = conflicts();
  if (conflict && WaitForForksInFlight()) conflict = conflicts();
  // A host set to break sharing lets every open pass. It is asked last, so the setting matters
  // just where a conflict was found.
  return conflict && !HostBreaks(kBreakSharing);
}

// Leaves one record for each right held and one for each right not shared. They are read locks, so
// any number of handles can hold the same slot at once. They last until the lock descriptor is
// closed, which File::Close does through lock_fd.
Status ShareLock::Register(uint32_t access, uint32_t share) {
  if (!HasDataAccess(access)) return Status::Ok();
  std::vector<off_t> slots;
  if (WantsRead(access)) slots.push_back(kHasRead);
  if (WantsWrite(access)) slots.push_back(kHasWrite);
  if (WantsDelete(access)) slots.push_back(kHasDelete);
  if (!(share & kFileShareRead)) slots.push_back(kDenyRead);
  if (!(share & kFileShareWrite)) slots.push_back(kDenyWrite);
  if (!(share & kFileShareDelete)) slots.push_back(kDenyDelete);
  // Neighbouring slots go in one lock call.
  std::sort(slots.begin(), slots.end());
  // Gathers a run of consecutive slots. Writing without sharing collects 3, 4, 1 and 2, which
  // sorted is one call for slots 1 to 4. Reading and writing with everything shared leaves 0 and
  // 3, which takes two calls.
  for (size_t i = 0; i < slots.size();) {
    size_t j = i + 1;
    while (j < slots.size() && slots[j] == slots[j - 1] + 1) ++j;
    int err = SetLock(fd_.get(), kShareBase + slots[i], static_cast<off_t>(j - i), F_RDLCK, false);
    if (err != 0) return PosixError(err, "share lock");
    i = j;
  }
  return Status::Ok();
}

// Spares the guard when no other handle is about. The query spans nine bytes, slot 0 up to the
// guard slot, so an opener inside its guarded section counts as another handle too. On false
// nothing stays registered and the caller must take the guarded way.
Result<bool> ShareLock::RegisterIfAlone(uint32_t access, uint32_t share) {
  auto others = [&] { return OtherHolds(fd_.get(), kShareBase + kFirstSlot, kGuardSlot - kFirstSlot + 1, F_WRLCK); };
  if (others()) return false;
  PEXO_RETURN_IF_ERROR(Register(access, share));
  // Looks again after registering. Of two opens that both saw nobody at first, the one that
  // registers last is certain to see the other here, so they cannot both go on without comparing
  // their share modes.
  if (!others()) return true;
  SetLock(fd_.get(), kShareBase + kFirstSlot, kLastSlot - kFirstSlot + 1, F_UNLCK, false);
  return false;
}

namespace {

enum class Disposition { kOpen, kCreate, kOpenIf, kOverwrite, kOverwriteIf };

struct OpenParams {
  std::string op;  // for messages: "CreateFile C:\x"
  // Already mapped by MapGenericFileAccess, so no generic bits are left in it.
  uint32_t access = 0;
  uint32_t share = 0;
  Disposition disposition = Disposition::kOpen;
  bool nt = false;              // NtCreateFile rules and numbers
  bool backup_semantics = false;  // CreateFile: directories may open
  bool want_directory = false;    // NtCreateFile FILE_DIRECTORY_FILE
  bool want_file = false;         // NtCreateFile FILE_NON_DIRECTORY_FILE
  bool open_reparse_point = false;
  bool write_through = false;
  bool delete_on_close = false;
  uint32_t attributes = 0;  // for a new file
  const SecurityAttributes* sa = nullptr;
};

constexpr uint32_t kWriteDataBits = kFileWriteData | kFileAppendData;

Status Err(uint32_t code, const OpenParams& p) { return Win32Error(code, p.op); }

// Marker error: the name changed under the open; the caller locates again.
const Status& Retry() {
  // OpenWithRetry recognises this one status by same() and turns it into another attempt, or into
  // a sharing violation in the end. It does not reach the callers of CreateFile or NtCreateFile.
  static const Status s = Error("emulated open: name changed, retry");
  return s;
}

// Gets no lock descriptor, so it takes no part in share modes and LockFileEx refuses it. The
// operations that would otherwise treat it as a disk file test `device_null` themselves.
Result<File> MakeNullDevice(const OpenParams& p, const std::string& path) {
  auto impl = std::make_unique<File::Impl>();
  impl->fd = UniqueFd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!impl->fd.ok()) return PosixError(errno, p.op);
  impl->device_null = true;
  impl->access = p.access;
  impl->share = p.share;
  impl->path = path;
  return File(std::move(impl));
}

// Opens, or creates, the located name under the disposition rules, then
// applies access checks and share modes.
Result<File> OpenLocated(Located& loc, const OpenParams& p) {
  if (loc.device_null) return MakeNullDevice(p, "\\\\.\\NUL");
  bool created = false;
  UniqueFd fd;
  struct stat st;
  // Remembered now, because the descriptor is moved out of `loc` further down and the choice
  // between loc.st and a new fstat still depends on it.
  const bool opened = loc.opened.ok();
  bool is_link = loc.exists && S_ISLNK(loc.st.st_mode);
  bool is_dir = loc.exists && (S_ISDIR(loc.st.st_mode) || (is_link && loc.link.directory()));
  uint32_t access = p.access;
  bool truncate = false;

  if (!loc.exists) {
    if (p.disposition == Disposition::kOpen || p.disposition == Disposition::kOverwrite) {
      return Err(win32::kFileNotFound, p);
    }
    if (!loc.parent.ok()) return Err(win32::kAccessDenied, p);
    Status name_ok = winpath::ValidateName(loc.name);
    // The name rules apply to a name about to be created; an existing entry is not checked against
    // them here. Names ending in a dot or space and reserved names are let through even though
    // ValidateName refuses them.
    if (!name_ok.ok() && !(winpath::HasTrailingDotOrSpace(loc.name) || winpath::IsReservedName(loc.name))) {
      return Wrap(name_ok, p.op + ": " + name_ok.text());
    }
    if (p.want_directory) {
      if (mkdirat(loc.parent.get(), loc.name.c_str(), 0755) != 0) {
        // Another opener made the name after it was located. The next attempt finds it and applies
        // the disposition to it, so kCreate then fails as existing while kOpenIf opens it.
        if (errno == EEXIST) return Retry();
        return PosixError(errno, p.op);
      }
      fd = UniqueFd(openat(loc.parent.get(), loc.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      is_dir = true;
    } else {
      mode_t mode = (p.attributes & kFileAttributeReadonly) ? 0444 : 0644;
      // The descriptor may do more than the caller asked for. What the handle allows is decided by
      // `access`, which ReadFile, WriteFile and the others test. O_EXCL ensures that a file made
      // meanwhile is not taken for a new one.
      int flags = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_RDWR;
      if (p.write_through) flags |= O_DSYNC;
      // A handle with the right to append but not to write data must not overwrite, so the host is
      // told to put its writes at the end.
      if ((access & kFileAppendData) && !(access & kFileWriteData)) flags |= O_APPEND;
      fd = UniqueFd(openat(loc.parent.get(), loc.name.c_str(), flags, mode));
      if (!fd.ok() && errno == EEXIST) return Retry();
    }
    if (!fd.ok()) return PosixError(errno, p.op);
    created = true;
    uint32_t extra = p.attributes & (kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive |
                                     kFileAttributeTemporary | kFileAttributeNotContentIndexed);
    if (extra != 0) {
      // These attributes have no place in the mode bits and are stored separately. If that fails
      // the new entry is removed again, so a failed open leaves no file behind.
      Status st_attr = WriteExtraAttributes(fd.get(), false, extra);
      if (!st_attr.ok()) {
        unlinkat(loc.parent.get(), loc.name.c_str(), is_dir ? AT_REMOVEDIR : 0);
        return st_attr;
      }
    }
  } else {
    if (p.disposition == Disposition::kCreate) return Err(p.nt ? win32::kAlreadyExists : win32::kFileExists, p);
    if (is_dir) {
      if (p.want_file) return Err(win32::kAccessDenied, p);
      // CreateFile opens a directory only with backup semantics, while NtCreateFile does so unless
      // a non-directory was asked for.
      if (!p.nt && !p.backup_semantics) return Err(win32::kAccessDenied, p);
      if (p.disposition == Disposition::kOverwrite || p.disposition == Disposition::kOverwriteIf) {
        return Err(p.nt ? win32::kInvalidParameter : win32::kAccessDenied, p);
      }
    } else if (p.want_directory) {
      return Err(win32::kDirectory, p);
    }
    // The file is not cut here, nor by O_TRUNC in the open: access and share mode are still to be
    // checked, and a refused open must leave the contents as they were. The ftruncate comes after
    // both.
    if (p.disposition == Disposition::kOverwrite || p.disposition == Disposition::kOverwriteIf) truncate = !is_link;
    bool read_only = S_ISREG(loc.st.st_mode) && (loc.st.st_mode & S_IWUSR) == 0;
    if (read_only && ((access & kWriteDataBits) || truncate)) return Err(win32::kAccessDenied, p);
    if (p.delete_on_close && read_only) return Err(win32::kAccessDenied, p);
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (opened) {
      fd = std::move(loc.opened);
    } else if (loc.self_fd >= 0) {
      // A volume root or the object of a handle opened again.
      if (S_ISDIR(loc.st.st_mode)) {
        fd = UniqueFd(openat(loc.self_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      } else {
        // Opening the /proc entry reaches the very object of the handle, even if it was renamed,
        // and gives a new open file description. The new handle thus has its own position, which
        // dup would not give it.
        std::string proc = "/proc/self/fd/" + std::to_string(loc.self_fd);
        int f = (access & kWriteDataBits) ? O_RDWR : O_RDONLY;
        fd = UniqueFd(open(proc.c_str(), f | O_CLOEXEC));
      }
    } else if (is_link) {
      // O_PATH with O_NOFOLLOW yields a descriptor of the link itself rather than of its target.
      fd = UniqueFd(openat(loc.parent.get(), loc.name.c_str(), O_PATH | flags));
    } else if (S_ISDIR(loc.st.st_mode)) {
      fd = UniqueFd(openat(loc.parent.get(), loc.name.c_str(), O_RDONLY | O_DIRECTORY | flags));
    } else if (S_ISREG(loc.st.st_mode)) {
      flags |= ((access & kWriteDataBits) || truncate) ? O_RDWR : O_RDONLY;
      if (p.write_through) flags |= O_DSYNC;
      if ((access & kFileAppendData) && !(access & kFileWriteData)) flags |= O_APPEND;
      fd = UniqueFd(openat(loc.parent.get(), loc.name.c_str(), flags));
    } else {
      // Neither a file, a directory nor a link. O_PATH names it without really opening it, so a
      // FIFO without a peer does not block the caller.
      fd = UniqueFd(openat(loc.parent.get(), loc.name.c_str(), O_PATH | flags));
    }
    if (!fd.ok()) {
      // The entry vanished, or became a link (ELOOP, from O_NOFOLLOW) or a different type since it
      // was located. That is a race and not an outcome, so the name is located again.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Retry();
      return PosixError(errno, p.op);
    }
  }
  if (opened) {
    st = loc.st;
  } else {
    if (fstat(fd.get(), &st) != 0) return PosixError(errno, p.op);
    // The name may have been given to another file between locating and opening. The decisions
    // above were made for the located file, so device and inode must agree.
    if (loc.exists && (st.st_ino != loc.st.st_ino || st.st_dev != loc.st.st_dev)) return Retry();
  }

  SecurityObject obj;
  obj.fd = fd.get();
  obj.parent_fd = loc.parent.ok() ? loc.parent.get() : -1;
  obj.directory = is_dir;
  obj.reparse_point = is_link;
  obj.windows_path = loc.WindowsPath();
  obj.host_path = loc.HostPath();  // else read from the descriptor if needed
  if (created) {
    // A new object gets its security before CheckAccess looks at it. If either step fails, the
    // entry just created is removed.
    Status applied = ApplyCreationSecurity(obj, p.sa);
    if (!applied.ok()) {
      unlinkat(loc.parent.get(), loc.name.c_str(), is_dir ? AT_REMOVEDIR : 0);
      return applied;
    }
  }
  auto granted = CheckAccess(obj, access, created);
  if (!granted.ok()) {
    if (created) unlinkat(loc.parent.get(), loc.name.c_str(), is_dir ? AT_REMOVEDIR : 0);
    return granted.status();
  }
  access = *granted;
  // The read-only test above saw the requested bits, and a request for kMaximumAllowed need not
  // name any write bit. The rights granted for it are therefore trimmed here, or a read-only file
  // would come out writable.
  if ((p.access & kMaximumAllowed) && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) access &= ~kWriteDataBits;

  auto impl = std::make_unique<File::Impl>();
  // An open for attributes alone takes no part in share modes and gets no lock descriptor, so it
  // succeeds beside a handle that shares nothing. Truncating counts as touching the data whatever
  // rights were asked for.
  bool need_lock = HasDataAccess(access) || truncate;
  if (need_lock) {
    PEXO_ASSIGN_OR_RETURN(ShareLock lock, ShareLock::Open(st));
    // A file created just now needs no second look at its name, and a volume root or a handle
    // opened again has no parent to look in.
    const bool renamed_check = !created && loc.parent.ok();
    PEXO_ASSIGN_OR_RETURN(bool alone, lock.RegisterIfAlone(access, p.share));
    if (alone) {
      // Registered, so a deleter sees this handle from now on; the name must
      // still be the file's.
      if (renamed_check && !NameStillIs(loc.parent.get(), loc.name, st)) return Retry();
    } else {
      PEXO_RETURN_IF_ERROR(lock.Guard());
      if (renamed_check && !NameStillIs(loc.parent.get(), loc.name, st)) {
        lock.Unguard();
        return Retry();
      }
      // Truncating is compared as a write. An open with kOverwriteIf and read access only is thus
      // refused while another handle denies writing. Register below gets the plain `access`,
      // because the handle itself may not write afterwards.
      uint32_t check = access | (truncate ? kFileWriteData : 0);
      if (lock.Conflicts(check, p.share)) {
        lock.Unguard();
        return Err(win32::kSharingViolation, p);
      }
      Status reg = lock.Register(access, p.share);
      lock.Unguard();
      PEXO_RETURN_IF_ERROR(reg);
    }
    // From here the share records belong to the handle and end when it is closed. An early return
    // before this drops `lock`, and the records with it.
    impl->lock_fd = lock.Release();
  }
  if (truncate && st.st_size != 0) {
    NoteDataChange(fd.get());
    if (ftruncate(fd.get(), 0) != 0) return PosixError(errno, p.op);
  }
  impl->fd = std::move(fd);
  impl->access = access;
  impl->share = p.share;
  impl->directory = is_dir;
  impl->reparse = is_link;
  impl->link = loc.link;
  impl->volume_serial = loc.volume.serial;
  // WriteImpl compares a write with the capacity when the handle has a volume set, so it is kept
  // just for handles that may write to a volume of limited size.
  if (loc.volume.capacity && (access & kWriteDataBits)) impl->volume = loc.volume;
  impl->path = loc.WindowsPath();
  if (p.delete_on_close && loc.parent.ok()) {
    impl->delete_on_close = true;
    // Close() removes the entry relative to this directory long after `loc` is gone, so the handle
    // needs a descriptor of its own.
    impl->parent = UniqueFd(dup(loc.parent.get()));
    impl->name = loc.name;
  }
  if (created) NoteCreated(loc.parent.get(), loc.name);
  return File(std::move(impl));
}

template <class LocateFn>
Result<File> OpenWithRetry(LocateFn locate, const OpenParams& p) {
  // Every attempt locates anew, since OpenLocated moves descriptors out of `loc` and the old
  // result is stale anyway. Attempts run from 0 to 16, so after 17 changes of the name in a row
  // the open gives up with a sharing violation.
  for (int attempt = 0;; ++attempt) {
    PEXO_ASSIGN_OR_RETURN(Located loc, locate());
    Result<File> f = OpenLocated(loc, p);
    if (f.ok() || !f.status().same(Retry()) || attempt >= 16) {
      if (!f.ok() && f.status().same(Retry())) return Err(win32::kSharingViolation, p);
      return f;
    }
  }
}

// Win32 locks at or above the share-mode slots are refused.
bool RangeOk(uint64_t offset, uint64_t length) {
  // Subtracts instead of adding, so a huge length cannot wrap around. Offset 2^62 - 1 with length
  // 1 is the last range accepted; with length 2 it would touch the first share slot.
  return offset < static_cast<uint64_t>(kShareBase) && length <= static_cast<uint64_t>(kShareBase) - offset;
}

// The ranges are half open: 0 to 10 and 10 to 15 do not overlap, because 10 < 10 fails. The sums
// must not wrap, which holds for ranges that passed RangeOk.
bool Overlap(uint64_t a, uint64_t al, uint64_t b, uint64_t bl) { return a < b + bl && b < a + al; }

Status CheckIoRange(const File::Impl& f, uint64_t offset, size_t n, bool write, const char* op) {
  if (!f.lock_fd.ok() || n == 0 || !RangeOk(offset, n)) return Status::Ok();
  // A read is stopped by an exclusive lock of another handle, a write by any lock of one. The type
  // passed to OtherHolds makes that difference.
  if (OtherHolds(f.lock_fd.get(), static_cast<off_t>(offset), static_cast<off_t>(n), write ? F_WRLCK : F_RDLCK)) {
    return Win32Error(win32::kLockViolation, std::string(op) + " " + f.path);
  }
  if (write) {
    // A shared lock forbids writing even through the handle that holds it. The host does not
    // report a descriptor's own locks, so they are searched here. A caller that passes `write`
    // must hold f.mu, which guards the list.
    for (const RangeLock& l : f.locks) {
      if (!l.exclusive && l.length != 0 && Overlap(offset, n, l.offset, l.length)) {
        return Win32Error(win32::kLockViolation, std::string(op) + " " + f.path);
      }
    }
  }
  return Status::Ok();
}

// Whether a handle other than `f` holds a byte-range lock anywhere in the
// file that a read (or a write) of `f` must respect. Mostly none does, and
// one query then spares asking for the file position.
bool OtherRangeLocks(const File::Impl& f, bool write) {
  // The range ends just below the share slots. If it reached them, the share records of other
  // handles would look like byte-range locks.
  return f.lock_fd.ok() && OtherHolds(f.lock_fd.get(), 0, kShareBase, write ? F_WRLCK : F_RDLCK);
}

// The drive letter of "\\.\C:", else 0.
char VolumeDeviceLetter(std::string_view path) {
  // The form is exact: four characters of prefix, the letter and the colon. With a backslash after
  // it the path has seven characters and is not taken for the volume device.
  if (path.size() != 6 || path.substr(0, 4) != "\\\\.\\") return 0;
  return winpath::DriveLetter(path.substr(4));
}

// A handle on a fixed volume, as only an administrator may open it; the
// handle flushes the whole volume.
Result<File> OpenVolume(char letter, const OpenParams& p) {
  if (p.disposition != Disposition::kOpen) return Err(win32::kInvalidParameter, p);
  PEXO_ASSIGN_OR_RETURN(Volume volume, VolumeFor(letter, nullptr));
  PEXO_ASSIGN_OR_RETURN(Token token, GetEffectiveToken());
  if (!token.IsLocalSystem() && !CheckTokenMembership(token, sids::Administrators())) {
    return Err(win32::kAccessDenied, p);
  }
  auto impl = std::make_unique<File::Impl>();
  impl->fd = UniqueFd(open(volume.host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!impl->fd.ok()) return PosixError(errno, p.op);
  // Makes FlushFileBuffers sync the whole file system. That call also asks for a write right, so a
  // handle opened for reading only cannot flush the volume.
  impl->volume_device = true;
  impl->access = p.access;
  impl->share = p.share;
  impl->volume_serial = volume.serial;
  impl->path = std::string("\\\\.\\") + volume.letter + ":";
  return File(std::move(impl));
}

Result<File::Impl*> Handle(const File& f, const char* op) {
  if (!f.valid()) return Win32Error(win32::kInvalidHandle, op);
  return f.impl();
}

}  // namespace
}  // namespace pexo::win::emulated

namespace pexo::win {

using namespace emulated;  // NOLINT

Result<File> CreateFile(std::string_view path, uint32_t desired_access, uint32_t share_mode,
                        const SecurityAttributes* sa, uint32_t creation_disposition, uint32_t flags_and_attributes) {
  ReportedCall reported("CreateFile", path);
  OpenParams p;
  p.op = "CreateFile " + std::string(path);
  p.access = MapGenericFileAccess(desired_access);
  p.share = share_mode;
  if (share_mode & ~(kFileShareRead | kFileShareWrite | kFileShareDelete)) return Err(win32::kInvalidParameter, p);
  switch (creation_disposition) {
    case kCreateNew: p.disposition = Disposition::kCreate; break;
    case kCreateAlways: p.disposition = Disposition::kOverwriteIf; break;
    case kOpenExisting: p.disposition = Disposition::kOpen; break;
    case kOpenAlways: p.disposition = Disposition::kOpenIf; break;
    case kTruncateExisting:
      // Truncating an existing file demands the right to write. kCreateAlways makes no such
      // demand: OpenLocated then opens the descriptor for writing on its own account and cuts the
      // file, while the handle keeps the rights asked for.
      if (!(desired_access & kGenericWrite) && !(p.access & kFileWriteData)) return Err(win32::kInvalidParameter, p);
      p.disposition = Disposition::kOverwrite;
      break;
    default: return Err(win32::kInvalidParameter, p);
  }
  p.backup_semantics = (flags_and_attributes & kFileFlagBackupSemantics) != 0;
  p.open_reparse_point = (flags_and_attributes & kFileFlagOpenReparsePoint) != 0;
  p.write_through = (flags_and_attributes & kFileFlagWriteThrough) != 0;
  p.delete_on_close = (flags_and_attributes & kFileFlagDeleteOnClose) != 0;
  if (p.delete_on_close && !(p.access & kDelete)) return Err(win32::kInvalidParameter, p);
  // The attributes lie in the low 16 bits of the argument and the kFileFlag values above them.
  p.attributes = flags_and_attributes & 0xFFFF;
  p.sa = sa;
  if (char letter = VolumeDeviceLetter(path); letter != 0) return OpenVolume(letter, p);
  LocateOptions lo;
  lo.follow_last = !p.open_reparse_point;
  return OpenWithRetry([&] { return LocateWin32(path, lo); }, p);
}

namespace {

// An NT object name without a root: "\??\C:\x", "\GLOBAL??\C:\x" or
// "\Device\HarddiskVolumeN\x".
Result<DrivePath> ParseNtName(std::string_view name) {
  auto bad = [&] { return Win32Error(win32::kInvalidName, "NtCreateFile " + Quote(name)); };
  std::string_view rest;
  char drive = 0;
  for (std::string_view prefix : {std::string_view("\\??\\"), std::string_view("\\GLOBAL??\\"),
                                  std::string_view("\\DosDevices\\")}) {
    if (name.size() >= prefix.size() && winpath::EqualFold(name.substr(0, prefix.size()), prefix)) {
      rest = name.substr(prefix.size());
      if (winpath::EqualFold(rest.substr(0, 4), "UNC\\")) return Win32Error(kErrorBadNetPath, "NtCreateFile " + Quote(name));
      drive = winpath::DriveLetter(rest);
      if (drive == 0) return Win32Error(win32::kPathNotFound, "NtCreateFile " + Quote(name));
      rest = rest.substr(2);
      break;
    }
  }
  if (drive == 0) {
    PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
    for (const Drive& d : settings.drives) {
      if (d.kind != DriveKind::kFixed) continue;
      // The target must end where the name ends or at a backslash. Otherwise a target
      // "\Device\HarddiskVolume1" would also match "\Device\HarddiskVolume10\x" and lead to the
      // wrong drive.
      if (name.size() >= d.target.size() && winpath::EqualFold(name.substr(0, d.target.size()), d.target) &&
          (name.size() == d.target.size() || name[d.target.size()] == '\\')) {
        drive = d.letter;
        rest = name.substr(d.target.size());
        break;
      }
    }
    if (drive == 0) return Win32Error(win32::kPathNotFound, "NtCreateFile " + Quote(name));
  }
  DrivePath out;
  out.drive = drive;
  if (!rest.empty() && rest[0] != '\\') return bad();
  size_t i = rest.empty() ? 0 : 1;
  while (i < rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view e = rest.substr(i, j - i);
    // An empty element between two backslashes is an error, while one backslash at the end is
    // accepted: for "\a\" the loop ends after "a", as i is then 3, the length. "." and ".." are
    // refused below rather than resolved, because nothing normalizes an NT name first.
    if (e.empty() && j != rest.size()) return bad();
    if (!e.empty()) {
      if (e == "." || e == "..") return bad();
      for (unsigned char c : e) {
        if (c < 0x20 || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') return bad();
      }
      out.elems.emplace_back(e);
    }
    i = j + 1;
  }
  return out;
}

// Walks `name` beneath the directory handle `root`, refusing "..", links on
// the way and any way out.
// With `open_regular`, a last name that is a regular file under exactly that
// name is opened for reading while it is located: one query fewer.
Result<Located> LocateBeneath(const File::Impl& root, std::string_view name, bool open_reparse_point,
                              bool open_regular) {
  auto bad = [&] { return Win32Error(win32::kInvalidName, "NtCreateFile " + Quote(name) + " under " + root.path); };
  Located loc;
  loc.volume.serial = root.volume_serial;
  char letter = winpath::DriveLetter(root.path);
  loc.volume.letter = letter ? letter : 'C';
  // An empty name opens the object of the handle again. self_fd borrows the root's descriptor and
  // OpenLocated opens a new one from it, so the root must stay open for the duration of the call.
  if (name.empty() || name == ".") {
    loc.exists = true;
    if (fstat(root.fd.get(), &loc.st) != 0) return PosixError(errno, "NtCreateFile reopen");
    if (S_ISLNK(loc.st.st_mode)) return Win32Error(win32::kCantAccessFile, "NtCreateFile reopen of a reparse point");
    loc.self_fd = root.fd.get();
    // Keep the Windows path of the handle.
    loc.is_root = false;
    loc.parent_win = winpath::Dir(root.path);
    loc.name = winpath::Base(root.path);
    if (loc.parent_win == root.path) {
      loc.is_root = true;
    } else if (!loc.parent_win.empty() && loc.parent_win.back() == '\\') {
      loc.parent_win.pop_back();
    }
    return loc;
  }
  if (!root.directory || root.reparse) return Win32Error(win32::kDirectory, "NtCreateFile root is not a directory");
  // A name beneath a root is relative, and unlike an absolute NT name it may not end in a
  // backslash either.
  if (name[0] == '\\' || name.back() == '\\') return bad();
  std::vector<std::string> elems;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('\\', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view e = name.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return bad();
    for (unsigned char c : e) {
      if (c < 0x20 || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') return bad();
    }
    elems.emplace_back(e);
    i = j + 1;
  }
  // The held root serves the walk as it is; it outlives the open.
  UniqueFd dir = UniqueFd::Borrowed(root.fd.get());
  std::string win = root.path;
  // `win` is kept without a backslash at its end because each element is appended with one: from
  // the root "C:\" it becomes "C:", then "C:\a".
  if (!win.empty() && win.back() == '\\') win.pop_back();
  for (size_t k = 0; k < elems.size(); ++k) {
    bool last = k + 1 == elems.size();
    std::string actual;
    struct stat st;
    if (last && open_regular) {
      // A link, a directory, a name in another letter case or none: looked up as usual.
      UniqueFd f(openat(dir.get(), elems[k].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      // O_NONBLOCK keeps the trial open from hanging on a FIFO, and O_NOFOLLOW from passing
      // through a link. Whatever is not a regular file is closed again and takes the lookup below.
      if (f.ok() && fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        loc.parent = std::move(dir);
        loc.name = elems[k];
        loc.parent_win = win;
        loc.exists = true;
        loc.st = st;
        loc.opened = std::move(f);
        return loc;
      }
    }
    PEXO_ASSIGN_OR_RETURN(bool found, LookupName(dir.get(), elems[k], &actual, &st));
    if (!found) {
      // A missing element on the way is an error, whereas a missing last one is returned with
      // `exists` unset and its parent filled in, so that OpenLocated can create it.
      if (!last) return Win32Error(win32::kPathNotFound, "NtCreateFile " + Quote(name) + " under " + root.path);
      loc.parent = std::move(dir);
      loc.name = elems[k];
      loc.parent_win = win;
      return loc;
    }
    // A link on the way is refused in any case. As the last element it may be opened as itself
    // with open_reparse_point, but it is not followed.
    if (S_ISLNK(st.st_mode) && (!last || !open_reparse_point)) {
      return Win32Error(win32::kCantAccessFile, "NtCreateFile: reparse point " + Quote(win + "\\" + actual));
    }
    if (last) {
      loc.parent = std::move(dir);
      loc.name = actual;
      loc.parent_win = win;
      loc.exists = true;
      loc.st = st;
      if (S_ISLNK(st.st_mode)) {
        PEXO_ASSIGN_OR_RETURN(loc.link, ReadHostLink(loc.parent.get(), actual));
      }
      return loc;
    }
    if (!S_ISDIR(st.st_mode)) return Win32Error(win32::kPathNotFound, "NtCreateFile " + Quote(name));
    // The walk goes from descriptor to descriptor, so renaming a directory already passed does not
    // divert it. With O_NOFOLLOW, an element replaced by a link after the lookup fails to open
    // instead of leading elsewhere.
    UniqueFd next(openat(dir.get(), actual.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return PosixError(errno, "NtCreateFile " + std::string(name));
    dir = std::move(next);
    win += "\\" + actual;
  }
  return bad();
}

}  // namespace

Result<File> NtCreateFile(const File* root, std::string_view name, const NtCreateOptions& o) {
  ReportedCall reported("NtCreateFile", root != nullptr ? root->path() + "\\" + std::string(name) : std::string(name));
  OpenParams p;
  p.nt = true;
  p.op = "NtCreateFile " + std::string(name);
  if (root != nullptr) p.op += " under " + root->path();
  p.access = MapGenericFileAccess(o.desired_access);
  p.share = o.share_access;
  if (o.share_access & ~(kFileShareRead | kFileShareWrite | kFileShareDelete)) return Err(win32::kInvalidParameter, p);
  switch (o.disposition) {
    // Superseding is treated as overwriting: an existing file is cut to nothing and keeps its
    // identity, rather than being replaced by a new one.
    case kFileSupersede:
    case kFileOverwriteIf: p.disposition = Disposition::kOverwriteIf; break;
    case kFileOpen: p.disposition = Disposition::kOpen; break;
    case kFileCreate: p.disposition = Disposition::kCreate; break;
    case kFileOpenIf: p.disposition = Disposition::kOpenIf; break;
    case kFileOverwrite: p.disposition = Disposition::kOverwrite; break;
    default: return Err(win32::kInvalidParameter, p);
  }
  p.want_directory = (o.create_options & kFileDirectoryFile) != 0;
  p.want_file = (o.create_options & kFileNonDirectoryFile) != 0;
  if (p.want_directory && p.want_file) return Err(win32::kInvalidParameter, p);
  if (p.want_directory && (p.disposition == Disposition::kOverwrite || p.disposition == Disposition::kOverwriteIf)) {
    return Err(win32::kInvalidParameter, p);
  }
  p.open_reparse_point = (o.create_options & kFileOpenReparsePointOption) != 0;
  p.write_through = (o.create_options & kFileWriteThroughOption) != 0;
  p.attributes = o.file_attributes;
  p.sa = o.sa;
  bool dont_reparse = (o.object_attributes & kObjDontReparse) != 0;
  if (root != nullptr) {
    PEXO_ASSIGN_OR_RETURN(File::Impl * r, Handle(*root, "NtCreateFile"));
    if ((name.empty() || name == ".") && o.disposition != kFileOpen) return Err(win32::kInvalidParameter, p);
    // The descriptor opened during the walk is read-only and becomes that of the handle. So it is
    // limited to plain opens that ask for no write bits, nor for kMaximumAllowed, which might
    // grant some, nor for write-through.
    const bool open_regular = p.disposition == Disposition::kOpen && !p.want_directory && !p.write_through &&
                              !(p.access & (kWriteDataBits | kMaximumAllowed));
    return OpenWithRetry([&] { return LocateBeneath(*r, name, p.open_reparse_point, open_regular); }, p);
  }
  PEXO_ASSIGN_OR_RETURN(DrivePath dp, ParseNtName(name));
  LocateOptions lo;
  lo.follow_last = !p.open_reparse_point;
  // Matters for absolute names only. The walk beneath a root refuses links by itself.
  lo.dont_reparse = dont_reparse;
  lo.verbatim = true;
  return OpenWithRetry([&] { return Locate(dp, lo); }, p);
}

Result<size_t> ReadFile(const File& f, void* buf, size_t n) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "ReadFile"));
  // The granted rights decide, not the descriptor, which may well be readable when the caller
  // asked for writing only.
  if (!(h->access & kFileReadData)) return Win32Error(win32::kAccessDenied, "ReadFile " + h->path);
  if (h->directory) return Win32Error(win32::kInvalidFunction, "ReadFile " + h->path);
  if (h->reparse) return size_t{0};
  if (n != 0 && OtherRangeLocks(*h, false)) {
    // Locks apply to the bytes about to be read, and those start at the position of the handle.
    // Where there is no position to ask for, the check is left out.
    off_t pos = lseek(h->fd.get(), 0, SEEK_CUR);
    if (pos >= 0) PEXO_RETURN_IF_ERROR(CheckIoRange(*h, static_cast<uint64_t>(pos), n, false, "ReadFile"));
  }
  while (true) {
    ssize_t r = read(h->fd.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return PosixError(errno, "ReadFile " + h->path);
  }
}

// Reads at `offset` with pread and so leaves the position of the handle alone. The offset is known
// here, so the lock check is made directly, without the query ReadFile uses to spare itself the
// position.
Result<size_t> ReadFileAt(const File& f, void* buf, size_t n, uint64_t offset) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "ReadFile"));
  if (!(h->access & kFileReadData)) return Win32Error(win32::kAccessDenied, "ReadFile " + h->path);
  if (h->directory) return Win32Error(win32::kInvalidFunction, "ReadFile " + h->path);
  if (h->reparse || h->device_null) return size_t{0};
  PEXO_RETURN_IF_ERROR(CheckIoRange(*h, offset, n, false, "ReadFile"));
  while (true) {
    ssize_t r = pread(h->fd.get(), buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return PosixError(errno, "ReadFile " + h->path);
  }
}

namespace {

// Serves both write calls: without an offset it writes at the position of the handle and moves it,
// with one it leaves the position as it is. Lock and capacity checks come before the first byte,
// so a refusal by them changes nothing in the file.
Result<size_t> WriteImpl(const File& f, const void* buf, size_t n, std::optional<uint64_t> offset) {
  ReportedCall reported("WriteFile", f.path());
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "WriteFile"));
  if (!(h->access & kWriteDataBits)) return Win32Error(win32::kAccessDenied, "WriteFile " + h->path);
  if (h->directory || h->reparse) return Win32Error(win32::kInvalidFunction, "WriteFile " + h->path);
  if (h->device_null) return n;
  bool ownLocks = false;
  {
    std::lock_guard<std::mutex> l(h->mu);
    ownLocks = !h->locks.empty();
  }
  // The handle's own locks count as well, since a shared one forbids its own writes. With no locks
  // anywhere the range check is skipped.
  const bool check = n != 0 && (ownLocks || OtherRangeLocks(*h, true));
  uint64_t at = 0;
  if (offset) {
    at = *offset;
  } else if (check || h->volume.capacity) {
    off_t pos = lseek(h->fd.get(), 0, SEEK_CUR);
    at = pos < 0 ? 0 : static_cast<uint64_t>(pos);
  }
  if (check) {
    std::lock_guard<std::mutex> l(h->mu);
    PEXO_RETURN_IF_ERROR(CheckIoRange(*h, at, n, true, "WriteFile"));
  }
  if (h->volume.capacity) {
    // A volume of fixed size: a write that needs more clusters than are free fails whole.
    struct stat st;
    if (fstat(h->fd.get(), &st) != 0) return PosixError(errno, "WriteFile " + h->path);
    // Rounds up to whole clusters of 4096 bytes: 1 gives 4096 and 4097 gives 8192. A file of 100
    // bytes written from 4000 to 4200 grows from one cluster to two, so growth is 4096. Extending
    // it to 200 bytes costs nothing.
    const auto clusters = [](uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; };
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t growth = at + n > size ? clusters(at + n) - clusters(size) : 0;
    if (growth > 0 && BytesHeld(h->volume.host_dir) + growth > *h->volume.capacity) {
      return Win32Error(win32::kDiskFull, "WriteFile " + h->path);
    }
  }
  NoteDataChange(h->fd.get());
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  // The host may take fewer bytes than offered, so the loop goes on with the rest. With n of 0 it
  // makes no host call at all.
  while (done < n) {
    ssize_t w = offset ? pwrite(h->fd.get(), p + done, n - done, static_cast<off_t>(at + done))
                       : write(h->fd.get(), p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return PosixError(errno, "WriteFile " + h->path);
    }
    done += static_cast<size_t>(w);
  }
  return done;
}

}  // namespace

Result<size_t> WriteFile(const File& f, const void* buf, size_t n) { return WriteImpl(f, buf, n, std::nullopt); }

Result<size_t> WriteFileAt(const File& f, const void* buf, size_t n, uint64_t offset) {
  return WriteImpl(f, buf, n, offset);
}

Result<std::string> ReadAll(const File& f, uint64_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    uint64_t room = limit - std::min<uint64_t>(limit, out.size());
    // Asks for one byte more than may still come, to tell a file of exactly `limit` bytes from a
    // longer one. With a limit of 10, a file of 10 bytes is followed by a one-byte read that
    // returns 0, while one of 11 exceeds the limit at once. Reading starts at the current position
    // of the handle.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, room + 1));
    PEXO_ASSIGN_OR_RETURN(size_t n, ReadFile(f, buf, want));
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() > limit) return Win32Error(kErrorFileTooLarge, "read " + f.path() + ": more than " + std::to_string(limit) + " bytes");
  }
}

Result<uint64_t> SetFilePointerEx(const File& f, int64_t distance, uint32_t method) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "SetFilePointerEx"));
  int whence = method == kFileBegin ? SEEK_SET : method == kFileCurrent ? SEEK_CUR : method == kFileEnd ? SEEK_END : -1;
  if (whence < 0) return Win32Error(win32::kInvalidParameter, "SetFilePointerEx");
  if (h->directory || h->reparse) return Win32Error(win32::kInvalidFunction, "SetFilePointerEx " + h->path);
  off_t r = lseek(h->fd.get(), static_cast<off_t>(distance), whence);
  if (r < 0) return Win32Error(131, "SetFilePointerEx " + h->path);  // ERROR_NEGATIVE_SEEK
  return static_cast<uint64_t>(r);
}

Status SetEndOfFile(const File& f) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "SetEndOfFile"));
  if (!(h->access & kFileWriteData)) return Win32Error(win32::kAccessDenied, "SetEndOfFile " + h->path);
  if (h->directory || h->reparse) return Win32Error(win32::kInvalidFunction, "SetEndOfFile " + h->path);
  if (h->device_null) return Status::Ok();
  NoteDataChange(h->fd.get());
  off_t pos = lseek(h->fd.get(), 0, SEEK_CUR);
  // The end is set at the handle's position, so this extends as well as cuts: a file of 4 bytes
  // with the position at 10 gains six zero bytes.
  if (pos < 0 || ftruncate(h->fd.get(), pos) != 0) return PosixError(errno, "SetEndOfFile " + h->path);
  return Status::Ok();
}

Result<uint64_t> GetFileSizeEx(const File& f) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "GetFileSizeEx"));
  struct stat st;
  if (fstat(h->fd.get(), &st) != 0) return PosixError(errno, "GetFileSizeEx " + h->path);
  if (h->device_null || !S_ISREG(st.st_mode)) return uint64_t{0};
  return static_cast<uint64_t>(st.st_size);
}

Status FlushFileBuffers(const File& f) {
  ReportedCall reported("FlushFileBuffers", f.path());
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "FlushFileBuffers"));
  if (h->device_null) return Status::Ok();
  // A handle that may not write is refused, a directory's too (the right to
  // add a file or a subdirectory: the same bits).
  if (!(h->access & kWriteDataBits)) return Win32Error(win32::kAccessDenied, "FlushFileBuffers " + h->path);
  if (h->reparse) return Status::Ok();
  if (h->volume_device) {
    if (HostBreaks(kBreakVolumeFlush)) return Win32Error(win32::kInvalidFunction, "FlushFileBuffers " + h->path);
    if (syncfs(h->fd.get()) != 0) return PosixError(errno, "FlushFileBuffers " + h->path);
    // Noted after the sync has succeeded, as with fsync below. A failed flush must not be recorded
    // as having reached the disk.
    NoteVolumeFlushed(h->fd.get());
    return Status::Ok();
  }
  if (fsync(h->fd.get()) != 0) return PosixError(errno, "FlushFileBuffers " + h->path);
  NoteFlushed(h->fd.get());
  return Status::Ok();
}

Result<uint32_t> GetFileType(const File& f) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "GetFileType"));
  if (h->device_null) return kFileTypeChar;
  struct stat st;
  if (fstat(h->fd.get(), &st) != 0) return PosixError(errno, "GetFileType " + h->path);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return kFileTypePipe;
  if (S_ISCHR(st.st_mode)) return kFileTypeChar;
  return kFileTypeDisk;
}

Result<FileInformation> GetFileInformationByHandle(const File& f) {
  ReportedCall reported("GetFileInformationByHandle", f.path());
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "GetFileInformationByHandle"));
  if (h->device_null) return Win32Error(win32::kInvalidFunction, "GetFileInformationByHandle " + h->path);
  std::optional<StatxAnswer> q = StatxAt(h->fd.get(), "");
  // An empty answer need not come with an errno, and 0 would not describe a failure, so EIO stands
  // in for it.
  if (!q) return PosixError(errno == 0 ? EIO : errno, "GetFileInformationByHandle " + h->path);
  const struct stat& st = q->st;
  FileInformation info;
  info.attributes = AttributesOf(h->reparse ? -1 : h->fd.get(), st, h->link);
  info.creation_time = q->birth;
  info.last_access_time = ToFileTime(st.st_atim);
  info.last_write_time = ToFileTime(st.st_mtim);
  info.volume_serial = h->volume_serial;
  info.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  // A host set to break link counts reports 1 for a file with, say, 3 links. Directories keep the
  // host's count.
  info.links = !S_ISDIR(st.st_mode) && st.st_nlink > 1 && HostBreaks(kBreakLinkCounts) ? 1 : static_cast<uint32_t>(st.st_nlink);
  info.file_index = static_cast<uint64_t>(st.st_ino);
  if (h->reparse) info.reparse_tag = h->link.kind == LinkKind::kJunction ? kIoReparseTagMountPoint : kIoReparseTagSymlink;
  return info;
}

Status SetFileAttributesByHandle(const File& f, uint32_t attributes) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "SetFileInformationByHandle"));
  if (!(h->access & kFileWriteAttributes)) return Win32Error(win32::kAccessDenied, "SetFileInformationByHandle " + h->path);
  if (h->reparse || h->device_null) return Status::Ok();
  struct stat st;
  if (fstat(h->fd.get(), &st) != 0) return PosixError(errno, "SetFileInformationByHandle " + h->path);
  uint32_t extra = attributes & (kFileAttributeHidden | kFileAttributeSystem | kFileAttributeArchive |
                                 kFileAttributeTemporary | kFileAttributeNotContentIndexed);
  if (S_ISDIR(st.st_mode)) {
    extra |= attributes & kFileAttributeReadonly;
  } else if (S_ISREG(st.st_mode)) {
    // The read-only attribute of a file lives in its mode, that of a directory among the extra
    // attributes, as seen above. The mode is replaced as a whole, so a file at 0755 ends at 0644
    // when it is not read-only.
    mode_t mode = (attributes & kFileAttributeReadonly) ? 0444 : 0644;
    if (fchmod(h->fd.get(), mode) != 0) return PosixError(errno, "SetFileInformationByHandle " + h->path);
  }
  return WriteExtraAttributes(h->fd.get(), false, extra);
}

Status Fchmod(const File& f, uint32_t mode) {
  ReportedCall reported("Fchmod", f.path());
  PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(f));
  // The other attributes are read and handed back, because the setter takes a full set. Directory,
  // normal and reparse point are dropped, as they describe the object and are not there to be set.
  // Of `mode` just the owner write bit counts: 0644 clears read-only, 0444 and 0400 set it.
  uint32_t a = info.attributes & ~(kFileAttributeDirectory | kFileAttributeNormal | kFileAttributeReparsePoint);
  if (mode & 0200) {
    a &= ~kFileAttributeReadonly;
  } else {
    a |= kFileAttributeReadonly;
  }
  return SetFileAttributesByHandle(f, a);
}

Result<std::string> GetFinalPathNameByHandle(const File& f) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "GetFinalPathNameByHandle"));
  if (h->device_null) return Win32Error(win32::kInvalidFunction, "GetFinalPathNameByHandle " + h->path);
  PEXO_ASSIGN_OR_RETURN(std::string host, FdPath(h->fd.get()));
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  std::string drives = root + "/drives/";
  // A path outside the host's drives has no Windows name. Linux appends " (deleted)" to the /proc
  // path of an unlinked file, which has no name any more either.
  if (host.compare(0, drives.size(), drives) != 0 || host.size() < drives.size() + 1 ||
      host.find(" (deleted)") != std::string::npos) {
    return Win32Error(win32::kFileNotFound, "GetFinalPathNameByHandle " + h->path);
  }
  std::string rest = host.substr(drives.size());
  // The first character below "drives" is the drive and the second a slash: "C/dir/a.txt" becomes
  // "C:\dir\a.txt", and "C" alone becomes "C:\".
  std::string out = std::string(1, rest[0]) + ":\\" + (rest.size() > 2 ? rest.substr(2) : "");
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

Status LockFileEx(const File& f, uint32_t flags, uint64_t offset, uint64_t length) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "LockFileEx"));
  if (!(h->access & (kFileReadData | kWriteDataBits)) || !h->lock_fd.ok() || h->directory) {
    return Win32Error(win32::kAccessDenied, "LockFileEx " + h->path);
  }
  if (!RangeOk(offset, length)) return Win32Error(win32::kInvalidParameter, "LockFileEx " + h->path);
  bool exclusive = (flags & kLockfileExclusiveLock) != 0;
  bool wait = (flags & kLockfileFailImmediately) == 0;
  std::unique_lock<std::mutex> l(h->mu);
  // A lock of length 0 is recorded but not passed to the host, where a length of 0 means up to the
  // end of all offsets and would cover the share slots.
  if (length != 0) {
    // The host would let a descriptor lock its own range again and just change the type of the
    // lock. Overlaps within the handle are therefore refused here, unless both locks are shared.
    for (const RangeLock& r : h->locks) {
      if (r.length != 0 && Overlap(offset, length, r.offset, r.length) && (exclusive || r.exclusive)) {
        return Win32Error(win32::kLockViolation, "LockFileEx " + h->path);
      }
    }
    // The wait may be long. Holding the mutex through it would block writes and UnlockFileEx on
    // the same handle.
    if (wait) l.unlock();
    int err = SetLock(h->lock_fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length),
                      exclusive ? F_WRLCK : F_RDLCK, wait);
    if (wait) l.lock();
    if (err == EAGAIN || err == EACCES) return Win32Error(win32::kLockViolation, "LockFileEx " + h->path);
    if (err != 0) return PosixError(err, "LockFileEx " + h->path);
  }
  h->locks.push_back(RangeLock{offset, length, exclusive});
  return Status::Ok();
}

Status UnlockFileEx(const File& f, uint64_t offset, uint64_t length) {
  PEXO_ASSIGN_OR_RETURN(File::Impl * h, Handle(f, "UnlockFileEx"));
  std::lock_guard<std::mutex> l(h->mu);
  // Unlocking takes the exact range of an earlier lock: after locking 0 to 100, unlocking 0 to 50
  // gives kErrorNotLocked. If the same range was locked twice, one call removes one of the two.
  auto it = std::find_if(h->locks.begin(), h->locks.end(),
                         [&](const RangeLock& r) { return r.offset == offset && r.length == length; });
  if (it == h->locks.end()) return Win32Error(kErrorNotLocked, "UnlockFileEx " + h->path);
  h->locks.erase(it);
  if (length == 0) return Status::Ok();
  // Release the range, then restore what other locks of this handle cover.
  SetLock(h->lock_fd.get(), static_cast<off_t>(offset), static_cast<off_t>(length), F_UNLCK, false);
  // The host keeps no count of locks on a byte, so the release also frees what overlapping shared
  // locks still cover. With 0 to 100 and 50 to 150 locked, unlocking the first frees bytes 0 to
  // 99, and bytes 50 to 99 are locked again here.
  for (const RangeLock& r : h->locks) {
    if (r.length == 0 || !Overlap(offset, length, r.offset, r.length)) continue;
    uint64_t from = std::max(offset, r.offset);
    uint64_t to = std::min(offset + length, r.offset + r.length);
    SetLock(h->lock_fd.get(), static_cast<off_t>(from), static_cast<off_t>(to - from), r.exclusive ? F_WRLCK : F_RDLCK, false);
  }
  return Status::Ok();
}

}  // namespace pexo::win

namespace pexo::win::emulated {

// The descriptor still belongs to `f`: the caller must not close it or use it after `f` is closed.
// -1 stands for an empty File.
int HandleFd(const File& f) { return f.valid() ? f.impl()->fd.get() : -1; }

// Returns an empty string both for an empty File and when the path cannot be read.
std::string HandleHostPath(const File& f) {
  if (!f.valid()) return "";
  auto p = FdPath(f.impl()->fd.get());
  return p.ok() ? *p : "";
}

}  // namespace pexo::win::emulated
