// Name operations relative to a directory handle and change notification
// on Win32.
#include <memory>
#include <vector>

#include "core/platform/dirhandle.h"

#include "core/platform/windows/native.h"

namespace pexo::win {

using native::HandleOf;
using native::LastError;
using native::Wide;

namespace {

constexpr FILE_INFORMATION_CLASS kFileLinkInformation = static_cast<FILE_INFORMATION_CLASS>(11);
constexpr FILE_INFORMATION_CLASS kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr FILE_INFORMATION_CLASS kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;

// FILE_LINK_INFORMATION: the new name follows the fixed part.
struct LinkInformation {
  BOOLEAN replace_if_exists;
  HANDLE root_directory;
  ULONG file_name_length;
  // First character of the name; the rest runs on past the struct, so the buffer must be allocated
  // larger than its size.
  WCHAR file_name[1];
};

// One element of a directory: no separator, no "." or "..".
Status CheckElement(std::string_view name, std::string_view op) {
  // A separator or ".." could lead out of the directory the handle stands for.
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string_view::npos ||
      name.find('/') != std::string_view::npos) {
    return Win32Error(win32::kInvalidName, op);
  }
  return Status::Ok();
}

// `name` in `directory`, opened as itself (a reparse point is not followed).
Result<File> OpenAt(const File& directory, std::string_view name, uint32_t access, uint32_t options,
                    std::string_view op) {
  // Stricter than the check in NtCreateFile, which accepts several elements such as a\b and reads
  // "." as the directory itself.
  PEXO_RETURN_IF_ERROR(CheckElement(name, op));
  NtCreateOptions o;
  o.desired_access = access;
  // Full sharing, so that this open does not shut out others who read, write or delete the file
  // meanwhile.
  o.share_access = kFileShareRead | kFileShareWrite | kFileShareDelete;
  o.disposition = kFileOpen;
  o.create_options = options | kFileOpenReparsePointOption;
  return NtCreateFile(&directory, name, o);
}

}  // namespace

Status CreateHardLinkAt(const File& existing, const File& directory, std::string_view name) {
  const std::string op = "CreateHardLinkAt " + std::string(name);
  PEXO_RETURN_IF_ERROR(CheckElement(name, op));
  PEXO_ASSIGN_OR_RETURN(HANDLE file, HandleOf(existing, op));
  PEXO_ASSIGN_OR_RETURN(HANDLE dir, HandleOf(directory, op));
  PEXO_ASSIGN_OR_RETURN(std::wstring wname, Wide(name));
  const size_t bytes = wname.size() * sizeof(wchar_t);
  // Slightly larger than needed, since the struct already counts one character. For the name "ab"
  // `bytes` is 4, without a terminator: the length field alone bounds the name.
  std::vector<unsigned char> buf(sizeof(LinkInformation) + bytes);
  auto* info = reinterpret_cast<LinkInformation*>(buf.data());
  info->replace_if_exists = FALSE;
  // The new name is resolved against the held directory, not against a path that may have been
  // renamed since.
  info->root_directory = dir;
  info->file_name_length = static_cast<ULONG>(bytes);
  std::copy(wname.begin(), wname.end(), info->file_name);
  IO_STATUS_BLOCK io{};
  NTSTATUS st = NtSetInformationFile(file, &io, info, static_cast<ULONG>(buf.size()), kFileLinkInformation);
  if (st < 0) return native::NtError(st, op);
  return Status::Ok();
}

Status DeleteFileAt(const File& directory, std::string_view name, uint32_t flags) {
  const std::string op = "DeleteFileAt " + std::string(name);
  // kFileNonDirectoryFile makes the open fail on a directory. A symbolic link to a file is opened
  // as itself, so the link goes and not its target.
  PEXO_ASSIGN_OR_RETURN(File f, OpenAt(directory, name, kDelete | kFileReadAttributes, kFileNonDirectoryFile, op));
  HANDLE h = f.impl()->handle;
  IO_STATUS_BLOCK io{};
  // POSIX semantics take the name away once this handle closes, even while others still hold the
  // file open.
  ULONG ex = kDispositionDelete | kDispositionPosixSemantics | (flags & kDispositionIgnoreReadonly);
  NTSTATUS st = NtSetInformationFile(h, &io, &ex, sizeof ex, kFileDispositionInformationEx);
  if (st >= 0) return f.Close();
  constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002);
  constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
  constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
  constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
  // These four codes are taken to mean that the extended form is not available; other failures,
  // such as a denied access, are final.
  if (st != kNotImplemented && st != kInvalidInfoClass && st != kInvalidParameter && st != kNotSupported) {
    return native::NtError(st, op);
  }
  // Without the extended form (older systems): a read-only file loses the
  // attribute first when the caller allows it.
  if (flags & kDispositionIgnoreReadonly) {
    PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(f));
    if (info.attributes & kFileAttributeReadonly) {
      PEXO_RETURN_IF_ERROR(SetFileAttributesByHandle(f, info.attributes & ~kFileAttributeReadonly));
    }
  }
  // The older form only marks the file: it disappears when the last handle to it is closed.
  BOOLEAN remove = TRUE;
  st = NtSetInformationFile(h, &io, &remove, sizeof remove, kFileDispositionInformation);
  if (st < 0) return native::NtError(st, op);
  return f.Close();
}

