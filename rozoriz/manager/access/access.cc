/*
 * Tests a path for the one accepted local form and reads a file in chunks up to a byte limit.
 */
#include "rozoriz/manager/access/access.h"

#include <algorithm>
#include <string>

#include "core/platform/winpath.h"

namespace pexo::manager::access {

bool canonicalLocalWindowsPath(std::string_view path) {
  if (path.size() < 4 || path.substr(0, 2) == "\\\\") return false;
  if (!winpath::IsAbs(path) || winpath::Clean(path) != path) return false;
  const std::string volume(winpath::VolumeName(path));
  return volume.size() == 2 && volume[1] == ':' && path != volume + "\\";
}

Result<std::string> readAtMost(const win::File& file, uint64_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    // With n = 20000 the requests are at most 16384 and then 3616 bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, n - out.size()));
    PEXO_ASSIGN_OR_RETURN(size_t got, win::ReadFile(file, buf, want));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

}  // namespace pexo::manager::access
