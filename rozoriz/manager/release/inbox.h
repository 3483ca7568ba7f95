// Opening an uploaded artifact in the inbox so that what is then read and
// verified is exactly the file that was checked.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::manager::release {

inline constexpr std::string_view kInboxShape = "fixed local Windows inbox and one artifact basename required";
inline constexpr std::string_view kInboxNotDirectory = "non-reparse Windows inbox directory required";
inline constexpr std::string_view kInboxArtifactShape = "regular non-linked Windows inbox artifact required";

// Opens `name` (a bare identifier) inside `inbox` (a canonical local path
// that passes the production path rule). The artifact is a regular file with
// one link, opened for reading with read sharing only: while it is open
// nobody can write, rename or delete it, and an uploader that still holds it
// for writing makes the open fail with the sharing error.
Result<win::File> openInboxPackage(std::string_view inbox, std::string_view name);

}  // namespace pexo::manager::release
