/*
 * Decides whether an installed release directory still is what was signed. The public entry points
 * and both verifier classes end in validateReleaseExpectedForPurpose and differ only in the path
 * rule, the compatibility check, the expected identity and the purpose they pass. Proof runs in
 * one direction: the keys vouch for the manifest, the manifest for the build report, and the
 * report for each file, so no step may move ahead of the one that vouches for it. Format 5 is
 * handed to its own validator. For other formats the listed files are hashed on several threads,
 * and then the tree is walked for anything that is not listed.
 */
#include "rozoriz/manager/release/release.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/archive/io.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/admission.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/manifest_check.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/release/signing_trust.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::release {
namespace {

// 1 MiB, applied separately to the manifest, the signature and the build report, which are each
// read whole into memory.
constexpr uint64_t kMetadataLimit = 1 << 20;

// Only the identity of a manifest, every other member ignored.
struct ManifestIdentity {
  std::string projectId;
  std::string profileId;
  static constexpr auto kJsonFields = json::Fields(json::Field("projectId", &ManifestIdentity::projectId),
                                                   json::Field("profileId", &ManifestIdentity::profileId))
                                          .IgnoreUnknown();
};

// Reports name files with forward slashes, so "web/index.html" becomes web\index.html below
// `root`. The name itself is not judged here: validateManaged passes on only entries that met
// validPayloadName.
std::string nativePath(std::string_view root, std::string_view slashPath) {
  std::string rel(slashPath);
  for (char& c : rel) {
    if (c == '/') c = '\\';
  }
  return winpath::Join(root, rel);
}

// The digest of the regular file of `bytes` bytes at `path`, judged and read
// through one handle that does not follow a link at the name and lets nobody
// write while it is open. When the path rule just walked `path` under the
// validation's scope, the file is opened by its last name through the
// directory handle that walk proved, with no second walk from the drive.
Result<std::string> hashArtifact(const Context& ctx, const std::string& path, int64_t bytes, std::string& buf) {
  Status mismatch = Error("installed artifact type/size mismatch");
  Result<win::File> f = Error("unopened");
  // Without a proved parent the full path is opened instead, and the checks after the open are the
  // same for both ways.
  if (const win::File* dir = access::provedParentOf(path)) {
    win::NtCreateOptions o;
    o.desired_access = win::kGenericRead;
    o.share_access = win::kFileShareRead;
    // The reparse option opens a link itself and not its target, so the attribute test below can
    // see and refuse it. A directory already fails at the open.
    o.create_options = win::kFileNonDirectoryFile | win::kFileOpenReparsePointOption;
    f = win::NtCreateFile(dir, winpath::Base(path), o);
  } else {
    f = win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting,
                        win::kFileFlagOpenReparsePoint);
  }
  // Sorts out why the open failed. If the name is absent, not a regular file or of another size,
  // that is a mismatch. If it looks right but could not be opened, for example because another
  // process holds it for writing, the platform's own error is returned.
  if (!f.ok()) {
    Result<win::FileStat> st = win::Lstat(path);
    if (!st.ok() || !st->IsRegular() || st->size != static_cast<uint64_t>(bytes)) return mismatch;
    return f.status();
  }
  // Asked of the open handle and not of the path, so the file that is judged is the one that is
  // read, even if the name is replaced in between.
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(*f));
  constexpr uint32_t kNotRegular =
      win::kFileAttributeDirectory | win::kFileAttributeReparsePoint | win::kFileAttributeDevice;
  if ((info.attributes & kNotRegular) != 0 || info.size != static_cast<uint64_t>(bytes)) return mismatch;
  // Exactly `bytes` bytes: the handle lets nobody write, so the file cannot
  // grow or change under it, and a shorter read is a mismatch.
  config::FileReader file(*f);
  archive::LimitReader raw(file, bytes);
  // The context sits between the file and the hash, so a cancellation can end a large file between
  // two reads.
  archive::ContextReader guarded(ctx, raw);
  archive::HashingReader hashed(guarded);
  while (true) {
    // The bytes in `buf` are not used: reading through `hashed` is what feeds the digest. The
    // caller must pass a buffer that is not empty, because a read of zero bytes ends the loop.
    PEXO_ASSIGN_OR_RETURN(size_t n, hashed.Read(buf.data(), buf.size()));
    if (n == 0) break;
  }
  if (raw.remaining() != 0) return mismatch;
  return hashed.HexDigest();
}

