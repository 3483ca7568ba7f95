// Staging a signed project package: the upload in the inbox is copied into
// the cache while it is hashed, verified against the effective signing keys,
// tested against the enrollment and turned into an immutable release (or
// matched against the identical release already there).
//
//   PEXO_ASSIGN_OR_RETURN(Release r, StageInboxPackage(ctx, config, rules, projectId, profileId, payload));
//   managerwire::StagedPackage answer = StagedAnswer(r, payload);
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/answers.h"
#include "core/managerwire/request.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::release {

// The largest upload staging accepts (3 GiB).
inline constexpr uint64_t kUploadLimit = 3221225472;
// The request id of the envelope that staging validates for itself.
inline constexpr std::string_view kStagingRequestId = "00000000-0000-4000-8000-000000000000";

inline constexpr std::string_view kUploadShape = "regular bounded uploaded package required";
inline constexpr std::string_view kUploadDiffers = "uploaded package checksum/size differs from publication";
inline constexpr std::string_view kBuildDiffers = "signed build differs from requested publication";
inline constexpr std::string_view kReleaseIdentityDiffers = "existing release identity differs from uploaded package";

// Validates the envelope that `operation` ("stage" or "install") would carry
// for this scope and payload, with the fixed staging request id.
Status validateInstallEnvelope(std::string_view projectId, std::string_view profileId, std::string_view operation,
                               const managerwire::ManagerInstall& payload);

// Staging from the inbox as the `stage` and `install` commands share it;
// the caller holds the activation lock. `rules.trustedPath` judges every
// path read.
Result<format::Release> StageInboxPackage(const Context& ctx, const config::Config& config,
                                          const config::PathRules& rules, std::string_view projectId,
                                          std::string_view profileId, const managerwire::ManagerInstall& payload);

// Copies `source` (already opened, `size` bytes when queried) into a new
// ".upload-<owned name>" file in `cacheDir` while hashing it, reading at most
// kUploadLimit + 1 bytes and checking `ctx` before every read. The copy is
// rewound and returned with the lower-case hex digest; it is deleted when
// the returned object goes.
class StagingCopy {
 public:
  StagingCopy() = default;
  StagingCopy(StagingCopy&&) noexcept;
  StagingCopy& operator=(StagingCopy&&) noexcept;
  ~StagingCopy();

  const win::File& file() const { return file_; }
  const std::string& path() const { return path_; }
  uint64_t bytes() const { return bytes_; }
  const std::string& sha256() const { return sha256_; }
  // Closes and deletes the copy; the first failure is returned.
  Status Discard();

  static Result<StagingCopy> Copy(const Context& ctx, const win::File& source, std::string_view cacheDir);

 private:
  win::File file_;
  std::string path_;
  uint64_t bytes_ = 0;
  std::string sha256_;
};

// Extracts the verified package into the release root, or, when a release
// of that name is already there (or another stage publishes one while this
// one extracts), re-verifies it and requires the uploaded manifest's digest;
// nothing is written then. Either way the release is verified afresh
// (ordinary purpose) with `pathCheck` and `compatible`.
Result<format::Release> extractOrMatch(const Context& ctx, const VerifiedPackage& pkg, const config::Config& config,
                                       const format::SigningKeys& keys, const ExpectedIdentity& identity,
                                       const config::PathCheck& pathCheck, const CompatibilityCheck& compatible);

// A package verified into the cache with the effective signing keys (the
// enrollment's and the reviewed trust list), then staged with the same keys.
// The command line's verify and stage and the Manager's staging all pass
// here; each reads the payload once for verification and once to extract it.
// The scratch directory goes with this object.
class StagingPackage {
 public:
  StagingPackage(StagingPackage&&) noexcept;
  StagingPackage& operator=(StagingPackage&&) = delete;
  StagingPackage(const StagingPackage&) = delete;
  ~StagingPackage();

  // Reads `package` into a fresh directory under the cache; `identity` is the
  // project and profile the package must name.
  static Result<StagingPackage> Verify(const Context& ctx, archive::Reader& package, const config::Config& config,
                                       const config::PathCheck& pathCheck, const ExpectedIdentity& identity);

  const VerifiedPackage& package() const { return pkg_; }
  // Whether the enrollment can run the package (Compatible).
  Status Compatible(const config::Config& config) const;
  // extractOrMatch with the keys the package was verified with; the release
  // is validated once, against the enrollment's compatibility test.
  Result<format::Release> Stage(const Context& ctx, const config::Config& config) const;
  // Removes the scratch directory; the first failure is returned.
  Status Remove();

 private:
  StagingPackage(VerifiedPackage pkg, format::SigningKeys keys, ExpectedIdentity identity, config::PathCheck pathCheck)
      : pkg_(std::move(pkg)),
        keys_(std::move(keys)),
        identity_(std::move(identity)),
        pathCheck_(std::move(pathCheck)) {}

  VerifiedPackage pkg_;
  format::SigningKeys keys_;
  ExpectedIdentity identity_;
  config::PathCheck pathCheck_;
};

// The `stage` answer for a staged release.
managerwire::StagedPackage StagedAnswer(const format::Release& release, const managerwire::ManagerInstall& payload);

}  // namespace pexo::manager::release
