/*
 * Thin wrappers over the platform layer that locate, classify and create files by their Windows
 * paths.
 */
#include "core/database/host_path.h"

#include "core/platform/files.h"

namespace pexo::database::detail {

// SQLite opens files itself, so it is handed the host's own path of the file.
Result<std::string> HostPath(std::string_view windows_path) {
  return win::GetNativeFilePath(windows_path);
}

Result<NodeKind> InspectNoFollow(std::string_view windows_path) {
  auto st = win::Lstat(windows_path);
  if (!st.ok()) {
    // A missing file is an answer, not an error; other failures are passed on.
    if (IsNotFound(st.status())) return NodeKind::kMissing;
    return st.status();
  }
  if (st->IsLink()) return NodeKind::kLink;
  if (st->IsRegular()) return NodeKind::kRegular;
  if (st->IsDir()) return NodeKind::kDirectory;
  return NodeKind::kOther;
}

Status CreateEmptyExclusive(std::string_view windows_path, bool* created) {
  *created = false;
  // A failure returns here with created still false. Share mode 0 keeps other opens out until
  // Close.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(windows_path, win::kGenericRead | win::kGenericWrite, 0, nullptr,
                                                     win::kCreateNew,
                                                     win::kFileAttributeNormal | win::kFileFlagOpenReparsePoint));
  *created = true;
  return f.Close();
}

}  // namespace pexo::database::detail