Status checkArtifact(const Context& ctx, const std::string& dir, const config::PathCheck& pathCheck, bool production,
                     const format::PayloadArtifact& a, std::string& buf) {
  const std::string path = nativePath(dir, a.file);
  // Has to run directly before hashArtifact and on the same thread, since that function looks for
  // the parent directory this walk has just proved.
  PEXO_RETURN_IF_ERROR(pathCheck(path, production));
  PEXO_ASSIGN_OR_RETURN(std::string digest, hashArtifact(ctx, path, a.bytes, buf));
  if (digest != a.sha256) return Error("installed artifact checksum mismatch");
  return Status();
}

// The first `count` artifacts, judged and hashed on a few threads at once
// (each thread under the caller's impersonation, with its own path proofs),
// with the outcome of doing it in report order: the error of the first
// artifact that fails. Nothing past a known failure is started.
Status checkArtifacts(const Context& ctx, const std::string& dir, const config::PathCheck& pathCheck, bool production,
                      const std::vector<format::PayloadArtifact>& artifacts, size_t count) {
  constexpr size_t kPerThread = 64;
  // Two threads a core: one runs while the other waits in the kernel.
  const size_t threads = std::min<size_t>(
      {4, 2 * std::max(1u, std::thread::hardware_concurrency()), (count + kPerThread - 1) / kPerThread});
  // Each index is handed out once, so a slot has a single writer and needs no lock. The slots are
  // read only after the helpers have been joined.
  std::vector<Status> outcome(count);
  std::atomic<size_t> next{0};
  // `count` stands for no failure. The value only ever goes down.
  std::atomic<size_t> firstBad{count};
  auto work = [&] {
    std::string buf(256 * 1024, '\0');
    // Indices are handed out in rising order, so everything below a known failure has already been
    // started and will finish. If 5 fails first and 3 fails later, `firstBad` goes from 5 to 3 and
    // the error of 3 is returned, just as in a run one after another.
    for (size_t i; (i = next.fetch_add(1)) < firstBad.load();) {
      outcome[i] = checkArtifact(ctx, dir, pathCheck, production, artifacts[i], buf);
      if (outcome[i].ok()) continue;
      size_t bad = firstBad.load();
      // Lowers `firstBad` to `i` unless it is already at or below it. A failed exchange loads the
      // current value into `bad`, so the body has nothing to do.
      while (i < bad && !firstBad.compare_exchange_weak(bad, i)) {
      }
    }
  };
  // Impersonation belongs to a thread on Windows, and a new thread starts with the process's own
  // token. It is captured here so that the helpers open files with the caller's rights.
  const std::optional<win::Token> caller = win::ThreadImpersonation();
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    helpers.emplace_back([&] {
      win::ScopedImpersonation as(caller);
      access::TrustedPathScope proofs;
      work();
    });
  }
  // The calling thread takes its share of the work, which is why the helpers are counted from 1.
  work();
  // The helpers hold references to locals of this function, so they must be finished before
  // anything here is read or goes out of scope.
  for (std::thread& t : helpers) t.join();
  const size_t bad = firstBad.load();
  return bad < count ? outcome[bad] : Status();
}

