// Placeholder bodies until the emulated host serves them.
#include "core/platform/files.h"
#include "core/platform/system.h"
#include "core/platform/emulated/host.h"

namespace pexo::win {
namespace {
// Gives the "not supported" error labelled with the call's name. The Status it returns also
// converts to a Result of any type, so one helper serves both kinds of function below.
Status NotYet(const char* op) { return Win32Error(win32::kNotSupported, op); }
}  // namespace

// Empty, but it has to be a complete type before the constructors, move assignment and destructor
// below, because destroying a unique_ptr to it needs the full definition.
struct File::Impl {};
File::File() = default;
// Takes over ownership of the Impl; the defaulted destructor frees it.
File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;
// Reports failure and leaves impl_ as it was, so the object is still released by the destructor
// and not by this call.
Status File::Close() { return NotYet("CloseHandle"); }
// The function returns a reference, so the empty string must outlive the call. The static is
// shared by all File objects and is initialised once, even with several threads.
const std::string& File::path() const { static const std::string e; return e; }
// An access mask of 0 means that no right is held.
uint32_t File::granted_access() const { return 0; }
// The mask comes back unchanged: generic rights are not turned into specific file rights, so
// kGenericRead in gives kGenericRead out.
uint32_t MapGenericFileAccess(uint32_t a) { return a; }

// Refuses before looking at any argument, so an ill-formed path gets the same "not supported"
// error as a good one and nothing is created.
Result<File> CreateFile(std::string_view path, uint32_t desired_access, uint32_t share_mode, const SecurityAttributes* sa, uint32_t creation_disposition, uint32_t flags_and_attributes) { return NotYet("CreateFile"); }
Result<File> NtCreateFile(const File* root, std::string_view name, const NtCreateOptions& options) { return NotYet("NtCreateFile"); }
// This overload takes a File; the pipe tests call the one that takes a Pipe, which is separate.
// The buffer is left untouched, so a caller must check the result before using its contents.
Result<size_t> ReadFile(const File& f, void* buf, size_t n) { return NotYet("ReadFile"); }
Result<size_t> WriteFile(const File& f, const void* buf, size_t n) { return NotYet("WriteFile"); }
Result<size_t> ReadFileAt(const File& f, void* buf, size_t n, uint64_t offset) { return NotYet("ReadFileAt"); }
Result<size_t> WriteFileAt(const File& f, const void* buf, size_t n, uint64_t offset) { return NotYet("WriteFileAt"); }
// The limit plays no part: the call fails whatever its value, and no partial text is returned.
Result<std::string> ReadAll(const File& f, uint64_t limit) { return NotYet("ReadAll"); }
Result<uint64_t> SetFilePointerEx(const File& f, int64_t distance, uint32_t method) { return NotYet("SetFilePointerEx"); }
Status SetEndOfFile(const File& f) { return NotYet("SetEndOfFile"); }
Result<uint64_t> GetFileSizeEx(const File& f) { return NotYet("GetFileSizeEx"); }
// Here too the File overload is separate from the Pipe one, which can wait for a reader and
// accepts a context.
Status FlushFileBuffers(const File& f) { return NotYet("FlushFileBuffers"); }
Result<uint32_t> GetFileType(const File& f) { return NotYet("GetFileType"); }
Result<FileInformation> GetFileInformationByHandle(const File& f) { return NotYet("GetFileInformationByHandle"); }
Status SetFileAttributesByHandle(const File& f, uint32_t attributes) { return NotYet("SetFileAttributesByHandle"); }
Result<std::string> GetFinalPathNameByHandle(const File& f) { return NotYet("GetFinalPathNameByHandle"); }
Result<std::vector<DirEntry>> ReadDirectoryByHandle(const File& dir) { return NotYet("ReadDirectoryByHandle"); }
// No lock is taken, so a caller that ignores the status would go on without exclusion.
Status LockFileEx(const File& f, uint32_t flags, uint64_t offset, uint64_t length) { return NotYet("LockFileEx"); }
Status UnlockFileEx(const File& f, uint64_t offset, uint64_t length) { return NotYet("UnlockFileEx"); }
Status MoveFileEx(std::string_view existing, std::string_view target, uint32_t flags) { return NotYet("MoveFileEx"); }
// Like the other calls that change the file system, it leaves the disk alone and says so through
// an error instead of pretending to succeed.
Status DeleteFile(std::string_view path) { return NotYet("DeleteFile"); }
Status CreateDirectory(std::string_view path, const SecurityAttributes* sa) { return NotYet("CreateDirectory"); }
Status RemoveDirectory(std::string_view path) { return NotYet("RemoveDirectory"); }
Status CreateHardLink(std::string_view new_path, std::string_view existing) { return NotYet("CreateHardLink"); }
Status CreateSymbolicLink(std::string_view link, std::string_view target, uint32_t flags) { return NotYet("CreateSymbolicLink"); }
Status CreateJunction(std::string_view link, std::string_view target) { return NotYet("CreateJunction"); }
Result<ReparseTarget> ReadReparsePoint(std::string_view path) { return NotYet("ReadReparsePoint"); }
Result<uint32_t> GetFileAttributes(std::string_view path) { return NotYet("GetFileAttributes"); }
Status SetFileAttributes(std::string_view path, uint32_t attributes) { return NotYet("SetFileAttributes"); }
Result<std::vector<DirEntry>> ReadDirectory(std::string_view path) { return NotYet("ReadDirectory"); }
Result<FileStat> Lstat(std::string_view path) { return NotYet("Lstat"); }
Result<FileStat> Stat(std::string_view path) { return NotYet("Stat"); }
Status Chmod(std::string_view path, uint32_t mode) { return NotYet("Chmod"); }
Status Fchmod(const File& f, uint32_t mode) { return NotYet("Fchmod"); }
Result<std::string> GetCurrentDirectory() { return NotYet("GetCurrentDirectory"); }
// The working directory of the Linux process is not changed either.
Status SetCurrentDirectory(std::string_view path) { return NotYet("SetCurrentDirectory"); }
Result<std::string> GetFullPathName(std::string_view path) { return NotYet("GetFullPathName"); }
Result<DiskFreeSpace> GetDiskFreeSpaceEx(std::string_view path) { return NotYet("GetDiskFreeSpaceEx"); }
Result<VolumeInformation> GetVolumeInformation(std::string_view root) { return NotYet("GetVolumeInformation"); }
Result<std::string> GetKnownFolderPath(KnownFolder folder) { return NotYet("GetKnownFolderPath"); }
Result<std::vector<std::string>> QueryDosDevice(std::string_view drive) { return NotYet("QueryDosDevice"); }
Result<std::vector<std::string>> GetLogicalDriveNames() { return NotYet("GetLogicalDriveNames"); }
Result<std::string> GetTempPath() { return NotYet("GetTempPath"); }
Result<std::string> GetComputerName() { return NotYet("GetComputerName"); }
}  // namespace pexo::win