Result<FileStat> GetFileInformationByNameAt(const File& directory, std::string_view name) {
  const std::string op = "GetFileInformationByNameAt " + std::string(name);
  PEXO_ASSIGN_OR_RETURN(File f, OpenAt(directory, name, kFileReadAttributes, 0, op));
  PEXO_ASSIGN_OR_RETURN(FileInformation info, native::InformationOf(f.impl()->handle, op));
  // The name as stored on disk.
  std::string stored(name);
  // The caller's spelling may differ in case from the stored one: asked for readme.txt, the entry
  // may be README.TXT. If the final path cannot be had, the caller's spelling stays.
  if (Result<std::string> path = native::FinalPath(f.impl()->handle, op); path.ok()) {
    size_t cut = path->find_last_of('\\');
    if (cut != std::string::npos && cut + 1 < path->size()) stored = path->substr(cut + 1);
  }
  return native::StatOf(info, std::move(stored), false);
}

Result<FileStat> GetFileIdentityByNameAt(const File& directory, std::string_view name) {
  PEXO_ASSIGN_OR_RETURN(FileStat s, GetFileInformationByNameAt(directory, name));
  // Clears size, times and the attributes other than directory and reparse point, which can change
  // while the object stays the same. Volume serial and file index are left as they were.
  s.attributes &= kFileAttributeDirectory | kFileAttributeReparsePoint;
  s.size = 0;
  s.creation_time = s.last_access_time = s.last_write_time = 0;
  return s;
}

// Each directory is reopened for overlapped reads (ReOpenFile names the
// object the handle holds, not its path) with one outstanding
// ReadDirectoryChangesW whose event tells that something changed.
struct DirectoryChangeWatch::Impl {
  // Held by unique_ptr because the system keeps the addresses of `overlapped` and `buffer` while a
  // read is outstanding; a Watch must not move when the vector grows.
  struct Watch {
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    alignas(DWORD) unsigned char buffer[4096];
  };
  std::vector<std::unique_ptr<Watch>> watches;

  ~Impl() {
    for (auto& w : watches) {
      // Cancelling is only a request. The wait that follows lets the read finish before its memory
      // and event are released, as the system may write to them until then.
      CancelIoEx(w->dir, &w->overlapped);
      DWORD n = 0;
      GetOverlappedResult(w->dir, &w->overlapped, &n, TRUE);
      CloseHandle(w->dir);
      CloseHandle(w->event);
    }
  }

  static Status Arm(Watch& w) {
    // No read may be outstanding on `w` here. The event is reset before the call, since a reset
    // afterwards could wipe out a change signalled at once.
    ResetEvent(w.event);
    w.overlapped = {};
    w.overlapped.hEvent = w.event;
    constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES;
    if (!ReadDirectoryChangesW(w.dir, w.buffer, sizeof w.buffer, FALSE, kFilter, nullptr, &w.overlapped, nullptr)) {
      return LastError("ReadDirectoryChangesW");
    }
    return Status::Ok();
  }
};

DirectoryChangeWatch::DirectoryChangeWatch() : impl_(std::make_unique<Impl>()) {}
DirectoryChangeWatch::~DirectoryChangeWatch() = default;

Status DirectoryChangeWatch::Add(const File& directory) {
  PEXO_ASSIGN_OR_RETURN(HANDLE dir, HandleOf(directory, "FindFirstChangeNotification"));
  auto w = std::make_unique<Impl::Watch>();
  w->dir = ReOpenFile(dir, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED);
  if (w->dir == INVALID_HANDLE_VALUE) return LastError("ReOpenFile " + directory.path());
  // Manual reset, so that the zero-time wait in Changed leaves it signalled and repeated calls say
  // true until Reset.
  w->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (w->event == nullptr) {
    Status st = LastError("CreateEvent");
    CloseHandle(w->dir);
    return st;
  }
  Status armed = Impl::Arm(*w);
  impl_->watches.push_back(std::move(w));
  return armed;
}

Result<bool> DirectoryChangeWatch::Changed() {
  for (auto& w : impl_->watches) {
    DWORD r = WaitForSingleObject(w->event, 0);
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_FAILED) return LastError("WaitForMultipleObjects");
  }
  return false;
}

Status DirectoryChangeWatch::Reset() {
  for (auto& w : impl_->watches) {
    // Watches not signalled still have their read outstanding and must not be armed a second time.
    if (WaitForSingleObject(w->event, 0) != WAIT_OBJECT_0) continue;
    DWORD n = 0;
    GetOverlappedResult(w->dir, &w->overlapped, &n, FALSE);
    PEXO_RETURN_IF_ERROR(Impl::Arm(*w));
  }
  return Status::Ok();
}

}  // namespace pexo::win