// Every entry below `dir` must be a directory or an expected file.
// Nothing under `dir` but the expected files and the directories that hold
// them, and no link. The `hashed` files were each opened as themselves and
// found regular while they were hashed: their names alone are enough.
Status walkRelease(const std::string& dir, const std::string& rel, const std::set<std::string>& expected,
                   const std::set<std::string>& hashed) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, win::ReadDirectoryNames(dir));
  for (const std::string& name : names) {
    // `rel` grows in step with `dir` but keeps forward slashes, because both sets hold names as
    // the report spells them, such as "web/index.html".
    const std::string path = rel.empty() ? name : rel + "/" + name;
    // This skips a file system query for each hashed file. The metadata files are not in `hashed`
    // and still go through the link test below.
    if (hashed.count(path) != 0) continue;
    const std::string full = winpath::Join(dir, name);
    Result<win::FileStat> st = win::Lstat(full);
    if (!st.ok() && IsNotFound(st.status())) continue;  // removed meanwhile
    if (!st.ok()) return st.status();
    // Refuses other reparse points as well as links, before the directory branch could descend
    // through one.
    if (st->IsLink() || (st->attributes & win::kFileAttributeReparsePoint)) {
      return Error("symlink in installed release");
    }
    if (st->IsDir()) {
      PEXO_RETURN_IF_ERROR(walkRelease(full, path, expected, hashed));
    } else if (expected.count(path) == 0) {
      return Error("unexpected installed release file");
    }
  }
  return Status();
}

bool lowerHex64(std::string_view s) { return format::DigestHex(s); }

Result<format::Release> validateManaged(const Context& ctx, const std::string& dir, const config::PathCheck& pathCheck,
                                        const config::Config& config, const format::Manifest& m,
                                        const std::string& name, const std::string& raw) {
  PEXO_ASSIGN_OR_RETURN(std::string reportBytes,
                        config::readBoundedFile(winpath::Join(dir, "build-report.json"), kMetadataLimit));
  // The digest is taken over the bytes as read and before any parsing, so no field of the report
  // is used until the signed manifest has vouched for it. A manifest without a digest is refused
  // in the same way.
  if (m.payloadReportSha256.empty() || format::manifestDigest(reportBytes) != m.payloadReportSha256) {
    return Error("signed build report checksum mismatch");
  }
  format::BuildReport report;
  PEXO_RETURN_IF_ERROR(json::strictJSON(reportBytes, report));
  PEXO_RETURN_IF_ERROR(validateReportInitialization(report, m));
  if (!reportMatchesManifest(report, m)) return Error("installed managed report identity mismatch");
  std::set<std::string> expected = {"manifest.json", "manifest.sig", "build-report.json"};
  // `expected` keeps exact spellings for the walk, while `folded` finds names that Windows would
  // treat as one file. "Web/a.js" after "web/a.js" is refused, and so is an artifact named like
  // one of the three metadata files.
  std::set<std::string> folded;
  for (const std::string& e : expected) folded.insert(winpath::FoldCase(e));
  if (report.artifacts.empty() || report.artifacts.size() > kMaxInstalledArtifacts) {
    return Error("installed artifact inventory invalid");
  }
  // The metadata in report order: everything before the first bad entry is
  // then judged and hashed.
  Status metadata;
  size_t listed = 0;
  for (const format::PayloadArtifact& a : report.artifacts) {
    // The lower bound on `bytes` also matters later, as hashArtifact casts it to an unsigned type.
    if (!validPayloadName(a.file) || folded.count(winpath::FoldCase(a.file)) != 0 || a.bytes < 1 ||
        a.bytes > kMaxInstalledArtifact || !lowerHex64(a.sha256)) {
      metadata = Error("installed artifact metadata invalid");
      break;
    }
    expected.insert(a.file);
    folded.insert(winpath::FoldCase(a.file));
    ++listed;
  }
  // Runs before a metadata error is returned, to keep the report's order. If the entry at index 3
  // is bad, `listed` is 3, entries 0 to 2 are hashed, and a failure among them is reported first.
  PEXO_RETURN_IF_ERROR(checkArtifacts(ctx, dir, pathCheck, config.production(), report.artifacts, listed));
  PEXO_RETURN_IF_ERROR(metadata);
  // walkRelease looks only at what lies below `dir`, so the directory itself is tested for being a
  // link here.
  Result<win::FileStat> root = win::Lstat(dir);
  if (!root.ok()) return root.status();
  if (root->IsLink()) return Error("symlink in installed release");
  std::set<std::string> hashed;
  // All artifacts count as hashed, because this point is reached only if every entry was listed
  // and every check passed.
  for (const format::PayloadArtifact& a : report.artifacts) hashed.insert(a.file);
  PEXO_RETURN_IF_ERROR(walkRelease(dir, "", expected, hashed));
  return format::Release{name, m, format::manifestDigest(raw)};
}

}  // namespace

