/*
 * Turns an uploaded package into an immutable release. StageInboxPackage validates the request,
 * opens the upload, and copies and hashes it; from then on it works on the copy. StagingPackage
 * verifies the copy into a scratch directory, tests it against the enrollment and hands it to
 * extractOrMatch, which extracts it or accepts an identical release already there. StagingCopy and
 * StagingPackage own what they put on disk and delete it when destroyed, so early error returns
 * need no cleanup of their own.
 */
#include "rozoriz/manager/release/staging.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/owned_name.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/release/debris.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/inbox.h"
#include "rozoriz/manager/release/signing_trust.h"

namespace pexo::manager::release {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Closes the inbox file last, after the scratch tree and the staging copy.
struct OpenUpload {
  win::File file;
  ~OpenUpload() {
    if (file.valid()) (void)file.Close();
  }
};

}  // namespace

Status validateInstallEnvelope(std::string_view projectId, std::string_view profileId, std::string_view operation,
                               const managerwire::ManagerInstall& payload) {
  // Wrapping the payload in a whole request lets the request type's own Validate judge it, with no
  // second set of rules here.
  managerwire::ManagerRequest r;
  r.formatVersion = 1;
  r.projectId = std::string(projectId);
  r.profileId = std::string(profileId);
  r.requestId = std::string(kStagingRequestId);
  r.operation = std::string(operation);
  r.install = payload;
  return r.Validate();
}

StagingCopy::StagingCopy(StagingCopy&& o) noexcept
    : file_(std::move(o.file_)), path_(std::move(o.path_)), bytes_(o.bytes_), sha256_(std::move(o.sha256_)) {
  // A moved-from string may keep its text, and Discard goes by path_: without this the old object
  // could delete the file the new one owns.
  o.path_.clear();
}

StagingCopy& StagingCopy::operator=(StagingCopy&& o) noexcept {
  // Assigning to itself must do nothing, since Discard would delete the very file being kept.
  // Otherwise the copy held so far goes first, or its path would be lost and the file left behind.
  if (this != &o) {
    (void)Discard();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    bytes_ = o.bytes_;
    sha256_ = std::move(o.sha256_);
    o.path_.clear();
  }
  return *this;
}

// A failure is dropped here; a caller that needs to know calls Discard itself beforehand.
StagingCopy::~StagingCopy() { (void)Discard(); }

// The handle is closed first because the file is opened without sharing, which would block the
// deletion. Deletion is tried even when closing failed, and path_ is cleared either way, so the
// destructor does not try again.
Status StagingCopy::Discard() {
  Status closed;
  if (file_.valid()) closed = file_.Close();
  Status deleted;
  if (!path_.empty()) {
    deleted = win::DeleteFile(path_);
    // A file that is already gone counts as deleted.
    if (IsNotFound(deleted)) deleted = Status();
    path_.clear();
  }
  if (!closed.ok()) return deleted.ok() ? closed : Join(closed, deleted);
  return deleted;
}

Result<StagingCopy> StagingCopy::Copy(const Context& ctx, const win::File& source, std::string_view cacheDir) {
  StagingCopy copy;
  // Only a name that is already taken leads to another try, with a new name and at most eight
  // tries in all; other errors return at once.
  for (int attempt = 0;; ++attempt) {
    const std::string path = winpath::Join(cacheDir, win::OwnedName(kUploadPrefix));
    // kCreateNew refuses an existing file, and share mode 0 keeps others from opening the copy
    // while this handle is open, so the bytes hashed stay the bytes verified.
    Result<win::File> f = win::CreateFile(path, win::kGenericRead | win::kGenericWrite | win::kDelete, 0, nullptr,
                                          win::kCreateNew, win::kFileAttributeNormal);
    if (f.ok()) {
      // From here copy owns the file, so an error return further down deletes the partial copy.
      copy.file_ = std::move(*f);
      copy.path_ = path;
      break;
    }
    const bool taken = IsWin32(f.status(), win32::kFileExists) || IsWin32(f.status(), win32::kAlreadyExists);
    if (!taken || attempt >= 7) return f.status();
  }

  Sha256 hash;
  std::vector<char> buf(kCopyBuffer);
  uint64_t total = 0;
  for (;;) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    // Never more than one byte past the limit: enough to see an oversized file.
    const uint64_t room = kUploadLimit + 1 - total;
    // With total at the limit, room is 1 and one more byte is asked for. If it arrives, the next
    // round stops here with 3221225473 bytes, which the caller refuses as too large.
    if (room == 0) break;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), room));
    PEXO_ASSIGN_OR_RETURN(size_t n, win::ReadFile(source, buf.data(), want));
    if (n == 0) break;
    hash.Update(buf.data(), n);
    size_t written = 0;
    // A write may take fewer bytes than offered, so the rest is offered again; a write of zero
    // bytes is an error, as the loop would never end.
    while (written < n) {
      PEXO_ASSIGN_OR_RETURN(size_t w, win::WriteFile(copy.file_, buf.data() + written, n - written));
      if (w == 0) return Error("short write to staging copy");
      written += w;
    }
    total += n;
  }
  copy.bytes_ = total;
  copy.sha256_ = hash.HexDigest();
  PEXO_RETURN_IF_ERROR(win::SetFilePointerEx(copy.file_, 0, win::kFileBegin).status());
  return copy;
}