namespace pexo::win::emulated {
// Null for every drive letter, so callers have to test the pointer before using it. The const and
// non-const forms agree on this.
const Drive* HostSettings::FindDrive(char) const { return nullptr; }
Drive* HostSettings::FindDrive(char) { return nullptr; }
// Fails even after SetHostRoot, because that call discards the path it is given.
Result<std::string> HostRoot() { return Win32Error(win32::kNotSupported, "HostRoot"); }
// Returns nothing, so a caller cannot learn from the call itself that the path was dropped.
void SetHostRoot(const std::string&) {}
Result<HostSettings> ParseSettings(std::string_view) { return Win32Error(win32::kNotSupported, "x"); }
// Unlike its neighbours it has no way to report an error. The text is empty whatever the settings
// hold, and ParseSettings refuses it as it does any other text.
std::string FormatSettings(const HostSettings&) { return ""; }
Result<HostSettings> LoadSettings() { return Win32Error(win32::kNotSupported, "x"); }
Status SaveSettings(const HostSettings&) { return Win32Error(win32::kNotSupported, "x"); }
Status CreateHost(const std::string&, const CreateHostOptions&) { return Win32Error(win32::kNotSupported, "x"); }
Status AddFixedDrive(char) { return Win32Error(win32::kNotSupported, "x"); }
Status SetFreeSpace(char, std::optional<uint64_t>, std::optional<uint64_t>) { return Win32Error(win32::kNotSupported, "x"); }
Result<std::string> HostPathOf(std::string_view, bool) { return Win32Error(win32::kNotSupported, "x"); }
// -1 is not a valid descriptor, so a Linux call that receives it fails with EBADF instead of
// touching some other open file.
int HandleFd(const File&) { return -1; }
// An empty string stands for "no host path"; callers must check for it before joining it with
// anything.
std::string HandleHostPath(const File&) { return ""; }
}  // namespace pexo::win::emulated

