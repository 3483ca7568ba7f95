// Where the files of Windows paths live for libraries that open files
// themselves (SQLite), and the few no-follow file checks the openers need.
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"

namespace pexo::database::detail {

// The host path of a clean absolute drive path.
Result<std::string> HostPath(std::string_view windows_path);

enum class NodeKind { kMissing, kRegular, kDirectory, kLink, kOther };
// What a Windows path names, without following a link at its last element.
Result<NodeKind> InspectNoFollow(std::string_view windows_path);

// Creates an empty file exclusively (fails when anything exists there) and
// closes it again. `created` tells whether the file was made (so a failure
// is the close's).
Status CreateEmptyExclusive(std::string_view windows_path, bool* created);

}  // namespace pexo::database::detail
