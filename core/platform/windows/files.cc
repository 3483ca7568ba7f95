// Files, directories and names on Win32.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/security.h"

#include "core/platform/windows/native.h"

namespace pexo::win {

using native::FinalPath;
using native::HandleOf;
using native::InformationOf;
using native::LastError;
using native::StatOf;
using native::Utf8;
using native::Wide;

namespace {

constexpr uint32_t kErrorFileTooLarge = 223;
// The native calls take a DWORD count. A size_t of 0x100000000 cast to DWORD would be 0 and a read
// would look like the end of the file; the cap keeps the cast exact.
constexpr size_t kMaxIo = 1u << 30;  // one ReadFile/WriteFile call at most

// A path for the wide calls: long absolute drive paths get the "\\?\"
// prefix that lifts MAX_PATH (such a path is used as given, so it must
// already be clean, as the seam's paths are).
Result<std::wstring> PathW(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(path));
  const bool drive_absolute = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  if (drive_absolute && w.size() >= MAX_PATH - 12) w.insert(0, L"\\\\?\\");
  return w;
}

}  // namespace

Result<std::string> native::FinalPath(HANDLE h, std::string_view op) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return LastError(op);
    // On success `n` leaves out the NUL and is below the size; otherwise it is the size needed.
    // The loop repeats because the object may be renamed to something longer meanwhile.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buf.replace(0, 8, L"\\\\");
  } else if (buf.rfind(L"\\\\?\\", 0) == 0) {
    buf.erase(0, 4);
  }
  return Utf8(buf);
}

namespace {

// SECURITY_ATTRIBUTES for `sa`; `storage` keeps the binary descriptor.
LPSECURITY_ATTRIBUTES NativeAttributes(const SecurityAttributes* sa, SECURITY_ATTRIBUTES& out, std::string& storage) {
  // Null selects the system's defaults, and so does a missing descriptor for the security part.
  // `out` and `storage` belong to the caller and must outlive the native call, since the result
  // points into both.
  if (sa == nullptr) return nullptr;
  out = {};
  out.nLength = sizeof out;
  out.bInheritHandle = sa->inherit_handle ? TRUE : FALSE;
  if (sa->descriptor != nullptr) {
    storage = SecurityDescriptorToBinary(*sa->descriptor);
    out.lpSecurityDescriptor = storage.data();
  }
  return &out;
}

// The reparse tag of an open reparse point (0 for anything else).
uint32_t ReparseTagOf(HANDLE h, DWORD attributes) {
  // A failed query also gives 0, so the object then passes for an ordinary file or directory
  // instead of causing an error.
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return 0;
  return info.ReparseTag;
}

}  // namespace

Result<FileInformation> native::InformationOf(HANDLE h, std::string_view op) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) return LastError(op);
  FileInformation out;
  out.attributes = bh.dwFileAttributes;
  out.creation_time = native::FileTimeOf(bh.ftCreationTime);
  out.last_access_time = native::FileTimeOf(bh.ftLastAccessTime);
  out.last_write_time = native::FileTimeOf(bh.ftLastWriteTime);
  out.volume_serial = bh.dwVolumeSerialNumber;
  out.size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  out.links = bh.nNumberOfLinks;
  out.file_index = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  out.reparse_tag = ReparseTagOf(h, bh.dwFileAttributes);
  return out;
}

namespace {

std::string LastElement(std::string_view path) {
  size_t cut = path.find_last_of('\\');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || (name.size() == 2 && name[1] == ':')) return "\\";
  return std::string(name);
}

}  // namespace

