// The file side of the platform seam: Win32-shaped calls on Windows paths.
// Errors carry the Win32 number (core/base/status.h, namespace win32):
// 2/3 not found, 5 access denied, 17 not same device, 32 sharing violation,
// 33 lock violation, 80/183 exists, 87 invalid parameter, 123 invalid name,
// 145 directory not empty, 267 not a directory, 1920 reparse point met.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/access_rights.h"

namespace pexo::win {

// Maps GENERIC_* bits to the file-specific rights they stand for.
uint32_t MapGenericFileAccess(uint32_t access);

// Share modes.
inline constexpr uint32_t kFileShareRead = 0x1;
inline constexpr uint32_t kFileShareWrite = 0x2;
inline constexpr uint32_t kFileShareDelete = 0x4;

// CreateFile dispositions.
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenExisting = 3;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kTruncateExisting = 5;

// File attributes.
inline constexpr uint32_t kFileAttributeReadonly = 0x1;
inline constexpr uint32_t kFileAttributeHidden = 0x2;
inline constexpr uint32_t kFileAttributeSystem = 0x4;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;
inline constexpr uint32_t kFileAttributeDevice = 0x40;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeTemporary = 0x100;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kFileAttributeNotContentIndexed = 0x2000;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// CreateFile flags (high bits of flagsAndAttributes).
inline constexpr uint32_t kFileFlagWriteThrough = 0x80000000;
inline constexpr uint32_t kFileFlagOverlapped = 0x40000000;
inline constexpr uint32_t kFileFlagNoBuffering = 0x20000000;
inline constexpr uint32_t kFileFlagRandomAccess = 0x10000000;
inline constexpr uint32_t kFileFlagSequentialScan = 0x08000000;
inline constexpr uint32_t kFileFlagDeleteOnClose = 0x04000000;
inline constexpr uint32_t kFileFlagBackupSemantics = 0x02000000;
inline constexpr uint32_t kFileFlagPosixSemantics = 0x01000000;
inline constexpr uint32_t kFileFlagOpenReparsePoint = 0x00200000;
inline constexpr uint32_t kFileFlagOpenNoRecall = 0x00100000;

// Reparse tags.
inline constexpr uint32_t kIoReparseTagMountPoint = 0xA0000003;  // junction
inline constexpr uint32_t kIoReparseTagSymlink = 0xA000000C;

// MoveFileEx flags.
inline constexpr uint32_t kMoveFileReplaceExisting = 0x1;
inline constexpr uint32_t kMoveFileCopyAllowed = 0x2;
inline constexpr uint32_t kMoveFileWriteThrough = 0x8;

// LockFileEx flags.
inline constexpr uint32_t kLockfileFailImmediately = 0x1;
inline constexpr uint32_t kLockfileExclusiveLock = 0x2;

// SetFilePointerEx methods.
inline constexpr uint32_t kFileBegin = 0;
inline constexpr uint32_t kFileCurrent = 1;
inline constexpr uint32_t kFileEnd = 2;

// GetFileType results.
inline constexpr uint32_t kFileTypeUnknown = 0;
inline constexpr uint32_t kFileTypeDisk = 1;
inline constexpr uint32_t kFileTypeChar = 2;
inline constexpr uint32_t kFileTypePipe = 3;

// CreateSymbolicLink flags.
inline constexpr uint32_t kSymbolicLinkFlagDirectory = 0x1;

// NtCreateFile dispositions.
inline constexpr uint32_t kFileSupersede = 0;
inline constexpr uint32_t kFileOpen = 1;
inline constexpr uint32_t kFileCreate = 2;
inline constexpr uint32_t kFileOpenIf = 3;
inline constexpr uint32_t kFileOverwrite = 4;
inline constexpr uint32_t kFileOverwriteIf = 5;
// NtCreateFile options.
inline constexpr uint32_t kFileDirectoryFile = 0x00000001;
inline constexpr uint32_t kFileWriteThroughOption = 0x00000002;
inline constexpr uint32_t kFileSynchronousIoNonalert = 0x00000020;
inline constexpr uint32_t kFileNonDirectoryFile = 0x00000040;
inline constexpr uint32_t kFileOpenForBackupIntent = 0x00004000;
inline constexpr uint32_t kFileOpenReparsePointOption = 0x00200000;
// Object attribute flags.
inline constexpr uint32_t kObjCaseInsensitive = 0x00000040;
inline constexpr uint32_t kObjDontReparse = 0x00001000;

// A security descriptor; defined by the security part of the seam.
struct SecurityDescriptor;

// SECURITY_ATTRIBUTES: an explicit descriptor for a new object (null: inherit
// from the parent) and whether the handle is inherited by child processes.
struct SecurityAttributes {
  const SecurityDescriptor* descriptor = nullptr;
  bool inherit_handle = false;
};

// An open file, directory or reparse point. Closes itself when destroyed.
// Moving transfers ownership; a default File is invalid.
class File {
 public:
  struct Impl;  // defined by the implementation