Result<format::Release> extractOrMatch(const Context& ctx, const VerifiedPackage& pkg, const config::Config& config,
                                       const format::SigningKeys& keys, const ExpectedIdentity& identity,
                                       const config::PathCheck& pathCheck, const CompatibilityCheck& compatible) {
  const std::string name = ReleaseName(pkg.manifest.buildId, pkg.rawManifest);
  // The name becomes a directory under the release root, so it is checked before it is joined to a
  // path.
  if (!format::PackageIdentifier(name)) return Error("invalid immutable release name");
  auto validate = [&]() {
    return validateReleaseExpectedForPurpose(ctx, name, pathCheck, compatible, identity, kValidateOrdinary, config);
  };
  // A release already under the name is used only when it verifies in full
  // and carries the uploaded manifest; nothing is written then.
  auto matchExisting = [&]() -> Result<format::Release> {
    PEXO_ASSIGN_OR_RETURN(format::Release found, validate());
    // The name alone does not settle it: the digest of the whole raw manifest must agree as well.
    if (found.manifestSha256 != Sha256Hex(pkg.rawManifest)) return Error(std::string(kReleaseIdentityDiffers));
    return found;
  };
  const std::string dest = winpath::Join(config.releaseRoot, name);
  Result<win::FileStat> existing = win::Lstat(dest);
  if (existing.ok()) return matchExisting();
  // Only a clear "not found" leads to extraction; another look-up error is returned, not taken for
  // absence.
  if (!IsNotFound(existing.status())) return existing.status();
  Result<format::Release> extracted =
      ExtractManagedRelease(ctx, pkg, config.releaseRoot, keys, identity.projectId, identity.profileId);
  if (!extracted.ok()) {
    // Another stage published under the name first (found by the extraction's
    // own look-up or by its publishing move): that release is judged as an
    // existing one.
    if (win::Lstat(dest).ok()) return matchExisting();
    return extracted.status();
  }
  return validate();
}

