// Name operations relative to a directory handle and change notification
// on Win32: not yet native.
#include "core/platform/dirhandle.h"
#include "core/platform/windows/native.h"

namespace pexo::win {

using native::Unimplemented;

Status CreateHardLinkAt(const File&, const File&, std::string_view) {
  return Unimplemented("NtSetInformationFile (FileLinkInformation)");
}

Status DeleteFileAt(const File&, std::string_view, uint32_t) {
  return Unimplemented("NtSetInformationFile (FileDispositionInformationEx)");
}

Result<FileStat> GetFileInformationByNameAt(const File&, std::string_view) {
  return Unimplemented("NtQueryInformationByName");
}

Result<FileStat> GetFileIdentityByNameAt(const File&, std::string_view) {
  return Unimplemented("NtQueryInformationByName");
}

struct DirectoryChangeWatch::Impl {};

DirectoryChangeWatch::DirectoryChangeWatch() = default;
DirectoryChangeWatch::~DirectoryChangeWatch() = default;
Status DirectoryChangeWatch::Add(const File&) { return Unimplemented("FindFirstChangeNotification"); }
Result<bool> DirectoryChangeWatch::Changed() { return Unimplemented("FindFirstChangeNotification"); }
Status DirectoryChangeWatch::Reset() { return Unimplemented("FindNextChangeNotification"); }

}  // namespace pexo::win