  File();
  explicit File(std::unique_ptr<Impl> impl);
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();

  bool valid() const { return impl_ != nullptr; }
  // Closes the handle; a second Close or Close of an invalid File fails with 6.
  Status Close();
  // The Windows path the handle was opened at (absolute, links resolved,
  // names in their on-disk case).
  const std::string& path() const;
  // The access granted when the handle was opened (generic bits mapped).
  uint32_t granted_access() const;

  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
using FileTime = uint64_t;

// BY_HANDLE_FILE_INFORMATION.
struct FileInformation {
  uint32_t attributes = 0;
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  uint32_t volume_serial = 0;
  uint64_t size = 0;
  uint32_t links = 0;
  uint64_t file_index = 0;  // nFileIndexHigh << 32 | nFileIndexLow
  uint32_t reparse_tag = 0;  // 0 unless a reparse point

  bool IsDirectory() const { return (attributes & kFileAttributeDirectory) != 0; }
  bool IsReparsePoint() const { return (attributes & kFileAttributeReparsePoint) != 0; }
  // Same volume serial and file index.
  bool SameFile(const FileInformation& o) const {
    return volume_serial == o.volume_serial && file_index == o.file_index;
  }
};

// What a status query reports of a name (Go's FileInfo on Windows).
enum class FileType { kRegular, kDirectory, kSymlink, kJunction, kDevice, kOther };
struct FileStat {
  std::string name;  // the last element as stored on disk
  FileType type = FileType::kRegular;
  // Permission bits as Windows reports them: 0666 or 0444 (read-only) for
  // files, 0777 or 0555 for directories; links 0777.
  uint32_t mode = 0;
  uint64_t size = 0;
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;
  FileTime creation_time = 0;
  FileTime last_access_time = 0;
  FileTime last_write_time = 0;
  uint32_t volume_serial = 0;
  uint64_t file_index = 0;
  uint32_t links = 0;

