// Handle-relative hard links and deletions of the emulated file system.
#include "core/platform/dirhandle.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/base/text.h"
#include "core/platform/emulated/fs_internal.h"

namespace pexo::win {

using namespace emulated;  // NOLINT

namespace {

// Accepts one path element and nothing that could lead out of the directory, since the name goes
// to calls relative to a directory descriptor: "..", "a/b" and "a\b" all give kInvalidName. The
// bytes are compared as unsigned char, so the bytes of a UTF-8 name from 0x80 up are not taken for
// control characters.
Status CheckElement(std::string_view name, const std::string& op) {
  if (name.empty() || name == "." || name == "..") return Win32Error(win32::kInvalidName, op);
  for (unsigned char c : name) {
    if (c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
        c == '|') {
      return Win32Error(win32::kInvalidName, op);
    }
  }
  return Status::Ok();
}

// The pointer is borrowed from `directory` and holds while that handle stays open. A link to a
// directory also has `directory` set, and its descriptor names the link itself, so `reparse` is
// tested too: nothing can be looked up beneath it.
Result<File::Impl*> DirectoryImpl(const File& directory, const std::string& op) {
  if (!directory.valid()) return Win32Error(win32::kInvalidHandle, op);
  File::Impl* d = directory.impl();
  if (!d->directory || d->reparse) return Win32Error(win32::kDirectory, op);
  return d;
}

// The existing entry `name` of `directory`: its directory, name on disk and status.
Result<File::Impl*> FindAt(const File& directory, std::string_view name, const std::string& op, std::string* actual,
                           struct stat* st) {
  PEXO_RETURN_IF_ERROR(CheckElement(name, op));
  PEXO_ASSIGN_OR_RETURN(File::Impl * d, DirectoryImpl(directory, op));
  // The match may differ from `name` in letter case. `actual` receives the spelling on disk, and
  // later host calls must use that one, because they compare names exactly.
  PEXO_ASSIGN_OR_RETURN(bool found, LookupName(d->fd.get(), std::string(name), actual, st));
  if (!found) return Win32Error(win32::kFileNotFound, op);
  return d;
}

}  // namespace

Status CreateHardLinkAt(const File& existing, const File& directory, std::string_view name) {
  const std::string op = "CreateHardLinkAt " + Quote(name);
  PEXO_RETURN_IF_ERROR(CheckElement(name, op));
  PEXO_ASSIGN_OR_RETURN(File::Impl * d, DirectoryImpl(directory, op));
  if (!existing.valid()) return Win32Error(win32::kInvalidHandle, op);
  File::Impl* f = existing.impl();
  if (f->directory || f->reparse || f->device_null) return Win32Error(win32::kAccessDenied, op);
  if (f->volume_serial != d->volume_serial) return Win32Error(win32::kNotSameDevice, op);
  std::string actual;
  struct stat st;
  // linkat would accept "A.txt" beside an existing "a.txt", so the lookup has to refuse a name
  // that differs in letter case only. The EEXIST test further down covers an entry made between
  // this lookup and the link.
  PEXO_ASSIGN_OR_RETURN(bool found, LookupName(d->fd.get(), std::string(name), &actual, &st));
  if (found) return Win32Error(win32::kAlreadyExists, op);
  // The link is made from the descriptor held, not from a path, so it reaches the object of the
  // handle even if its name has changed. AT_SYMLINK_FOLLOW is what makes linkat go through the
  // /proc entry to that file; without it the call would try to link the /proc entry itself.
  std::string proc = "/proc/self/fd/" + std::to_string(f->fd.get());
  if (linkat(AT_FDCWD, proc.c_str(), d->fd.get(), std::string(name).c_str(), AT_SYMLINK_FOLLOW) != 0) {
    if (errno == EEXIST) return Win32Error(win32::kAlreadyExists, op);
    return PosixError(errno, op);
  }
  return Status::Ok();
}

Status DeleteFileAt(const File& directory, std::string_view name, uint32_t flags) {
  const std::string op = "DeleteFileAt " + Quote(name);
  std::string actual;
  struct stat st;
  PEXO_ASSIGN_OR_RETURN(File::Impl * d, FindAt(directory, name, op, &actual, &st));
  if (S_ISDIR(st.st_mode)) return Win32Error(win32::kAccessDenied, op);
  // A missing owner write bit stands for the read-only attribute. The host's unlink looks at the
  // directory's permissions and not at the file's mode, so the refusal has to be made here.
  // kDispositionIgnoreReadonly lifts it.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0 && (flags & kDispositionIgnoreReadonly) == 0) {
    return Win32Error(win32::kAccessDenied, op);
  }
  if (unlinkat(d->fd.get(), actual.c_str(), 0) != 0) return PosixError(errno, op);
  return Status::Ok();
}

