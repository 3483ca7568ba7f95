/*
 * Lists a directory, picks the entries whose name has the full owned shape and whose type fits the
 * kind, and removes those whose owner no longer runs. A failed removal is collected and the sweep
 * goes on.
 */
#include "rozoriz/manager/release/debris.h"

#include "core/platform/files.h"
#include "core/platform/owned_name.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/release/package.h"

namespace pexo::manager::release {
namespace {

// Empty input is refused, so a name with nothing between its dashes does not pass.
bool allOf(std::string_view s, std::string_view digits) {
  return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
}

Status removeDebris(const std::string& path, const win::FileStat& st, bool tree) {
  if (tree) return RemovePackageDirectory(path);
  // Windows will not delete a read-only file. The result is ignored because the deletion below
  // reports any failure.
  if (st.attributes & win::kFileAttributeReadonly) {
    (void)win::SetFileAttributes(path, st.attributes & ~win::kFileAttributeReadonly);
  }
  return win::DeleteFile(path);
}

}  // namespace

bool OwnedTemporaryName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  std::string_view rest = name.substr(prefix.size());
  const size_t a = rest.find('-');
  if (a == std::string_view::npos) return false;
  const size_t b = rest.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  // ".upload-12-1f-0a1b2c3d" splits into "12", "1f" and "0a1b2c3d". A further dash would land in
  // the tag and fail the hex check.
  std::string_view pid = rest.substr(0, a), since = rest.substr(a + 1, b - a - 1), tag = rest.substr(b + 1);
  constexpr std::string_view kHex = "0123456789abcdef";
  // A zero start is an owner whose start was not known: never judged dead.
  return allOf(pid, "0123456789") && pid.size() <= 10 && allOf(since, kHex) && since.size() <= 16 &&
         since.find_first_not_of('0') != std::string_view::npos && tag.size() == 8 && allOf(tag, kHex);
}

Status SweepDeadTemporaries(std::string_view dir, const std::vector<TemporaryKind>& kinds) {
  Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(dir);
  // A directory that does not exist yet has nothing to sweep.
  if (!entries.ok()) return IsNotFound(entries.status()) ? Status() : entries.status();
  std::vector<Status> errs;
  for (const win::DirEntry& e : *entries) {
    for (const TemporaryKind& kind : kinds) {
      if (!OwnedTemporaryName(e.name, kind.prefix)) continue;
      // The first kind whose prefix fits decides; a wrong type ends the search and leaves the
      // entry.
      if (kind.tree ? !e.stat.IsDir() : !e.stat.IsRegular()) break;
      if (win::OwnerRuns(e.name, kind.prefix)) break;
      const std::string path = winpath::Join(dir, e.name);
      Status st = removeDebris(path, e.stat, kind.tree);
      // Another sweep may have taken it first.
      if (!st.ok() && !IsNotFound(st)) errs.push_back(Annotate("removing " + path, st));
      break;
    }
  }
  return Join(std::move(errs));
}

Status SweepStagingDebris(const config::Config& config) {
  // Both sweeps run even if one fails.
  return Join(SweepDeadTemporaries(config::StateCacheDir(config), {{kUploadPrefix, false}, {kPackagePrefix, true}}),
              SweepDeadTemporaries(config.releaseRoot, {{kAssemblyPrefix, true}}));
}

}  // namespace pexo::manager::release