  bool IsDir() const { return type == FileType::kDirectory; }
  bool IsRegular() const { return type == FileType::kRegular; }
  // A symbolic link or a junction.
  bool IsLink() const { return type == FileType::kSymlink || type == FileType::kJunction; }
  bool SameFile(const FileStat& o) const {
    return volume_serial == o.volume_serial && file_index == o.file_index;
  }
};

// One entry of a directory listing ("." and ".." are never listed).
struct DirEntry {
  std::string name;
  FileStat stat;  // of the entry itself, links not followed
};

// CreateFileW. Follows reparse points unless kFileFlagOpenReparsePoint is
// given for the last element. Directories open only with
// kFileFlagBackupSemantics. The descriptor of `sa` applies when a file is
// created; otherwise the new file inherits from its directory.
Result<File> CreateFile(std::string_view path, uint32_t desired_access, uint32_t share_mode,
                        const SecurityAttributes* sa, uint32_t creation_disposition,
                        uint32_t flags_and_attributes);

// NtCreateFile. With `root`, `name` is relative to that directory handle: it
// never leaves it (".." elements are refused with 123, a reparse point met on
// the way with 1920) and an empty name (or ".") opens the object itself again.
// Without `root`, `name` is an NT path ("\??\C:\x" or a device path that
// QueryDosDevice reports, "\Device\HarddiskVolume1\x"). With
// kObjDontReparse no reparse point may lie on the way (1920). Dispositions
// kFileOpen...kFileOverwriteIf; options kFileDirectoryFile,
// kFileNonDirectoryFile, kFileOpenReparsePointOption, kFileWriteThroughOption.
// Names always compare without letter case.
struct NtCreateOptions {
  uint32_t desired_access = 0;
  uint32_t object_attributes = kObjCaseInsensitive;
  uint32_t file_attributes = kFileAttributeNormal;
  uint32_t share_access = 0;
  uint32_t disposition = kFileOpen;
  uint32_t create_options = 0;
  const SecurityAttributes* sa = nullptr;
};
Result<File> NtCreateFile(const File* root, std::string_view name, const NtCreateOptions& options);

// Reads up to `n` bytes at the file position; 0 at the end of the file.
Result<size_t> ReadFile(const File& f, void* buf, size_t n);
// Writes all `n` bytes at the file position.
Result<size_t> WriteFile(const File& f, const void* buf, size_t n);
// Positional forms (the file position is left unchanged).
Result<size_t> ReadFileAt(const File& f, void* buf, size_t n, uint64_t offset);
Result<size_t> WriteFileAt(const File& f, const void* buf, size_t n, uint64_t offset);
// Reads the whole rest of the file, failing beyond `limit` bytes.
Result<std::string> ReadAll(const File& f, uint64_t limit);
Result<uint64_t> SetFilePointerEx(const File& f, int64_t distance, uint32_t method);
Status SetEndOfFile(const File& f);
Result<uint64_t> GetFileSizeEx(const File& f);
Status FlushFileBuffers(const File& f);
Result<uint32_t> GetFileType(const File& f);
Result<FileInformation> GetFileInformationByHandle(const File& f);
// SetFileInformationByHandle(FileBasicInfo) with attributes only.
Status SetFileAttributesByHandle(const File& f, uint32_t attributes);
// The handle's current path ("C:\dir\name", as stored on disk).
Result<std::string> GetFinalPathNameByHandle(const File& f);
// A directory listing through an open directory handle.
Result<std::vector<DirEntry>> ReadDirectoryByHandle(const File& dir);

// Byte-range locks (LockFileEx / UnlockFileEx). A conflicting lock fails
// with 33 under kLockfileFailImmediately, else waits.
Status LockFileEx(const File& f, uint32_t flags, uint64_t offset, uint64_t length);
Status UnlockFileEx(const File& f, uint64_t offset, uint64_t length);

// Name operations.
Status MoveFileEx(std::string_view existing, std::string_view target, uint32_t flags);
Status DeleteFile(std::string_view path);
Status CreateDirectory(std::string_view path, const SecurityAttributes* sa);
Status RemoveDirectory(std::string_view path);
Status CreateHardLink(std::string_view new_path, std::string_view existing);
// A symbolic link whose target is stored as given (relative or absolute).
Status CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t flags);
// A directory junction (mount point) to an absolute directory path.
Status CreateJunction(std::string_view link, std::string_view target);
// The target text of a symbolic link or junction at `path` (not followed).
struct ReparseTarget {
  uint32_t tag = 0;
  std::string target;
};
Result<ReparseTarget> ReadReparsePoint(std::string_view path);
// Attributes of the name itself (a reparse point is not followed).
Result<uint32_t> GetFileAttributes(std::string_view path);
Status SetFileAttributes(std::string_view path, uint32_t attributes);
Result<std::vector<DirEntry>> ReadDirectory(std::string_view path);
// The names alone (NtQueryDirectoryFile with FileNamesInformation), without
// "." and "..", in the order of ReadDirectory.
Result<std::vector<std::string>> ReadDirectoryNames(std::string_view path);

// Status queries: Lstat does not follow a link at the last element, Stat does.
Result<FileStat> Lstat(std::string_view path);
Result<FileStat> Stat(std::string_view path);
// The only mode bit Windows keeps: without the owner-write bit (0200) the
// read-only attribute is set, otherwise cleared.
Status Chmod(std::string_view path, uint32_t mode);
Status Fchmod(const File& f, uint32_t mode);

// Process current directory and full path names.
Result<std::string> GetCurrentDirectory();
Status SetCurrentDirectory(std::string_view path);
// Makes `path` absolute against the current directory (per drive for
// "C:x") and cleans it; trailing dots and spaces of the last element go.
Result<std::string> GetFullPathName(std::string_view path);

// The name the operating system's own file calls use for the existing file
// at `path`, for a library that opens files itself (SQLite): the Windows
// path itself on Windows. A link at the last element is not followed.
Result<std::string> GetNativeFilePath(std::string_view path);

}  // namespace pexo::win
