// Proves that a compiled release directory holds exactly the files its
// manifest declares, each intact.
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/presentation/manifest.h"

namespace pexo::presentation {

inline constexpr size_t kMaxDirectoryEntries = 65536;

Status CheckDirectory(const Context& ctx, std::string_view directory, const Manifest& manifest);

// CheckDirectory with another entry limit (tests).
Status checkDirectoryWithin(const Context& ctx, std::string_view directory, const Manifest& manifest,
                            size_t max_entries);

}  // namespace pexo::presentation