// Builds the status from information already gathered. The order of the tests matters: a junction
// or a symbolic link to a directory also carries the directory attribute, so the tag is looked at
// first. Reparse points with other tags count as the directory or file their attributes show. The
// modes are made up from the type and the read-only attribute, as there are no permission bits to
// read.
FileStat native::StatOf(const FileInformation& info, std::string name, bool device) {
  FileStat s;
  s.name = std::move(name);
  s.attributes = info.attributes;
  s.reparse_tag = info.reparse_tag;
  s.size = info.size;
  s.creation_time = info.creation_time;
  s.last_access_time = info.last_access_time;
  s.last_write_time = info.last_write_time;
  s.volume_serial = info.volume_serial;
  s.file_index = info.file_index;
  s.links = info.links;
  const bool read_only = info.attributes & kFileAttributeReadonly;
  if (device) {
    s.type = FileType::kDevice;
    s.mode = 0666;
  } else if (info.reparse_tag == kIoReparseTagSymlink) {
    s.type = FileType::kSymlink;
    s.mode = 0777;
  } else if (info.reparse_tag == kIoReparseTagMountPoint) {
    s.type = FileType::kJunction;
    s.mode = 0777;
  } else if (info.attributes & kFileAttributeDirectory) {
    s.type = FileType::kDirectory;
    s.mode = read_only ? 0555 : 0777;
  } else {
    s.type = FileType::kRegular;
    s.mode = read_only ? 0444 : 0666;
  }
  if (s.type == FileType::kDirectory) s.size = 0;
  return s;
}

namespace {

// Status of a name: opened for its attributes alone, the last element
// followed or not.
Result<FileStat> StatPath(std::string_view path, bool follow, const char* what) {
  const std::string op = std::string(what) + " " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  // Without backup semantics CreateFileW cannot open a directory.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(op);
  // A character device such as NUL has no file information to ask for, so it gets an empty record
  // instead of a failure.
  const bool device = ::GetFileType(h) == FILE_TYPE_CHAR;
  Result<FileInformation> info = device ? Result<FileInformation>(FileInformation{}) : InformationOf(h, op);
  std::string name = LastElement(path);
  // When links were followed, the name is that of the target: for a link C:\a to C:\b\c it is c.
  // Without a final path the element as given remains.
  if (info.ok() && follow && !device) {
    if (Result<std::string> final_path = FinalPath(h, op); final_path.ok()) name = LastElement(*final_path);
  }
  CloseHandle(h);
  if (!info.ok()) return info.status();
  return StatOf(*info, std::move(name), device);
}

Result<std::vector<std::string>> ListNames(std::string_view path) {
  const std::string op = "FindFirstFile " + std::string(path);
  std::string pattern(path);
  if (pattern.empty() || pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(pattern));
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileExW(w.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    // The root of an empty drive has no "." entry to match, so the search finds nothing; that is
    // an empty list, not an error.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return LastError(op);
  }
  std::vector<std::string> names;
  Status failed;
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    Result<std::string> n = Utf8(name);
    if (!n.ok()) {
      // A name that does not convert fails the whole listing rather than being left out silently.
      failed = n.status();
      break;
    }
    names.push_back(std::move(*n));
  } while (FindNextFileW(find, &data));
  // The last error is FindNextFileW's and has to be read before FindClose can change it; the end
  // of the listing is the one expected value. After the break above it says nothing, hence the
  // test of `failed`.
  if (failed.ok() && GetLastError() != ERROR_NO_MORE_FILES) failed = LastError(op);
  FindClose(find);
  if (!failed.ok()) return failed;
  return names;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '\\') out += '\\';
  out += name;
  return out;
}

Status SetAttributesOnHandle(HANDLE h, uint32_t attributes, std::string_view op) {
  FILE_BASIC_INFO info{};  // zero times: unchanged
  // Zero attributes would mean unchanged, like the zero times, so clearing the last one has to be
  // asked for as NORMAL.
  info.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  if (!SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) return LastError(op);
  return Status::Ok();
}

uint32_t WithMode(uint32_t attributes, uint32_t mode) {
  // Only the owner's write bit counts: 0644 clears read-only, 0444 sets it, and 0020 sets it too.
  if (mode & 0200) return attributes & ~kFileAttributeReadonly;
  return attributes | kFileAttributeReadonly;
}

}  // namespace

uint32_t MapGenericFileAccess(uint32_t access) { return MapGenericMask(access, FileGenericMapping()); }

