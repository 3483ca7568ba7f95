// The compiled garbage area ".compiled-garbage-v1" in the release root:
// compiled releases are renamed into it whole and then emptied, so a crash
// leaves a release either complete under its name or inside the area. An
// ownership marker "owner.json" keeps content nobody marked from deletion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::compiled {

inline constexpr std::string_view kGarbageDir = ".compiled-garbage-v1";
inline constexpr std::string_view kGarbageMarker = "owner.json";
inline constexpr uint64_t kGarbageMarkerLimit = 4096;
inline constexpr size_t kGarbageEntryLimit = 4097;
inline constexpr int64_t kGarbageItemLimit = 2097152;
inline constexpr int64_t kGarbageByteLimit = int64_t{16} << 30;

struct CompiledGarbageMarker {
  int64_t formatVersion = 0;
  std::string projectId;
  std::string profileId;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("formatVersion", &CompiledGarbageMarker::formatVersion),
                   json::Field("projectId", &CompiledGarbageMarker::projectId),
                   json::Field("profileId", &CompiledGarbageMarker::profileId));
};

// `<releaseRoot>\.compiled-garbage-v1`
std::string GarbagePath(const config::Config& config);

// Makes sure the area exists (with `create`) and belongs to this enrollment;
// returns a handle on it.
Result<win::File> openCompiledGarbage(const activation::Manager& m, bool create);

// Empties the area after walking and bounding all of it; nothing when the
// area is absent. `removed` (when given) counts the entries removed, also on
// a failure part way.
Status finishCompiledGarbage(const Context& ctx, const activation::Manager& m, int64_t* removed = nullptr);

// Whether `name` in the release root is what a crashed compiled request
// leaves: a payload or promotion workspace, or a temporary of the atomic
// record writer.
bool CompiledDebrisName(std::string_view name);

// Moves the crash debris of the release root into the area and empties it.
// Run under the activation lock; any other unknown name is left alone.
Status sweepCompiledDebris(const Context& ctx, const activation::Manager& m);

}  // namespace pexo::manager::compiled