Status releaseTrustedPath(std::string_view path, bool production) { return access::checkTrustedPath(path, production); }

// Ties the directory name to the exact manifest bytes: build "b-1" with a digest that starts with
// 0123456789abcdef gives "b-1-0123456789abcdef". Any changed byte in the manifest leads to another
// name.
std::string ReleaseName(std::string_view buildId, std::string_view rawManifest) {
  return std::string(buildId) + "-" + format::manifestDigest(rawManifest).substr(0, 16);
}

Result<format::Release> validateReleaseExpectedForPurpose(const Context& ctx, std::string_view name,
                                                          const config::PathCheck& pathCheck,
                                                          const CompatibilityCheck& compatible,
                                                          const std::optional<ExpectedIdentity>& expected,
                                                          uint8_t purpose, const config::Config& config) {
  // The type is unsigned, so this one comparison covers the whole range.
  if (purpose > kValidateCollection) return Error("invalid release validation purpose");
  // Every artifact's path shares the release's ancestors: each is proved once.
  access::TrustedPathScope proofs;
  // The name becomes part of a path on the next line, so it is judged first. The two dot names are
  // refused separately, since they would lead to the release root or its parent.
  if (!format::PackageIdentifier(name) || name == "." || name == "..") return Error("invalid immutable release name");
  const std::string dir = winpath::Join(config.releaseRoot, name);
  PEXO_RETURN_IF_ERROR(pathCheck(dir, config.production()));
  PEXO_ASSIGN_OR_RETURN(std::string raw, config::readBoundedFile(winpath::Join(dir, "manifest.json"), kMetadataLimit));
  PEXO_ASSIGN_OR_RETURN(std::string sig, config::readBoundedFile(winpath::Join(dir, "manifest.sig"), kMetadataLimit));
  PEXO_ASSIGN_OR_RETURN(format::SigningKeys keys, effectiveSigningKeys(pathCheck, config));
  ExpectedIdentity identity;
  if (expected) {
    // An expected identity replaces the one in the manifest: a release that is validly signed for
    // another project or profile is then refused by VerifyManifest.
    identity = *expected;
  } else {
    // This identity is read before the signature has been checked. It serves only to ask whether
    // the project is admitted, and VerifyManifest then has to confirm the same bytes for the same
    // identity.
    ManifestIdentity id;
    PEXO_ASSIGN_OR_RETURN(json::Value v, json::Parse(raw));
    PEXO_RETURN_IF_ERROR(json::DecodeValue(v, id));
    PEXO_RETURN_IF_ERROR(projectAdmitted(id.projectId, id.profileId, pathCheck, config));
    identity = {id.projectId, id.profileId};
  }
  PEXO_ASSIGN_OR_RETURN(format::Manifest m, VerifyManifest(raw, sig, keys, identity.projectId, identity.profileId));
  // Called after the signature check, so the compatibility rule only sees values that were signed.
  PEXO_RETURN_IF_ERROR(compatible(m));
  // A release that was copied or renamed to another directory name fails here, even if all its
  // files are intact.
  if (ReleaseName(m.buildId, raw) != name) return Error("immutable release name/content mismatch");
  if (m.formatVersion == 5) {
    return validateCompiledReleaseForPurpose(ctx, name, raw, keys, pathCheck, config, m, purpose);
  }
  return validateManaged(ctx, dir, pathCheck, config, m, std::string(name), raw);
}