File::File() = default;
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&& o) noexcept {
  // Self-assignment would otherwise close the handle it is to keep. A handle held before is closed
  // first, and an error from that is dropped.
  if (this != &o) {
    (void)Close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
File::~File() { (void)Close(); }

const std::string& File::path() const {
  // A static string, so that the returned reference stays valid for a File that holds nothing.
  static const std::string kNone;
  return impl_ ? impl_->path : kNone;
}

uint32_t File::granted_access() const { return impl_ ? impl_->access : 0; }

Status File::Close() {
  if (!impl_) return Win32Error(win32::kInvalidHandle, "CloseHandle");
  // Ownership leaves the object before the handle is closed, even if closing fails. A second
  // Close, or the destructor, then finds nothing and cannot close a handle value the system has
  // since given to something else.
  std::unique_ptr<Impl> impl = std::move(impl_);
  if (!CloseHandle(impl->handle)) return LastError("CloseHandle " + impl->path);
  return Status::Ok();
}

Result<File> CreateFile(std::string_view path, uint32_t desired_access, uint32_t share_mode,
                        const SecurityAttributes* sa, uint32_t creation_disposition,
                        uint32_t flags_and_attributes) {
  const std::string op = "CreateFile " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  SECURITY_ATTRIBUTES native_sa;
  std::string descriptor;
  HANDLE h = ::CreateFileW(w.c_str(), desired_access, share_mode, NativeAttributes(sa, native_sa, descriptor),
                           creation_disposition, flags_and_attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(op);
  auto impl = std::make_unique<File::Impl>();
  impl->handle = h;
  // The rights asked for, with generic ones mapped to file rights; they are not queried back from
  // the system.
  impl->access = MapGenericFileAccess(desired_access);
  Result<std::string> final_path = FinalPath(h, op);
  impl->path = final_path.ok() ? *final_path : std::string(path);
  return File(std::move(impl));
}

namespace {

// A name relative to a directory handle: elements that stay inside it.
bool ValidRelativeName(std::string_view name) {
  if (name.empty() || name.front() == '\\' || name.back() == '\\') return false;
  // Steps from separator to separator. For a\b, `e` is a at i = 0 and b at i = 2; then i = 4 is
  // beyond the size 3 and ends the loop.
  for (size_t i = 0; i <= name.size();) {
    size_t j = std::min(name.find('\\', i), name.size());
    std::string_view e = name.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    for (unsigned char c : e) {
      // A ':' would name a drive or an alternate stream, and '/' is no separator for the NT call.
      if (c < 0x20 || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
        return false;
      }
    }
    i = j + 1;
  }
  return true;
}

}  // namespace

Result<File> NtCreateFile(const File* root, std::string_view name, const NtCreateOptions& o) {
  std::string op = "NtCreateFile " + std::string(name);
  if (root != nullptr) op += " under " + root->path();
  if (o.share_access & ~(kFileShareRead | kFileShareWrite | kFileShareDelete) || o.disposition > kFileOverwriteIf ||
      ((o.create_options & kFileDirectoryFile) && (o.create_options & kFileNonDirectoryFile))) {
    return Win32Error(win32::kInvalidParameter, op);
  }
  HANDLE root_handle = nullptr;
  ULONG object_attributes = o.object_attributes | OBJ_CASE_INSENSITIVE;
  std::wstring wname;
  if (root != nullptr) {
    PEXO_ASSIGN_OR_RETURN(root_handle, HandleOf(*root, op));
    // Nothing under a held directory is reached through a reparse point.
    object_attributes |= kObjDontReparse;
    if (name.empty() || name == ".") {
      // An empty name or "." reopens the held directory itself, so only plain opening is accepted;
      // `wname` stays empty.
      if (o.disposition != kFileOpen) return Win32Error(win32::kInvalidParameter, op);
    } else {
      if (!ValidRelativeName(name)) return Win32Error(win32::kInvalidName, op);
      PEXO_ASSIGN_OR_RETURN(wname, Wide(name));
    }
  } else {
    PEXO_ASSIGN_OR_RETURN(wname, Wide(name));
  }
  // UNICODE_STRING counts bytes in a USHORT. 0xFFFE allows 32767 characters; the casts below would
  // silently cut a longer name.
  if (wname.size() * sizeof(wchar_t) > 0xFFFE) return Win32Error(win32::kInvalidName, op);
  UNICODE_STRING uname;
  uname.Buffer = wname.data();
  uname.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  std::string descriptor;
  if (o.sa != nullptr && o.sa->descriptor != nullptr) descriptor = SecurityDescriptorToBinary(*o.sa->descriptor);
  // `oa` only points to `uname` and the descriptor, and `uname` to the buffer of `wname`, so these
  // have to stay untouched until the call returns.
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &uname, object_attributes, root_handle,
                             descriptor.empty() ? nullptr : descriptor.data());
  if (o.sa != nullptr && o.sa->inherit_handle) oa.Attributes |= OBJ_INHERIT;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Synchronous I/O lets ReadFile and WriteFile work on the handle without OVERLAPPED. It requires
  // the SYNCHRONIZE right, which is therefore added to whatever was asked for.
  NTSTATUS st = ::NtCreateFile(&h, o.desired_access | SYNCHRONIZE, &oa, &io, nullptr, o.file_attributes,
                               o.share_access, o.disposition, o.create_options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (st < 0) return native::NtError(st, op);
  auto impl = std::make_unique<File::Impl>();
  impl->handle = h;
  impl->access = MapGenericFileAccess(o.desired_access);
  Result<std::string> final_path = FinalPath(h, op);
  impl->path = final_path.ok() ? *final_path : (root != nullptr ? root->path() + "\\" + std::string(name) : std::string(name));
  return File(std::move(impl));
}

// One native call, so fewer than `n` bytes may come back; callers who need them all have to loop,
// as ReadAll does.
Result<size_t> ReadFile(const File& f, void* buf, size_t n) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "ReadFile"));
  DWORD got = 0;
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min(n, kMaxIo)), &got, nullptr)) {
    // When the writer has closed its end of a pipe the data is over, reported as 0 like the end of
    // a file.
    if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return LastError("ReadFile " + f.path());
  }
  return static_cast<size_t>(got);
}

