// What every Manager software operation rests on: the protected software
// policy "updates.json", the fixed Windows layout, the updater with its
// validation, and the verification of a recorded Manager release down to
// its executable.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/software/records.h"
#include "rozoriz/manager/updates/release.h"

namespace pexo::manager::software {

inline constexpr size_t kSoftwarePolicyLimit = 32'768;
inline constexpr uint64_t kMaxManagerExecutable = 134'217'728;
inline constexpr std::string_view kManagerComponent = "rozoriz-manager";

inline constexpr std::string_view kProductionPolicyRequired = "protected production software enrollment required";
inline constexpr std::string_view kInvalidPolicy = "invalid protected Manager software policy";
inline constexpr std::string_view kProtectedEnrollmentRequired =
    "protected Windows Manager software enrollment required";
inline constexpr std::string_view kFixedLayoutRequired = "fixed Windows Manager software/data enrollment required";
inline constexpr std::string_view kUpdaterIncomplete = "enrolled Manager software policy and OS controller required";
inline constexpr std::string_view kCodeRootDiffers = "Manager code root differs from fixed platform enrollment";
inline constexpr std::string_view kRootsOverlap = "Manager software code/state boundaries overlap";
inline constexpr std::string_view kProductionKeyRequired =
    "signed Manager bootstrap and production RSA software key required";
inline constexpr std::string_view kStrictEnvelope = "strict bounded Manager release metadata required";
inline constexpr std::string_view kInvalidIdentity = "invalid Manager software identity";
inline constexpr std::string_view kIdentityDiffers = "Manager software identity differs from signed release";
inline constexpr std::string_view kUnenrolledBootstrap = "unenrolled Manager bootstrap binary";
inline constexpr std::string_view kBoundedExecutable = "bounded Manager executable required";
inline constexpr std::string_view kExecutableIntegrity = "Manager executable integrity failed";
inline constexpr std::string_view kStartupImageDiffers =
    "running Windows Manager differs from the exact signed startup release";

struct SoftwarePolicy {
  int64_t formatVersion = 0;
  std::string publicKey;
  SoftwareRelease bootstrap;

  using R = SoftwarePolicy;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &R::formatVersion), json::Field("publicKey", &R::publicKey),
                   json::Field("bootstrap", &R::bootstrap));
};

// The Manager code root and the software policy path.
struct SoftwarePaths {
  std::string codeRoot;
  std::string policyPath;
};

// From the Program Files (x64) and ProgramData folders.
SoftwarePaths windowsSoftwarePaths(std::string_view programFiles, std::string_view programData);
// A production windows-amd64 enrollment on exactly the fixed roots.
Result<SoftwarePaths> requireWindowsSoftwareLayout(std::string_view programFiles, std::string_view programData,
                                                   const config::Config& config);
// requireWindowsSoftwareLayout with the host's known folders.
Result<SoftwarePaths> installedSoftwarePaths(const config::Config& config);

// <codeRoot>\<release name>\pexo-runtime-manager.exe ("windows-" platforms).
std::string softwareExecutableForPlatform(std::string_view codeRoot, std::string_view platform,
                                          const SoftwareRelease& release);
// The whole environment of a feature probe or worker: the Windows
// directory, its System32, its volume, the Program Files (x64) and
// ProgramData folders, and `workDir` as profile and temporary directory.
Result<std::vector<std::string>> softwareFeatureEnvironmentFor(std::string_view windows, std::string_view programFiles,
                                                               std::string_view programData, std::string_view workDir);
// The same from the host's known folders.
Result<std::vector<std::string>> softwareFeatureEnvironment(std::string_view workDir);

// One path equals or lies inside the other.
bool softwareRootsOverlap(std::string_view a, std::string_view b);

Result<SoftwarePolicy> LoadSoftwarePolicy(const config::Config& config);

// The object every software operation runs on.
struct SoftwareUpdater {
  config::Config Config;
  SoftwarePolicy Policy;
  std::string CodeRoot;
  std::shared_ptr<SoftwareHost> Host;
  std::map<std::string, std::string> databaseEnvironment;
};

Status validate(const SoftwareUpdater& updater);
// The signed-release verifier for releases newer than `version`.
updates::Manager verifier(const SoftwareUpdater& updater, std::string_view version);
Status strictSoftwareEnvelope(std::string_view bytes);
Status verifyMetadata(const SoftwareUpdater& updater, const SoftwareRelease& release);
Status verifyRelease(const SoftwareUpdater& updater, const SoftwareRelease& release);

// The SHA-256 of a Manager executable: a regular file of 1 byte to 128 MiB,
// else kBoundedExecutable (a missing file gives the platform's error).
Result<std::string> managerExecutableDigest(std::string_view path);

// The state file read, checked and every recorded release verified.
Result<SoftwareState> load(const SoftwareUpdater& updater);

// Whether the running Manager is exactly `release`.
Status windowsSoftwareStartupImage(std::string_view codeRoot, std::string_view imagePath, std::string_view version,
                                   std::string_view imageSha256, const SoftwareRelease& release);

}  // namespace pexo::manager::software
