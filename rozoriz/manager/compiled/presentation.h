// The compiled presentation request: status, prepare, object, stage,
// activate and receipt of a compiled transfer, each under the activation
// lock and only on the "linux-amd64" platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/presentation.h"
#include "rozoriz/manager/activation/manager.h"
#include "rozoriz/manager/compiled/layers.h"
#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/release/release.h"

namespace pexo::manager::compiled {

inline constexpr std::string_view kCompiledPlatform = "linux-amd64";
inline constexpr std::string_view kPrepareTemporaryPrefix = ".prepare-";

// Every answer carries a status, with or without an error.
struct PresentationAnswer {
  PresentationStatus status;
  Status error;
};

// The two fixed starting points of every answer.
PresentationStatus InactiveStatus();
PresentationStatus PreparedStatus();

// One request of the project (projectId, profileId); `uploadBase` names the
// request's uploads in the inbox. `layers` serve the activation (see
// activateCompiledTransfer).
PresentationAnswer Presentation(const Context& ctx, const activation::Manager& m,
                                const release::CompatibilityCheck& compatible, std::string_view uploadBase,
                                std::string_view projectId, std::string_view profileId,
                                const managerwire::PresentationRequest& request,
                                const ActivationLayers* layers = nullptr);

// The committed base of a transfer left in "activating", when a journal
// proves the commit.
std::optional<Base> presentationCommitForTransfer(const activation::Manager& m, const CompiledTransfer& transfer);

}  // namespace pexo::manager::compiled