Result<size_t> WriteFile(const File& f, const void* buf, size_t n) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "WriteFile"));
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  // Goes on until all is written, unlike ReadFile. After a failure midway the caller gets the
  // error, not the number of bytes already written.
  while (done < n) {
    DWORD put = 0;
    if (!::WriteFile(h, p + done, static_cast<DWORD>(std::min(n - done, kMaxIo)), &put, nullptr)) {
      return LastError("WriteFile " + f.path());
    }
    done += put;
  }
  return done;
}

namespace {

// A positional transfer that leaves the file position where it was.
template <typename Io>
Result<size_t> AtOffset(const File& f, uint64_t offset, const char* what, Io io) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, what));
  LARGE_INTEGER zero{}, here{};
  // Moving by zero from the current position only reports it. This is needed because a handle
  // opened for synchronous I/O moves its position even when OVERLAPPED supplies the offset.
  if (!::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return LastError(std::string(what) + " " + f.path());
  // `io` has turned any failure into a Status by the time it returns, so restoring the position,
  // done after failures as well, cannot overwrite the error.
  Result<size_t> out = io(h);
  ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  return out;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o{};
  // An offset of 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

Result<size_t> ReadFileAt(const File& f, void* buf, size_t n, uint64_t offset) {
  return AtOffset(f, offset, "ReadFile", [&](HANDLE h) -> Result<size_t> {
    OVERLAPPED o = At(offset);
    DWORD got = 0;
    if (!::ReadFile(h, buf, static_cast<DWORD>(std::min(n, kMaxIo)), &got, &o)) {
      // With an explicit offset, reading at or past the end fails with this code instead of
      // succeeding with 0 bytes.
      if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return LastError("ReadFile " + f.path());
    }
    return static_cast<size_t>(got);
  });
}

Result<size_t> WriteFileAt(const File& f, const void* buf, size_t n, uint64_t offset) {
  return AtOffset(f, offset, "WriteFile", [&](HANDLE h) -> Result<size_t> {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      // Rebuilt on each pass, because the next chunk starts where the last one ended: offset 100
      // with 40 bytes done writes at 140.
      OVERLAPPED o = At(offset + done);
      DWORD put = 0;
      if (!::WriteFile(h, p + done, static_cast<DWORD>(std::min(n - done, kMaxIo)), &put, &o)) {
        return LastError("WriteFile " + f.path());
      }
      done += put;
    }
    return done;
  });
}

