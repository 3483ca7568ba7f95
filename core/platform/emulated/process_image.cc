// The current process image on the emulated host: the Linux executable must
// lie on one of the host's fixed drives, whose Windows path it then has.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/platform/emulated/fs_internal.h"
#include "core/platform/process_image.h"

namespace pexo::win {

using namespace emulated;  // NOLINT

namespace {

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return PosixError(errno, "realpath " + path);
  return std::string(buf);
}

}  // namespace

Result<std::string> GetModuleFileName() {
  const std::string op = "GetModuleFileName";
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return PosixError(errno, op);
  const std::string image(buf, static_cast<size_t>(n));
  PEXO_ASSIGN_OR_RETURN(std::string root, HostRoot());
  PEXO_ASSIGN_OR_RETURN(HostSettings settings, LoadSettings());
  for (const Drive& d : settings.drives) {
    if (d.kind != DriveKind::kFixed) continue;
    Result<std::string> volume = realPath(root + "/drives/" + d.letter);
    if (!volume.ok()) continue;
    const std::string prefix = *volume + "/";
    if (image.compare(0, prefix.size(), prefix) != 0) continue;
    std::string out = std::string(1, d.letter) + ":\\";
    for (char c : image.substr(prefix.size())) out += c == '/' ? '\\' : c;
    return out;
  }
  return Wrap(Win32Error(win32::kFileNotFound, op), op + ": the running image lies outside the emulated host's drives");
}

}  // namespace pexo::win
