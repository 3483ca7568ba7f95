// The uploads of a compiled transfer and the re-verification of its stored
// envelope before every later step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/presentation/manifest.h"
#include "core/presentation/store.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::compiled {

inline constexpr uint64_t kManifestUploadLimit = 1048576;
inline constexpr uint64_t kSignatureUploadLimit = 64;
inline constexpr uint64_t kGraphUploadLimit = 2097152;

inline constexpr int64_t kCompiledStoreQuota = int64_t{8} << 30;

// The compiled object store: "compiled-objects-v1" in the state root's
// cache, made when missing; the store constructor's errors pass through.
Result<presentation::Store> compiledStore(const config::Config& config);

// The whole upload `name` of the inbox: a regular file of 1..bound bytes,
// read through the request's context.
Result<std::string> readPresentationInbox(const Context& ctx, const config::Config& config, std::string_view name,
                                          uint64_t bound);

struct TransferEnvelope {
  format::Manifest manifest;
  presentation::Manifest graph;
};

// The transfer's stored manifest and graph, verified again for its project.
Result<TransferEnvelope> transferEnvelope(const config::Config& config, const CompiledTransfer& transfer,
                                          const release::CompatibilityCheck& compatible);

}  // namespace pexo::manager::compiled