Result<std::string> ReadAll(const File& f, uint64_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    uint64_t room = limit - std::min<uint64_t>(limit, out.size());
    // One byte beyond the room left tells a file of exactly `limit` bytes from a longer one. With
    // limit 10, a 10-byte file fills the room, then `want` is 1 and the read gives 0; an 11-byte
    // file yields 11 bytes and is refused.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, room + 1));
    PEXO_ASSIGN_OR_RETURN(size_t n, ReadFile(f, buf, want));
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() > limit) {
      return Win32Error(kErrorFileTooLarge, "read " + f.path() + ": more than " + std::to_string(limit) + " bytes");
    }
  }
}

Result<uint64_t> SetFilePointerEx(const File& f, int64_t distance, uint32_t method) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "SetFilePointerEx"));
  LARGE_INTEGER d{}, out{};
  d.QuadPart = distance;
  if (!::SetFilePointerEx(h, d, &out, method)) return LastError("SetFilePointerEx " + f.path());
  return static_cast<uint64_t>(out.QuadPart);
}

// Cuts or extends the file at its current position, so SetFilePointerEx usually comes first.
Status SetEndOfFile(const File& f) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "SetEndOfFile"));
  if (!::SetEndOfFile(h)) return LastError("SetEndOfFile " + f.path());
  return Status::Ok();
}

Result<uint64_t> GetFileSizeEx(const File& f) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "GetFileSizeEx"));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return LastError("GetFileSizeEx " + f.path());
  return static_cast<uint64_t>(size.QuadPart);
}

Status FlushFileBuffers(const File& f) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "FlushFileBuffers"));
  if (!::FlushFileBuffers(h)) return LastError("FlushFileBuffers " + f.path());
  return Status::Ok();
}

Result<uint32_t> GetFileType(const File& f) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "GetFileType"));
  DWORD type = ::GetFileType(h);
  // UNKNOWN is a valid answer as well as the failure value; the last error tells them apart.
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return LastError("GetFileType " + f.path());
  return static_cast<uint32_t>(type);
}

Result<FileInformation> GetFileInformationByHandle(const File& f) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "GetFileInformationByHandle"));
  return InformationOf(h, "GetFileInformationByHandle " + f.path());
}

Status SetFileAttributesByHandle(const File& f, uint32_t attributes) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "SetFileInformationByHandle"));
  return SetAttributesOnHandle(h, attributes, "SetFileInformationByHandle " + f.path());
}

Result<std::string> GetFinalPathNameByHandle(const File& f) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "GetFinalPathNameByHandle"));
  return FinalPath(h, "GetFinalPathNameByHandle " + f.path());
}

Result<std::vector<DirEntry>> ReadDirectoryByHandle(const File& dir) {
  // Asks for the path afresh instead of using `path()`, which was fixed at the open: a directory
  // renamed since is listed under its present name.
  PEXO_ASSIGN_OR_RETURN(std::string path, GetFinalPathNameByHandle(dir));
  return ReadDirectory(path);
}

Status LockFileEx(const File& f, uint32_t flags, uint64_t offset, uint64_t length) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "LockFileEx"));
  // The start of the range travels in OVERLAPPED, the length in two halves. Unless the flags ask
  // to fail immediately, a synchronous handle waits here until the range is free.
  OVERLAPPED o = At(offset);
  if (!::LockFileEx(h, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &o)) {
    return LastError("LockFileEx " + f.path());
  }
  return Status::Ok();
}

