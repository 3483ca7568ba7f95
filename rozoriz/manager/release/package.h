// Signed project packages: streaming verification into a fresh package
// directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/platform/files.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::release {

inline constexpr int64_t kPackageRawLimit = int64_t{3} << 30;                         // 3 GiB
inline constexpr int64_t kPackageBudget = (int64_t{2} << 30) + (int64_t{4} << 20);    // 2 GiB + 4 MiB
inline constexpr int64_t kMaxPackageArtifact = int64_t{1} << 30;                      // 1 GiB
inline constexpr int64_t kMaxPackageArtifacts = int64_t{2} << 30;                     // 2 GiB in all
inline constexpr uint64_t kSpaceReserve = uint64_t{256} << 20;                        // 256 MiB

struct VerifiedPackage {
  format::Manifest manifest;
  // The package directory (Windows path) holding manifest.json, manifest.sig
  // and every artifact. The caller removes it when done (RemovePackageDirectory).
  std::string directory;
  std::string rawManifest;
  std::string signature;
};

// Reads `package` (plain tar or one gzip member) as a signed project package:
// manifest.json and manifest.sig first, verified against `keys` and the
// expected identity, then every artifact of the signed inventory, each
// written new into a fresh ".package-<owned name>" directory under `parentDir`
// while its SHA-256 is checked. Any failure, cancellation included, removes
// that directory before returning.
Result<VerifiedPackage> VerifyPackage(const Context& ctx, archive::Reader& package, std::string_view parentDir,
                                      const format::SigningKeys& keys, std::string_view projectId,
                                      std::string_view profileId);

// Creates `parentDir\<owned name of prefix>` new (win::OwnedName: a later
// run tells a dead owner's debris from live work), drawing another name while
// one is taken; other failures are the platform's.
Result<std::string> CreateUniqueDirectory(std::string_view parentDir, std::string_view prefix);

// Removes a directory and everything below it without following links.
Status RemovePackageDirectory(std::string_view dir);

}  // namespace pexo::manager::release
