/*
 * Checks a compiled presentation directory against its manifest in both directions: a walk refuses
 * files that the manifest does not declare or whose content differs, and a count afterwards
 * refuses declared files the walk never met. CheckDirectory runs checkDirectoryWithin with the
 * standard limit. The manifest and the directory itself are checked before the walk starts.
 */
#include "core/presentation/directory_check.h"

#include <map>

#include "core/platform/winpath.h"
#include "core/presentation/plain_directory.h"
#include "core/presentation/store.h"
#include "core/presentation/store_internal.h"

namespace pexo::presentation {

Status CheckDirectory(const Context& ctx, std::string_view directory, const Manifest& manifest) {
  return checkDirectoryWithin(ctx, directory, manifest, kMaxDirectoryEntries);
}

Status checkDirectoryWithin(const Context& ctx, std::string_view directory, const Manifest& manifest,
                            size_t max_entries) {
  if (!winpath::IsAbs(directory)) return Error("absolute compiled presentation directory required");
  // Passing the manifest's own identity makes the project comparison trivially true; the other
  // rules still apply, including unique paths, so emplace below drops nothing.
  PEXO_RETURN_IF_ERROR(manifest.Validate(manifest.identity));
  PEXO_RETURN_IF_ERROR(plainDirectory(directory));
  std::map<std::string, const Artifact*> declared;
  for (const Artifact& a : manifest.artifacts) declared.emplace(a.path, &a);
  std::map<std::string, bool> found;
  size_t entries = 0;
  PEXO_RETURN_IF_ERROR(internal::WalkTree(directory, [&](const std::string& path, const std::string& rel,
                                                         const win::FileStat& st) -> Status {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    // Directories count too, so the limit bounds the whole walk.
    if (++entries > max_entries) return Error("compiled presentation directory entry limit exceeded");
    if (st.IsDir()) return Status();
    std::string slash = rel;
    for (char& c : slash) c = c == '\\' ? '/' : c;
    auto it = declared.find(slash);
    if (it == declared.end()) return Error("undeclared file in compiled presentation");
    PEXO_RETURN_IF_ERROR(verifyObject(ctx, path, it->second->sha256, it->second->bytes));
    found[slash] = true;
    return Status();
  }));
  // Each found key came from declared, so equal sizes mean equal sets.
  if (found.size() != declared.size()) return Error("compiled presentation artifact missing");
  return Status();
}

}  // namespace pexo::presentation
