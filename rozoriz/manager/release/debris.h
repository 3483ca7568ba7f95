// Temporaries of staging left behind by an owner that no longer runs (a
// stage killed, or cut off by a power loss): ".upload-" files and
// ".package-" trees in the cache, ".release-" trees in the release root.
// Every such name carries its owner (win::OwnedName), so a sweep removes a
// dead owner's debris and never a live operation's work.
//
//   (void)SweepStagingDebris(config);  // before anything new is written
#pragma once

#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::release {

inline constexpr std::string_view kUploadPrefix = ".upload-";
inline constexpr std::string_view kPackagePrefix = ".package-";
inline constexpr std::string_view kAssemblyPrefix = ".release-";

// One kind of temporary: its name prefix and whether it is a directory tree
// (else a single regular file).
struct TemporaryKind {
  std::string_view prefix;
  bool tree = true;
};

// Whether `name` has the exact shape of an owned name of `prefix`
// ("<prefix><id>-<creation time, hex>-<8 hex digits>", a known start).
bool OwnedTemporaryName(std::string_view name, std::string_view prefix);

// Removes from `dir` each entry of one of `kinds` whose name is an owned
// name of a dead owner and whose type is the kind's (a plain directory, not a
// link, for a tree; a regular file otherwise). Anything else is left alone,
// and no link is followed below a removed directory. The failures are joined;
// what stays is tried again by the next sweep.
Status SweepDeadTemporaries(std::string_view dir, const std::vector<TemporaryKind>& kinds);

// Sweeps the places staging writes to: the cache of the state root and the
// release root.
Status SweepStagingDebris(const config::Config& config);

}  // namespace pexo::manager::release
