// Staging of a verified release: the archive is downloaded into the cache
// while it is hashed, proven by its digest and signature, extracted under
// strict entry rules into a temporary sibling of the release directory, its
// executable proven against the signed identity and Authenticode, the
// candidate's own self-test run in an isolated environment, and the tree
// published under <Releases>\<version>-<first 16 hex of the archive digest>
// by one no-replace rename once it is durable. An identical published
// release is reused; a published release is never rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/io.h"
#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "rozoriz/manager/updates/release.h"

namespace pexo::manager::updates {

inline constexpr int64_t kMaxUpdateEntries = 100;
inline constexpr int64_t kMaxExpandedUpdate = 314572800;
inline constexpr size_t kSelfTestOutputLimit = 16384;
inline constexpr std::string_view kSoftwareLockName = "software-update.lock";

// The executable identity record, binary.json.
struct BinaryIdentity {
  std::string sha256, version, executable, inventorySha256, hostSha256;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("sha256", &BinaryIdentity::sha256),
                   json::Field("version", &BinaryIdentity::version, json::kOmitEmpty),
                   json::Field("executable", &BinaryIdentity::executable, json::kOmitEmpty),
                   json::Field("inventorySha256", &BinaryIdentity::inventorySha256, json::kOmitEmpty),
                   json::Field("hostSha256", &BinaryIdentity::hostSha256, json::kOmitEmpty))
          .IgnoreUnknown();
};

struct Staged {
  std::string directory;
  std::string executable;
  Release release;
};

// "pexo-" + component, except "pexo-runtime-manager" for the Manager and
// "pexo-studio-desktop" for "studio"; ".exe" on "windows-" platforms.
std::string releaseExecutable(std::string_view component, std::string_view platform);

// Whether a ZIP entry name is acceptable: [A-Za-z0-9_./-]+, no empty part,
// no part ending in ".", no DOS device word before a part's first ".".
bool safeEntry(std::string_view name);

// SHA-256 of the file's content in lower-case hex; empty when it cannot be
// read, so that any comparison with a digest fails.
std::string binaryHash(std::string_view path);

// The complete environment of a probe process working in `workspace`:
// SystemRoot, PATH (the system directory), USERPROFILE, TEMP and TMP.
Result<std::vector<std::string>> managerProbeEnvironment(std::string_view workspace);

// WinVerifyTrustEx of the file, whole-chain revocation excluding the root;
// the verification state is always closed again.
Status verifyAuthenticode(const Context& ctx, std::string_view path);

// Removes what an interrupted staging left: <Cache>\.download-*.zip,
// <Cache>\.manager-self-test-* and <Releases>\.new-*. The caller holds the
// software lock. Published release directories are never touched.
Status removeStagingLeftovers(const Paths& paths);

// Takes <Data>\software-update.lock; closing the file releases it.
Result<win::File> lockSoftware(const Paths& paths);

// Stages `release` (as Verify returned it) from `archive`. Without
// `heldLock` the software lock is taken for the call; the leftovers of an
// earlier staging are removed first under it.
Result<Staged> StageReader(const Manager& verifier, const Context& ctx, archive::Reader& archive,
                           const Release& release, const win::File* heldLock = nullptr);

}  // namespace pexo::manager::updates