Result<format::Release> StageInboxPackage(const Context& ctx, const config::Config& config,
                                          const config::PathRules& rules, std::string_view projectId,
                                          std::string_view profileId, const managerwire::ManagerInstall& payload) {
  PEXO_RETURN_IF_ERROR(validateInstallEnvelope(projectId, profileId, "install", payload));
  PEXO_RETURN_IF_ERROR(config::PrepareLayout(config, rules));

  // Declared before copy and pkg because locals are destroyed in reverse order: on an early return
  // the scratch tree goes first, then the copy, then this handle.
  OpenUpload upload;
  PEXO_ASSIGN_OR_RETURN(upload.file, openInboxPackage(config.inbox, payload.package));
  Result<win::FileInformation> info = win::GetFileInformationByHandle(upload.file);
  // The facts come from the open handle, not from the path, so they describe the very file that is
  // copied. Sizes from 1 to exactly kUploadLimit pass.
  if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() || info->size < 1 || info->size > kUploadLimit) {
    return Error(std::string(kUploadShape));
  }

  // Debris of a dead stage would take the room this one needs; what cannot
  // be removed now is left to the next sweep, and the space checks say the rest.
  (void)SweepStagingDebris(config);
  const std::string cache = config::StateCacheDir(config);
  PEXO_ASSIGN_OR_RETURN(StagingCopy copy, StagingCopy::Copy(ctx, upload.file, cache));
  // The size comparison catches an upload that grew or shrank after it was queried; the digest
  // ties the copy to the requested publication.
  if (copy.bytes() != info->size || copy.bytes() > kUploadLimit || copy.sha256() != payload.sha256) {
    return Error(std::string(kUploadDiffers));
  }

  config::FileReader reader(copy.file());
  const ExpectedIdentity identity{std::string(projectId), std::string(profileId)};
  PEXO_ASSIGN_OR_RETURN(StagingPackage pkg, StagingPackage::Verify(ctx, reader, config, rules.trustedPathCheck(), identity));
  // Compatibility and build id are settled before Stage, so a refused package writes nothing to
  // the release root.
  PEXO_RETURN_IF_ERROR(pkg.Compatible(config));
  if (pkg.package().manifest.buildId != payload.buildId) return Error(std::string(kBuildDiffers));
  // The result is held, not returned at once, so that both cleanups run and can report failures. A
  // staging error outranks theirs, but a failed cleanup makes even a successful stage return an
  // error; the release stays, and a later stage can match it.
  Result<format::Release> release = pkg.Stage(ctx, config);

  // The scratch tree goes first, then the copy; the inbox file is closed last.
  Status removed = pkg.Remove();
  Status discarded = copy.Discard();
  if (!release.ok()) return release.status();
  if (!removed.ok()) return removed;
  if (!discarded.ok()) return discarded;
  return release;
}

StagingPackage::StagingPackage(StagingPackage&& o) noexcept
    : pkg_(std::move(o.pkg_)),
      keys_(std::move(o.keys_)),
      identity_(std::move(o.identity_)),
      pathCheck_(std::move(o.pathCheck_)) {
  // An empty directory name marks an object with nothing to remove, so the moved-from one leaves
  // the scratch tree to its new owner.
  o.pkg_.directory.clear();
}

StagingPackage::~StagingPackage() { (void)Remove(); }

Status StagingPackage::Remove() {
  if (pkg_.directory.empty()) return Status();
  Status st = RemovePackageDirectory(pkg_.directory);
  // Cleared even after a failure, so a later call or the destructor does nothing more.
  pkg_.directory.clear();
  return st;
}

Result<StagingPackage> StagingPackage::Verify(const Context& ctx, archive::Reader& package,
                                              const config::Config& config, const config::PathCheck& pathCheck,
                                              const ExpectedIdentity& identity) {
  // The keys are settled before the package is read, so a bad trust list ends the work early.
  PEXO_ASSIGN_OR_RETURN(format::SigningKeys keys, effectiveSigningKeys(pathCheck, config));
  (void)SweepStagingDebris(config);
  PEXO_ASSIGN_OR_RETURN(VerifiedPackage pkg, VerifyPackage(ctx, package, config::StateCacheDir(config), keys,
                                                           identity.projectId, identity.profileId));
  // The key set travels with the package, so a trust file changed between Verify and Stage does
  // not affect the extraction.
  return StagingPackage(std::move(pkg), std::move(keys), identity, pathCheck);
}

Status StagingPackage::Compatible(const config::Config& config) const {
  return manager::compat::Compatible(config, pkg_.manifest);
}

Result<format::Release> StagingPackage::Stage(const Context& ctx, const config::Config& config) const {
  CompatibilityCheck compatible = [&config](const format::Manifest& manifest) {
    return manager::compat::Compatible(config, manifest);
  };
  return extractOrMatch(ctx, pkg_, config, keys_, identity_, pathCheck_, compatible);
}

// The package digest comes from the payload, which StageInboxPackage has compared with the copy.
// The storage provider and schema version keep their defaults when the manifest has no rozoriz
// part.
managerwire::StagedPackage StagedAnswer(const format::Release& release, const managerwire::ManagerInstall& payload) {
  managerwire::StagedPackage s;
  s.releaseName = release.name;
  s.buildId = release.manifest.buildId;
  s.manifestSha256 = release.manifestSha256;
  s.packageSha256 = payload.sha256;
  s.target = release.manifest.target;
  if (release.manifest.rozoriz) {
    s.storageProvider = release.manifest.rozoriz->storageProvider;
    s.schemaVersion = release.manifest.rozoriz->schemaVersion;
  }
  return s;
}

}  // namespace pexo::manager::release
