// Exclusion between processes with files held open for an operation.
#pragma once

#include <memory>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::lockfile {

inline constexpr std::string_view kRootNotCanonical = "canonical local Windows Rozoriz root required";
inline constexpr std::string_view kRootNotDirectory = "existing non-linked Rozoriz root required";
inline constexpr std::string_view kRootChanged = "Rozoriz state root changed while opening";
inline constexpr std::string_view kRootReparse = "non-reparse Rozoriz state root required";
inline constexpr std::string_view kGuardShape = "empty regular non-linked Rozoriz root guard required";
inline constexpr std::string_view kGuardName = "rozoriz-state.lock";

// Removes a stale lock file and creates `path` anew, held open without
// delete sharing: while the returned file is open nobody else can take or
// remove it. Close the file to release; never delete it.
Result<win::File> CreateLockFile(std::string_view path);

// A held state root guard; Close releases it once and returns the same
// result on every later call.
class Held {
 public:
  virtual ~Held() = default;
  virtual Status Close() = 0;
};

// Takes "rozoriz-state.lock" inside `root`: exclusively as a writer, shared
// with other readers otherwise. Creates and protects a missing root.
Result<std::unique_ptr<Held>> LockRozorizStateRoot(std::string_view root, bool writer);

}  // namespace pexo::lockfile