Status UnlockFileEx(const File& f, uint64_t offset, uint64_t length) {
  PEXO_ASSIGN_OR_RETURN(HANDLE h, HandleOf(f, "UnlockFileEx"));
  // Has to name the same offset and length as the lock; part of a locked range cannot be released.
  OVERLAPPED o = At(offset);
  if (!::UnlockFileEx(h, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &o)) {
    return LastError("UnlockFileEx " + f.path());
  }
  return Status::Ok();
}

Status MoveFileEx(std::string_view existing, std::string_view target, uint32_t flags) {
  PEXO_ASSIGN_OR_RETURN(std::wstring from, PathW(existing));
  PEXO_ASSIGN_OR_RETURN(std::wstring to, PathW(target));
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) {
    return LastError("MoveFileEx " + std::string(existing) + " " + std::string(target));
  }
  return Status::Ok();
}

Status DeleteFile(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  if (!::DeleteFileW(w.c_str())) return LastError("DeleteFile " + std::string(path));
  return Status::Ok();
}

Status CreateDirectory(std::string_view path, const SecurityAttributes* sa) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  SECURITY_ATTRIBUTES native_sa;
  std::string descriptor;
  if (!::CreateDirectoryW(w.c_str(), NativeAttributes(sa, native_sa, descriptor))) {
    return LastError("CreateDirectory " + std::string(path));
  }
  return Status::Ok();
}

Status RemoveDirectory(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  if (!::RemoveDirectoryW(w.c_str())) return LastError("RemoveDirectory " + std::string(path));
  return Status::Ok();
}

Status CreateHardLink(std::string_view new_path, std::string_view existing) {
  PEXO_ASSIGN_OR_RETURN(std::wstring link, PathW(new_path));
  PEXO_ASSIGN_OR_RETURN(std::wstring target, PathW(existing));
  if (!::CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) {
    return LastError("CreateHardLink " + std::string(new_path));
  }
  return Status::Ok();
}

Status CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t flags) {
  PEXO_ASSIGN_OR_RETURN(std::wstring l, PathW(link));
  // Converted by Wide, not PathW: the target is stored in the link as given, so no prefix may be
  // added.
  PEXO_ASSIGN_OR_RETURN(std::wstring t, Wide(target));
  if (!::CreateSymbolicLinkW(l.c_str(), t.c_str(), flags)) return LastError("CreateSymbolicLink " + std::string(link));
  return Status::Ok();
}

namespace {

// REPARSE_DATA_BUFFER of a mount point or a symbolic link: the header, the
// offsets and lengths (bytes) of the substitute and print names, a flags
// word for symbolic links only, then the names.
struct ReparseBuffer {
  // The fixed part takes 16 bytes. Name offsets count from its end, or from behind the flags word
  // of a symbolic link.
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};
constexpr size_t kReparseHeader = 8;  // tag, data length, reserved
constexpr ULONG kSymlinkFlagRelative = 1;
constexpr std::wstring_view kNtPrefix = L"\\??\\";

}  // namespace