Result<FileStat> GetFileInformationByNameAt(const File& directory, std::string_view name) {
  const std::string op = "GetFileInformationByNameAt " + Quote(name);
  PEXO_RETURN_IF_ERROR(CheckElement(name, op));
  PEXO_ASSIGN_OR_RETURN(File::Impl * d, DirectoryImpl(directory, op));
  std::string actual(name);
  struct stat st;
  std::optional<FileTime> born;
  // The exact name answers status and birth time in one query; another
  // letter case takes the lookup.
  if (std::optional<StatxAnswer> exact = StatxAt(d->fd.get(), actual)) {
    st = exact->st;
    born = exact->birth;
  } else {
    PEXO_ASSIGN_OR_RETURN(File::Impl * found, FindAt(directory, name, op, &actual, &st));
    (void)found;
  }
  LinkInfo link;
  if (S_ISLNK(st.st_mode)) {
    PEXO_ASSIGN_OR_RETURN(link, ReadHostLink(d->fd.get(), actual));
  }
  FileStat s = MakeStat(actual, st, link, AttributesAt(d->fd.get(), actual, st, link), d->volume_serial);
  // `born` is unset when the entry was found through FindAt, which yields no birth time; then it
  // takes a query of its own.
  s.creation_time = born ? *born : CreationTimeAt(d->fd.get(), actual, st);
  return s;
}

// The light form of GetFileInformationByNameAt: the attributes tell a directory and a reparse
// point and nothing else, and size and times are zero for every entry. A caller must not read size
// 0 as an empty file, or missing attributes as absent ones.
Result<FileStat> GetFileIdentityByNameAt(const File& directory, std::string_view name) {
  const std::string op = "GetFileIdentityByNameAt " + Quote(name);
  PEXO_RETURN_IF_ERROR(CheckElement(name, op));
  PEXO_ASSIGN_OR_RETURN(File::Impl * d, DirectoryImpl(directory, op));
  std::string actual(name);
  struct stat st;
  if (fstatat(d->fd.get(), actual.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // ENOENT alone leads to the lookup, since the name may exist in another letter case. Other
    // errors would not be cured by it.
    if (errno != ENOENT) return PosixError(errno, op);
    PEXO_ASSIGN_OR_RETURN(File::Impl * found, FindAt(directory, name, op, &actual, &st));
    (void)found;
  }
  LinkInfo link;
  if (S_ISLNK(st.st_mode)) {
    PEXO_ASSIGN_OR_RETURN(link, ReadHostLink(d->fd.get(), actual));
  }
  FileStat s = MakeStat(actual, st, link, 0, d->volume_serial);
  s.attributes = S_ISLNK(st.st_mode) ? kFileAttributeReparsePoint | (link.directory() ? kFileAttributeDirectory : 0)
                 : S_ISDIR(st.st_mode) ? kFileAttributeDirectory
                                       : 0;
  s.size = 0;
  s.creation_time = s.last_access_time = s.last_write_time = 0;
  return s;
}

// One inotify instance for every directory of the watch: one read tells
// whether any of them changed. Each directory is added through its handle's
// /proc name, which names the object held.
struct DirectoryChangeWatch::Impl {
  UniqueFd fd;
  // Latched by Changed() once events were read, and held until Reset().
  bool seen = false;
};

DirectoryChangeWatch::DirectoryChangeWatch() : impl_(std::make_unique<Impl>()) {}
DirectoryChangeWatch::~DirectoryChangeWatch() = default;

Status DirectoryChangeWatch::Add(const File& directory) {
  const std::string op = "FindFirstChangeNotification";
  PEXO_ASSIGN_OR_RETURN(File::Impl * d, DirectoryImpl(directory, op));
  if (!impl_->fd.ok()) {
    // Without IN_NONBLOCK the read loop in Changed() would block once the queue is empty instead
    // of ending with EAGAIN.
    impl_->fd = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl_->fd.ok()) return PosixError(errno, op);
  }
  // Covers entries coming, going and being renamed, attribute changes, and the directory itself
  // being moved or deleted. Writes to a file's data are not in the mask. IN_ONLYDIR is a condition
  // rather than an event: adding anything but a directory fails.
  constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF |
                               IN_ATTRIB | IN_ONLYDIR;
  const std::string self = "/proc/self/fd/" + std::to_string(d->fd.get());
  if (inotify_add_watch(impl_->fd.get(), self.c_str(), kEvents) < 0) return PosixError(errno, op);
  return Status::Ok();
}

Result<bool> DirectoryChangeWatch::Changed() {
  if (impl_->seen) return true;
  if (!impl_->fd.ok()) return false;
  alignas(inotify_event) char buf[4096];
  // Reads until the queue is empty, as the events themselves do not matter, just that there were
  // some. Stopping after the first read would leave events of the same burst to be reported again
  // later.
  while (true) {
    ssize_t n = read(impl_->fd.get(), buf, sizeof buf);
    if (n > 0) {
      impl_->seen = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return impl_->seen;
    return PosixError(n < 0 ? errno : EIO, "WaitForMultipleObjects");
  }
}

Status DirectoryChangeWatch::Reset() {
  PEXO_RETURN_IF_ERROR(Changed().status());
  impl_->seen = false;
  return Status::Ok();
}

}  // namespace pexo::win
