/*
 * Unpacks one signed package stream into a newly created directory and returns what was verified.
 * The manifest and its signature are read first, because the signed hash list decides which later
 * entries may be written at all. Artifacts are hashed while they stream to disk, and the end of
 * the run compares how many arrived with how many were signed. The directory exists before the
 * first byte is read and goes away again on an error, so a caller only has to remove it after a
 * success.
 */
#include "rozoriz/manager/release/package.h"

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "core/archive/io.h"
#include "core/archive/tar_input.h"
#include "core/base/text.h"
#include "core/platform/owned_name.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/debris.h"
#include "rozoriz/manager/release/manifest_check.h"

namespace pexo::manager::release {
namespace {

constexpr uint32_t kPrivateFileMode = 0600;

// A name the package directory can hold as exactly one ordinary file: the
// artifact name rule, and a valid Windows file name (no device name such as
// NUL or COM1, no trailing dot).
bool safeArtifactName(std::string_view name) {
  return format::PackageIdentifier(name) && winpath::ValidateName(name).ok();
}

// Carries on past an entry that fails and joins the errors at the end, so one stuck file does not
// keep its neighbours on disk.
Status removeTree(const std::string& dir) {
  Result<std::vector<win::DirEntry>> entries = win::ReadDirectory(dir);
  if (!entries.ok()) return entries.status();
  std::vector<Status> errs;
  for (const win::DirEntry& e : *entries) {
    std::string path = winpath::Join(dir, e.name);
    if (e.stat.IsDir()) {
      errs.push_back(removeTree(path));
    } else if (e.stat.IsLink() && (e.stat.attributes & win::kFileAttributeDirectory)) {
      // A link with the directory attribute needs RemoveDirectory, because DeleteFile refuses
      // directories.
      errs.push_back(win::RemoveDirectory(path));  // the link itself
    } else {
      // Windows refuses to delete a read-only file, so the bit is cleared first. The result is
      // ignored because the deletion's own status is what counts.
      if (e.stat.attributes & win::kFileAttributeReadonly) {
        (void)win::SetFileAttributes(path, e.stat.attributes & ~win::kFileAttributeReadonly);
      }
      errs.push_back(win::DeleteFile(path));
    }
  }
  errs.push_back(win::RemoveDirectory(dir));
  return Join(std::move(errs));
}

// Everything after the package directory exists; any error removes it.
Result<VerifiedPackage> verifyInto(const Context& ctx, archive::Reader& package, const std::string& dir,
                                   const format::SigningKeys& keys, std::string_view projectId,
                                   std::string_view profileId) {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<archive::TarInput> in,
                        archive::openTar(ctx, package, kPackageRawLimit, kPackageBudget));
  archive::TarReader& tar = in->tar();
  PEXO_ASSIGN_OR_RETURN(std::string raw, archive::metadataEntry(tar, "manifest.json"));
  PEXO_ASSIGN_OR_RETURN(std::string sig, archive::metadataEntry(tar, "manifest.sig"));
  // Nothing has been written to `dir` up to here: both metadata entries stay in memory until the
  // signature and the expected identity hold.
  PEXO_ASSIGN_OR_RETURN(format::Manifest manifest, VerifyManifest(raw, sig, keys, projectId, profileId));
  {
    archive::MemoryReader r(raw);
    PEXO_RETURN_IF_ERROR(config::writeNewFile(winpath::Join(dir, "manifest.json"), r, static_cast<int64_t>(raw.size()),
                                              kPrivateFileMode));
  }
  {
    archive::MemoryReader r(sig);
    PEXO_RETURN_IF_ERROR(config::writeNewFile(winpath::Join(dir, "manifest.sig"), r, static_cast<int64_t>(sig.size()),
                                              kPrivateFileMode));
  }

  // Names compare as the file system does, so no two entries share a file.
  std::set<std::string> taken = {winpath::FoldCase("manifest.json"), winpath::FoldCase("manifest.sig")};
  size_t accepted = 0;
  int64_t total = 0;
  while (true) {
    PEXO_ASSIGN_OR_RETURN(std::optional<archive::TarHeader> h, tar.Next());
    if (!h) break;
    if (!safeArtifactName(h->name) || taken.count(winpath::FoldCase(h->name)) != 0 || !h->Regular() ||
        !h->linkName.empty() || h->size < 1 || h->size > kMaxPackageArtifact) {
      return Error("unsafe, duplicate or oversized package artifact");
    }
    auto want = manifest.hashes.find(h->name);
    if (want == manifest.hashes.end()) return Error("package artifact not present in signed inventory");
    // The sum cannot overflow: `total` is at most 2 GiB before the addition and one entry at most
    // 1 GiB. Two artifacts of 1 GiB just fit, and one more byte is refused.
    total += h->size;
    if (total > kMaxPackageArtifacts) return Error("package uncompressed size limit exceeded");
    PEXO_RETURN_IF_ERROR(config::checkSpace(dir, static_cast<uint64_t>(h->size) + kSpaceReserve));
    archive::ContextReader data(ctx, tar);
    archive::HashingReader hashed(data);
    PEXO_RETURN_IF_ERROR(config::writeNewFile(winpath::Join(dir, h->name), hashed, h->size, kPrivateFileMode));
    // The digest is complete only once writeNewFile has drained `hashed`. The bad file is on disk
    // by now, and VerifyPackage removes it with the directory.
    if (hashed.HexDigest() != want->second) return Error("package artifact checksum mismatch: " + h->name);
    taken.insert(winpath::FoldCase(h->name));
    ++accepted;
  }
  // Accepted names are distinct and each was found in the hashes, so equal counts mean that
  // nothing is missing. With three hashes and two entries, 2 differs from 3 and the package is
  // refused.
  if (accepted != manifest.hashes.size()) return Error("package artifact inventory incomplete");
  // An error at the tail of the stream still refuses the package, although every artifact is
  // already written.
  PEXO_RETURN_IF_ERROR(in->Finish());
  return VerifiedPackage{std::move(manifest), dir, std::move(raw), std::move(sig)};
}

}  // namespace

Result<std::string> CreateUniqueDirectory(std::string_view parentDir, std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string dir = winpath::Join(parentDir, win::OwnedName(prefix));
    Status st = win::CreateDirectory(dir, nullptr);
    if (st.ok()) return dir;
    // Only a name that is already taken leads to another draw, at most 16 in all.
    if (!IsWin32(st, win32::kAlreadyExists) && !IsWin32(st, win32::kFileExists)) return st;
  }
  return Error("could not create a unique directory");
}

Status RemovePackageDirectory(std::string_view dir) { return removeTree(std::string(dir)); }

Result<VerifiedPackage> VerifyPackage(const Context& ctx, archive::Reader& package, std::string_view parentDir,
                                      const format::SigningKeys& keys, std::string_view projectId,
                                      std::string_view profileId) {
  PEXO_ASSIGN_OR_RETURN(std::string dir, CreateUniqueDirectory(parentDir, kPackagePrefix));
  Result<VerifiedPackage> out = verifyInto(ctx, package, dir, keys, projectId, profileId);
  if (!out.ok()) {
    Status removed = removeTree(dir);
    // A failed cleanup is added to the verification error and does not replace it, so the caller
    // still sees why the package was refused.
    if (!removed.ok()) return Join(out.status(), Annotate("removing " + dir, removed));
  }
  return out;
}

}  // namespace pexo::manager::release
