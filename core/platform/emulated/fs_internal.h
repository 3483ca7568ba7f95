// Internals of the emulated file system shared by its source files.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/posix.h"
#include "core/platform/files.h"

namespace pexo::win::emulated {

// Win32 numbers used here beyond those of core/base.
inline constexpr uint32_t kErrorBadNetPath = 53;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorFileTooLarge = 223;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

// What a Linux symbolic link of the host stands for.
enum class LinkKind { kNone, kFileSymlink, kDirSymlink, kJunction };
struct LinkInfo {
  LinkKind kind = LinkKind::kNone;
  std::string target;  // Windows text as created
  bool directory() const { return kind == LinkKind::kDirSymlink || kind == LinkKind::kJunction; }
};
// Reads a host link; `name` inside `dir_fd`.
Result<LinkInfo> ReadHostLink(int dir_fd, const std::string& name);
// The Linux link text of a Windows link.
std::string EncodeLink(LinkKind kind, std::string_view target);

// Finds `name` in a directory without letter case (exact name first).
// False when there is none; `actual` gets the on-disk name.
// `listable`: dir_fd is readable and was just opened, so its entries can be
// read from it directly.
Result<bool> LookupName(int dir_fd, const std::string& name, std::string* actual, struct stat* st,
                        bool listable = false);

// A drive as the file system uses it: its volume directory and serial.
struct Volume {
  char letter = 'C';
  uint32_t serial = 0;
  std::string host_dir;              // <root>/drives/<L>
  std::optional<uint64_t> capacity;  // a volume of this many bytes; none: the host's disk
};

// A name located on the host: its directory, its on-disk name and status.
struct Located {
  Volume volume;
  UniqueFd parent;         // O_PATH directory; invalid for a volume root
  std::string name;        // on-disk name when it exists, else the name asked for
  std::string parent_win;  // Windows path of the directory ("C:\a"), "" for a root
  bool exists = false;
  bool is_root = false;
  struct stat st {};
  LinkInfo link;  // when st is a link
  // For a volume root or a reopen, a descriptor of the object itself.
  int self_fd = -1;
  UniqueFd self_owned;
  bool device_null = false;  // the NUL device
  // A regular file opened for reading while it was located (st is its own).
  UniqueFd opened;
  std::string WindowsPath() const;
  // The Linux path of the located name when the walk started at the volume
  // root, "" otherwise (a root, a reopen, a walk under a handle).
  std::string HostPath() const;
};

struct LocateOptions {
  bool follow_last = true;
  bool dont_reparse = false;  // fail with 1920 on any link on the way
  bool verbatim = false;      // no trimming of trailing dots and spaces
};

// A drive path split into letter and elements.
struct DrivePath {
  char drive = 'C';
  std::vector<std::string> elems;
  bool device_null = false;  // the last element names the NUL device
};
// A Win32 path (as CreateFile takes it) to a drive path: full path against
// the current directory, cleaned, trailing dots and spaces trimmed; UNC paths
// fail with 53, invalid characters with 123.
Result<DrivePath> ParseWin32Path(std::string_view path);
Result<Located> Locate(DrivePath path, const LocateOptions& options);
Result<Located> LocateWin32(std::string_view path, const LocateOptions& options);

// The volume of a drive letter (a substituted drive resolves to its target,
// rewriting `elems`).
Result<Volume> VolumeFor(char letter, std::vector<std::string>* elems);

// The bytes the files under `dir` hold, in whole 4 KiB clusters.
uint64_t BytesHeld(const std::string& dir);

// Windows attributes of a located or opened object.
uint32_t AttributesOf(int fd, const struct stat& st, const LinkInfo& link);
uint32_t AttributesAt(int dir_fd, const std::string& name, const struct stat& st, const LinkInfo& link);
FileStat MakeStat(const std::string& name, const struct stat& st, const LinkInfo& link, uint32_t attributes,
                  uint32_t serial);
FileTime ToFileTime(const struct timespec& ts);
// The birth time of a name in a directory ("" for the directory itself), or
// the change time where the file system keeps none.
FileTime CreationTimeAt(int dir_fd, const std::string& name, const struct stat& st);
// The status of `name` in `dir_fd` ("" for the directory itself) without
// following a link, with its birth time (the change time where the file
// system keeps none), in one query; nullopt when the query fails.
struct StatxAnswer {
  struct stat st {};
  FileTime birth = 0;
};
std::optional<StatxAnswer> StatxAt(int dir_fd, const std::string& name);
// Extra attribute bits kept in an extended attribute (an O_PATH descriptor
// is read through /proc, whether or not `o_path` says so).
uint32_t ReadExtraAttributes(int fd, bool o_path);
Status WriteExtraAttributes(int fd, bool o_path, uint32_t bits);

// Share-mode exclusion across processes, kept in a lock file per inode.
class ShareLock {
 public:
  // Opens the lock file of the inode `st` describes.
  static Result<ShareLock> Open(const struct stat& st);
  // Takes the per-inode guard (waiting); conflict tests and registration
  // happen under it.
  Status Guard();
  void Unguard();
  // Whether an open with data access `access` and share mode `share` would
  // conflict with the handles registered now.
  bool Conflicts(uint32_t access, uint32_t share) const;
  // Registers this handle's access and denied sharing.
  Status Register(uint32_t access, uint32_t share);
  // Registers at once, with no guard, when no other handle and no guard
  // holds anything, as for most opens; false, with nothing registered, when
  // one does or came at the same moment.
  Result<bool> RegisterIfAlone(uint32_t access, uint32_t share);
  int fd() const { return fd_.get(); }
  UniqueFd Release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
};

// Data access bits that share modes consider.
inline bool HasDataAccess(uint32_t access) {
  return (access & (kFileReadData | kFileExecute | kFileWriteData | kFileAppendData | kDelete)) != 0;
}

Result<std::string> GetCurrentDirectoryImpl();
void SetCurrentDirectoryImpl(const std::string& path);
Result<std::string> FullPathImpl(std::string_view path);

// Whether the on-disk name still denotes the inode of `st`.
bool NameStillIs(int dir_fd, const std::string& name, const struct stat& st);

}  // namespace pexo::win::emulated

namespace pexo::win {

struct RangeLock {
  uint64_t offset;
  uint64_t length;
  bool exclusive;
};

struct File::Impl {
  emulated::UniqueFd fd;
  emulated::UniqueFd lock_fd;  // share modes and byte ranges
  std::string path;            // Windows path
  uint32_t access = 0;
  uint32_t share = 0;
  bool directory = false;
  bool reparse = false;
  bool device_null = false;
  bool volume_device = false;  // "\\.\C:": the volume itself
  bool delete_on_close = false;
  uint32_t volume_serial = 0;
  emulated::Volume volume;  // kept only when it has a capacity to enforce
  emulated::LinkInfo link;
  // For delete-on-close.
  emulated::UniqueFd parent;
  std::string name;
  std::mutex mu;
  std::vector<RangeLock> locks;  // guarded by mu
};

}  // namespace pexo::win
