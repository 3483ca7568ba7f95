// Compiled releases (manifest format 5): the signed compiled graph bound to
// the release manifest, the build report derived from both, the full
// re-verification of a compiled release directory and the small readers the
// backend start, the transfer and the viewer use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/native/metadata.h"
#include "core/presentation/manifest.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/format/release_record.h"

namespace pexo::manager::release {

inline constexpr uint64_t kCompiledGraphLimit = 2097152;
inline constexpr uint64_t kCompiledSignatureLimit = 64;
inline constexpr uint64_t kCompiledReportLimit = 4194304;
inline constexpr uint64_t kNativeDescriptorLimit = 708;
inline constexpr uint64_t kAdmissionLimit = 984;

// Key id -> raw Ed25519 key, each converted from its PEM text.
Result<presentation::TrustedKeys> compiledKeys(const format::SigningKeys& keys);

// The graph verified and bound to the release manifest.
Result<presentation::Manifest> compiledGraph(std::string_view graph, std::string_view signature,
                                             const format::SigningKeys& keys, const format::Manifest& manifest);

// The build report a compiled release must carry.
format::BuildReport compiledReport(const format::Manifest& manifest, const presentation::Manifest& graph);

// The release's verified graph (effective signing keys read afresh).
Result<presentation::Manifest> readCompiledGraph(const config::Config& config, const format::Release& release);

// The release directory, with "payload" appended for format 5.
std::string compiledPayloadRoot(const config::Config& config, const format::Release& release);

// The verified compiled release chosen by exact name and manifest digest.
Result<format::Release> readCompiledSelection(const config::Config& config, std::string_view name,
                                              std::string_view manifestSha256);

Status requireNativeWidgetLayoutContract(const native::Metadata& metadata, const format::Manifest& manifest);
Status requireNativeListContract(const native::Metadata& metadata, const format::Manifest& manifest);

// The format-5 branch of release validation. The caller has verified the
// manifest, its signature, identity, compatibility and the release name.
Result<format::Release> validateCompiledReleaseForPurpose(const Context& ctx, std::string_view name,
                                                          std::string_view rawManifest,
                                                          const format::SigningKeys& keys,
                                                          const config::PathCheck& pathCheck,
                                                          const config::Config& config,
                                                          const format::Manifest& manifest, uint8_t purpose);

}  // namespace pexo::manager::release
