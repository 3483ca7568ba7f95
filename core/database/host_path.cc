#include "core/database/host_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pexo::database::detail {

namespace {

Status Errno(int err, std::string_view op) {
  uint32_t code = win32::kAccessDenied;
  switch (err) {
    case ENOENT: code = win32::kFileNotFound; break;
    case ENOTDIR: code = win32::kPathNotFound; break;
    case EEXIST: code = win32::kFileExists; break;
    case ELOOP: code = win32::kCantAccessFile; break;
    case ENOSPC: code = win32::kDiskFull; break;
    default: break;
  }
  return Win32Error(code, op);
}

}  // namespace

// Lexical mapping onto the emulated host: "C:\a\b" is <root>/drives/C/a/b.
Result<std::string> HostPath(std::string_view windows_path) {
  const char* root = std::getenv("PEXO_WINHOST_ROOT");
  if (root == nullptr || *root == '\0') return Error("emulated Windows host root is not set");
  if (windows_path.size() < 3 || windows_path[1] != ':' || windows_path[2] != '\\') {
    return Error("drive path required");
  }
  char letter = windows_path[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  std::string out = std::string(root) + "/drives/" + letter;
  for (size_t i = 2; i < windows_path.size(); ++i) out += windows_path[i] == '\\' ? '/' : windows_path[i];
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<NodeKind> InspectNoFollow(std::string_view windows_path) {
  PEXO_ASSIGN_OR_RETURN(std::string host, HostPath(windows_path));
  struct stat st;
  if (::lstat(host.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return NodeKind::kMissing;
    return Errno(errno, "GetFileAttributes " + std::string(windows_path));
  }
  if (S_ISLNK(st.st_mode)) return NodeKind::kLink;
  if (S_ISREG(st.st_mode)) return NodeKind::kRegular;
  if (S_ISDIR(st.st_mode)) return NodeKind::kDirectory;
  return NodeKind::kOther;
}

Status CreateEmptyExclusive(std::string_view windows_path) {
  PEXO_ASSIGN_OR_RETURN(std::string host, HostPath(windows_path));
  int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno(errno, "CreateFile " + std::string(windows_path));
  if (::close(fd) != 0) return Errno(errno, "CloseHandle " + std::string(windows_path));
  return Status();
}

}  // namespace pexo::database::detail