Status CreateJunction(std::string_view link, std::string_view target) {
  const std::string op = "CreateJunction " + std::string(link);
  PEXO_ASSIGN_OR_RETURN(std::wstring wtarget, Wide(target));
  const bool drive_absolute = wtarget.size() >= 3 && wtarget[1] == L':' && wtarget[2] == L'\\';
  // A junction needs an absolute target. A relative or UNC one is refused here, before anything is
  // created.
  if (!drive_absolute) return Win32Error(win32::kInvalidParameter, op);
  const std::wstring substitute = std::wstring(kNtPrefix) + wtarget;
  // Both names end with a NUL, as the system writes them.
  const size_t names = (substitute.size() + 1 + wtarget.size() + 1) * sizeof(wchar_t);
  // Zero-filled, which supplies both NULs and `reserved`. The size check that follows has to
  // precede the casts below, which could cut larger values.
  std::vector<unsigned char> buf(sizeof(ReparseBuffer) + names);
  if (buf.size() > MAXIMUM_REPARSE_DATA_BUFFER_SIZE) return Win32Error(win32::kInvalidParameter, op);
  auto* rb = reinterpret_cast<ReparseBuffer*>(buf.data());
  rb->tag = IO_REPARSE_TAG_MOUNT_POINT;
  // For the target C:\data the substitute name has 11 characters and the print name 7, so `names`
  // is 40, the buffer 56 and data_length 48; substitute_length is 22, print_offset 24 and
  // print_length 14. The two name lengths leave out the NULs.
  rb->data_length = static_cast<USHORT>(buf.size() - kReparseHeader);
  rb->substitute_offset = 0;
  rb->substitute_length = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  rb->print_offset = static_cast<USHORT>((substitute.size() + 1) * sizeof(wchar_t));
  rb->print_length = static_cast<USHORT>(wtarget.size() * sizeof(wchar_t));
  auto* path = reinterpret_cast<wchar_t*>(buf.data() + sizeof(ReparseBuffer));
  std::copy(substitute.begin(), substitute.end(), path);
  std::copy(wtarget.begin(), wtarget.end(), path + substitute.size() + 1);

  // The reparse point is set on an existing, empty directory, so that is created first. If `link`
  // exists already, this returns the error, and the removal at the end cannot touch a directory
  // that was there before.
  PEXO_RETURN_IF_ERROR(CreateDirectory(link, nullptr));
  PEXO_ASSIGN_OR_RETURN(std::wstring wlink, PathW(link));
  HANDLE h = ::CreateFileW(wlink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  Status st;
  if (h == INVALID_HANDLE_VALUE) {
    st = LastError(op);
  } else {
    DWORD n = 0;
    if (!DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0, &n,
                         nullptr)) {
      st = LastError(op);
    }
    CloseHandle(h);
  }
  if (!st.ok()) (void)RemoveDirectory(link);
  return st;
}

Result<ReparseTarget> ReadReparsePoint(std::string_view path) {
  const std::string op = "ReadReparsePoint " + std::string(path);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  // Access 0 is enough to query the reparse data, and the reparse flag opens the link itself
  // instead of its target.
  HANDLE h = ::CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError(op);
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &n,
                            nullptr);
  Status failed = ok ? Status::Ok() : LastError(op);
  CloseHandle(h);
  PEXO_RETURN_IF_ERROR(failed);
  if (n < sizeof(ReparseBuffer)) return Win32Error(win32::kInvalidData, op);
  const auto* rb = reinterpret_cast<const ReparseBuffer*>(buf.data());
  // Names start at byte 16 for a mount point and at 20 for a symbolic link, behind its flags.
  size_t names_at = sizeof(ReparseBuffer);
  ULONG flags = 0;
  if (rb->tag == IO_REPARSE_TAG_SYMLINK) {
    if (n < sizeof(ReparseBuffer) + sizeof(ULONG)) return Win32Error(win32::kInvalidData, op);
    std::memcpy(&flags, buf.data() + sizeof(ReparseBuffer), sizeof flags);
    names_at += sizeof(ULONG);
  } else if (rb->tag != IO_REPARSE_TAG_MOUNT_POINT) {
    // Other tags have layouts of their own, so only the tag is reported, with an empty target.
    return ReparseTarget{rb->tag, std::string()};
  }
  auto name = [&](USHORT offset, USHORT length) -> Result<std::wstring> {
    // Checked against the bytes received, not the buffer size, so that leftover zeros are never
    // taken for a name. The sum is done in size_t, which two USHORT values cannot overflow.
    if (names_at + offset + length > n || length % sizeof(wchar_t) != 0) return Win32Error(win32::kInvalidData, op);
    std::wstring out(length / sizeof(wchar_t), L'\0');
    std::memcpy(out.data(), buf.data() + names_at + offset, length);
    return out;
  };
  PEXO_ASSIGN_OR_RETURN(std::wstring print, name(rb->print_offset, rb->print_length));
  PEXO_ASSIGN_OR_RETURN(std::wstring substitute, name(rb->substitute_offset, rb->substitute_length));
  std::wstring target = !print.empty() ? print : substitute;
  if (print.empty() && !(flags & kSymlinkFlagRelative) && target.rfind(kNtPrefix, 0) == 0) {
    target.erase(0, kNtPrefix.size());
  }
  PEXO_ASSIGN_OR_RETURN(std::string text, Utf8(target));
  return ReparseTarget{rb->tag, std::move(text)};
}