Result<format::Release> validateReleaseWithPolicy(const Context& ctx, std::string_view name,
                                                  const config::PathCheck& pathCheck,
                                                  const CompatibilityCheck& compatible, const config::Config& config) {
  return validateReleaseExpectedForPurpose(ctx, name, pathCheck, compatible, std::nullopt, kValidateOrdinary, config);
}

Result<format::Release> ValidateRelease(const Context& ctx, std::string_view name, const config::Config& config) {
  return validateReleaseWithPolicy(
      ctx, name, releaseTrustedPath, [&config](const format::Manifest& m) { return compat::Compatible(config, m); },
      config);
}

namespace {

class RootReleases final : public services::ReleaseVerifier {
 public:
  Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                          const config::Config& config) const override {
    return ValidateRelease(ctx, name, config);
  }
  Result<format::Release> validateReleaseFor(const Context& ctx, std::string_view name, std::string_view projectId,
                                             std::string_view profileId, const config::Config& config) const override {
    return validateReleaseExpectedForPurpose(
        ctx, name, releaseTrustedPath, [&config](const format::Manifest& m) { return compat::Compatible(config, m); },
        ExpectedIdentity{std::string(projectId), std::string(profileId)}, kValidateOrdinary, config);
  }
};

// Differs from RootReleases only in the path rule. Its lambda ignores the production flag it is
// given and passes true, so the configuration cannot relax the path check for these callers.
class ProtectedReleases final : public services::ReleaseVerifier {
 public:
  Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                          const config::Config& config) const override {
    return validateReleaseWithPolicy(
        ctx, name, [](std::string_view path, bool) { return access::checkWindowsProtectedReadPath(path, true); },
        [&config](const format::Manifest& m) { return compat::Compatible(config, m); }, config);
  }
  Result<format::Release> validateReleaseFor(const Context& ctx, std::string_view name, std::string_view projectId,
                                             std::string_view profileId, const config::Config& config) const override {
    return validateReleaseExpectedForPurpose(
        ctx, name, [](std::string_view path, bool) { return access::checkWindowsProtectedReadPath(path, true); },
        [&config](const format::Manifest& m) { return compat::Compatible(config, m); },
        ExpectedIdentity{std::string(projectId), std::string(profileId)}, kValidateOrdinary, config);
  }
};

}  // namespace

std::shared_ptr<const services::ReleaseVerifier> ReleaseRootVerifier() { return std::make_shared<RootReleases>(); }

std::shared_ptr<const services::ReleaseVerifier> ProtectedReleaseVerifier() {
  return std::make_shared<ProtectedReleases>();
}

// Validates a recorded format 5 release again from disk and requires it to be the same release as
// before. The compatibility check accepts everything, so a release that this manager could not run
// can still pass. The identity comes from the record and not from the file, so the files must
// still belong to the recorded project and profile.
Result<format::Release> validateReleaseCollection(const Context& ctx, const config::Config& config,
                                                  const format::Release& recorded) {
  if (recorded.manifest.formatVersion != 5) return Error("compiled collection candidate required");
  PEXO_ASSIGN_OR_RETURN(
      format::Release fresh,
      validateReleaseExpectedForPurpose(
          ctx, recorded.name, releaseTrustedPath, [](const format::Manifest&) { return Status(); },
          ExpectedIdentity{recorded.manifest.projectId, recorded.manifest.profileId}, kValidateCollection, config));
  Result<std::string> a = json::EncodeCompact(fresh.manifest);
  Result<std::string> b = json::EncodeCompact(recorded.manifest);
  // The digests compare the manifest bytes on disk, and the encodings compare the parsed members,
  // so a record whose members do not fit its own digest is refused too. Both encodings must have
  // succeeded before they are dereferenced.
  if (fresh.manifestSha256 != recorded.manifestSha256 || !a.ok() || !b.ok() || *a != *b) {
    return Error("compiled collection candidate identity changed");
  }
  return fresh;
}

}  // namespace pexo::manager::release
