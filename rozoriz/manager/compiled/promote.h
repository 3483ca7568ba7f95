// Promotion of an assembled compiled presentation into an immutable compiled
// release of the release root, built in a private workspace and published
// by one rename.
#pragma once

#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/presentation/manifest.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/manifest.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::compiled {

// Builds the release from the transfer's envelope and the assembled payload
// (moved into it), or finds the release already there, and returns it
// verified again for the transfer's project.
Result<format::Release> promoteCompiled(const Context& ctx, const config::Config& config,
                                        std::string_view assembled, const CompiledTransfer& transfer,
                                        const format::Manifest& manifest, const presentation::Manifest& graph,
                                        const release::CompatibilityCheck& compatible);

// Best effort: makes the tree writable again and removes it.
void removeCompiledWorkspace(std::string_view path);

}  // namespace pexo::manager::compiled