Result<uint32_t> GetFileAttributes(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return LastError("GetFileAttributes " + std::string(path));
  return static_cast<uint32_t>(a);
}

Status SetFileAttributes(std::string_view path, uint32_t attributes) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, PathW(path));
  if (!::SetFileAttributesW(w.c_str(), attributes)) return LastError("SetFileAttributes " + std::string(path));
  return Status::Ok();
}

Result<std::vector<DirEntry>> ReadDirectory(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, ListNames(path));
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    // Queried without following links, so a link whose target is gone is still an entry.
    Result<FileStat> st = StatPath(Join(path, name), false, "ReadDirectory");
    // A name removed between the listing and its query is no entry.
    if (!st.ok() && IsNotFound(st.status())) continue;
    if (!st.ok()) return st.status();
    st->name = name;
    out.push_back(DirEntry{std::move(name), std::move(*st)});
  }
  return out;
}

Result<std::vector<std::string>> ReadDirectoryNames(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(uint32_t attributes, GetFileAttributes(path));
  // Tested before listing, so that a plain file gives this definite error.
  if (!(attributes & kFileAttributeDirectory)) return Win32Error(win32::kDirectory, "ReadDirectory " + std::string(path));
  return ListNames(path);
}

Result<FileStat> Lstat(std::string_view path) { return StatPath(path, false, "Lstat"); }
Result<FileStat> Stat(std::string_view path) { return StatPath(path, true, "Stat"); }

Status Chmod(std::string_view path, uint32_t mode) {
  PEXO_ASSIGN_OR_RETURN(uint32_t attributes, GetFileAttributes(path));
  return SetFileAttributes(path, WithMode(attributes, mode));
}

Status Fchmod(const File& f, uint32_t mode) {
  PEXO_ASSIGN_OR_RETURN(FileInformation info, GetFileInformationByHandle(f));
  return SetFileAttributesByHandle(f, WithMode(info.attributes, mode));
}

Result<std::string> GetCurrentDirectory() {
  // Without a buffer the answer is the size needed, NUL included; the second call's count leaves
  // the NUL out.
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return LastError("GetCurrentDirectory");
  std::wstring buf(n, L'\0');
  DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return LastError("GetCurrentDirectory");
  buf.resize(got);
  return Utf8(buf);
}

Status SetCurrentDirectory(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(path));
  if (!::SetCurrentDirectoryW(w.c_str())) return LastError("SetCurrentDirectory " + std::string(path));
  return Status::Ok();
}

Result<std::string> GetFullPathName(std::string_view path) {
  const std::string op = "GetFullPathName " + std::string(path);
  if (path.empty()) return Win32Error(win32::kInvalidName, op);
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(path));
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFullPathNameW(w.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return LastError(op);
    // A count at or above the size includes the NUL, so a buffer of `n` is enough: for a path of
    // 300 characters it is 301, and the next call returns 300.
    if (n < buf.size()) {
      buf.resize(n);
      return Utf8(buf);
    }
    buf.assign(n, L'\0');
  }
}

Result<std::string> GetNativeFilePath(std::string_view path) {
  // GetFullPathName works on the text alone and would accept a name that does not exist; this
  // query makes that an error.
  PEXO_RETURN_IF_ERROR(GetFileAttributes(path).status());
  return GetFullPathName(path);
}

}  // namespace pexo::win
