// Managed release extraction: the payload of a verified format-4 package
// becomes an immutable release directory, assembled beside its destination,
// checked against the signed build report and published by one rename.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::release {

inline constexpr std::string_view kManagedPayloadName = "rozoriz-dist.tar.gz";
inline constexpr int64_t kPayloadRawLimit = int64_t{1} << 30;
inline constexpr int64_t kPayloadBudget = (int64_t{512} << 20) + (int64_t{8} << 20);
inline constexpr int64_t kMaxPayloadEntry = int64_t{256} << 20;
inline constexpr int64_t kMaxPayloadTotal = int64_t{512} << 20;
inline constexpr size_t kMaxPayloadEntries = 4096;
inline constexpr int64_t kMaxBuildReport = int64_t{1} << 20;

// A payload path ("/" separators) the release may hold: build-report.json, or
// a clean relative path under bin, lib, web or licenses whose every segment
// is an identifier and a valid Windows file name (no device name such as NUL
// or COM1, no trailing dot), and not a source or project file.
bool validPayloadName(std::string_view path);

// A build report's initialization catalog must be valid and required by the
// manifest ("rozoriz-initialization-v1"); nothing to check without one.
Status validateReportInitialization(const format::BuildReport& report, const format::Manifest& manifest);

Result<format::Release> ExtractManagedRelease(const Context& ctx, const VerifiedPackage& pkg,
                                              std::string_view releaseRoot, const format::SigningKeys& keys,
                                              std::string_view projectId, std::string_view profileId);

// Whether the report carries the manifest's identity, toolchain, protocol,
// host and runtime contract.
bool reportMatchesManifest(const format::BuildReport& report, const format::Manifest& manifest);

}  // namespace pexo::manager::release
