// Installed releases: the release name rule and the re-verification of an
// installed release directory before every use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/neighbours.h"

namespace pexo::manager::release {

// Refusal when this Manager and enrollment cannot run the manifest.
using CompatibilityCheck = std::function<Status(const format::Manifest&)>;

// The Manager's ordinary trusted-path rule.
Status releaseTrustedPath(std::string_view path, bool production);

inline constexpr uint8_t kValidateOrdinary = 0;
inline constexpr uint8_t kValidateCollection = 1;
inline constexpr int64_t kMaxInstalledArtifact = int64_t{256} << 20;
inline constexpr size_t kMaxInstalledArtifacts = 4096;

// buildId, "-", first 16 hex digits of the SHA-256 of the exact manifest bytes.
std::string ReleaseName(std::string_view buildId, std::string_view rawManifest);

struct ExpectedIdentity {
  std::string projectId;
  std::string profileId;
};

Result<format::Release> validateReleaseExpectedForPurpose(const Context& ctx, std::string_view name,
                                                          const config::PathCheck& pathCheck,
                                                          const CompatibilityCheck& compatible,
                                                          const std::optional<ExpectedIdentity>& expected,
                                                          uint8_t purpose, const config::Config& config);

Result<format::Release> validateReleaseWithPolicy(const Context& ctx, std::string_view name,
                                                  const config::PathCheck& pathCheck,
                                                  const CompatibilityCheck& compatible, const config::Config& config);

// Ordinary purpose, the trusted-path rule, the enrollment's compatibility test.
Result<format::Release> ValidateRelease(const Context& ctx, std::string_view name, const config::Config& config);

// ValidateRelease as a ReleaseVerifier.
std::shared_ptr<const services::ReleaseVerifier> ReleaseRootVerifier();
// The backend service's re-read of its launch's release: every path a
// protected read path of the host, the manifest compatible with the enrollment.
std::shared_ptr<const services::ReleaseVerifier> ProtectedReleaseVerifier();

// Re-verifies a recorded format-5 release before old releases are collected.
Result<format::Release> validateReleaseCollection(const Context& ctx, const config::Config& config,
                                                  const format::Release& recorded);

}  // namespace pexo::manager::release
